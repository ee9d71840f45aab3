// darvel: one command per board action, for scripts and pipelines.
//
//   darvel [OPTIONS] COMMAND [ARGS]     (darvel --help, darvel(1))
//
// Exit status: 0 success, 1 the board did not answer, 2 a wrong answer or
// a verify mismatch, 64 usage, 65 bad input file, 66 input file that cannot
// be read, 74 device that cannot be opened or output that cannot be
// written (for watch a reader that went away is its end: 0), 75 the line
// is in use by another program.  A signal that ends
// the run (Ctrl-C) ends it by that signal, after the cleaning up.
#include "enlace.h"
#include "mensajes.h"
#include "numeros.h"
#include "progreso.h"
#include "puertos.h"
#include "registros.h"
#include "reinicio.h"
#include "servidor.h"
#include "volcado.h"

#include "darvelh.h"
#include "dv-version.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <functional>
#include <memory>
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
//
// A command runs on one device as one job.  With one device the job is the
// main thread's and everything goes out as it comes.  With several (-d
// given more than once) each job runs on a thread of its own: its text
// lines go out as they come, each behind "DEVICE: "; its JSON document and
// its messages for people are kept, and printed when every job has ended,
// in the order the devices were given.

bool en_json = false;

struct Trabajo {
    std::string dispositivo;
    bool varios = false;  // one of several jobs
    // With --json, what a failed command had done: its fields go into the
    // failure document behind "ok", "status" and "error".
    json hecho = json::object();
    // varios: what is kept for the end.
    std::optional<json> documento;
    std::string errores;
    std::string resto;  // text output not yet ended by its line end
    int estado = 0;
    int senal = 0;
    // Work already in the shared bar's total ahead of its own Avance.
    std::size_t previsto = 0;
};

Trabajo principal_;
thread_local Trabajo *trabajo = &principal_;

// Standard output and the shared progress bar of several jobs.
std::mutex salida_m;

// The first error of standard output (0: none yet).
std::atomic<int> error_salida{0};

// Notes `e`, a failure of standard output; the first one noted.
int fallo_salida(int e)
{
    int ninguno = 0;
    return error_salida.compare_exchange_strong(ninguno, e) ? e : ninguno;
}

// Standard output in one place: lines go through here.
void imprimir(const std::string &s)
{
    Trabajo &t = *trabajo;
    if (!t.varios) {
        if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size())
            fallo_salida(errno ? errno : EIO);
        return;
    }
    t.resto += s;
    std::string lineas;
    std::size_t desde = 0;
    for (std::size_t fin; (fin = t.resto.find('\n', desde)) != std::string::npos; desde = fin + 1)
        lineas += t.dispositivo + ": " + t.resto.substr(desde, fin + 1 - desde);
    t.resto.erase(0, desde);
    std::lock_guard<std::mutex> l(salida_m);
    if (std::fwrite(lineas.data(), 1, lineas.size(), stdout) != lineas.size())
        fallo_salida(errno ? errno : EIO);
}

std::string documento(const json &j)
{
    // File names need not be UTF-8: such bytes become U+FFFD, never an
    // exception.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The job's JSON document: printed, or kept with its "device" first.
void emitir(const json &j)
{
    Trabajo &t = *trabajo;
    if (!t.varios) {
        imprimir(documento(j));
        return;
    }
    json d = {{"device", t.dispositivo}};
    for (const auto &[k, v] : j.items())
        d[k] = v;
    t.documento = std::move(d);
}

// A message for people on standard error ("darvel: " and the text), or
// kept for the end behind the job's device.
void avisar(const std::string &s)
{
    Trabajo &t = *trabajo;
    if (!t.varios)
        mensajes::error(s);
    else
        t.errores += mensajes::local("darvel: " + t.dispositivo + ": " + s) + "\n";
}

// A line for people without "darvel: " (summaries, the usage line).
void anotar(const std::string &s)
{
    Trabajo &t = *trabajo;
    if (!t.varios)
        std::fprintf(stderr, "%s\n", mensajes::local(s).c_str());
    else
        t.errores += mensajes::local(t.dispositivo + ": " + s) + "\n";
}

// A message that cannot wait for the end (a wait that begins, a line lost
// or back): printed at once, the shared bar taken off first.
void avisar_ya(const std::string &s);

void documento_de_fallo(int estado, const std::string &porque)
{
    if (!en_json)
        return;
    json j = {{"ok", false}, {"status", estado}, {"error", porque}};
    for (const auto &[k, v] : trabajo->hecho.items())
        j[k] = v;
    emitir(j);
}

[[noreturn]] void terminar(int estado, const std::string &porque, const std::string &parcial = {})
{
    avisar(porque);
    if (!parcial.empty())
        avisar(parcial);
    documento_de_fallo(estado, porque);
    throw Fin{estado};
}

[[noreturn]] void uso(const std::string &porque)
{
    avisar(porque);
    if (trabajo->varios)
        trabajo->errores += mensajes::local(mensajes::kUso);
    else
        std::fputs(mensajes::local(mensajes::kUso).c_str(), stderr);
    documento_de_fallo(kUso, porque);
    throw Fin{kUso};
}

// ---- Signals ----
//
// SIGINT, SIGTERM and SIGHUP only set a flag, without SA_RESTART, and
// write a byte into a pipe that is never read: every job's wait watches the
// pipe, so that a signal taken by any thread, at any moment, ends every
// wait at once.  The work looks at the flag between requests and in its
// waits, cleans up (the bar, the temporary file, the line) and main() then
// ends by the same signal.  SIGPIPE is ignored: a reader that went away is
// an EPIPE of standard output, which ends the run the ordinary way.

volatile sig_atomic_t senal_recibida = 0;
int tubo_senal[2] = {-1, -1};

void al_recibir(int s)
{
    senal_recibida = s;
    const int e = errno;
    const char c = 0;
    if (write(tubo_senal[1], &c, 1) < 0) {
        // full: it is readable already
    }
    errno = e;
}

constexpr int kSenales[] = {SIGINT, SIGTERM, SIGHUP};

void instalar_senales()
{
    if (pipe2(tubo_senal, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = al_recibir;  // no SA_RESTART: waits end at once
    sigemptyset(&sa.sa_mask);
    for (int s : kSenales)
        sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Sleeps `s` seconds or until one of the signals comes, whichever is first;
// a signal that came before the call ends it at once (its byte is in the
// pipe).  With `salida` (a descriptor that is written to), it ends too when
// that one's reader has gone (a pipe or socket whose other end closed), and
// says so.
bool dormir(double s, int salida = -1)
{
    if (s <= 0)
        return false;
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (!senal_recibida) {
        const auto falta = std::chrono::duration_cast<std::chrono::nanoseconds>(
            hasta - std::chrono::steady_clock::now());
        if (falta.count() <= 0)
            break;
        timespec t;
        t.tv_sec = static_cast<time_t>(falta.count() / 1000000000);
        t.tv_nsec = static_cast<long>(falta.count() % 1000000000);
        pollfd p[2] = {{tubo_senal[0], POLLIN, 0}, {salida, 0, 0}};
        ppoll(p, 2, &t, nullptr);
        if (p[1].revents & POLLNVAL)
            salida = -1;  // not open: its writes will say so
        else if (p[1].revents & (POLLERR | POLLHUP))
            return true;
    }
    return false;
}

double segundos_desde(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ends the run for a signal that came; `parcial` tells how far it got.
[[noreturn]] void interrumpir(const std::string &parcial = {})
{
    const int s = senal_recibida;
    const std::string porque = texto(mensajes::kInterrumpido, parcial.empty() ? strsignal(s) : parcial.c_str());
    if (!parcial.empty())
        avisar(porque);  // as a shell's Ctrl-C otherwise: silent
    documento_de_fallo(128 + s, porque);
    throw Senal{s};
}

void revisar(const std::string &parcial = {})
{
    if (senal_recibida)
        interrumpir(parcial);
}

// ---- The command line ----
//
// CLI11 reads it.  Every number, device and format is checked by a
// validator that says in Spanish what is wrong; CLI11's own errors are
// turned into Spanish ones by uso_de().

struct Opciones {
    std::vector<std::string> dispositivos;  // -d and --device, in the order given
    int reintentos = 2;
    double espera = 0;
    bool silencio = false;
    bool version = false;
    int limite_ms = 0;  // --timeout: the line's answer limit; 0 the library's
    bool compartida = false;
    double reconectar = 0;  // --reconnect
    bool latencia_normal = false;
    std::vector<reinicio::Paso> reinicio;  // --reset, run after the first open
    bool sin_reinicio = false;             // --no-reset
};

// Why the number `s` was refused: not a number at all, or one out of range
// (`fuera`, with the number's text).
std::string motivo_numero(const std::string &s, const char *que, const std::string &fuera)
{
    const bool numero = numeros::es_entero(s) || (s.size() > 1 && s[0] == '-' && numeros::es_entero(s.substr(1)));
    return numero ? fuera : texto(mensajes::kNoNumero, que, s.c_str());
}

CLI::Validator validador(std::function<std::string(std::string &)> f)
{
    return CLI::Validator(std::move(f), "", "");
}

// An integer as numeros::entero() reads it, from `min` to `max`; it reaches
// CLI11 written in decimal.  `fuera` is the message for one out of range.
CLI::Validator entero(std::uint32_t min, std::uint32_t max, const char *que, const char *fuera)
{
    return validador([=](std::string &s) -> std::string {
        const auto v = numeros::entero(s, min, max);
        if (!v)
            return motivo_numero(s, que, texto(fuera, s.c_str()));
        s = std::to_string(*v);
        return {};
    });
}

constexpr std::uint32_t kVecesMax = 1000000000;
constexpr double kSegundosMax = 86400;

CLI::Validator veces()
{
    return validador([](std::string &s) -> std::string {
        const auto v = numeros::entero(s, 1, kVecesMax);
        if (!v)
            return motivo_numero(s, mensajes::kLasVeces, texto(mensajes::kMalVeces, kVecesMax, s.c_str()));
        s = std::to_string(*v);
        return {};
    });
}

CLI::Validator segundos(const char *que)
{
    return validador([que](std::string &s) -> std::string {
        if (numeros::segundos(s, kSegundosMax))
            return {};
        const bool numero = numeros::son_segundos(s) || (s.size() > 1 && s[0] == '-' && numeros::son_segundos(s.substr(1)));
        if (!numero)
            return texto(mensajes::kNoSegundos, que, s.c_str());
        return texto(mensajes::kMalSegundos, kSegundosMax, s.c_str());
    });
}

CLI::Validator formato()
{
    return validador([](std::string &s) -> std::string {
        if (registros::formato_de_texto(s))
            return {};
        return texto(mensajes::kMalFormato, registros::nombres_formatos().c_str(), s.c_str());
    });
}

CLI::Validator dispositivo(const char *nombre)
{
    return validador([nombre](std::string &s) -> std::string {
        return s.empty() ? texto(mensajes::kDispositivoVacio, nombre) : std::string();
    });
}

CLI::Option *direccion(CLI::App &a, const char *nombre, std::uint32_t &dir)
{
    return a.add_option(nombre, dir)->transform(
        entero(0, 0xFFFF, mensajes::kLaDireccion, mensajes::kMalDireccion));
}

void rango(std::uint32_t dir, std::uint32_t n)
{
    if (dir + n > registros::kTamMemoria)
        uso(texto(mensajes::kMalRango, dir, n));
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
        // A symbolic link keeps pointing where it did: the file it names
        // is the one replaced.
        if (existe) {
            if (char *real = realpath(ruta_.c_str(), nullptr)) {
                colocar_en_ = real;
                std::free(real);
            }
        }
        if (colocar_en_.empty())
            colocar_en_ = ruta_;
        const auto barra = colocar_en_.rfind('/');
        const std::string carpeta = barra == std::string::npos ? "" : colocar_en_.substr(0, barra + 1);
        const std::string nombre = barra == std::string::npos ? colocar_en_ : colocar_en_.substr(barra + 1);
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
            if (rename(temporal_.c_str(), colocar_en_.c_str()) != 0)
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
    std::string colocar_en_;  // the file that the temporary one replaces
    std::string temporal_;    // empty once renamed, or when written in place
    int fd_ = -1;
};

// ---- Running ----

void volcar_salida();

class Orden {
public:
    Orden(const Opciones &o, std::string disp)
        : o_(o), reintentos_(o.reintentos), espera_(o.espera), disp_(std::move(disp))
    {
    }

    // Opens the device (a path, tcp://HOST:PORT or a selector).  A device
    // that is not there yet (no such path, no port that the selector
    // names) and a line in use by another program are tried again until
    // --wait has passed; then it is status 74, or 75 naming that program.
    enlace::Placa &placa()
    {
        if (placa_)
            return *placa_;
        const double espera = espera_turno();
        const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(espera);
        bool avisado = false, ausente = false;
        for (;;) {
            revisar();
            std::string ruta = disp_;
            const auto ahora = std::chrono::steady_clock::now();
            const double queda = std::chrono::duration<double>(hasta - ahora).count();
            if (puertos::es_selector(disp_)) {
                auto r = puertos::resolver(disp_, puertos::raices(), limite_sondeo());
                if (r.tipo == puertos::Resolucion::Tipo::ninguno && queda > 0) {
                    avisar_ausente(ausente);
                    dormir(std::min(0.1, queda));
                    continue;
                }
                ruta = resuelto(r);
            }
            if (dv_linea_t *l = abrir(ruta)) {
                ruta_ = ruta;
                if (!o_.reinicio.empty() && reinicio::ejecutar(l, o_.reinicio) != DV_OK) {
                    const int e = errno;
                    dv_linea_cerrar(l);
                    terminar(kDispositivo, texto(mensajes::kReinicio, ruta.c_str(), std::strerror(e)));
                }
                placa_.emplace(l, reintentos_);
                bajar_latencia();
                if (o_.reconectar > 0)
                    placa_->al_colgarse([this] { return reconectar(); });
                if (o_.compartida)
                    placa_->al_faltar_turno([espera](std::chrono::steady_clock::time_point desde) {
                        return !senal_recibida && segundos_desde(desde) < espera;
                    });
                return *placa_;
            }
            const int e = errno;
            if (e == ENOENT && queda > 0) {
                avisar_ausente(ausente);
                dormir(std::min(0.05, queda));
                continue;
            }
            if (e != EBUSY) {
                const std::string motivo = dv_linea_motivo();
                terminar(kDispositivo, texto(mensajes::kDispositivo, ruta.c_str(),
                                             motivo.empty() ? std::strerror(e) : motivo.c_str()));
            }
            if (queda <= 0)
                terminar(kOcupado, ocupado(ruta));
            if (!avisado && avisos()) {
                avisar_ya(ocupado(ruta) + "; " + texto(mensajes::kEsperando, espera));
                avisado = true;
            }
            dormir(std::min(0.01, queda));
        }
    }

    // The answer limit of a probe (--timeout, else the library's).
    int limite_sondeo() const { return o_.limite_ms ? o_.limite_ms : 100; }

    // Ends the run for a failed request; `parcial` (if any) tells how far it got.
    [[noreturn]] void fallo(int r, const std::string &op, const std::string &parcial = {})
    {
        int estado = 0;
        const std::string porque = motivo(r, op, estado);
        terminar(estado, porque, parcial);
    }

    // Why the request `op` failed with `r`, and the status that it gives.
    std::string motivo(int r, const std::string &op, int &estado) const
    {
        const int n = placa_->intentos();
        const char *s = n == 1 ? "" : "s";
        estado = kRespuestaMala;
        if (r == DV_TIMEOUT) {
            estado = kSinRespuesta;
            return texto(mensajes::kSinRespuesta, dv_razon(ETIMEDOUT), op.c_str(), n, s);
        }
        switch (placa_->causa()) {
        case EBADMSG:
            if (placa_->erroneo() >= 0)
                return texto(mensajes::kRespuestaInesperadaByte, dv_razon(EBADMSG), placa_->erroneo(),
                             op.c_str(), n, s);
            return texto(mensajes::kRespuestaInesperada, dv_razon(EBADMSG), op.c_str(), n, s);
        case EPIPE:
            estado = kDispositivo;
            return texto(mensajes::kLineaCerrada, dv_razon(EPIPE), op.c_str());
        case EBUSY:
            estado = kOcupado;
            return ocupado(ruta_);
        default:
            return texto(mensajes::kErrorLinea, op.c_str(), dv_razon(placa_->causa()));
        }
    }

    void resumen(const std::string &s) const
    {
        // No word of success for output that did not go out whole.
        volcar_salida();
        if (!o_.silencio)
            anotar(s);
    }

    bool barra(std::size_t total) const
    {
        return !o_.silencio && total > 0 && progreso::es_terminal();
    }

    bool json() const { return en_json; }
    void json(const ::json &j) const { emitir(j); }

    // A line to a board server: the network between, the exchange at the board.
    bool remota() const { return ruta_.rfind("darvel://", 0) == 0; }

    // The line is to be used as it is, not through placa()'s requests
    // (serve): a shared line's wait for its turn is then the library's own,
    // whole, at every exchange.  Before placa().
    void sin_tramos() { tramos_ = false; }

    const Opciones &o_;

private:
    // How long the open waits for a line in use, in seconds: --wait.  A
    // shared line waits for its turn so long at each request too, and at
    // least a second: another program's exchange takes a few milliseconds.
    double espera_turno() const
    {
        return o_.compartida ? std::max(kTurnoMs / 1000.0, espera_) : espera_;
    }

    // The line to `disp` with the options' mode and settings; nothing, with
    // errno, if it does not open.  A shared line's waits for its turn are
    // the library's in slices of kTramoMs, which the tool makes as long as
    // espera_turno() (placa(), al_faltar_turno()): a signal ends them at
    // once.  Without tramos_, the library waits so long itself.  The
    // settings are filled once, at the first open (the line's own, with
    // --timeout), and every later open (a reconnection) gets the same.
    dv_linea_t *abrir(const std::string &disp)
    {
        const int banderas = (o_.compartida ? DV_COMPARTIDA : 0) | (o_.latencia_normal ? DV_LATENCIA_NORMAL : 0) |
                             (o_.sin_reinicio ? DV_SIN_REINICIO : 0);
        const int espera_ms =
            !o_.compartida ? 0 : tramos_ ? kTramoMs : static_cast<int>(espera_turno() * 1000);
        dv_linea_t *l = dv_linea_abrir(disp.c_str(), banderas, espera_ms);
        if (l != nullptr && !ajustes_) {
            dv_linea_ajustes_t a{};
            a.tam = sizeof a;
            if (dv_linea_ajustes(l, &a) == DV_OK) {
                if (o_.limite_ms)
                    a.respuesta_ms = o_.limite_ms;
                ajustes_ = a;
            }
        }
        if (l != nullptr && (!ajustes_ || dv_linea_ajustar(l, &*ajustes_) != DV_OK)) {
            const int e = errno;
            dv_linea_cerrar(l);
            errno = e;
            return nullptr;
        }
        return l;
    }

    // Notices of waits on a terminal only, and not with -q.
    bool avisos() const { return !o_.silencio && progreso::es_terminal(); }

    void avisar_ausente(bool &avisado) const
    {
        if (!avisado && avisos())
            avisar_ya(texto(mensajes::kEsperandoQueAparezca, espera_, disp_.c_str()));
        avisado = true;
    }

    // The device that a selector names, or the end of the run: none (74,
    // with the list of ports), several (64, each with its -d) or a
    // malformed selector (64).
    std::string resuelto(const puertos::Resolucion &r)
    {
        using Tipo = puertos::Resolucion::Tipo;
        switch (r.tipo) {
        case Tipo::uno:
            puerto_ = r.puerto;
            return r.ruta;
        case Tipo::ninguno: {
            const std::string porque = texto(mensajes::kSelectorNinguno, disp_.c_str());
            avisar(porque);
            std::string lista = puertos::texto(r.puertos, mensajes::es_utf8());
            if (!lista.empty() && lista.back() == '\n')
                lista.pop_back();
            if (!lista.empty())
                anotar(lista);
            documento_de_fallo(kDispositivo, porque);
            throw Fin{kDispositivo};
        }
        case Tipo::varios: {
            const std::string porque = texto(mensajes::kSelectorVarios, disp_.c_str(), r.candidatos.size());
            avisar(porque);
            for (const auto &c : r.candidatos)
                anotar("  -d " + c.dispositivo);
            documento_de_fallo(kUso, porque);
            throw Fin{kUso};
        }
        case Tipo::mal:
            break;
        }
        uso(r.motivo);
    }

    // The FTDI latency timer at 1 ms while the line is open, unless
    // --latencia-normal (with --shared, until the last shared run ends); a
    // timer that cannot be written is said once.
    void bajar_latencia()
    {
        latencia_.reset();
        if (o_.latencia_normal || ruta_.find("://") != std::string::npos)
            return;
        latencia_.emplace(puertos::Latencia::bajar(ruta_, puertos::raices(), o_.compartida));
        if (latencia_->estado() == puertos::Latencia::Estado::no_escribible && !latencia_avisada_) {
            avisar_ya(puertos::aviso(*latencia_));
            latencia_avisada_ = true;
        }
    }

    // The line hung up in a request: waits up to --reconnect for the same
    // device (the same path; for a selector, the same adapter under
    // whatever name it comes back) and opens it again, with its own timer
    // lowered.  On a terminal it says once that the line was lost and once
    // that it is back.
    dv_linea_t *reconectar()
    {
        // The timer goes back now, on the device that it was lowered on (if
        // that is still there): the number of the one that went may soon
        // be another adapter's.
        latencia_.reset();
        const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(o_.reconectar);
        if (avisos())
            avisar_ya(texto(mensajes::kLineaPerdida, ruta_.c_str(), o_.reconectar));
        const auto id = puerto_ ? puertos::identidad(*puerto_) : std::nullopt;
        while (!senal_recibida && std::chrono::steady_clock::now() < hasta) {
            std::string ruta = ruta_;
            if (id) {
                const auto r = puertos::buscar(*id);
                if (r.tipo != puertos::Resolucion::Tipo::uno) {
                    dormir(0.1);
                    continue;
                }
                ruta = r.ruta;
            }
            if (dv_linea_t *l = abrir(ruta)) {
                ruta_ = ruta;
                bajar_latencia();
                if (avisos())
                    avisar_ya(texto(mensajes::kLineaVuelta, ruta_.c_str()));
                return l;
            }
            dormir(0.1);
        }
        return nullptr;
    }

    static constexpr int kTurnoMs = 1000;
    static constexpr int kTramoMs = 50;
    bool tramos_ = true;

    static std::string ocupado(const std::string &disp)
    {
        if (const auto d = enlace::dueno(disp))
            return d->orden.empty()
                       ? texto(mensajes::kOcupadoSinOrden, disp.c_str(), static_cast<long>(d->pid))
                       : texto(mensajes::kOcupado, disp.c_str(), static_cast<long>(d->pid),
                               d->orden.c_str());
        return texto(mensajes::kOcupadoSinQuien, disp.c_str());
    }

    int reintentos_;
    double espera_;
    std::string disp_;  // as given: a path or a selector
    std::string ruta_;  // what was opened
    std::optional<puertos::Puerto> puerto_;  // a selector's port
    std::optional<puertos::Latencia> latencia_;
    bool latencia_avisada_ = false;
    std::optional<dv_linea_ajustes_t> ajustes_;  // the line's settings, from the first open
    std::optional<enlace::Placa> placa_;
};

// The progress of one piece of work.  Alone, its own bar; as one of
// several jobs, its share of the one bar of the whole run (bytes done of
// all devices), which stays until the run ends.
struct Conjunta {
    std::optional<progreso::Barra> barra;  // on a terminal and without -q
    std::size_t total = 0, hechos = 0;
};
Conjunta conjunta;  // under salida_m

class Avance {
public:
    // `despues`: the work that follows this (a verify's reads), counted in
    // the time left from the start.
    Avance(bool mostrar, const char *que, std::size_t total, std::size_t despues = 0)
        : propia_(mostrar && !trabajo->varios, que, total, despues)
    {
        if (!trabajo->varios)
            return;
        std::lock_guard<std::mutex> l(salida_m);
        compartida_ = conjunta.barra.has_value();
        if (compartida_) {
            const std::size_t ya = std::min(trabajo->previsto, total);
            trabajo->previsto = trabajo->previsto - ya + despues;
            conjunta.total += total - ya + despues;
            conjunta.barra->ampliar(conjunta.total);
        }
    }

    void avanzar(std::size_t hechos)
    {
        if (!compartida_) {
            propia_.avanzar(hechos);
            return;
        }
        std::lock_guard<std::mutex> l(salida_m);
        conjunta.hechos += hechos - ultimo_;
        ultimo_ = hechos;
        conjunta.barra->avanzar(conjunta.hechos);
    }

    void terminar() { propia_.terminar(); }

private:
    progreso::Barra propia_;
    bool compartida_ = false;
    std::size_t ultimo_ = 0;
};

void avisar_ya(const std::string &s)
{
    if (!trabajo->varios) {
        mensajes::error(s);
        return;
    }
    std::lock_guard<std::mutex> l(salida_m);
    if (conjunta.barra)
        conjunta.barra->terminar();
    mensajes::error(trabajo->dispositivo + ": " + s);
}

// ---- Standard output ----
//
// Ignored SIGPIPE makes a reader that went away (`darvel watch | head -1`)
// an EPIPE here.  For watch that is the end of its output, as Ctrl-C is
// (status 0); for every other command output was lost (74).

// Set by watch: an EPIPE of standard output is the end, not a failure.
std::atomic<bool> cierre_es_fin{false};
// The failure of standard output has been said (once is enough).
std::atomic<bool> salida_avisada{false};

// Standard output sent on: 0, or the errno of its first failure.
int vaciar_salida()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fallo_salida(errno ? errno : EIO);
    return 0;
}

// Standard output after a line that a reader waits for (ping, watch): a
// failed write ends the run there.
void volcar_salida()
{
    if (const int e = vaciar_salida()) {
        revisar();
        salida_avisada = true;
        terminar(kDispositivo, texto(mensajes::kSalidaEstandar, std::strerror(e)));
    }
}

// volcar_salida(), for a command whose output may end when its reader goes
// away: false when it has.
bool salida_abierta()
{
    const int e = vaciar_salida();
    if (e == EPIPE && cierre_es_fin)
        return false;
    if (e)
        volcar_salida();
    return true;
}

// ---- The commands: each its own options record, their set-up and its run ----

struct OpPing {
    std::uint32_t veces = 1;
    double intervalo = 0;
};

void opciones_ping(CLI::App &s, OpPing &a)
{
    s.add_option("-c", a.veces)->transform(veces());
    s.add_option("-i", a.intervalo)->transform(segundos(mensajes::kElIntervalo));
}

int orden_ping(Orden &ord, const OpPing &a)
{
    const std::uint32_t n = a.veces;
    const double intervalo = a.intervalo;
    auto &placa = ord.placa();
    unsigned ok = 0, tiempo = 0, error = 0;
    std::vector<double> rtt;
    auto hecho = [&] {
        trabajo->hecho = {{"sent", ok + tiempo + error}, {"ok", ok}, {"timeout", tiempo},
                         {"error", error}, {"rtt_ms", rtt}};
    };
    hecho();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i > 0)
            dormir(intervalo);
        revisar();
        double ms = 0;
        const int r = placa.ping(ms);
        revisar();  // a wait for a shared line's turn that it ended
        if (r == DV_OK) {
            ++ok;
            rtt.push_back(std::round(ms * 100) / 100);
        } else if (r == DV_TIMEOUT) {
            ++tiempo;
        } else {
            ++error;
            int estado;
            avisar(ord.motivo(r, mensajes::kOpPing, estado));
        }
        hecho();
        if (!ord.json()) {
            if (r == DV_OK)
                imprimir(texto("PING OK %.2f ms\n", ms));
            else
                imprimir(texto("PING %s\n", r == DV_TIMEOUT ? "TIMEOUT" : "ERROR"));
            volcar_salida();
        }
    }
    if (ord.json())
        ord.json({{"sent", n}, {"ok", ok}, {"timeout", tiempo}, {"error", error}, {"rtt_ms", rtt}});
    if (n > 1)
        ord.resumen(texto(mensajes::kResumenPing, n, ok, tiempo, error));
    return error ? kRespuestaMala : tiempo ? kSinRespuesta : kBien;
}

struct OpId {};

void opciones_id(CLI::App &, OpId &) {}

int orden_id(Orden &ord, const OpId &)
{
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
        imprimir(texto("DV-%s-%s-%s-%d\n", is, im, pl, version));
    return kBien;
}

// The requests of a long run go as batches (dv_linea_lote): a batch of a
// few hundred milliseconds on a local line, of a few seconds through a
// board server, where each batch costs one more round trip of the network
// (its last answers come back while nothing new is in flight).  Progress
// and signals are looked at between batches.
enlace::Tandas tandas(const Orden &ord)
{
    return enlace::Tandas(ord.remota() ? 4.0 : 0.2);
}

std::vector<dv_lote_op_t> peticiones(int servicio, std::uint32_t dir, std::size_t n,
                                     const std::uint8_t *valores = nullptr)
{
    std::vector<dv_lote_op_t> ops(n);
    for (std::size_t i = 0; i < n; ++i) {
        ops[i] = {};
        ops[i].servicio = servicio;
        ops[i].dir = dir + static_cast<std::uint32_t>(i);
        ops[i].valor = valores ? valores[i] : 0;
        ops[i].r = DV_ERROR;
    }
    return ops;
}

// One batch of `ops` on the board; `hechas` of them, from the first, gave
// DV_OK.  Its duration goes into `t`.
int en_lote(Orden &ord, std::vector<dv_lote_op_t> &ops, enlace::Tandas &t, std::size_t &hechas)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int r = ord.placa().lote(ops.data(), ops.size(), hechas);
    t.medida(ops.size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return r;
}

// Reads `n` bytes from `dir`; a failure ends the run saying how many were read.
std::vector<std::uint8_t> leer_placa(Orden &ord, std::uint32_t dir, std::size_t n, const char *que)
{
    ord.placa();
    std::vector<std::uint8_t> datos(n);
    Avance barra(ord.barra(n) && n > 64, que, n);
    auto t = tandas(ord);
    for (std::size_t i = 0; i < n;) {
        if (senal_recibida) {
            barra.terminar();
            trabajo->hecho["read"] = i;
            interrumpir(texto(mensajes::kParcialLeidos, i, n));
        }
        auto ops = peticiones(DV_REQ_LOAD, dir + static_cast<std::uint32_t>(i), std::min(t.tam(), n - i));
        std::size_t hechas = 0;
        const int r = en_lote(ord, ops, t, hechas);
        for (std::size_t j = 0; j < hechas; ++j)
            datos[i + j] = ops[j].valor;
        if (r != DV_OK) {
            i += hechas;
            barra.terminar();
            trabajo->hecho["read"] = i;
            revisar(texto(mensajes::kParcialLeidos, i, n));
            ord.fallo(r, texto(mensajes::kOpLoad, static_cast<unsigned>(dir + i)),
                      texto(mensajes::kParcialLeidos, i, n));
        }
        i += ops.size();
        barra.avanzar(i);
    }
    trabajo->hecho["read"] = n;
    return datos;
}

// Writes `datos` from `dir`; `hechos` counts the bytes of the whole run
// written before, out of `total`.
void escribir_placa(Orden &ord, std::uint32_t dir, const std::vector<std::uint8_t> &datos,
                    Avance &barra, std::size_t hechos, std::size_t total)
{
    ord.placa();
    auto t = tandas(ord);
    for (std::size_t i = 0; i < datos.size();) {
        trabajo->hecho["written"] = hechos + i;
        if (senal_recibida) {
            barra.terminar();
            interrumpir(texto(mensajes::kParcialEscritos, hechos + i, total));
        }
        auto ops = peticiones(DV_REQ_STORE, dir + static_cast<std::uint32_t>(i),
                              std::min(t.tam(), datos.size() - i), datos.data() + i);
        std::size_t hechas = 0;
        const int r = en_lote(ord, ops, t, hechas);
        if (r != DV_OK) {
            i += hechas;
            trabajo->hecho["written"] = hechos + i;
            barra.terminar();
            revisar(texto(mensajes::kParcialEscritos, hechos + i, total));
            ord.fallo(r, texto(mensajes::kOpStore, static_cast<unsigned>(dir + i)),
                      texto(mensajes::kParcialEscritos, hechos + i, total));
        }
        i += ops.size();
        barra.avanzar(hechos + i);
    }
    trabajo->hecho["written"] = hechos + datos.size();
}

// Reads the block back and ends the run on the first difference.
void comprobar(Orden &ord, const registros::Bloque &b, Avance &barra, std::size_t hechos,
               std::size_t total)
{
    ord.placa();
    auto t = tandas(ord);
    for (std::size_t i = 0; i < b.datos.size();) {
        trabajo->hecho["verified"] = hechos + i;
        if (senal_recibida) {
            barra.terminar();
            interrumpir(texto(mensajes::kParcialComprobados, total, hechos + i, total));
        }
        auto ops = peticiones(DV_REQ_LOAD, b.dir + static_cast<std::uint32_t>(i),
                              std::min(t.tam(), b.datos.size() - i));
        std::size_t hechas = 0;
        const int r = en_lote(ord, ops, t, hechas);
        for (std::size_t j = 0; j < hechas; ++j) {
            const auto d = b.dir + static_cast<std::uint32_t>(i + j);
            if (ops[j].valor != b.datos[i + j]) {
                trabajo->hecho["verified"] = hechos + i + j;
                barra.terminar();
                terminar(kRespuestaMala, texto(mensajes::kDiferencia, static_cast<unsigned>(d),
                                               b.datos[i + j], ops[j].valor));
            }
        }
        if (r != DV_OK) {
            i += hechas;
            trabajo->hecho["verified"] = hechos + i;
            const std::string parcial = texto(mensajes::kParcialComprobados, total, hechos + i, total);
            barra.terminar();
            revisar(parcial);
            ord.fallo(r, texto(mensajes::kOpLoad, static_cast<unsigned>(b.dir + i)), parcial);
        }
        i += ops.size();
        barra.avanzar(hechos + i);
    }
    trabajo->hecho["verified"] = hechos + b.datos.size();
}

struct OpLoad {
    std::uint32_t dir = 0;
    std::uint32_t n = 1;
    std::string salida;
    std::string formato;
};

void opciones_load(CLI::App &s, OpLoad &a)
{
    direccion(s, "DIR", a.dir)->required();
    s.add_option("N", a.n)->transform(
        entero(1, registros::kTamMemoria, mensajes::kLaCantidad, mensajes::kMalCuenta));
    s.add_option("-o", a.salida);
    s.add_option("-f", a.formato)->transform(formato());
}

int orden_load(Orden &ord, const OpLoad &a)
{
    const std::uint32_t dir = a.dir;
    const std::uint32_t n = a.n;
    rango(dir, n);
    auto formato = registros::formato_de_texto(a.formato);
    trabajo->hecho = {{"addr", dir}, {"count", n}, {"read", 0}};
    std::optional<Destino> destino;
    if (!a.salida.empty()) {
        if (!formato)
            formato = registros::formato_de_nombre(a.salida).value_or(registros::Formato::bin);
        trabajo->hecho["file"] = a.salida;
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
        imprimir(texto("%02x\n", datos[0]));
    else
        imprimir(volcado::canonico(dir, datos));
    if (n > 1)
        ord.resumen(texto(mensajes::kResumenLeidos, datos.size(), dir, segundos_desde(t0)));
    return kBien;
}

struct OpStore {
    std::uint32_t dir = 0;
    std::vector<std::uint32_t> bytes;
    bool verificar = false;
};

void opciones_store(CLI::App &s, OpStore &a)
{
    direccion(s, "DIR", a.dir)->required();
    s.add_option("BYTE", a.bytes)
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(entero(0, 255, mensajes::kElByte, mensajes::kMalByte));
    s.add_flag("--verify", a.verificar)->disable_flag_override();
}

int orden_store(Orden &ord, const OpStore &a)
{
    const std::uint32_t dir = a.dir;
    registros::Bloque b{dir, {}};
    for (const auto v : a.bytes)
        b.datos.push_back(static_cast<std::uint8_t>(v));
    rango(dir, static_cast<std::uint32_t>(b.datos.size()));
    const std::size_t n = b.datos.size();
    trabajo->hecho = {{"addr", dir}, {"count", n}, {"written", 0}, {"verified", 0}};
    Avance barra(false, "", 0);
    escribir_placa(ord, dir, b.datos, barra, 0, n);
    if (a.verificar)
        comprobar(ord, b, barra, 0, n);
    if (ord.json())
        ord.json({{"addr", dir}, {"written", n}, {"verified", a.verificar}});
    ord.resumen(texto(mensajes::kResumenEscritos, n, dir, a.verificar ? mensajes::kYComprobados : ""));
    return kBien;
}

struct OpUpload {
    std::string fichero;
    std::string formato;
    std::uint32_t dir = 0;
    bool con_dir = false;
    bool sin_verificar = false;
};

void opciones_upload(CLI::App &s, OpUpload &a)
{
    s.add_option("FICHERO", a.fichero)->required();
    s.add_option("-f", a.formato)->transform(formato());
    direccion(s, "--addr", a.dir)->each([&a](const std::string &) { a.con_dir = true; });
    s.add_flag("--no-verify", a.sin_verificar)->disable_flag_override();
}

int orden_upload(Orden &ord, const OpUpload &a)
{
    const std::string &nombre = a.fichero;
    auto formato = registros::formato_de_texto(a.formato);
    if (!formato)
        formato = registros::formato_de_nombre(nombre);
    const std::uint32_t dir_bin = a.dir;
    if (a.con_dir && formato && *formato != registros::Formato::bin)
        uso(mensajes::kAddrSinBin);
    trabajo->hecho = {{"file", nombre}, {"total", 0}, {"written", 0}, {"verified", 0}};
    const bool bin = formato == registros::Formato::bin;
    const std::string contenido =
        leer_entrada(nombre, bin ? registros::formato(registros::Formato::bin).tam_max : registros::kTamTextoMax);
    if (!formato)
        formato = registros::formato_de_contenido(contenido);
    if (!formato)
        terminar(kFicheroMal,
                 registros::es_elf(contenido)
                     ? texto(mensajes::kElf, nombre.c_str())
                     : texto(mensajes::kSinFormato, nombre.c_str(),
                             registros::formatos_con_contenido().c_str(),
                             registros::formato(registros::Formato::bin).en_frase));
    if (a.con_dir && *formato != registros::Formato::bin)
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
    trabajo->hecho["format"] = registros::nombre_formato(*formato);
    trabajo->hecho["total"] = total;

    ord.placa();
    const auto t0 = std::chrono::steady_clock::now();
    {
        Avance barra(ord.barra(total), mensajes::kEscribiendo, total, verificar ? total : 0);
        std::size_t hechos = 0;
        for (const auto &b : imagen.bloques) {
            escribir_placa(ord, b.dir, b.datos, barra, hechos, total);
            hechos += b.datos.size();
        }
    }
    if (verificar) {
        Avance barra(ord.barra(total), mensajes::kComprobando, total);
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

struct OpWatch {
    std::uint32_t dir = 0;
    std::uint32_t veces = 0;  // 0: until Ctrl-C
    double intervalo = 0.1;
};

void opciones_watch(CLI::App &s, OpWatch &a)
{
    direccion(s, "DIR", a.dir)->required();
    s.add_option("-i", a.intervalo)->transform(segundos(mensajes::kElIntervalo));
    s.add_option("-c", a.veces)->transform(veces());
}

int orden_watch(Orden &ord, const OpWatch &a)
{
    const std::uint32_t dir = a.dir;
    const std::uint32_t max_cambios = a.veces;
    const double intervalo = a.intervalo;
    ::json lineas = ::json::array();
    trabajo->hecho = {{"addr", dir}, {"changes", lineas}};
    cierre_es_fin = true;
    auto &placa = ord.placa();

    // Ctrl-C ends it well: looked at before every request and in the wait
    // between them (dormir() leaves no gap where one is lost).  So does a
    // reader that goes away (| head -1): seen in the wait, or as EPIPE.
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
                trabajo->hecho["changes"] = lineas;
            } else {
                imprimir(texto("%s %04x %02x\n", hora, static_cast<unsigned>(dir), v));
                if (!salida_abierta())
                    break;
            }
            if (max_cambios && cambios >= max_cambios)
                break;
        }
        if (dormir(intervalo, STDOUT_FILENO))
            break;
    }
    if (senal_recibida == SIGINT)
        senal_recibida = 0;  // the way to end it: status 0
    if (ord.json())
        ord.json({{"addr", dir}, {"changes", lineas}});
    return kBien;
}

struct OpPorts {
    bool sondear = false;
};

void opciones_ports(CLI::App &s, OpPorts &a) { s.add_flag("--probe", a.sondear)->disable_flag_override(); }

int orden_ports(Orden &ord, const OpPorts &a)
{
    auto ps = puertos::listar();
    if (a.sondear)
        puertos::sondear(ps, ord.limite_sondeo());
    if (ord.json())
        ord.json(puertos::json(ps));
    else
        imprimir(mensajes::local(puertos::texto(ps, mensajes::es_utf8())));
    ord.resumen(puertos::resumen(ps.size()));
    return kBien;
}

// serve: each device's line served to darvel:// clients, a thread each,
// until SIGINT or SIGTERM (status 0 then, everything closed).
struct OpServe {
    std::vector<std::string> dispositivos;  // DISP or DISP@[HOST:]PORT
    std::string escucha = "127.0.0.1:7650";
    std::vector<std::string> permitidas;
    bool solo_lectura = false;
    int max_clientes = 16;
    double ocioso = 300;
    std::string registro;
};

void opciones_serve(CLI::App &s, OpServe &a)
{
    s.add_option("DISP", a.dispositivos)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    s.add_option("--listen", a.escucha)->transform(validador([](std::string &v) {
        return servidor::escucha(v) ? std::string() : texto(mensajes::kMalEscucha, v.c_str());
    }));
    s.add_option("--allow", a.permitidas)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(validador([](std::string &v) {
            return servidor::red(v) ? std::string() : texto(mensajes::kMalRed, v.c_str());
        }));
    s.add_flag("--read-only", a.solo_lectura)->disable_flag_override();
    s.add_option("--max-clients", a.max_clientes)
        ->transform(entero(1, 1024, mensajes::kLosClientes, mensajes::kMalClientes));
    s.add_option("--idle", a.ocioso)->transform(segundos(mensajes::kLaInactividad));
    s.add_option("--log", a.registro);
}

int orden_serve(Orden &ord, const OpServe &a)
{
    std::vector<std::string> pedidos = a.dispositivos;
    if (pedidos.empty())
        pedidos = ord.o_.dispositivos;
    // Each device's line and its listening sockets, all ready before any
    // client is served: a device that does not open ends the run.
    struct Servido {
        std::string nombre;
        std::unique_ptr<Orden> orden;
        std::vector<int> escuchas;
    };
    std::vector<Servido> servidos;
    struct Cerrar {
        std::vector<Servido> &v;
        ~Cerrar()
        {
            for (auto &s : v)
                for (int fd : s.escuchas)
                    close(fd);
        }
    } cerrar{servidos};
    for (const auto &p : pedidos) {
        const auto arroba = p.rfind('@');
        std::string disp = arroba == std::string::npos ? p : p.substr(0, arroba);
        const std::string donde = arroba == std::string::npos ? a.escucha : p.substr(arroba + 1);
        const auto e = servidor::escucha(donde);
        if (disp.empty())
            uso(texto(mensajes::kDispositivoVacio, "serve"));
        if (!e)
            uso(texto(mensajes::kMalEscucha, donde.c_str()));
        Servido s{disp, std::make_unique<Orden>(ord.o_, disp), {}};
        s.orden->sin_tramos();
        s.orden->placa();
        try {
            s.escuchas = servidor::escuchar(*e);
        } catch (const std::system_error &x) {
            terminar(kDispositivo, texto(mensajes::kNoEscucha, donde.c_str(), std::strerror(x.code().value())));
        }
        servidos.push_back(std::move(s));
        for (int fd : servidos.back().escuchas)
            ord.resumen(texto(mensajes::kSirviendo, disp.c_str(), servidor::direccion_local(fd).c_str()));
    }
    std::FILE *f = nullptr;
    if (a.registro == "-") {
        f = stderr;
    } else if (!a.registro.empty()) {
        f = std::fopen(a.registro.c_str(), "ae");
        if (f == nullptr)
            terminar(kDispositivo, texto(mensajes::kSalidaMal, a.registro.c_str(), std::strerror(errno)));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> fichero(f != stderr ? f : nullptr, std::fclose);
    servidor::Registro registro(f);
    servidor::Config c;
    for (const auto &r : a.permitidas)
        c.permitidas.push_back(*servidor::red(r));
    c.solo_lectura = a.solo_lectura;
    c.max_clientes = a.max_clientes;
    c.ocioso_s = a.ocioso;
    c.registro = &registro;
    c.parar_fd = tubo_senal[0];
    std::vector<std::string> fallos(servidos.size());
    {
        std::vector<std::jthread> hilos;
        for (std::size_t i = 0; i < servidos.size(); ++i)
            hilos.emplace_back([&, i] {
                try {
                    servidor::servir(servidos[i].orden->placa().linea(), servidos[i].nombre,
                                     servidos[i].escuchas, c);
                } catch (const std::exception &x) {
                    fallos[i] = x.what();
                }
                servidos[i].escuchas.clear();  // closed by servir()
                // One line's server that fails stops the others.
                if (!fallos[i].empty())
                    al_recibir(SIGTERM);
            });
    }
    for (const auto &x : fallos)
        if (!x.empty())
            terminar(70, texto(mensajes::kInterno, x.c_str()));
    if (senal_recibida == SIGINT || senal_recibida == SIGTERM)
        senal_recibida = 0;  // the way to stop it: status 0
    return kBien;
}

// ---- The table of commands: the CLI11 set-up, the dispatch and the help ----

struct DefOrden;
int en_varios(const Opciones &o, const DefOrden &d);

struct DefOrden {
    const char *nombre;
    const char *sintaxis;  // its line in --help, up to the explanation
    const char *ayuda;
    std::function<void(CLI::App &)> opciones;  // its options and arguments, into its record
    std::function<int(Orden &)> correr;
    bool con_dispositivo = true;  // false: it opens no device (ports)
};

template <typename R>
DefOrden definir(const char *nombre, const char *sintaxis, const char *ayuda,
                 void (*opciones)(CLI::App &, R &), int (*correr)(Orden &, const R &),
                 bool con_dispositivo = true)
{
    auto r = std::make_shared<R>();
    return {nombre, sintaxis, ayuda, [r, opciones](CLI::App &s) { opciones(s, *r); },
            [r, correr](Orden &o) { return correr(o, *r); }, con_dispositivo};
}

std::vector<DefOrden> ordenes()
{
    using namespace mensajes;
    return {
        definir("ping", "ping [-c N] [-i SEG]", kAyudaPing, opciones_ping, orden_ping),
        definir("id", "id", kAyudaId, opciones_id, orden_id),
        definir("load", "load DIR [N] [-o FICH] [-f FORMATO]", kAyudaLoad, opciones_load, orden_load),
        definir("store", "store DIR BYTE... [--verify]", kAyudaStore, opciones_store, orden_store),
        definir("upload", "upload FICH [-f FORMATO] [--addr DIR] [--no-verify]", kAyudaUpload,
                opciones_upload, orden_upload),
        definir("watch", "watch DIR [-i SEG] [-c N]", kAyudaWatch, opciones_watch, orden_watch),
        definir("ports", "ports [--probe]", kAyudaPorts, opciones_ports, orden_ports, false),
        definir("serve", "serve [--listen H:P] DISP...", kAyudaServe, opciones_serve,
                orden_serve, false),
    };
}

// --help, in Spanish: the global options from CLI11's list (an option of
// the group "" is shown as another name of the option with its
// description), then the commands from the table.
class Ayuda : public CLI::Formatter {
public:
    explicit Ayuda(const std::vector<DefOrden> &ordenes) : ordenes_(ordenes) {}

    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override
    {
        constexpr std::size_t kColumna = 21;
        constexpr std::size_t kAncho = 80;
        std::string s = mensajes::kAyudaCabeza;
        // `izquierda` padded to the column, then `texto`, whose further
        // lines start at that column.
        auto fila = [&](std::string izquierda, const std::string &derecha, std::size_t columna) {
            const std::size_t primera = std::min(derecha.find('\n'), derecha.size());
            if (izquierda.size() + 2 <= columna)
                izquierda.resize(columna, ' ');
            else if (izquierda.size() + 2 + primera < kAncho)
                izquierda += "  ";
            else
                izquierda += "\n" + std::string(columna, ' ');
            std::string d;
            for (char c : derecha)
                d += c == '\n' ? "\n" + std::string(columna, ' ') : std::string(1, c);
            s += izquierda + d + "\n";
        };
        const auto opciones = app->get_options();
        for (const CLI::Option *o : opciones) {
            if (o->get_group().empty())
                continue;
            std::vector<std::string> nombres;
            for (const CLI::Option *otro : opciones)
                if (otro == o || (otro->get_group().empty() && otro->get_description() == o->get_description()))
                    for (const auto &n : otro->get_snames())
                        nombres.push_back("-" + n);
            for (const CLI::Option *otro : opciones)
                if (otro == o || (otro->get_group().empty() && otro->get_description() == o->get_description()))
                    for (const auto &n : otro->get_lnames())
                        nombres.push_back("--" + n);
            std::string izquierda = nombres.front().size() == 2 ? "  " : "      ";
            for (std::size_t i = 0; i < nombres.size(); ++i)
                izquierda += (i ? ", " : "") + nombres[i];
            if (!o->get_option_text().empty())
                izquierda += " " + o->get_option_text();
            fila(izquierda, o->get_description(), kColumna);
        }
        s += mensajes::kAyudaOrdenes;
        for (const auto &d : ordenes_)
            fila(std::string("  ") + d.sintaxis, d.ayuda, 25);
        s += mensajes::envolver(texto(mensajes::kAyudaPie, registros::nombres_formatos().c_str()),
                                kAncho - 1);
        s += mensajes::kAyudaSalidas;
        return s;
    }

private:
    const std::vector<DefOrden> &ordenes_;
};

// The options of every command and the global ones, by any of their names.
const CLI::Option *buscar_opcion(CLI::App &app, const std::string &nombre)
{
    std::vector<CLI::App *> apps{&app};
    for (CLI::App *s : app.get_subcommands([](CLI::App *) { return true; }))
        apps.push_back(s);
    for (CLI::App *a : apps)
        for (const CLI::Option *o : a->get_options()) {
            if (o->get_name() == nombre)
                return o;
            for (const auto &n : o->get_lnames())
                if (nombre == "--" + n || nombre == n)
                    return o;
            for (const auto &n : o->get_snames())
                if (nombre == "-" + n)
                    return o;
        }
    return nullptr;
}

// An argument of the line that is an option, not a value ("-1" is a number).
bool es_opcion(const std::string &arg)
{
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// A CLI11 error as the Spanish usage error that says what is wrong.
[[noreturn]] void uso_de(CLI::App &app, const CLI::ParseError &e)
{
    const std::string que = e.what();
    if (dynamic_cast<const CLI::ValidationError *>(&e)) {
        // "NAME: the validator's own message"
        const auto p = que.find(": ");
        uso(p == std::string::npos ? que : que.substr(p + 2));
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
        // The first argument that nothing took: the top level's come first.
        std::vector<std::string> sobran = app.remaining();
        const bool arriba = !sobran.empty();
        if (!arriba)
            for (CLI::App *s : app.get_subcommands())
                for (const auto &r : s->remaining())
                    sobran.push_back(r);
        const std::string arg = sobran.empty() ? std::string() : sobran.front();
        const std::string nombre = arg.substr(0, arg.find('='));
        if (!es_opcion(arg))
            uso(texto(arriba ? mensajes::kOrdenDesconocida : mensajes::kSobraArgumento, arg.c_str()));
        if (!arriba && app.get_option_no_throw(nombre) != nullptr)
            uso(texto(mensajes::kGlobalTarde, nombre.c_str()));
        uso(texto(mensajes::kOpcionDesconocida, arg.c_str()));
    }
    if (dynamic_cast<const CLI::RequiredError *>(&e)) {
        for (CLI::App *s : app.get_subcommands())
            for (const CLI::Option *o : s->get_options())
                if (o->get_required() && o->count() == 0)
                    uso(texto(mensajes::kFaltaArgumento, o->get_name().c_str()));
        uso(mensajes::kFaltaOrden);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
        // "NAME: 1 required TEXT missing", "NAME was given a disallowed flag override"
        const std::string nombre = que.substr(0, que.find_first_of(": "));
        if (const CLI::Option *o = buscar_opcion(app, nombre)) {
            std::string escrito = o->get_name();
            if (!o->get_lnames().empty())
                escrito = "--" + o->get_lnames().front();
            if (o->get_expected_max() == 0)
                uso(texto(mensajes::kSobraValor, escrito.c_str()));
            if (!o->get_snames().empty())
                escrito = "-" + o->get_snames().front();
            uso(texto(mensajes::kFaltaValor, escrito.c_str()));
        }
    }
    uso(mensajes::kLineaMal);
}

// The global options.
void opciones_globales(CLI::App &app, Opciones &o, std::vector<std::string> &cortas,
                       std::vector<std::string> &largas)
{
    using namespace mensajes;
    const std::string d = texto(kAyudaDevice, DARVEL_DISPOSITIVO);
    // -d and --device are two options only so that an empty path names
    // the one that was written.
    app.add_option("-d", cortas, d)
        ->option_text("DISP")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(dispositivo("-d"));
    app.add_option("--device", largas, d)
        ->group("")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(dispositivo("--device"));
    app.add_flag("--json", en_json, kAyudaJson)->group("")->disable_flag_override();
    app.add_option("-r,--retries", o.reintentos, kAyudaRetries)
        ->option_text("N")
        ->transform(entero(0, 10, kLosReintentos, kMalReintentos));
    app.add_option("-w,--wait", o.espera, kAyudaWait)->option_text("SEG")->transform(segundos(kLaEspera));
    app.add_option("--timeout", o.limite_ms, kAyudaTimeout)
        ->option_text("MS")
        ->transform(entero(1, 60000, kElLimite, kMalLimite));
    app.add_flag("--shared", o.compartida, kAyudaShared)->disable_flag_override();
    app.add_option("--reconnect", o.reconectar, kAyudaReconnect)
        ->option_text("SEG")
        ->transform(segundos(kLaReconexion));
    app.add_flag("--latencia-normal", o.latencia_normal, kAyudaLatencia)->disable_flag_override();
    app.add_option_function<std::string>(
           "--reset",
           [&o](const std::string &s) {
               std::string malo;
               const auto pasos = reinicio::leer(s, malo);
               if (!pasos)
                   uso(texto(kMalReset, malo.c_str()));
               o.reinicio = *pasos;
           },
           kAyudaReset)
        ->option_text("PASOS");
    app.add_flag("--no-reset", o.sin_reinicio)->group("")->disable_flag_override();
    app.add_flag("-q,--quiet", o.silencio, kAyudaQuiet)->disable_flag_override();
    app.add_flag("--version", o.version)->group("")->disable_flag_override();
}

// A device given twice (by the same name, or by two names of one device
// node) would wait for itself: a usage error that names it.
void sin_repetidos(const std::vector<std::string> &ds)
{
    for (std::size_t i = 0; i < ds.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            if (ds[i] == ds[j])
                uso(texto(mensajes::kDispositivoRepetido, ds[i].c_str()));
            struct stat a, b;
            if (stat(ds[i].c_str(), &a) == 0 && stat(ds[j].c_str(), &b) == 0 && S_ISCHR(a.st_mode) &&
                S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev)
                uso(texto(mensajes::kMismoDispositivo, ds[j].c_str(), ds[i].c_str()));
        }
}

// -d and --device in the order given.
std::vector<std::string> en_orden(const CLI::App &app, const std::vector<std::string> &cortas,
                                  const std::vector<std::string> &largas)
{
    // By the options themselves: CLI11 gives a hidden option (--device,
    // of the group "") no name.
    const CLI::Option *corta = app.get_option("-d"), *larga = app.get_option("--device");
    std::vector<std::string> v;
    std::size_t c = 0, l = 0;
    for (const CLI::Option *o : app.parse_order()) {
        if (o == corta && c < cortas.size())
            v.push_back(cortas[c++]);
        else if (o == larga && l < largas.size())
            v.push_back(largas[l++]);
    }
    return v;
}

int ejecutar(int argc, char **argv)
{
    const auto tabla = ordenes();
    Opciones o;
    std::vector<std::string> cortas, largas;
    CLI::App app{"darvel"};
    app.set_help_flag();
    app.formatter(std::make_shared<Ayuda>(tabla));
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    opciones_globales(app, o, cortas, largas);
    app.require_subcommand(0, 1);
    std::vector<CLI::App *> subs;
    for (const auto &d : tabla) {
        CLI::App *s = app.add_subcommand(d.nombre, d.ayuda);
        s->set_help_flag();
        d.opciones(*s);
        subs.push_back(s);
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        // Help before anything else, wherever it is asked.
        if (args[i] == "-h" || args[i] == "--help") {
            imprimir(mensajes::local(app.help()));
            return kBien;
        }
        // "--device=" is an empty value (CLI11 would take the next
        // argument instead).
        const auto igual = args[i].find('=');
        if (args[i].rfind("--", 0) == 0 && igual + 1 == args[i].size()) {
            const std::string nombre = args[i].substr(0, igual);
            const CLI::Option *op = buscar_opcion(app, nombre);
            if (op && op->get_expected_min() > 0) {
                args[i] = nombre;
                args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "");
                ++i;
            }
        }
    }
    std::reverse(args.begin(), args.end());  // as CLI11 takes them
    try {
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        // --json before the command counts for the failure's document.
        en_json = app.get_option("--json")->count() > 0;
        uso_de(app, e);
    }
    if (o.version) {
        std::printf("darvel %s\n", DV_VERSION_STRING);
        return kBien;
    }
    o.dispositivos = en_orden(app, cortas, largas);
    if (o.dispositivos.empty()) {
        const char *e = std::getenv("DARVEL_DEVICE");
        o.dispositivos.push_back((e && *e) ? e : DARVEL_DISPOSITIVO);
    }
    for (std::size_t i = 0; i < tabla.size(); ++i) {
        if (!subs[i]->parsed())
            continue;
        if (o.dispositivos.size() == 1 || !tabla[i].con_dispositivo) {
            principal_.dispositivo = o.dispositivos.front();
            Orden ord(o, principal_.dispositivo);
            return tabla[i].correr(ord);
        }
        // One file cannot take the bytes of several boards.
        if (const CLI::Option *salida = subs[i]->get_option_no_throw("-o"); salida && salida->count())
            uso(mensajes::kSalidaVarios);
        sin_repetidos(o.dispositivos);
        return en_varios(o, tabla[i]);
    }
    uso(mensajes::kFaltaOrden);
}

// The command on every device at once, a thread each.  The status is the
// first failed device's, in the order given; a signal ends the run by it
// once every job has cleaned up.
int en_varios(const Opciones &o, const DefOrden &d)
{
    std::vector<Trabajo> ts(o.dispositivos.size());
    for (std::size_t i = 0; i < ts.size(); ++i) {
        ts[i].dispositivo = o.dispositivos[i];
        ts[i].varios = true;
    }
    if (!o.silencio && progreso::es_terminal())
        conjunta.barra.emplace(true, texto(mensajes::kPlacas, ts.size()), 0);
    {
        std::vector<std::jthread> hilos;
        for (auto &t : ts)
            hilos.emplace_back([&o, &d, &t] {
                trabajo = &t;
                try {
                    Orden ord(o, t.dispositivo);
                    t.estado = d.correr(ord);
                } catch (const Fin &f) {
                    t.estado = f.estado;
                } catch (const Senal &s) {
                    t.senal = s.numero;
                } catch (const std::exception &e) {
                    avisar(texto(mensajes::kInterno, e.what()));
                    t.estado = 70;
                }
                if (!t.resto.empty())
                    imprimir("\n");
            });
    }
    if (conjunta.barra)
        conjunta.barra->terminar();
    int estado = kBien;
    for (const auto &t : ts) {
        std::fputs(t.errores.c_str(), stderr);
        if (estado == kBien)
            estado = t.estado;
    }
    if (en_json) {
        ::json a = ::json::array();
        for (const auto &t : ts)
            if (t.documento)
                a.push_back(*t.documento);
        imprimir(documento(a));
    }
    for (const auto &t : ts)
        if (t.senal)
            throw Senal{t.senal};
    return estado;
}

// The run's end: standard output must have gone out whole (a full disk,
// /dev/full, a closed pipe's EPIPE), else the status is 74.
int cerrar_salida(int estado)
{
    if (const int e = vaciar_salida()) {
        if (salida_avisada)
            return estado;  // said, and its status given, where it failed
        if (!senal_recibida && !(e == EPIPE && cierre_es_fin)) {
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
