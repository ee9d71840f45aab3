// placa-simulada: runs the simulated board for a person or a benchmark.
//
// Prints the device to open on the first line of standard output and serves
// until it is interrupted or terminated.  The options are those of ayuda()
// below (placa-simulada --help).  A usage error ends with status 2, any
// other failure to start with status 1.
#include "dv-protocolo.h"
#include "placa_sim.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

volatile sig_atomic_t fin = 0;
volatile sig_atomic_t dtr_caido = 0;

void al_terminar(int) { fin = 1; }
void al_caer_dtr(int) { dtr_caido = 1; }

// A whole text as an unsigned number no greater than `maximo`: digits of the
// base only (hexadecimal may start with 0x), no sign, no blanks, nothing after.
bool numero(std::string_view texto, int base, unsigned long maximo, unsigned long &n)
{
    if (base == 16 && texto.size() > 2 && texto[0] == '0' && (texto[1] == 'x' || texto[1] == 'X'))
        texto.remove_prefix(2);
    if (texto.empty())
        return false;
    const char *fin_texto = texto.data() + texto.size();
    unsigned long v = 0;
    const auto r = std::from_chars(texto.data(), fin_texto, v, base);
    if (r.ec != std::errc{} || r.ptr != fin_texto || v > maximo)
        return false;
    n = v;
    return true;
}

// "A,B" or "A,B,C": hexadecimal numbers of at most `maximo` each.
bool lista_hex(std::string_view texto, std::size_t cuantos, unsigned long maximo,
               unsigned long *valores)
{
    for (std::size_t k = 0; k < cuantos; ++k) {
        const auto coma = texto.find(',');
        const bool ultimo = k + 1 == cuantos;
        if (ultimo != (coma == std::string_view::npos))
            return false;
        if (!numero(texto.substr(0, coma), 16, maximo, valores[k]))
            return false;
        if (!ultimo)
            texto.remove_prefix(coma + 1);
    }
    return true;
}

// Milliseconds, at most ten minutes of them.
bool milisegundos(std::string_view texto, std::chrono::microseconds &ms)
{
    unsigned long n = 0;
    if (!numero(texto, 10, 600000, n))
        return false;
    ms = std::chrono::milliseconds(n);
    return true;
}

int uso(const std::string &que)
{
    std::fprintf(stderr, "placa-simulada: %s\n(placa-simulada --help da las opciones)\n",
                 que.c_str());
    return 2;
}

// What the options ask for.
struct Ajustes {
    placa_sim::Config config;
    bool silencio = false;
    bool mal = false;
    bool linea = false;
    bool rom = false;
    unsigned rom_desde = 0, rom_hasta = 0;
    std::optional<unsigned long> callar_tras;
    bool ayuda = false;
};

// One option: its name, the name of its value (none for a switch), its
// help lines, what a good value looks like, and what it sets.  False from
// `aplicar` refuses the value.
struct Opcion {
    const char *nombre;
    const char *valor;
    const char *ayuda;
    const char *forma;
    bool (*aplicar)(Ajustes &a, std::string_view v);
};

constexpr Opcion kOpciones[] = {
    {"--enlace", "RUTA",
     "hace ademas de RUTA un enlace simbolico al dispositivo;\n"
     "RUTA no debe existir, y el enlace se quita al terminar",
     "una ruta",
     [](Ajustes &a, std::string_view v) {
         a.config.enlace = std::string(v);
         return !v.empty();
     }},
    {"--id", "IS,IM,IPV", "codigos de identificacion, en hexadecimal (20,10,11)",
     "tres bytes en hexadecimal, IS,IM,IPV",
     [](Ajustes &a, std::string_view v) {
         unsigned long n[3];
         if (!lista_hex(v, 3, 0xFF, n))
             return false;
         a.config.is = static_cast<std::uint8_t>(n[0]);
         a.config.im = static_cast<std::uint8_t>(n[1]);
         a.config.ipv = static_cast<std::uint8_t>(n[2]);
         return true;
     }},
    {"--ritmo-9600", nullptr, "cada respuesta al ritmo de una linea real de 9600 baudios", "",
     [](Ajustes &a, std::string_view) { return a.config.ritmo_9600 = true; }},
    {"--linea-9600", nullptr,
     "peticion y respuesta a ese ritmo: la respuesta empieza\n"
     "cuando la peticion entera habria cruzado la linea",
     "", [](Ajustes &a, std::string_view) { return a.linea = true; }},
    {"--silencio", nullptr, "no responde nada (una placa que no esta)", "",
     [](Ajustes &a, std::string_view) { return a.silencio = true; }},
    {"--mal", nullptr, "responde todo con un primer byte equivocado ('?')", "",
     [](Ajustes &a, std::string_view) { return a.mal = true; }},
    {"--rom", "DESDE,HASTA",
     "las direcciones DESDE..HASTA (hexadecimal) son de solo\n"
     "lectura: un STORE (o cualquier peticion que escribe) alli\n"
     "se responde y no cambia nada",
     "DESDE,HASTA en hexadecimal, DESDE <= HASTA <= ffff",
     [](Ajustes &a, std::string_view v) {
         unsigned long n[2];
         if (!lista_hex(v, 2, 0xFFFF, n) || n[0] > n[1])
             return false;
         a.rom_desde = static_cast<unsigned>(n[0]);
         a.rom_hasta = static_cast<unsigned>(n[1]);
         return a.rom = true;
     }},
    {"--callar-tras", "N", "responde las N primeras peticiones y despues nada",
     "un numero decimal sin signo",
     [](Ajustes &a, std::string_view v) {
         unsigned long n = 0;
         if (!numero(v, 10, std::numeric_limits<unsigned long>::max(), n))
             return false;
         a.callar_tras = n;
         return true;
     }},
    {"--eco", nullptr,
     "un tapon de bucle y ninguna placa: devuelve cada byte\n"
     "que llega (con --ritmo-9600, a su ritmo) y no responde",
     "", [](Ajustes &a, std::string_view) { return a.config.eco = true; }},
    {"--semiduplex", nullptr,
     "una linea de dos hilos: el eco de cada peticion y\n"
     "despues la respuesta, todo al ritmo de la linea",
     "", [](Ajustes &a, std::string_view) { return a.config.semiduplex = true; }},
    {"--retraso", "MS", "cada respuesta MS milisegundos tarde",
     "milisegundos en decimal, hasta 600000",
     [](Ajustes &a, std::string_view v) { return milisegundos(v, a.config.retraso); }},
    {"--tarde-cada", "N,MS",
     "la peticion N, la 2N... se responde MS milisegundos\n"
     "tarde, y las peticiones se sirven en orden",
     "N,MS en decimal, N >= 1 y MS hasta 600000",
     [](Ajustes &a, std::string_view v) {
         const auto coma = v.find(',');
         unsigned long n = 0;
         if (coma == std::string_view::npos ||
             !numero(v.substr(0, coma), 10, std::numeric_limits<unsigned>::max(), n) || n == 0)
             return false;
         a.config.tarde_cada = n;
         return milisegundos(v.substr(coma + 1), a.config.tarde);
     }},
    {"--reinicio-dtr", nullptr,
     "se reinicia cuando cae DTR: borra su memoria y no oye ni\n"
     "responde durante 100 ms.  Un pseudoterminal no lleva DTR:\n"
     "la senal SIGUSR1 hace de caida de DTR",
     "", [](Ajustes &a, std::string_view) { return a.config.reinicio_dtr = true; }},
    {"--help", nullptr, "esta ayuda", "", [](Ajustes &a, std::string_view) { return a.ayuda = true; }},
};

// The help, made from the table: each option and its value in a column of
// 21, then its help lines.
std::string ayuda()
{
    constexpr std::size_t kColumna = 21;
    std::string t =
        "uso: placa-simulada [OPCIONES]\n"
        "Una placa simulada en un pseudoterminal: escribe en la primera linea el\n"
        "dispositivo que abrir y sirve hasta Ctrl-C (SIGINT, SIGTERM o SIGHUP).\n"
        "\n";
    for (const Opcion &o : kOpciones) {
        std::string cabeza = std::string("  ") + o.nombre;
        if (o.valor != nullptr)
            cabeza += std::string(" ") + o.valor;
        cabeza.resize(std::max(cabeza.size() + 1, kColumna), ' ');
        std::string_view resto = o.ayuda;
        for (bool primera = true; !resto.empty(); primera = false) {
            const auto salto = resto.find('\n');
            t += (primera ? cabeza : std::string(kColumna, ' '));
            t += resto.substr(0, salto);
            t += '\n';
            resto = salto == std::string_view::npos ? std::string_view{} : resto.substr(salto + 1);
        }
    }
    t += "\n"
         "Los numeros en hexadecimal admiten el prefijo 0x.  Estado de salida: 0 al\n"
         "terminar por una senal, 1 si no puede empezar, 2 si las opciones no valen.\n";
    return t;
}

}  // namespace

int main(int argc, char **argv)
{
    Ajustes aj;
    // Served for hours: no record of what it received.
    aj.config.registro = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const Opcion *o = nullptr;
        for (const Opcion &e : kOpciones)
            if (a == e.nombre)
                o = &e;
        if (o == nullptr)
            return uso("opcion desconocida: " + a);
        if (o->valor != nullptr && i + 1 >= argc)
            return uso(a + " necesita un valor");
        const std::string valor = o->valor != nullptr ? argv[++i] : "";
        if (!o->aplicar(aj, valor))
            return uso(a + ": \"" + valor + "\" no vale (" + o->forma + ")");
        if (aj.ayuda) {
            std::fputs(ayuda().c_str(), stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
    }
    placa_sim::Config &config = aj.config;
    const bool silencio = aj.silencio, mal = aj.mal, linea = aj.linea, rom = aj.rom;
    const unsigned rom_desde = aj.rom_desde, rom_hasta = aj.rom_hasta;
    const std::optional<unsigned long> callar_tras = aj.callar_tras;

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = al_terminar;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Blocked here (and so in the board's thread), taken only in sigsuspend.
    sigset_t fin_senales, antes;
    sigemptyset(&fin_senales);
    sigaddset(&fin_senales, SIGINT);
    sigaddset(&fin_senales, SIGTERM);
    sigaddset(&fin_senales, SIGHUP);
    if (config.reinicio_dtr) {
        sa.sa_handler = al_caer_dtr;
        sigaction(SIGUSR1, &sa, nullptr);
        sigaddset(&fin_senales, SIGUSR1);
    }
    pthread_sigmask(SIG_BLOCK, &fin_senales, &antes);

    try {
        // Paced answers are due at exact times: no timer slack for the
        // board's thread, which inherits this setting.
        if (config.ritmo_9600 || config.semiduplex || linea)
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        placa_sim::Placa placa(config);
        placa_sim::Accion defecto = silencio ? placa_sim::Accion::silencio()
                                    : mal      ? placa_sim::Accion::primer_byte('?')
                                               : placa_sim::Accion::normal();
        if (config.ritmo_9600) {
            // The pace that the board's own default had, kept for this one.
            const auto ritmo = placa_sim::Accion::ritmo_9600();
            defecto.retraso = ritmo.retraso;
            defecto.ritmo = ritmo.ritmo;
        }
        placa.por_defecto(defecto);
        const bool pausar = linea && !silencio && !mal;
        if (pausar || rom || callar_tras)
            placa.guion([=](const placa_sim::Peticion &p) -> std::optional<placa_sim::Accion> {
                if (callar_tras && p.indice >= *callar_tras)
                    return placa_sim::Accion::silencio();
                std::optional<placa_sim::Accion> a;
                if (pausar) {
                    // The request's own bytes, then one byte time per answer byte.
                    a = placa_sim::Accion::ritmo_9600();
                    const auto primero = p.cuando + static_cast<long>(p.trama.size() + 1) *
                                                        placa_sim::kByte9600;
                    const auto falta = std::chrono::duration_cast<std::chrono::microseconds>(
                        primero - placa_sim::Reloj::now());
                    a->retraso = falta.count() > 0 ? falta : std::chrono::microseconds{0};
                }
                if (rom && p.servicio >= 0 && dv_protocolo[p.servicio].escribe != 0 && p.dir >= rom_desde &&
                    p.dir <= rom_hasta) {
                    if (!a)
                        a = defecto;
                    a->aplicar = false;
                }
                return a;
            });
        std::printf("%s\n", placa.ruta().c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "placa simulada en %s (%s); Ctrl-C para terminar\n",
                     placa.ruta().c_str(), placa.ruta_esclavo().c_str());
        while (!fin) {
            sigsuspend(&antes);
            if (dtr_caido) {
                dtr_caido = 0;
                placa.reiniciar_por_dtr();
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "placa-simulada: %s\n", e.what());
        return 1;
    }
    return 0;
}
