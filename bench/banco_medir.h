// What the benchmark measures with: the simulated board and the network
// programs as child processes, lines opened both ways, the raw loops of the
// floor, and the timing of calls from one thread or many.  Used by
// banco.cpp only; header-only, so that it adds no target.
#pragma once

#include "darvelh.h"
#include "dv-linea.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace banco {

using Reloj = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::nanoseconds;

constexpr double kByte9600Us = 1042.0;  // one byte on a 9600-baud 8N1 line
// What a 9600-baud line allows, in exchanges per second: PING is 1 + 1
// bytes, ID 1 + 4.
constexpr double kLimitePing = 1e6 / (2 * kByte9600Us);
constexpr double kLimiteId = 1e6 / (5 * kByte9600Us);

inline std::int64_t ns_entre(Reloj::time_point a, Reloj::time_point b)
{
    return std::chrono::duration_cast<nanoseconds>(b - a).count();
}

inline double s_entre(Reloj::time_point a, Reloj::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

inline std::string formato(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    va_list copia;
    va_copy(copia, ap);
    const int n = std::vsnprintf(nullptr, 0, f, copia);
    va_end(copia);
    std::string r(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(r.data(), r.size() + 1, f, ap);
    va_end(ap);
    return r;
}

inline void avance(const char *que)
{
    std::fprintf(stderr, "banco: %s\n", que);
}

// ---------------------------------------------------------------------------
// Processes: the simulated board, and the network programs of one section.

// Starts `args` (args[0] looked up on PATH) with its standard output on
// `salida` and its errors on `errores` (-1: /dev/null).  The pid.
inline pid_t lanzar(const std::vector<std::string> &args, int salida, int errores)
{
    std::vector<std::string> copia = args;
    std::vector<char *> argv;
    for (auto &a : copia)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        const int nulo = open("/dev/null", O_RDWR);
        dup2(nulo, STDIN_FILENO);
        dup2(salida >= 0 ? salida : nulo, STDOUT_FILENO);
        dup2(errores >= 0 ? errores : nulo, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline void terminar(pid_t &pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        int estado = 0;
        waitpid(pid, &estado, 0);
        pid = -1;
    }
}

// The simulated board as a child process.
class Placa {
public:
    Placa(const std::string &programa, const std::vector<std::string> &opciones)
    {
        int tubo[2];
        if (pipe2(tubo, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        std::vector<std::string> args{programa};
        args.insert(args.end(), opciones.begin(), opciones.end());
        try {
            pid_ = lanzar(args, tubo[1], -1);
        } catch (...) {
            close(tubo[0]);
            close(tubo[1]);
            throw;
        }
        close(tubo[1]);
        // The board prints the device to open on its first line.
        char c;
        while (read(tubo[0], &c, 1) == 1 && c != '\n')
            ruta_ += c;
        salida_ = tubo[0];
        if (ruta_.empty()) {
            parar();
            throw std::runtime_error("the simulated board did not start: " + programa);
        }
    }
    ~Placa() { parar(); }
    Placa(const Placa &) = delete;
    Placa &operator=(const Placa &) = delete;

    const std::string &ruta() const { return ruta_; }
    pid_t pid() const { return pid_; }

private:
    void parar()
    {
        terminar(pid_);
        if (salida_ >= 0)
            close(salida_);
        salida_ = -1;
    }

    pid_t pid_ = -1;
    int salida_ = -1;
    std::string ruta_;
};

// A program that serves one section (ser2net, socat), its output and errors
// in the file `registro`, terminated at the end.
class Proceso {
public:
    Proceso(const std::vector<std::string> &args, const std::string &registro)
    {
        const int f = open(registro.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f < 0)
            throw std::runtime_error(registro + ": " + std::strerror(errno));
        try {
            pid_ = lanzar(args, f, f);
        } catch (...) {
            close(f);
            throw;
        }
        close(f);
    }
    ~Proceso() { terminar(pid_); }
    Proceso(const Proceso &) = delete;
    Proceso &operator=(const Proceso &) = delete;

private:
    pid_t pid_ = -1;
};

inline bool hay_programa(const char *nombre)
{
    const char *path = std::getenv("PATH");
    std::stringstream ss(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((dir + "/" + nombre).c_str(), X_OK) == 0)
            return true;
    return false;
}

// A temporary folder, removed with what it holds at the end.
class Carpeta {
public:
    Carpeta()
    {
        std::string plantilla = (std::filesystem::temp_directory_path() / "banco-XXXXXX").string();
        if (mkdtemp(plantilla.data()) == nullptr)
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        ruta_ = plantilla;
    }
    ~Carpeta()
    {
        std::error_code e;
        std::filesystem::remove_all(ruta_, e);
    }
    Carpeta(const Carpeta &) = delete;
    Carpeta &operator=(const Carpeta &) = delete;
    std::string operator/(const std::string &nombre) const { return ruta_ + "/" + nombre; }

private:
    std::string ruta_;
};

// ---------------------------------------------------------------------------
// Lines.

// A descriptor opened with dv_serial_open, closed at the end.
class Linea {
public:
    explicit Linea(const std::string &ruta) : fd_(dv_serial_open(ruta.c_str()))
    {
        if (fd_ < 0)
            throw std::runtime_error("dv_serial_open " + ruta + ": " + std::strerror(errno));
    }
    explicit Linea(const Placa &p) : Linea(p.ruta()) {}
    ~Linea()
    {
        // Not left exclusive: the next open of the same board may come at once.
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }
    Linea(const Linea &) = delete;
    Linea &operator=(const Linea &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A line of dv-linea.h, closed at the end.
class LineaDv {
public:
    explicit LineaDv(const std::string &ruta) : l_(dv_linea_abrir(ruta.c_str(), 0, 0))
    {
        if (l_ == nullptr)
            throw std::runtime_error("dv_linea_abrir " + ruta + ": " + std::strerror(errno));
    }
    explicit LineaDv(const Placa &p) : LineaDv(p.ruta()) {}
    ~LineaDv() { dv_linea_cerrar(l_); }
    LineaDv(const LineaDv &) = delete;
    LineaDv &operator=(const LineaDv &) = delete;
    dv_linea_t *get() const { return l_; }

private:
    dv_linea_t *l_;
};

// The floor: one-byte write, blocking one-byte read.
inline int ping_crudo(int fd)
{
    const char p = 'P';
    char o = 0;
    if (write(fd, &p, 1) != 1)
        return -1;
    if (read(fd, &o, 1) != 1)
        return -1;
    return o == 'O' ? 1 : -1;
}

// The same for ID: a one-byte write and blocking reads of its 4-byte answer.
inline int id_crudo(int fd)
{
    const char i = 'I';
    unsigned char r[4];
    if (write(fd, &i, 1) != 1)
        return -1;
    std::size_t n = 0;
    while (n < sizeof r) {
        const ssize_t m = read(fd, r + n, sizeof r - n);
        if (m <= 0)
            return -1;
        n += static_cast<std::size_t>(m);
    }
    return r[0] == 'I' ? 1 : -1;
}

// The system calls of one library PING on a terminal, made by hand: the
// discard before the send, the write, the bounded wait, the read and the
// check for bytes behind the answer.  `todo` false leaves out the discard
// and the check (the exchange as it was before them).
inline int ping_como_biblioteca(int fd, bool todo)
{
    const char p = 'P';
    char o[10];
    if (todo)
        tcflush(fd, TCIFLUSH);
    if (write(fd, &p, 1) != 1)
        return -1;
    struct pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, 100) != 1)
        return 0;
    if (read(fd, o, sizeof o) != 1)
        return -1;
    if (todo) {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) == 0 && n > 0)
            return -1;
    }
    return o[0] == 'O' ? 1 : -1;
}

// A PING answered within `ms`, for waking a line whose far end may still be
// starting: true when 'O' came.  What else came is dropped.
inline bool ping_acotado(int fd, int ms)
{
    const char p = 'P';
    if (write(fd, &p, 1) != 1)
        return false;
    struct pollfd pf = {fd, POLLIN, 0};
    bool o = false;
    while (poll(&pf, 1, o ? 20 : ms) == 1) {
        char b[64];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0)
            break;
        o = o || std::memchr(b, 'O', static_cast<std::size_t>(n)) != nullptr;
    }
    return o;
}

inline bool despertar(int fd)
{
    for (int i = 0; i < 20; ++i)
        if (ping_acotado(fd, 250))
            return true;
    return false;
}

inline bool despertar(dv_linea_t *l)
{
    for (int i = 0; i < 20; ++i)
        if (dv_linea_ping(l) == DV_OK)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Figures.

struct Cifras {
    std::size_t llamadas = 0;
    std::size_t fallos = 0;  // results other than 1
    double por_s = 0;
    double mediana_us = 0, p99_us = 0, peor_us = 0, mejor_us = 0;
};

inline double percentil_us(const std::vector<std::int64_t> &ordenadas, double q)
{
    if (ordenadas.empty())
        return 0;
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ordenadas.size()))) -
                   (q > 0 ? 1 : 0);
    return static_cast<double>(ordenadas[std::min(i, ordenadas.size() - 1)]) / 1000.0;
}

inline Cifras resumir(std::vector<std::int64_t> lat, std::size_t fallos, double segundos)
{
    Cifras c;
    c.llamadas = lat.size();
    c.fallos = fallos;
    c.por_s = segundos > 0 ? static_cast<double>(lat.size()) / segundos : 0;
    std::sort(lat.begin(), lat.end());
    c.mediana_us = percentil_us(lat, 0.5);
    c.p99_us = percentil_us(lat, 0.99);
    c.peor_us = lat.empty() ? 0 : static_cast<double>(lat.back()) / 1000.0;
    c.mejor_us = lat.empty() ? 0 : static_cast<double>(lat.front()) / 1000.0;
    return c;
}

// Samples of one kind of call, gathered over several rounds.
struct Muestras {
    std::vector<std::int64_t> lat;
    std::size_t fallos = 0;
    double segundos = 0;
    double cpu_s = 0;  // processor time of the whole process meanwhile
    // Fewest and most calls of one thread in one round, from the round in
    // which they lay furthest apart.
    std::size_t menos = 0, mas = 0;

    Cifras cifras() const { return resumir(lat, fallos, segundos); }
    // Processor time of the process per call, in microseconds.
    double cpu_us() const
    {
        return lat.empty() ? 0 : cpu_s * 1e6 / static_cast<double>(lat.size());
    }
};

// Processor time used so far by every thread of this process (the engine
// thread's included; the board is another process), in seconds.
inline double cpu_proceso_s()
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// This process's processor time so far, split: user and system, in seconds.
struct CpuPartida {
    double usuario = 0, sistema = 0;
};

inline CpuPartida cpu_partida()
{
    struct rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {s(u.ru_utime), s(u.ru_stime)};
}

// Processor time used so far by every thread of another process, in seconds,
// from the scheduler's own count (nanoseconds); 0 when it cannot be read.
inline double cpu_de_s(pid_t pid)
{
    double total = 0;
    std::error_code e;
    const std::filesystem::path tareas = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &t : std::filesystem::directory_iterator(tareas, e)) {
        std::ifstream f(t.path() / "schedstat");
        long long ns = 0;
        if (f >> ns)
            total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

// Calls `f` on this thread for `segundos`; `f` returns the service result.
inline void medir(Muestras &m, const std::function<int()> &f, double segundos)
{
    m.lat.reserve(m.lat.size() + static_cast<std::size_t>(segundos * 200000) + 1024);
    const double cpu0 = cpu_proceso_s();
    const auto inicio = Reloj::now();
    const auto fin = inicio + duration<double>(segundos);
    auto t = inicio;
    while (t < fin) {
        const int r = f();
        const auto t1 = Reloj::now();
        m.lat.push_back(ns_entre(t, t1));
        if (r != 1)
            ++m.fallos;
        t = t1;
    }
    m.cpu_s += cpu_proceso_s() - cpu0;
    m.segundos += s_entre(inicio, t);
}

inline Cifras medir(const std::function<int()> &f, double segundos)
{
    Muestras m;
    medir(m, f, segundos);
    return m.cifras();
}

// What `hilos` threads did, each calling f(h), h its number, from a common
// start until told to stop after `segundos`.
struct Carrera {
    std::vector<std::vector<std::int64_t>> lat;  // per thread
    std::vector<std::size_t> fallos;             // per thread
    std::vector<double> segundos;                // per thread: from the start to its last return
    double segundos_total = 0;                   // from the start to the last return of any
    double cpu_s = 0;                            // of this process
};

inline Carrera correr_hilos(int hilos, const std::function<int(int)> &f, double segundos)
{
    const auto n = static_cast<std::size_t>(hilos);
    Carrera c;
    c.lat.resize(n);
    c.fallos.assign(n, 0);
    c.segundos.assign(n, 0);
    std::vector<Reloj::time_point> ultimo(n);
    for (auto &v : c.lat)
        v.reserve(static_cast<std::size_t>(segundos * 200000 / hilos + 1024));
    std::atomic<bool> parar{false};
    std::barrier salida(hilos + 1);
    std::vector<std::thread> ts;
    for (int h = 0; h < hilos; ++h) {
        ts.emplace_back([&, h] {
            const auto i = static_cast<std::size_t>(h);
            auto &mis = c.lat[i];
            salida.arrive_and_wait();
            auto t = Reloj::now();
            while (!parar.load(std::memory_order_relaxed)) {
                const int r = f(h);
                const auto t1 = Reloj::now();
                mis.push_back(ns_entre(t, t1));
                if (r != 1)
                    ++c.fallos[i];
                t = t1;
            }
            ultimo[i] = t;
        });
    }
    salida.arrive_and_wait();
    const double cpu0 = cpu_proceso_s();
    const auto inicio = Reloj::now();
    std::this_thread::sleep_for(duration<double>(segundos));
    parar = true;
    for (auto &t : ts)
        t.join();
    c.cpu_s = cpu_proceso_s() - cpu0;
    for (std::size_t h = 0; h < n; ++h)
        c.segundos[h] = s_entre(inicio, ultimo[h]);
    c.segundos_total = *std::max_element(c.segundos.begin(), c.segundos.end());
    return c;
}

// `hilos` threads call `f` for `segundos`; the rate counts every call that
// was started before the stop, over the time until the last one returned.
inline void medir_hilos(Muestras &m, int hilos, const std::function<int()> &f, double segundos)
{
    const Carrera c = correr_hilos(hilos, [&f](int) { return f(); }, segundos);
    m.cpu_s += c.cpu_s;
    std::size_t menos = c.lat[0].size(), mas = 0;
    for (std::size_t h = 0; h < c.lat.size(); ++h) {
        menos = std::min(menos, c.lat[h].size());
        mas = std::max(mas, c.lat[h].size());
        m.lat.insert(m.lat.end(), c.lat[h].begin(), c.lat[h].end());
        m.fallos += c.fallos[h];
    }
    if (m.mas == 0 || mas - menos > m.mas - m.menos) {
        m.menos = menos;
        m.mas = mas;
    }
    m.segundos += c.segundos_total;
}

inline Cifras medir_hilos(int hilos, const std::function<int()> &f, double segundos)
{
    Muestras m;
    medir_hilos(m, hilos, f, segundos);
    return m.cifras();
}

// How far past `limite_ms` each of `n` calls of `f` returns.
struct Puntualidad {
    std::size_t n = 0;
    std::size_t resultado_esperado = 0;  // calls that gave `esperado`
    double mediana_ms = 0, peor_ms = 0, menor_ms = 0;
};

// After a time-out the next exchange on the line first lets one more answer
// limit pass: `pausa_ms` between the calls (not counted) keeps each call's
// figure to its own limit.
inline Puntualidad medir_limite(const std::function<int()> &f, int esperado, double limite_ms, int n,
                         int pausa_ms = 0)
{
    std::vector<std::int64_t> exceso;
    Puntualidad p;
    for (int i = 0; i < n; ++i) {
        if (pausa_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pausa_ms));
        const auto t0 = Reloj::now();
        const int r = f();
        const auto t1 = Reloj::now();
        exceso.push_back(ns_entre(t0, t1) - static_cast<std::int64_t>(limite_ms * 1e6));
        if (r == esperado)
            ++p.resultado_esperado;
    }
    std::sort(exceso.begin(), exceso.end());
    p.n = exceso.size();
    p.mediana_ms = percentil_us(exceso, 0.5) / 1000.0;
    p.peor_ms = static_cast<double>(exceso.back()) / 1e6;
    p.menor_ms = static_cast<double>(exceso.front()) / 1e6;
    return p;
}

// ---------------------------------------------------------------------------
// Network helpers.

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int puerto_libre()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof a;
    const bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr *>(&a), &largo) == 0;
    if (s >= 0)
        close(s);
    return ok ? ntohs(a.sin_port) : -1;
}

// A connection to 127.0.0.1:puerto, or -1.  Its reads give up after 1 s,
// so that a lost byte fails the floor's call instead of stopping the run.
inline int conectar_local(int puerto)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(puerto));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    const int si = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
    const timeval t{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    return s;
}

// The same for a terminal: a read gives up after 1 s (VMIN 0, VTIME 10).
inline void lecturas_acotadas(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 10;
        tcsetattr(fd, TCSANOW, &t);
    }
}

template <typename F>
inline bool esperar(F cond, double segundos)
{
    const auto hasta = Reloj::now() + duration<double>(segundos);
    while (!cond()) {
        if (Reloj::now() > hasta)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string leer_fichero(const std::string &ruta)
{
    std::ifstream f(ruta);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

}  // namespace banco
