// darvel: one command per board action, for scripts and pipelines.
//
//   darvel [OPTIONS] COMMAND [ARGS]     (darvel --help, darvel(1))
//
// Exit status: 0 success, 1 the board did not answer, 2 a wrong answer or
// a verify mismatch, 64 usage, 65 bad input file, 66 input file that cannot
// be read, 74 device that cannot be opened or output that cannot be
// written, 75 the line is in use by another program.  A signal that ends
// the run (Ctrl-C) ends it by that signal, after the cleaning up.
#include "enlace.h"
#include "mensajes.h"
#include "numeros.h"
#include "progreso.h"
#include "registros.h"
#include "volcado.h"

#include "darvelh.h"
#include "dv-version.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#ifndef DARVEL_DISPOSITIVO
#error "DARVEL_DISPOSITIVO: the build's default device"
#endif

namespace {

using mensajes::texto;
using json = nlohmann::ordered_json;  // keys in the documented order

enum Salida : int {
    kBien = 0,
    kSinRespuesta = 1,
    kRespuestaMala = 2,
    kUso = 64,
    kFicheroMal = 65,
    kFicheroAusente = 66,
    kDispositivo = 74,
    kOcupado = 75,
};

// A failure that ends the run with its status; the text is already printed.
struct Fin {
    int estado;
};

// A signal that ends the run, once everything is cleaned up.
struct Senal {
    int numero;
};

// ---- The run's state that every failure reports ----

struct Informe {
    bool en_json = false;
    // With --json, what a failed command had done: its fields go into the
    // failure document behind "ok", "status" and "error".
    json hecho = json::object();
};

Informe informe;

// Standard output in one place: JSON documents and lines go through here.
void imprimir(const std::string &s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string documento(const json &j)
{
    // File names need not be UTF-8: such bytes become U+FFFD, never an
    // exception.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void documento_de_fallo(int estado, const std::string &porque)
{
    if (!informe.en_json)
        return;
    json j = {{"ok", false}, {"status", estado}, {"error", porque}};
    for (const auto &[k, v] : informe.hecho.items())
        j[k] = v;
    imprimir(documento(j));
}

[[noreturn]] void terminar(int estado, const std::string &porque, const std::string &parcial = {})
{
    mensajes::error(porque);
    if (!parcial.empty())
        mensajes::error(parcial);
    documento_de_fallo(estado, porque);
    throw Fin{estado};
}

[[noreturn]] void uso(const std::string &porque)
{
    mensajes::error(porque);
    std::fputs(mensajes::local(mensajes::kUso).c_str(), stderr);
    documento_de_fallo(kUso, porque);
    throw Fin{kUso};
}

// ---- Signals ----
//
// SIGINT, SIGTERM and SIGHUP only set a flag, without SA_RESTART; the work
// looks at it between requests and in its waits, cleans up (the bar, the
// temporary file, the line) and main() then ends by the same signal.

volatile sig_atomic_t senal_recibida = 0;

void al_recibir(int s) { senal_recibida = s; }

constexpr int kSenales[] = {SIGINT, SIGTERM, SIGHUP};

void instalar_senales()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = al_recibir;  // no SA_RESTART: waits end at once
    sigemptyset(&sa.sa_mask);
    for (int s : kSenales)
        sigaction(s, &sa, nullptr);
}

sigset_t conjunto_senales()
{
    sigset_t c;
    sigemptyset(&c);
    for (int s : kSenales)
        sigaddset(&c, s);
    return c;
}

// Sleeps `s` seconds or until one of the signals comes, whichever is first;
// a signal that came before the call ends it at once (they are blocked
// between the look at the flag and the wait, which unblocks them).
void dormir(double s)
{
    if (s <= 0)
        return;
    const sigset_t c = conjunto_senales();
    sigset_t antes;
    pthread_sigmask(SIG_BLOCK, &c, &antes);
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (!senal_recibida) {
        const auto falta = std::chrono::duration_cast<std::chrono::nanoseconds>(
            hasta - std::chrono::steady_clock::now());
        if (falta.count() <= 0)
            break;
        timespec t;
        t.tv_sec = static_cast<time_t>(falta.count() / 1000000000);
        t.tv_nsec = static_cast<long>(falta.count() % 1000000000);
        sigset_t durante = antes;
        for (int n : kSenales)
            sigdelset(&durante, n);
        ppoll(nullptr, 0, &t, &durante);
    }
    pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

// Ends the run for a signal that came; `parcial` tells how far it got.
[[noreturn]] void interrumpir(const std::string &parcial = {})
{
    const int s = senal_recibida;
    const std::string porque = texto(mensajes::kInterrumpido, parcial.empty() ? strsignal(s) : parcial.c_str());
    if (!parcial.empty())
        mensajes::error(porque);  // as a shell's Ctrl-C otherwise: silent
    documento_de_fallo(128 + s, porque);
    throw Senal{s};
}

void revisar(const std::string &parcial = {})
{
    if (senal_recibida)
        interrumpir(parcial);
}

// ---- The command line ----

struct Opciones {
    std::optional<std::string> dispositivo;
    std::string reintentos = "2";
    std::string espera;
    bool silencio = false;
    bool version = false;
};

struct Argumentos {
    std::string orden;
    std::vector<std::string> pos;  // the positional arguments
    std::string veces, intervalo, salida, formato, dir;
    bool verificar = false, sin_verificar = false;
};

// One option: its names and where its value (or flag) goes.
struct Opcion {
    const char *corta;  // "-d", or nullptr
    const char *larga;  // "--device", or nullptr
    std::string *valor = nullptr;
    bool *bandera = nullptr;
};

// Whether `arg` names the option, alone or with its value joined
// ("-dVALOR", "--device=VALOR"); `junto` gets that value.
bool nombra(const Opcion &o, const std::string &arg, std::optional<std::string> &junto)
{
    junto.reset();
    if (o.larga) {
        const std::string l = o.larga;
        if (arg == l)
            return true;
        if (arg.rfind(l + "=", 0) == 0) {
            junto = arg.substr(l.size() + 1);
            return true;
        }
    }
    if (o.corta) {
        const std::string c = o.corta;
        if (arg == c)
            return true;
        if (o.valor && arg.size() > c.size() && arg.rfind(c, 0) == 0) {
            junto = arg.substr(c.size());
            return true;
        }
    }
    return false;
}

// Takes the option at args[i] if it is one of `opciones`, with its value;
// false if it is none of them.
bool tomar(const std::vector<Opcion> &opciones, const std::vector<std::string> &args,
           std::size_t &i)
{
    const std::string &arg = args[i];
    for (const auto &o : opciones) {
        std::optional<std::string> junto;
        if (!nombra(o, arg, junto))
            continue;
        const std::string nombre = arg.substr(0, arg.find('='));
        if (o.bandera) {
            if (junto)
                uso(texto(mensajes::kSobraValor, nombre.c_str()));
            *o.bandera = true;
        } else if (junto) {
            *o.valor = *junto;
        } else {
            if (i + 1 >= args.size())
                uso(texto(mensajes::kFaltaValor, arg.c_str()));
            *o.valor = args[++i];
        }
        return true;
    }
    return false;
}

// An option, not a positional argument ("-1" is a number, out of range).
bool es_opcion(const std::string &arg)
{
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

const char *const kOrdenes[] = {"ping", "id", "load", "store", "upload", "watch"};

void leer_linea(const std::vector<std::string> &args, Opciones &o, Argumentos &a)
{
    std::string dispositivo;
    bool hay_dispositivo = false;
    std::string d_nombre;
    const std::vector<Opcion> globales = {
        {"-d", "--device", &dispositivo, nullptr},
        {"-r", "--retries", &o.reintentos, nullptr},
        {"-w", "--wait", &o.espera, nullptr},
        {nullptr, "--json", nullptr, &informe.en_json},
        {"-q", "--quiet", nullptr, &o.silencio},
        {nullptr, "--version", nullptr, &o.version},
    };
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (!es_opcion(arg))
            break;
        std::optional<std::string> junto;
        if (nombra(globales[0], arg, junto)) {
            hay_dispositivo = true;
            d_nombre = arg.rfind("--", 0) == 0 ? "--device" : "-d";
        }
        if (!tomar(globales, args, i))
            uso(texto(mensajes::kOpcionDesconocida, arg.c_str()));
    }
    if (hay_dispositivo) {
        if (dispositivo.empty())
            uso(texto(mensajes::kDispositivoVacio, d_nombre.c_str()));
        o.dispositivo = dispositivo;
    }
    if (o.version)
        return;
    if (i >= args.size())
        uso(mensajes::kFaltaOrden);
    a.orden = args[i++];
    bool conocida = false;
    for (const char *n : kOrdenes)
        conocida = conocida || a.orden == n;
    if (!conocida)
        uso(texto(mensajes::kOrdenDesconocida, a.orden.c_str()));

    std::vector<Opcion> propias;
    if (a.orden == "ping" || a.orden == "watch")
        propias = {{"-c", nullptr, &a.veces, nullptr}, {"-i", nullptr, &a.intervalo, nullptr}};
    else if (a.orden == "load")
        propias = {{"-o", nullptr, &a.salida, nullptr}, {"-f", nullptr, &a.formato, nullptr}};
    else if (a.orden == "store")
        propias = {{nullptr, "--verify", nullptr, &a.verificar}};
    else if (a.orden == "upload")
        propias = {{"-f", nullptr, &a.formato, nullptr},
                   {nullptr, "--addr", &a.dir, nullptr},
                   {nullptr, "--no-verify", nullptr, &a.sin_verificar}};
    bool solo_posicionales = false;
    for (; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (solo_posicionales || !es_opcion(arg)) {
            a.pos.push_back(arg);
            continue;
        }
        if (arg == "--") {
            solo_posicionales = true;
            continue;
        }
        if (tomar(propias, args, i))
            continue;
        std::optional<std::string> junto;
        for (const auto &g : globales)
            if (nombra(g, arg, junto))
                uso(texto(mensajes::kGlobalTarde, arg.substr(0, arg.find('=')).c_str()));
        uso(texto(mensajes::kOpcionDesconocida, arg.c_str()));
    }
}

// ---- Numbers from the command line ----

// A usage error for a number that entero() refused: not a number at all, or
// one out of range (`fuera`, with the number's text).
[[noreturn]] void mal_numero(const std::string &s, const char *que, const std::string &fuera)
{
    const bool numero = numeros::es_entero(s) || (s.size() > 1 && s[0] == '-' && numeros::es_entero(s.substr(1)));
    if (!numero)
        uso(texto(mensajes::kNoNumero, que, s.c_str()));
    uso(fuera);
}

std::uint32_t direccion(const std::string &s)
{
    auto v = numeros::entero(s, 0, 0xFFFF);
    if (!v)
        mal_numero(s, mensajes::kLaDireccion, texto(mensajes::kMalDireccion, s.c_str()));
    return *v;
}

std::uint32_t cuenta(const std::string &s)
{
    auto v = numeros::entero(s, 1, registros::kTamMemoria);
    if (!v)
        mal_numero(s, mensajes::kLaCantidad, texto(mensajes::kMalCuenta, s.c_str()));
    return *v;
}

void rango(std::uint32_t dir, std::uint32_t n)
{
    if (dir + n > registros::kTamMemoria)
        uso(texto(mensajes::kMalRango, dir, n));
}

std::uint32_t veces(const std::string &s, std::uint32_t defecto)
{
    constexpr std::uint32_t kMax = 1000000000;
    if (s.empty())
        return defecto;
    auto v = numeros::entero(s, 1, kMax);
    if (!v)
        mal_numero(s, mensajes::kLasVeces, texto(mensajes::kMalVeces, kMax, s.c_str()));
    return *v;
}

double segundos(const std::string &s, double defecto, const char *que)
{
    constexpr double kMax = 86400;
    if (s.empty())
        return defecto;
    auto v = numeros::segundos(s, kMax);
    if (!v) {
        const bool numero = numeros::son_segundos(s) || (s.size() > 1 && s[0] == '-' && numeros::son_segundos(s.substr(1)));
        if (!numero)
            uso(texto(mensajes::kNoSegundos, que, s.c_str()));
        uso(texto(mensajes::kMalSegundos, kMax, s.c_str()));
    }
    return *v;
}

std::optional<registros::Formato> formato_pedido(const std::string &s)
{
    if (s.empty())
        return std::nullopt;
    auto f = registros::formato_de_texto(s);
    if (!f)
        uso(texto(mensajes::kMalFormato, s.c_str()));
    return f;
}

// The positional arguments from `min` to `max` of them, named for errors.
void posicionales(const Argumentos &a, std::size_t min, std::size_t max, const char *nombres[])
{
    if (a.pos.size() < min)
        uso(texto(mensajes::kFaltaArgumento, nombres[a.pos.size()]));
    if (a.pos.size() > max)
        uso(texto(mensajes::kSobraArgumento, a.pos[max].c_str()));
}

// ---- Files ----

// The whole of an input file, read no further than `limite` bytes: a
// larger one (or an endless one, /dev/zero) is refused at once.
std::string leer_entrada(const std::string &nombre, std::size_t limite)
{
    const int fd = open(nombre.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(errno)));
    struct Cerrar {
        int fd;
        ~Cerrar() { close(fd); }
    } cerrar{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(errno)));
    if (S_ISDIR(st.st_mode))
        terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(EISDIR)));
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limite)
        terminar(kFicheroMal, texto(mensajes::kGrande, nombre.c_str(), limite));
    std::string s;
    char buf[65536];
    for (;;) {
        revisar();
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(errno)));
        if (n == 0)
            break;
        if (s.size() + static_cast<std::size_t>(n) > limite)
            terminar(kFicheroMal, texto(mensajes::kGrande, nombre.c_str(), limite));
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

// load -o's output.  A regular file (or a new one) is written as a
// temporary file beside it, which takes its place only once complete:
// whatever fails before (the device, the board, a signal), the old file
// stays as it was and the temporary one goes.  Anything else (a device,
// a pipe) is written in place.
class Destino {
public:
    explicit Destino(std::string ruta) : ruta_(std::move(ruta))
    {
        struct stat st;
        const bool existe = stat(ruta_.c_str(), &st) == 0;
        if (existe && !S_ISREG(st.st_mode)) {
            fd_ = open(ruta_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0)
                fallar(ruta_);
            return;
        }
        const auto barra = ruta_.rfind('/');
        const std::string carpeta = barra == std::string::npos ? "" : ruta_.substr(0, barra + 1);
        const std::string nombre = barra == std::string::npos ? ruta_ : ruta_.substr(barra + 1);
        temporal_ = carpeta + "." + nombre + ".XXXXXX";
        fd_ = mkostemp(temporal_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            const int e = errno;
            temporal_.clear();
            errno = e;
            fallar(ruta_);
        }
        // The mode of the file it replaces, else what a new file gets.
        mode_t modo;
        if (existe) {
            modo = st.st_mode & 07777;
        } else {
            const mode_t mascara = umask(0);
            umask(mascara);
            modo = 0666 & ~mascara;
        }
        fchmod(fd_, modo);
    }

    ~Destino()
    {
        if (fd_ >= 0)
            close(fd_);
        if (!temporal_.empty())
            unlink(temporal_.c_str());
    }
    Destino(const Destino &) = delete;
    Destino &operator=(const Destino &) = delete;

    // Writes `s` and puts the file in its place; a failure ends the run.
    void completar(const std::string &s)
    {
        for (std::size_t hecho = 0; hecho < s.size();) {
            const ssize_t n = write(fd_, s.data() + hecho, s.size() - hecho);
            if (n < 0 && errno == EINTR) {
                revisar();
                continue;
            }
            if (n < 0)
                fallar(ruta_);
            hecho += static_cast<std::size_t>(n);
        }
        if (!temporal_.empty() && fsync(fd_) != 0)
            fallar(ruta_);
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            fallar(ruta_);
        revisar();
        if (!temporal_.empty()) {
            if (rename(temporal_.c_str(), ruta_.c_str()) != 0)
                fallar(ruta_);
            temporal_.clear();
        }
    }

private:
    [[noreturn]] static void fallar(const std::string &ruta)
    {
        terminar(kDispositivo, texto(mensajes::kSalidaMal, ruta.c_str(), std::strerror(errno)));
    }

    std::string ruta_;
    std::string temporal_;  // empty once renamed, or when written in place
    int fd_ = -1;
};

// ---- Running ----

class Orden {
public:
    Orden(const Opciones &o, int reintentos, double espera)
        : o_(o), reintentos_(reintentos), espera_(espera)
    {
    }

    // Opens the device: -d, else $DARVEL_DEVICE, else the build's default.
    // A line in use by another program is tried again until --wait has
    // passed, then it is status 75 naming that program.
    enlace::Placa &placa()
    {
        if (placa_)
            return *placa_;
        std::string disp;
        if (o_.dispositivo) {
            disp = *o_.dispositivo;
        } else {
            const char *e = std::getenv("DARVEL_DEVICE");
            disp = (e && *e) ? e : DARVEL_DISPOSITIVO;
        }
        const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(espera_);
        bool avisado = false;
        for (;;) {
            revisar();
            const int fd = dv_serial_open(disp.c_str());
            if (fd >= 0) {
                placa_.emplace(fd, reintentos_);
                return *placa_;
            }
            if (errno != EBUSY)
                terminar(kDispositivo, texto(mensajes::kDispositivo, disp.c_str(), std::strerror(errno)));
            const auto ahora = std::chrono::steady_clock::now();
            if (ahora >= hasta)
                terminar(kOcupado, ocupado(disp));
            if (!avisado && !o_.silencio && progreso::es_terminal()) {
                mensajes::error(ocupado(disp) + "; " + texto(mensajes::kEsperando, espera_));
                avisado = true;
            }
            dormir(std::min(0.01, std::chrono::duration<double>(hasta - ahora).count()));
        }
    }

    // Ends the run for a failed request; `parcial` (if any) tells how far it got.
    [[noreturn]] void fallo(int r, const std::string &op, const std::string &parcial = {})
    {
        const int n = placa_->intentos();
        const char *s = n == 1 ? "" : "s";
        if (r == DV_TIMEOUT)
            terminar(kSinRespuesta, texto(mensajes::kSinRespuesta, op.c_str(), n, s), parcial);
        terminar(kRespuestaMala, texto(mensajes::kRespuestaMala, op.c_str(), n, s), parcial);
    }

    void resumen(const std::string &s) const
    {
        if (!o_.silencio)
            std::fprintf(stderr, "%s\n", mensajes::local(s).c_str());
    }

    bool barra(std::size_t total) const
    {
        return !o_.silencio && total > 0 && progreso::es_terminal();
    }

    bool json() const { return informe.en_json; }
    void json(const ::json &j) const { imprimir(documento(j)); }

    const Opciones &o_;

private:
    static std::string ocupado(const std::string &disp)
    {
        if (const auto d = enlace::dueno(disp))
            return texto(mensajes::kOcupado, disp.c_str(), static_cast<long>(d->pid), d->orden.c_str());
        return texto(mensajes::kOcupadoSinQuien, disp.c_str());
    }

    int reintentos_;
    double espera_;
    std::optional<enlace::Placa> placa_;
};

double segundos_desde(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Standard output after a line that a reader waits for (ping, watch): a
// failed write ends the run there.
void volcar_salida()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        revisar();
        terminar(kDispositivo, texto(mensajes::kSalidaEstandar, std::strerror(errno)));
    }
}

int orden_ping(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {""};
    posicionales(a, 0, 0, nombres);
    const std::uint32_t n = veces(a.veces, 1);
    const double intervalo = segundos(a.intervalo, 0, mensajes::kElIntervalo);
    auto &placa = ord.placa();
    unsigned ok = 0, tiempo = 0, error = 0;
    std::vector<double> rtt;
    auto hecho = [&] {
        informe.hecho = {{"sent", ok + tiempo + error}, {"ok", ok}, {"timeout", tiempo},
                         {"error", error}, {"rtt_ms", rtt}};
    };
    hecho();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i > 0)
            dormir(intervalo);
        revisar();
        double ms = 0;
        const int r = placa.ping(ms);
        if (r == DV_OK) {
            ++ok;
            rtt.push_back(std::round(ms * 100) / 100);
        } else if (r == DV_TIMEOUT) {
            ++tiempo;
        } else {
            ++error;
        }
        hecho();
        if (!ord.json()) {
            if (r == DV_OK)
                std::printf("PING OK %.2f ms\n", ms);
            else
                std::printf("PING %s\n", r == DV_TIMEOUT ? "TIMEOUT" : "ERROR");
            volcar_salida();
        }
    }
    if (ord.json())
        ord.json({{"sent", n}, {"ok", ok}, {"timeout", tiempo}, {"error", error}, {"rtt_ms", rtt}});
    if (n > 1)
        ord.resumen(texto(mensajes::kResumenPing, n, ok, tiempo, error));
    return error ? kRespuestaMala : tiempo ? kSinRespuesta : kBien;
}

int orden_id(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {""};
    posicionales(a, 0, 0, nombres);
    auto &placa = ord.placa();
    enlace::Id id;
    const int r = placa.id(id);
    revisar();
    if (r != DV_OK)
        ord.fallo(r, mensajes::kOpId);
    char is[80], im[80], pl[80];
    dv_tramas_is_to_string(id.is, is);
    dv_tramas_im_to_string(id.im, im);
    dv_tramas_ipv_to_string(id.im, id.ipv, pl);
    const int version = id.ipv & 0x0F;
    if (ord.json())
        ord.json({{"is", id.is}, {"im", id.im}, {"ipv", id.ipv}, {"servidor", is}, {"micro", im},
                  {"placa", pl}, {"version", version}});
    else
        std::printf("DV-%s-%s-%s-%d\n", is, im, pl, version);
    return kBien;
}

// Reads `n` bytes from `dir`; a failure ends the run saying how many were read.
std::vector<std::uint8_t> leer_placa(Orden &ord, std::uint32_t dir, std::size_t n, const char *que)
{
    auto &placa = ord.placa();
    std::vector<std::uint8_t> datos(n);
    progreso::Barra barra(ord.barra(n) && n > 64, que, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (senal_recibida) {
            barra.terminar();
            informe.hecho["read"] = i;
            interrumpir(texto(mensajes::kParcialLeidos, i, n));
        }
        const int r = placa.load(dir + static_cast<std::uint32_t>(i), datos[i]);
        if (r != DV_OK) {
            barra.terminar();
            informe.hecho["read"] = i;
            revisar(texto(mensajes::kParcialLeidos, i, n));
            ord.fallo(r, texto(mensajes::kOpLoad, static_cast<unsigned>(dir + i)),
                      texto(mensajes::kParcialLeidos, i, n));
        }
        barra.avanzar(i + 1);
    }
    informe.hecho["read"] = n;
    return datos;
}

// Writes `datos` from `dir`; `hechos` counts the bytes of the whole run
// written before, out of `total`.
void escribir_placa(Orden &ord, std::uint32_t dir, const std::vector<std::uint8_t> &datos,
                    progreso::Barra &barra, std::size_t hechos, std::size_t total)
{
    auto &placa = ord.placa();
    for (std::size_t i = 0; i < datos.size(); ++i) {
        informe.hecho["written"] = hechos + i;
        if (senal_recibida) {
            barra.terminar();
            interrumpir(texto(mensajes::kParcialEscritos, hechos + i, total));
        }
        const int r = placa.store(dir + static_cast<std::uint32_t>(i), datos[i]);
        if (r != DV_OK) {
            barra.terminar();
            revisar(texto(mensajes::kParcialEscritos, hechos + i, total));
            ord.fallo(r, texto(mensajes::kOpStore, static_cast<unsigned>(dir + i)),
                      texto(mensajes::kParcialEscritos, hechos + i, total));
        }
        barra.avanzar(hechos + i + 1);
    }
    informe.hecho["written"] = hechos + datos.size();
}

// Reads the block back and ends the run on the first difference.
void comprobar(Orden &ord, const registros::Bloque &b, progreso::Barra &barra, std::size_t hechos,
               std::size_t total)
{
    auto &placa = ord.placa();
    for (std::size_t i = 0; i < b.datos.size(); ++i) {
        informe.hecho["verified"] = hechos + i;
        const std::string parcial = texto(mensajes::kParcialComprobados, total, hechos + i, total);
        if (senal_recibida) {
            barra.terminar();
            interrumpir(parcial);
        }
        const auto d = b.dir + static_cast<std::uint32_t>(i);
        std::uint8_t v = 0;
        const int r = placa.load(d, v);
        if (r != DV_OK) {
            barra.terminar();
            revisar(parcial);
            ord.fallo(r, texto(mensajes::kOpLoad, static_cast<unsigned>(d)), parcial);
        }
        if (v != b.datos[i]) {
            barra.terminar();
            terminar(kRespuestaMala, texto(mensajes::kDiferencia, static_cast<unsigned>(d),
                                           b.datos[i], v));
        }
        barra.avanzar(hechos + i + 1);
    }
    informe.hecho["verified"] = hechos + b.datos.size();
}

int orden_load(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {"DIR", "N"};
    posicionales(a, 1, 2, nombres);
    const std::uint32_t dir = direccion(a.pos[0]);
    const std::uint32_t n = a.pos.size() > 1 ? cuenta(a.pos[1]) : 1;
    rango(dir, n);
    auto formato = formato_pedido(a.formato);
    informe.hecho = {{"addr", dir}, {"count", n}, {"read", 0}};
    std::optional<Destino> destino;
    if (!a.salida.empty()) {
        if (!formato)
            formato = registros::formato_de_nombre(a.salida).value_or(registros::Formato::bin);
        informe.hecho["file"] = a.salida;
        // Made before the board is read: a bad path costs no minutes.
        destino.emplace(a.salida);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto datos = leer_placa(ord, dir, n, mensajes::kLeyendo);
    if (destino) {
        destino->completar(registros::escribir(*formato, dir, datos));
        if (ord.json())
            ord.json({{"addr", dir}, {"count", n}, {"file", a.salida},
                      {"format", registros::nombre_formato(*formato)}});
        ord.resumen(texto(mensajes::kResumenGuardados, datos.size(), dir, a.salida.c_str(),
                          registros::nombre_formato(*formato)));
        return kBien;
    }
    if (ord.json())
        ord.json({{"addr", dir}, {"data", datos}});
    else if (n == 1)
        std::printf("%02x\n", datos[0]);
    else
        imprimir(volcado::canonico(dir, datos));
    if (n > 1)
        ord.resumen(texto(mensajes::kResumenLeidos, datos.size(), dir, segundos_desde(t0)));
    return kBien;
}

int orden_store(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {"DIR", "BYTE"};
    posicionales(a, 2, a.pos.size(), nombres);
    const std::uint32_t dir = direccion(a.pos[0]);
    registros::Bloque b{dir, {}};
    for (std::size_t i = 1; i < a.pos.size(); ++i) {
        auto v = numeros::entero(a.pos[i], 0, 255);
        if (!v)
            mal_numero(a.pos[i], mensajes::kElByte, texto(mensajes::kMalByte, a.pos[i].c_str()));
        b.datos.push_back(static_cast<std::uint8_t>(*v));
    }
    rango(dir, static_cast<std::uint32_t>(b.datos.size()));
    const std::size_t n = b.datos.size();
    informe.hecho = {{"addr", dir}, {"count", n}, {"written", 0}, {"verified", 0}};
    progreso::Barra barra(false, {}, 0);
    escribir_placa(ord, dir, b.datos, barra, 0, n);
    if (a.verificar)
        comprobar(ord, b, barra, 0, n);
    if (ord.json())
        ord.json({{"addr", dir}, {"written", n}, {"verified", a.verificar}});
    ord.resumen(texto(mensajes::kResumenEscritos, n, dir, a.verificar ? mensajes::kYComprobados : ""));
    return kBien;
}

int orden_upload(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {"FICHERO"};
    posicionales(a, 1, 1, nombres);
    const std::string &nombre = a.pos[0];
    auto formato = formato_pedido(a.formato);
    if (!formato)
        formato = registros::formato_de_nombre(nombre);
    std::uint32_t dir_bin = 0;
    if (!a.dir.empty()) {
        dir_bin = direccion(a.dir);
        if (formato && *formato != registros::Formato::bin)
            uso(mensajes::kAddrSinBin);
    }
    informe.hecho = {{"file", nombre}, {"total", 0}, {"written", 0}, {"verified", 0}};
    const bool bin = formato == registros::Formato::bin;
    const std::string contenido =
        leer_entrada(nombre, bin ? registros::kTamBinMax : registros::kTamTextoMax);
    if (!formato)
        formato = registros::formato_de_contenido(contenido);
    if (!formato)
        terminar(kFicheroMal, texto(registros::es_elf(contenido) ? mensajes::kElf : mensajes::kSinFormato,
                                    nombre.c_str()));
    if (!a.dir.empty() && *formato != registros::Formato::bin)
        uso(mensajes::kAddrSinBin);

    // Every record is checked here, before the device is even opened.
    const auto lectura = registros::leer(*formato, contenido, dir_bin);
    if (!lectura.imagen) {
        const auto &e = lectura.error;
        const std::string porque = mensajes::fallo(e.fallo);
        const std::string elf = registros::es_elf(contenido) ? texto(mensajes::kElf, nombre.c_str()) : "";
        if (e.linea)
            terminar(kFicheroMal, texto(mensajes::kFicheroMalLinea, nombre.c_str(), e.linea, porque.c_str()), elf);
        terminar(kFicheroMal, texto(mensajes::kFicheroMal, nombre.c_str(), porque.c_str()), elf);
    }
    const auto &imagen = *lectura.imagen;
    const std::size_t total = imagen.total();
    const bool verificar = !a.sin_verificar;
    informe.hecho["format"] = registros::nombre_formato(*formato);
    informe.hecho["total"] = total;

    ord.placa();
    const auto t0 = std::chrono::steady_clock::now();
    {
        progreso::Barra barra(ord.barra(total), mensajes::kEscribiendo, total);
        std::size_t hechos = 0;
        for (const auto &b : imagen.bloques) {
            escribir_placa(ord, b.dir, b.datos, barra, hechos, total);
            hechos += b.datos.size();
        }
    }
    if (verificar) {
        progreso::Barra barra(ord.barra(total), mensajes::kComprobando, total);
        std::size_t hechos = 0;
        for (const auto &b : imagen.bloques) {
            comprobar(ord, b, barra, hechos, total);
            hechos += b.datos.size();
        }
    }
    const double s = segundos_desde(t0);
    if (ord.json()) {
        ::json bloques = ::json::array();
        for (const auto &b : imagen.bloques)
            bloques.push_back({{"addr", b.dir}, {"count", b.datos.size()}});
        ord.json({{"file", nombre}, {"format", registros::nombre_formato(*formato)},
                  {"written", total}, {"verified", verificar}, {"blocks", bloques}});
    }
    const std::size_t nb = imagen.bloques.size();
    ord.resumen(texto(mensajes::kResumenSubidos, nombre.c_str(), total, nb, nb == 1 ? "" : "s",
                      verificar ? mensajes::kYComprobados : "", s));
    return kBien;
}

int orden_watch(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {"DIR"};
    posicionales(a, 1, 1, nombres);
    const std::uint32_t dir = direccion(a.pos[0]);
    const std::uint32_t max_cambios = veces(a.veces, 0);
    const double intervalo = segundos(a.intervalo, 0.1, mensajes::kElIntervalo);
    ::json lineas = ::json::array();
    informe.hecho = {{"addr", dir}, {"changes", lineas}};
    auto &placa = ord.placa();

    // Ctrl-C ends it well: looked at before every request and in the wait
    // between them (dormir() leaves no gap where one is lost).
    std::optional<std::uint8_t> anterior;
    std::uint32_t cambios = 0;
    for (;;) {
        if (senal_recibida == SIGINT)
            break;
        revisar();
        std::uint8_t v = 0;
        const int r = placa.load(dir, v);
        if (senal_recibida == SIGINT)
            break;
        revisar();
        if (r != DV_OK)
            ord.fallo(r, texto(mensajes::kOpLoad, dir));
        if (!anterior || *anterior != v) {
            if (anterior)
                ++cambios;
            anterior = v;
            const auto ahora = std::chrono::system_clock::now();
            const time_t t = std::chrono::system_clock::to_time_t(ahora);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                ahora.time_since_epoch()).count() % 1000;
            tm local;
            localtime_r(&t, &local);
            char hora[16];
            std::snprintf(hora, sizeof hora, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                          local.tm_sec, static_cast<int>(ms));
            if (ord.json()) {
                lineas.push_back({{"time", hora}, {"value", v}});
                informe.hecho["changes"] = lineas;
            } else {
                std::printf("%s %04x %02x\n", hora, static_cast<unsigned>(dir), v);
                volcar_salida();
            }
            if (max_cambios && cambios >= max_cambios)
                break;
        }
        dormir(intervalo);
    }
    if (senal_recibida == SIGINT)
        senal_recibida = 0;  // the way to end it: status 0
    if (ord.json())
        ord.json({{"addr", dir}, {"changes", lineas}});
    return kBien;
}

void ayuda()
{
    imprimir(mensajes::local(texto(mensajes::kAyuda, DARVEL_DISPOSITIVO)));
}

int ejecutar(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Help before anything else, wherever it is asked.
    for (const auto &s : args) {
        if (s == "--")
            break;
        if (s == "-h" || s == "--help") {
            ayuda();
            return kBien;
        }
    }

    Opciones o;
    Argumentos a;
    leer_linea(args, o, a);
    if (o.version) {
        std::printf("darvel %s\n", DV_VERSION_STRING);
        return kBien;
    }
    const auto r = numeros::entero(o.reintentos, 0, 10);
    if (!r)
        mal_numero(o.reintentos, mensajes::kLosReintentos, texto(mensajes::kMalReintentos, o.reintentos.c_str()));
    const double espera = segundos(o.espera, 0, mensajes::kLaEspera);

    Orden ord(o, static_cast<int>(*r), espera);
    if (a.orden == "ping")
        return orden_ping(ord, a);
    if (a.orden == "id")
        return orden_id(ord, a);
    if (a.orden == "load")
        return orden_load(ord, a);
    if (a.orden == "store")
        return orden_store(ord, a);
    if (a.orden == "upload")
        return orden_upload(ord, a);
    return orden_watch(ord, a);
}

// The run's end: standard output must have gone out whole (a full disk,
// /dev/full, a closed pipe's EPIPE), else the status is 74.
int cerrar_salida(int estado)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int e = errno;
        if (!senal_recibida) {
            mensajes::error(texto(mensajes::kSalidaEstandar, std::strerror(e)));
            return kDispositivo;
        }
    }
    return estado;
}

// Ends the process by `s` with its default action, as if never caught.
[[noreturn]] void morir_por(int s)
{
    std::fflush(stdout);
    std::fflush(stderr);
    signal(s, SIG_DFL);
    sigset_t c;
    sigemptyset(&c);
    sigaddset(&c, s);
    pthread_sigmask(SIG_UNBLOCK, &c, nullptr);
    raise(s);
    _exit(128 + s);  // only if the default action does not end it
}

}  // namespace

int main(int argc, char **argv)
{
    mensajes::iniciar_locale();
    instalar_senales();
    int estado;
    try {
        estado = ejecutar(argc, argv);
        if (senal_recibida)
            interrumpir();
    } catch (const Fin &f) {
        estado = f.estado;
    } catch (const Senal &s) {
        morir_por(s.numero);
    } catch (const std::bad_alloc &) {
        mensajes::error(texto(mensajes::kInterno, std::strerror(ENOMEM)));
        estado = 70;
    } catch (const std::exception &e) {
        mensajes::error(texto(mensajes::kInterno, e.what()));
        estado = 70;
    } catch (...) {
        mensajes::error(texto(mensajes::kInterno, "?"));
        estado = 70;
    }
    estado = cerrar_salida(estado);
    if (senal_recibida)
        morir_por(senal_recibida);
    return estado;
}
