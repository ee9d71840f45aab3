// placa-simulada: runs the simulated board for a person or a benchmark.
//
// Prints the device to open on the first line of standard output and serves
// until it is interrupted or terminated.
//
//   placa-simulada [--enlace RUTA] [--id IS,IM,IPV] [--ritmo-9600] [--linea-9600]
//                  [--silencio] [--mal] [--rom DESDE,HASTA] [--callar-tras N]
//
//   --enlace RUTA    also make RUTA a symbolic link to the device
//   --id IS,IM,IPV   identification codes, in hexadecimal (default 20,10,11)
//   --ritmo-9600     pace every answer like a real 9600-baud line
//   --linea-9600     pace request and answer alike: the answer starts only when
//                    the whole request would have crossed a 9600-baud line
//   --silencio       answer nothing (a board that is not there)
//   --mal            answer every request with a wrong first byte ('?')
//   --rom DESDE,HASTA  addresses DESDE..HASTA (hexadecimal) are read-only: a
//                    STORE there is answered 'S' and changes nothing
//   --callar-tras N  answer the first N requests, then nothing more
#include "placa_sim.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

volatile sig_atomic_t fin = 0;

void al_terminar(int) { fin = 1; }

bool leer_id(const char *texto, placa_sim::Config &c)
{
    unsigned is = 0, im = 0, ipv = 0;
    if (std::sscanf(texto, "%x,%x,%x", &is, &im, &ipv) != 3 || is > 0xFF || im > 0xFF ||
        ipv > 0xFF)
        return false;
    c.is = static_cast<std::uint8_t>(is);
    c.im = static_cast<std::uint8_t>(im);
    c.ipv = static_cast<std::uint8_t>(ipv);
    return true;
}

bool leer_rom(const char *texto, unsigned &desde, unsigned &hasta)
{
    return std::sscanf(texto, "%x,%x", &desde, &hasta) == 2 && desde <= hasta && hasta <= 0xFFFF;
}

bool leer_cuenta(const char *texto, unsigned long &n)
{
    char *fin_numero = nullptr;
    errno = 0;
    n = std::strtoul(texto, &fin_numero, 10);
    return errno == 0 && fin_numero != texto && *fin_numero == '\0';
}

int uso()
{
    std::fprintf(stderr,
                 "uso: placa-simulada [--enlace RUTA] [--id IS,IM,IPV] [--ritmo-9600] "
                 "[--linea-9600] [--silencio] [--mal] [--rom DESDE,HASTA] [--callar-tras N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    placa_sim::Config config;
    bool silencio = false;
    bool mal = false;
    bool linea = false;
    bool rom = false;
    unsigned rom_desde = 0, rom_hasta = 0;
    std::optional<unsigned long> callar_tras;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--enlace" && i + 1 < argc) {
            config.enlace = argv[++i];
        } else if (a == "--id" && i + 1 < argc) {
            if (!leer_id(argv[++i], config))
                return uso();
        } else if (a == "--ritmo-9600") {
            config.ritmo_9600 = true;
        } else if (a == "--linea-9600") {
            linea = true;
        } else if (a == "--silencio") {
            silencio = true;
        } else if (a == "--mal") {
            mal = true;
        } else if (a == "--rom" && i + 1 < argc) {
            if (!leer_rom(argv[++i], rom_desde, rom_hasta))
                return uso();
            rom = true;
        } else if (a == "--callar-tras" && i + 1 < argc) {
            unsigned long n = 0;
            if (!leer_cuenta(argv[++i], n))
                return uso();
            callar_tras = n;
        } else {
            return uso();
        }
    }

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
    pthread_sigmask(SIG_BLOCK, &fin_senales, &antes);

    try {
        // Paced answers are due at exact times: no timer slack for the
        // board's thread, which inherits this setting.
        if (config.ritmo_9600 || linea)
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        placa_sim::Placa placa(config);
        const placa_sim::Accion defecto = silencio ? placa_sim::Accion::silencio()
                                          : mal      ? placa_sim::Accion::primer_byte('?')
                                                     : placa_sim::Accion::normal();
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
                if (rom && p.codigo == 'S' && p.dir >= rom_desde && p.dir <= rom_hasta) {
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
        while (!fin)
            sigsuspend(&antes);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "placa-simulada: %s\n", e.what());
        return 1;
    }
    return 0;
}
