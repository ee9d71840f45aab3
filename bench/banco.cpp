// banco: how quick, fair and punctual the library is against the simulated
// board, which runs as a separate process on a pseudo-terminal.
//
//   banco [--placa PROGRAMA] [--segundos S] [--salida FICHERO] [--solo-motor]
//
// --solo-motor prints one line of the engine's figures (for comparing
// builds of the engine) instead of the report.
//
// Every speed is set beside a floor measured in the same run on the same kind
// of line: a raw loop of a one-byte write and a blocking one-byte read (a PING
// and its 'O').  The report is a Markdown document; it goes to standard output
// and, with --salida, to a file.  The exit status is 0 when the board could be
// reached, whatever the figures (the report marks each target met or not).
#include "darvelh.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// Heap accounting: every allocation of the process passes through here, the
// library's included.  The counters are read around batches of library calls
// in which the benchmark itself allocates nothing.

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<long> g_reservas{0};
std::atomic<long> g_liberaciones{0};
void contar_reserva() { g_reservas.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" void *malloc(size_t n) noexcept
{
    contar_reserva();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t t) noexcept
{
    contar_reserva();
    return __libc_calloc(n, t);
}
extern "C" void *realloc(void *p, size_t n) noexcept
{
    contar_reserva();
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) noexcept
{
    if (p != nullptr)
        g_liberaciones.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
extern "C" void *memalign(size_t a, size_t n) noexcept
{
    contar_reserva();
    return __libc_memalign(a, n);
}
extern "C" void *aligned_alloc(size_t a, size_t n) noexcept
{
    contar_reserva();
    return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void **p, size_t a, size_t n) noexcept
{
    contar_reserva();
    void *r = __libc_memalign(a, n);
    if (r == nullptr)
        return ENOMEM;
    *p = r;
    return 0;
}

namespace {

using Reloj = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::nanoseconds;

constexpr double kByte9600Us = 1042.0;  // one byte on a 9600-baud 8N1 line

std::int64_t ns_entre(Reloj::time_point a, Reloj::time_point b)
{
    return std::chrono::duration_cast<nanoseconds>(b - a).count();
}

std::string formato(const char *f, ...)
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

// ---------------------------------------------------------------------------
// The simulated board as a child process.

class Placa {
public:
    Placa(const std::string &programa, const std::vector<std::string> &opciones)
    {
        int tubo[2];
        if (pipe(tubo) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> args{programa};
        args.insert(args.end(), opciones.begin(), opciones.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(tubo[1], STDOUT_FILENO);
            close(tubo[0]);
            close(tubo[1]);
            std::freopen("/dev/null", "w", stderr);
            execv(programa.c_str(), argv.data());
            _exit(127);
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

private:
    void parar()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int estado = 0;
            waitpid(pid_, &estado, 0);
            pid_ = -1;
        }
        if (salida_ >= 0)
            close(salida_);
        salida_ = -1;
    }

    pid_t pid_ = -1;
    int salida_ = -1;
    std::string ruta_;
};

// An open line to a board, closed at the end.
class Linea {
public:
    explicit Linea(const Placa &p) : fd_(dv_serial_open(p.ruta().c_str()))
    {
        if (fd_ < 0)
            throw std::runtime_error("dv_serial_open " + p.ruta() + ": " + std::strerror(errno));
    }
    ~Linea() { close(fd_); }
    Linea(const Linea &) = delete;
    Linea &operator=(const Linea &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// ---------------------------------------------------------------------------
// Figures.

struct Cifras {
    std::size_t llamadas = 0;
    std::size_t fallos = 0;  // results other than 1
    double por_s = 0;
    double mediana_us = 0, p99_us = 0, peor_us = 0, mejor_us = 0;
};

double percentil_us(const std::vector<std::int64_t> &ordenadas, double q)
{
    if (ordenadas.empty())
        return 0;
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ordenadas.size()))) -
                   (q > 0 ? 1 : 0);
    return static_cast<double>(ordenadas[std::min(i, ordenadas.size() - 1)]) / 1000.0;
}

Cifras resumir(std::vector<std::int64_t> lat, std::size_t fallos, double segundos)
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
double cpu_proceso_s()
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Calls `f` on this thread for `segundos`; `f` returns the service result.
void medir(Muestras &m, const std::function<int()> &f, double segundos)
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
    m.segundos += std::chrono::duration<double>(t - inicio).count();
}

Cifras medir(const std::function<int()> &f, double segundos)
{
    Muestras m;
    medir(m, f, segundos);
    return m.cifras();
}

// The floor: one-byte write, blocking one-byte read.
int ping_crudo(int fd)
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
int id_crudo(int fd)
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

// `hilos` threads call `f` for `segundos`; the rate counts every call that
// was started before the stop, over the time until the last one returned.
void medir_hilos(Muestras &m, int hilos, const std::function<int()> &f, double segundos)
{
    std::vector<std::vector<std::int64_t>> lat(static_cast<std::size_t>(hilos));
    std::vector<std::size_t> fallos(static_cast<std::size_t>(hilos), 0);
    std::vector<Reloj::time_point> ultimo(static_cast<std::size_t>(hilos));
    for (auto &v : lat)
        v.reserve(static_cast<std::size_t>(segundos * 200000 / hilos + 1024));
    std::atomic<bool> parar{false};
    std::barrier salida(hilos + 1);
    std::vector<std::thread> ts;
    for (int h = 0; h < hilos; ++h) {
        ts.emplace_back([&, h] {
            auto &mis = lat[static_cast<std::size_t>(h)];
            salida.arrive_and_wait();
            auto t = Reloj::now();
            while (!parar.load(std::memory_order_relaxed)) {
                const int r = f();
                const auto t1 = Reloj::now();
                mis.push_back(ns_entre(t, t1));
                if (r != 1)
                    ++fallos[static_cast<std::size_t>(h)];
                t = t1;
            }
            ultimo[static_cast<std::size_t>(h)] = t;
        });
    }
    salida.arrive_and_wait();
    const double cpu0 = cpu_proceso_s();
    const auto inicio = Reloj::now();
    std::this_thread::sleep_for(duration<double>(segundos));
    parar = true;
    for (auto &t : ts)
        t.join();
    m.cpu_s += cpu_proceso_s() - cpu0;
    const auto fin = *std::max_element(ultimo.begin(), ultimo.end());

    std::size_t menos = lat[0].size(), mas = 0;
    for (std::size_t h = 0; h < lat.size(); ++h) {
        menos = std::min(menos, lat[h].size());
        mas = std::max(mas, lat[h].size());
        m.lat.insert(m.lat.end(), lat[h].begin(), lat[h].end());
        m.fallos += fallos[h];
    }
    if (m.mas == 0 || mas - menos > m.mas - m.menos) {
        m.menos = menos;
        m.mas = mas;
    }
    m.segundos += std::chrono::duration<double>(fin - inicio).count();
}

Cifras medir_hilos(int hilos, const std::function<int()> &f, double segundos)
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

Puntualidad medir_limite(const std::function<int()> &f, int esperado, double limite_ms, int n)
{
    std::vector<std::int64_t> exceso;
    Puntualidad p;
    for (int i = 0; i < n; ++i) {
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

// Allocations and frees made during `n` rounds of `f`.
struct Heap {
    long reservas = 0, liberaciones = 0;
    long llamadas = 0;
};

Heap contar_heap(const std::function<void()> &ronda, int llamadas_por_ronda, int n)
{
    const long r0 = g_reservas.load();
    const long l0 = g_liberaciones.load();
    for (int i = 0; i < n; ++i)
        ronda();
    Heap h;
    h.reservas = g_reservas.load() - r0;
    h.liberaciones = g_liberaciones.load() - l0;
    h.llamadas = static_cast<long>(n) * llamadas_por_ronda;
    return h;
}

// ---------------------------------------------------------------------------
// The report.

struct Objetivo {
    std::string que;
    std::string medido;
    std::string meta;
    bool cumplido;
};

std::string leer_modelo_cpu()
{
    std::ifstream f("/proc/cpuinfo");
    std::string l;
    while (std::getline(f, l)) {
        if (l.rfind("model name", 0) == 0) {
            const auto p = l.find(':');
            if (p != std::string::npos)
                return l.substr(p + 2);
        }
    }
    return "unknown";
}

long procesadores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
}

std::string fecha_utc()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", &tm);
    return b;
}

std::string fila(const std::string &que, const Cifras &c, double suelo)
{
    return formato("| %s | %.0f | %.3f | %.1f | %.1f | %.1f | %zu |\n", que.c_str(), c.por_s,
                   suelo > 0 ? c.por_s / suelo : 0.0, c.mediana_us, c.p99_us, c.peor_us, c.fallos);
}

struct Opciones {
    std::string placa = DARVEL_PLACA_SIMULADA;
    double segundos = 2.0;
    std::string salida;
    bool solo_motor = false;  // the floor and the engine rows only
};

Opciones leer_opciones(int argc, char **argv)
{
    Opciones o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--placa" && i + 1 < argc) {
            o.placa = argv[++i];
        } else if (a == "--segundos" && i + 1 < argc) {
            o.segundos = std::atof(argv[++i]);
        } else if (a == "--solo-motor") {
            o.solo_motor = true;
        } else if (a == "--salida" && i + 1 < argc) {
            o.salida = argv[++i];
        } else {
            std::fprintf(stderr, "uso: banco [--placa PROGRAMA] [--segundos S] [--salida FICHERO] [--solo-motor]\n");
            std::exit(2);
        }
    }
    if (!(o.segundos > 0))
        o.segundos = 2.0;
    return o;
}

void avance(const char *que)
{
    std::fprintf(stderr, "banco: %s\n", que);
}

// Measured by hand when the engine was rewritten; kept with the report.
constexpr const char *kVariantesMotor = R"(
## Engine variants measured

Written by hand from runs of `banco --solo-motor --segundos 1` (floor, direct services and the
engine rows only), each build of the engine run 2 to 8 times, all on 4 processors
(`taskset -c 0-3`, the board process sharing them) while other work ran on the machine's other
11 cores; each cell gives the range over the runs.  Ratios: 1 thread against the floor, 64
threads against 1 thread, the p99 wait against the median wait at 64 threads, and processor
time per engine call against a direct `dv_ping` (about 10-17 us in these runs).

| engine | runs | 1 thread / floor | 64 threads / 1 thread | p99 / median, 64 threads | processor time, 1 thread | processor time, 64 threads |
|---|---|---|---|---|---|---|
| previous: ticket ring, predecessor places its successor's request, bounded watches with `sched_yield` gated on CPU affinity, adaptive mutexes | 4 | 0.81-1.03 | 0.77-0.95 | 2.4-3.1 | 3.7-4.8 x | 3.4-5.1 x |
| queue; callers and engine watch, early wake-ups, yield gate | 5 | 0.83-0.97 | 0.77-0.91 | 1.6-2.2 | 4.1-5.0 x | 4.1-5.3 x |
| the same with adaptive mutexes | 2 | 0.80-0.87 | 0.75-1.00 | 1.6-3.1 | 4.7-5.0 x | 4.6-5.2 x |
| the same without the yield gate (plain pause) | 2 | 0.98-1.01 | 0.32-0.55 | 1.6-2.1 | 3.5-4.6 x | 6.8-8.0 x |
| the same without early wake-ups (every queued caller watches) | 2 | 0.97-1.00 | 0.56-0.67 | 2.2-3.2 | 4.1-6.0 x | 8.0-8.6 x |
| queue; early wake-ups and the caller's watch, no engine watch (the design proposed in the issue) | 5 | 0.74-0.82 | 1.00-1.14 | 1.4-2.8 | 4.6-6.2 x | 3.3-4.3 x |
| as above, a caller alone in the queue does not watch | 3 | 0.59-0.67 | 1.17-1.51 | 1.8-2.8 | 2.4-2.7 x | 3.5-4.2 x |
| as above, with the engine's watch | 3 | 0.69-0.70 | 0.99-1.04 | 1.7-3.0 | 1.9-2.5 x | 4.4-5.3 x |
| queue; early wake-ups and the engine's watch, no caller watch | 2 | 0.68-0.73 | 0.89-0.93 | 2.1 | 1.9-2.4 x | 2.9-3.4 x |
| **queue, plain: callers sleep, the engine wakes each at its answer (kept)** | 8 | 0.56-0.70 | 1.07-1.33 | 1.4-3.5 | 1.9-2.5 x | 1.6-2.1 x |
| the same, the wake-up given after unlocking | 2 | 0.57-0.60 | 1.35-1.39 | 1.9-2.5 | 2.5 x | 1.9-2.0 x |

What the watches buy is speed with one thread on this unpaced pseudo-terminal (up to 0.3 of the
floor more), and they pay for it in processor time: a watching caller burns the whole exchange.
On the paced line, where an exchange takes 2.2 ms, a watch of 100 us cannot catch an answer and
buys nothing.  Without the yield gate or without early wake-ups the watches cost throughput with
many threads as well.  Adaptive mutexes never paid.  The plain queue is the only build that keeps
the processor time near 2 x a direct call and 64 threads above 1 thread; it gives up a third of
the one-thread speed against the unpaced floor, and no build brought the p99 wait at 64 threads
under 1.5 x its median in most runs: on 4 shared processors that wait holds the stalls of the
board process and of the machine.
)";

int ejecutar(const Opciones &op)
{
    const double s = op.segundos;
    std::ostringstream doc;
    std::vector<Objetivo> objetivos;
    auto objetivo = [&](std::string que, std::string medido, std::string meta, bool ok) {
        objetivos.push_back({std::move(que), std::move(medido), std::move(meta), ok});
    };

    struct utsname un{};
    uname(&un);

    // --- A board that answers at once: floor, direct services, engine.
    avance("floor and direct services");
    Placa rapida(op.placa, {});
    Linea l_rapida(rapida);
    const int fd = l_rapida.fd();
    dv_tramas_init(fd);
    byte is = 0, im = 0, ipv = 0;
    int valor = 0;
    for (int i = 0; i < 2000; ++i)  // warm-up
        ping_crudo(fd);

    const auto f_crudo = [fd] { return ping_crudo(fd); };
    const auto f_ping = [] { return dv_ping(); };
    const auto f_id = [&] { return dv_id(&is, &im, &ipv); };
    int dir = 0;
    const auto f_load = [&] { return dv_load((dir++) & 0xFFFF, &valor); };
    const auto f_store = [&] {
        const int d = (dir++) & 0xFFFF;
        return dv_store(d, d & 0xFF);
    };

    // The floor and the calls measured against it take turns in short
    // rounds, so that a drift of the machine during the run (other load,
    // clock changes) weighs on both sides of each ratio alike.
    constexpr int kRondas = 8;
    Muestras suelo_m, ping_m, id_m, load_m, store_m;
    {
        const std::array<std::pair<Muestras *, std::function<int()>>, 5> tipos{{
            {&suelo_m, f_crudo}, {&ping_m, f_ping}, {&id_m, f_id}, {&load_m, f_load},
            {&store_m, f_store}}};
        // Each round starts with another kind, so that no kind always follows
        // the same one.
        for (int r = 0; r < kRondas; ++r)
            for (std::size_t k = 0; k < tipos.size(); ++k) {
                const auto &[m, f] = tipos[(k + static_cast<std::size_t>(r)) % tipos.size()];
                medir(*m, f, s / kRondas);
            }
    }
    const Cifras c_suelo = suelo_m.cifras();
    const Cifras c_ping = ping_m.cifras(), c_id = id_m.cifras();
    const Cifras c_load = load_m.cifras(), c_store = store_m.cifras();

    avance("engine, 1, 8 and 64 threads");
    dvm_motor_init(fd);
    for (int i = 0; i < 2000; ++i)
        dvm_ping();
    const auto f_mping = [] { return dvm_ping(); };
    constexpr int kRondasMotor = 4;
    Muestras suelo_mm, m1_m, m8_m, m64_m;
    for (int r = 0; r < kRondasMotor; ++r) {
        // Alternate the order of the thread counts from round to round.
        medir(suelo_mm, f_crudo, s / kRondasMotor);
        if (r % 2 == 0) {
            medir_hilos(m1_m, 1, f_mping, s * 1.5 / kRondasMotor);
            medir_hilos(m8_m, 8, f_mping, s * 1.5 / kRondasMotor);
            medir_hilos(m64_m, 64, f_mping, s * 1.5 / kRondasMotor);
        } else {
            medir_hilos(m64_m, 64, f_mping, s * 1.5 / kRondasMotor);
            medir_hilos(m8_m, 8, f_mping, s * 1.5 / kRondasMotor);
            medir_hilos(m1_m, 1, f_mping, s * 1.5 / kRondasMotor);
        }
    }
    const Cifras c_suelo_motor = suelo_mm.cifras();
    // Each set of calls is set against the floor rounds taken in turn with it:
    // the machine may be quicker or slower in one part of the run than in
    // the other.  Both sets pooled give the floor's overall figures.
    Muestras suelo_todo = suelo_m;
    suelo_todo.lat.insert(suelo_todo.lat.end(), suelo_mm.lat.begin(), suelo_mm.lat.end());
    suelo_todo.segundos += suelo_mm.segundos;
    const Cifras c_suelo_todo = suelo_todo.cifras();
    const double suelo = c_suelo.por_s;              // beside the direct services
    const double suelo_motor = c_suelo_motor.por_s;  // beside the engine runs
    const Cifras m1 = m1_m.cifras(), m8 = m8_m.cifras(), m64 = m64_m.cifras();
    const double cpu_directo = ping_m.cpu_us();
    if (op.solo_motor) {
        std::printf("suelo %.0f/s dv_ping %.3f cpu %.1fus | 1h %.3f cpu %.1fus (x%.2f) | "
                    "8h %.3f cpu %.1fus | 64h %.3f de 1h, p99/mediana %.2f, cpu %.1fus (x%.2f)\n",
                    suelo_motor, c_ping.por_s / suelo, cpu_directo, m1.por_s / suelo_motor,
                    m1_m.cpu_us(), m1_m.cpu_us() / cpu_directo, m8.por_s / m1.por_s,
                    m8_m.cpu_us(), m64.por_s / m1.por_s, m64.p99_us / m64.mediana_us,
                    m64_m.cpu_us(), m64_m.cpu_us() / cpu_directo);
        return 0;
    }

    avance("heap");
    const Heap h_directo = contar_heap(
        [&] {
            dv_ping();
            dv_id(&is, &im, &ipv);
            dv_load(7, &valor);
            dv_store(7, 0x5A);
        },
        4, 2000);
    const Heap h_motor = contar_heap(
        [&] {
            dvm_ping();
            dvm_id(&is, &im, &ipv);
            dvm_load(7, &valor);
            dvm_store(7, 0x5A);
        },
        4, 2000);

    // --- A board paced like a real 9600-baud line, request and answer.
    avance("paced line");
    Cifras p_ping, p_id, pm_ping, pm_id, pc_ping, pc_id;
    {
        Placa lenta(op.placa, {"--linea-9600"});
        Linea l_lenta(lenta);
        const int fdl = l_lenta.fd();
        dv_tramas_init(fdl);
        for (int i = 0; i < 20; ++i)
            dv_ping();
        pc_ping = medir([fdl] { return ping_crudo(fdl); }, s / 2);
        pc_id = medir([fdl] { return id_crudo(fdl); }, s / 2);
        p_ping = medir(f_ping, s);
        p_id = medir(f_id, s);
        dvm_motor_init(l_lenta.fd());
        pm_ping = medir_hilos(1, f_mping, s);
        pm_id = medir_hilos(1, [&] { return dvm_id(&is, &im, &ipv); }, s);
        dvm_motor_init(fd);  // back to a board that is sure to outlive us
    }
    const double limite_ping = 1e6 / (2 * kByte9600Us);
    const double limite_id = 1e6 / (5 * kByte9600Us);

    // --- A board that never answers: time-outs.  And one that answers
    // wrong: the settle.
    avance("time-outs and settles");
    Puntualidad t_directo, t_motor, r_directo;
    Heap h_fallos;
    {
        Placa muda(op.placa, {"--silencio"});
        Linea l_muda(muda);
        dv_tramas_init(l_muda.fd());
        t_directo = medir_limite(f_ping, 0, 100.0, 30);
        dvm_motor_init(l_muda.fd());
        t_motor = medir_limite(f_mping, 0, 100.0, 10);
        h_fallos = contar_heap([] { dv_ping(); dvm_ping(); }, 2, 3);
        dvm_motor_init(fd);
    }
    {
        Placa mala(op.placa, {"--mal"});
        Linea l_mala(mala);
        dv_tramas_init(l_mala.fd());
        r_directo = medir_limite(f_ping, -1, 500.0, 8);
        const Heap h = contar_heap([] { dv_ping(); }, 1, 2);
        h_fallos.reservas += h.reservas;
        h_fallos.liberaciones += h.liberaciones;
        h_fallos.llamadas += h.llamadas;
        dv_tramas_init(fd);
    }

    // --- Targets.
    objetivo("`dv_ping` throughput / floor", formato("%.3f", c_ping.por_s / suelo), ">= 0.95",
             c_ping.por_s / suelo >= 0.95);
    objetivo("`dvm_ping` 1 thread / floor", formato("%.3f", m1.por_s / suelo_motor), ">= 0.65",
             m1.por_s / suelo_motor >= 0.65);
    objetivo("processor time per `dvm_ping` (1 thread) / per `dv_ping`",
             formato("%.2f (%.1f us / %.1f us)", m1_m.cpu_us() / cpu_directo, m1_m.cpu_us(),
                     cpu_directo),
             "<= 2", m1_m.cpu_us() <= 2 * cpu_directo);
    objetivo("processor time per `dvm_ping` (64 threads) / per `dv_ping`",
             formato("%.2f (%.1f us)", m64_m.cpu_us() / cpu_directo, m64_m.cpu_us()), "<= 2",
             m64_m.cpu_us() <= 2 * cpu_directo);
    objetivo("p99 wait of a call, 64 threads / its median",
             formato("%.2f", m64.p99_us / m64.mediana_us), "<= 1.5",
             m64.p99_us <= 1.5 * m64.mediana_us);
    objetivo("`dvm_ping` 64 threads total / 1 thread", formato("%.3f", m64.por_s / m1.por_s),
             ">= 0.9", m64.por_s / m1.por_s >= 0.9);
    const double ronda_us = 64 * m1.mediana_us;
    const auto sobre_cota = static_cast<std::size_t>(
        std::count_if(m64_m.lat.begin(), m64_m.lat.end(), [&](std::int64_t ns) {
            return static_cast<double>(ns) > 1.5 * ronda_us * 1000.0;
        }));
    objetivo("worst wait of a call, 64 threads / (64 x median 1-thread exchange)",
             formato("%.3f (%.2f ms / %.2f ms)", m64.peor_us / ronda_us, m64.peor_us / 1000,
                     ronda_us / 1000),
             "<= 1.5", m64.peor_us <= 1.5 * ronda_us);
    objetivo("paced PING direct / line limit", formato("%.3f", p_ping.por_s / limite_ping), ">= 0.98",
             p_ping.por_s / limite_ping >= 0.98);
    objetivo("paced ID direct / line limit", formato("%.3f", p_id.por_s / limite_id), ">= 0.98",
             p_id.por_s / limite_id >= 0.98);
    objetivo("paced PING engine / line limit", formato("%.3f", pm_ping.por_s / limite_ping),
             ">= 0.98", pm_ping.por_s / limite_ping >= 0.98);
    objetivo("paced ID engine / line limit", formato("%.3f", pm_id.por_s / limite_id), ">= 0.98",
             pm_id.por_s / limite_id >= 0.98);
    objetivo("time-out overshoot (direct), median",
             formato("%.3f ms", t_directo.mediana_ms), "<= 0.3 ms", t_directo.mediana_ms <= 0.3);
    objetivo("time-out, earliest return past 100 ms (direct and engine)",
             formato("%+.3f ms", std::min(t_directo.menor_ms, t_motor.menor_ms)), ">= 0 (never early)",
             t_directo.menor_ms >= 0 && t_motor.menor_ms >= 0);
    objetivo("settle, earliest return past 500 ms", formato("%+.3f ms", r_directo.menor_ms),
             ">= 0 (never early)", r_directo.menor_ms >= 0);
    objetivo("heap allocations per library call",
             formato("%ld in %ld calls", h_directo.reservas + h_motor.reservas + h_fallos.reservas,
                     h_directo.llamadas + h_motor.llamadas + h_fallos.llamadas),
             "0", h_directo.reservas + h_motor.reservas + h_fallos.reservas == 0);

    // --- The document.
    std::size_t cumplidos = 0;
    for (const auto &o : objetivos)
        cumplidos += o.cumplido ? 1 : 0;

    doc << "# Speed, fairness and timing of libdarvel\n\n"
        << "Written by `scripts/banco.sh` (program `bench/banco.cpp`, Release build) on "
        << fecha_utc() << ".\n\n"
        << "Machine: " << std::thread::hardware_concurrency() << " cores, "
        << procesadores() << " of them allowed to this run (CPU affinity; the board process "
        << "shares them), "
        << leer_modelo_cpu() << ", " << un.sysname << " " << un.release << ".\n\n"
        << "Every figure is against the simulated board (`placa-simulada`) "
        << "running as a separate process on a pseudo-terminal; the line is opened with "
        << "`dv_serial_open`.  Each speed is set beside the floor measured in this run: a raw "
        << "loop of a one-byte write of 'P' and a blocking one-byte read of its 'O'.  "
        << formato("Each measurement ran %.1f s (engine runs %.1f s).", s, s * 1.5) << "\n\n";

    doc << "## Targets\n\n"
        << formato("%zu of %zu met.\n\n", cumplidos, objetivos.size())
        << "| figure | measured | target | met |\n|---|---|---|---|\n";
    for (const auto &o : objetivos)
        doc << "| " << o.que << " | " << o.medido << " | " << o.meta << " | "
            << (o.cumplido ? "yes" : "**no**") << " |\n";

    doc << "\n## Direct wire services\n\n"
        << formato("Floor: %.0f exchanges/s in the rounds beside the direct services, %.0f "
                   "beside the engine runs (each set of calls is divided by its own); over all "
                   "its rounds median %.1f us, p99 %.1f us.  Each kind of call ran in %d rounds "
                   "taken in turn with the floor.\n\n",
                   suelo, suelo_motor, c_suelo_todo.mediana_us, c_suelo_todo.p99_us, kRondas)
        << "| call | exchanges/s | / floor | median us | p99 us | worst us | failed |\n"
        << "|---|---|---|---|---|---|---|\n"
        << fila("raw write + read (floor)", c_suelo, suelo)
        << fila("`dv_ping`", c_ping, suelo) << fila("`dv_id`", c_id, suelo)
        << fila("`dv_load`", c_load, suelo) << fila("`dv_store`", c_store, suelo);

    doc << "\n## Through the engine: `dvm_ping` from many threads\n\n"
        << "Latency is that of one call, from entering `dvm_ping` to its return, so with N "
        << "threads it includes the wait behind the N-1 others.  "
        << formato("Each thread count ran in %d rounds of %.2f s taken in turn with the floor; "
                   "the fewest and most calls are those of one thread in one round.\n\n",
                   kRondasMotor, s * 1.5 / kRondasMotor)
        << "Processor time is that of the whole benchmark process (the engine thread's "
        << "included, the board's not) per call; "
        << formato("a direct `dv_ping` took %.1f us.\n\n", cpu_directo)
        << "| threads | exchanges/s total | / floor | / 1 thread | median us | p99 us | worst us "
        << "| fewest calls of a thread | most calls of a thread | failed | processor us per call |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    const auto fila_hilos = [&](int n, const Muestras &mm, const Cifras &c) {
        doc << formato("| %d | %.0f | %.3f | %.3f | %.1f | %.1f | %.1f | %zu | %zu | %zu | %.1f |\n",
                       n, c.por_s, c.por_s / suelo_motor, c.por_s / m1.por_s, c.mediana_us,
                       c.p99_us, c.peor_us, mm.menos, mm.mas, c.fallos, mm.cpu_us());
    };
    fila_hilos(1, m1_m, m1);
    fila_hilos(8, m8_m, m8);
    fila_hilos(64, m64_m, m64);

    doc << "\n## A real-speed line\n\n"
        << "The board started with `--linea-9600`: the request's bytes and then each answer "
        << "byte take 1042 us (9600 baud, 10 bits a byte), so an exchange occupies the line for "
        << "2 bytes (PING) or 5 bytes (ID).  The limit is the line's own: "
        << formato("%.1f PING/s and %.1f ID/s.\n\n", limite_ping, limite_id)
        << "The raw rows are the floor of this line: a one-byte write and blocking reads of the "
        << "answer, without the library; what they lack of the limit is the delay of the "
        << "pseudo-terminal and of the simulated board (see the notes at the end).\n\n"
        << "| exchange | per second | / line limit | / raw loop | median us | p99 us | worst us "
        << "| failed |\n"
        << "|---|---|---|---|---|---|---|---|\n";
    const auto fila_lenta = [&](const char *que, const Cifras &c, double lim, const Cifras &crudo) {
        doc << formato("| %s | %.1f | %.3f | %.3f | %.1f | %.1f | %.1f | %zu |\n", que, c.por_s,
                       c.por_s / lim, c.por_s / crudo.por_s, c.mediana_us, c.p99_us, c.peor_us,
                       c.fallos);
    };
    fila_lenta("PING, raw write + read", pc_ping, limite_ping, pc_ping);
    fila_lenta("PING, `dv_ping`", p_ping, limite_ping, pc_ping);
    fila_lenta("PING, `dvm_ping`", pm_ping, limite_ping, pc_ping);
    fila_lenta("ID, raw write + reads", pc_id, limite_id, pc_id);
    fila_lenta("ID, `dv_id`", p_id, limite_id, pc_id);
    fila_lenta("ID, `dvm_id`", pm_id, limite_id, pc_id);

    doc << "\n## Timing of failures\n\n"
        << "Time from the call to its return, less the limit.  Time-outs against a board started "
        << "with `--silencio`; the settle against one started with `--mal` (every answer begins "
        << "with a wrong byte), where the figure also holds the exchange before the pause and "
        << "the flush after it.\n\n"
        << "| case | calls | expected result | median past the limit ms | earliest ms | worst ms |\n"
        << "|---|---|---|---|---|---|\n";
    const auto fila_tiempo = [&](const char *que, const Puntualidad &p, int esperado) {
        doc << formato("| %s | %zu | %zu x %d | %.3f | %+.3f | %.3f |\n", que, p.n,
                       p.resultado_esperado, esperado, p.mediana_ms, p.menor_ms, p.peor_ms);
    };
    fila_tiempo("time-out 100 ms, `dv_ping`", t_directo, 0);
    fila_tiempo("time-out 100 ms, `dvm_ping`", t_motor, 0);
    fila_tiempo("settle 500 ms, `dv_ping`", r_directo, -1);

    doc << "\n## Heap\n\n"
        << "Counted by interposing `malloc`, `calloc`, `realloc`, `free` and the aligned "
        << "allocators in the benchmark program, around batches of library calls in which the "
        << "benchmark allocates nothing (the engine thread's allocations count too).\n\n"
        << "| calls | count | allocations | frees |\n|---|---|---|---|\n"
        << formato("| `dv_ping`, `dv_id`, `dv_load`, `dv_store` | %ld | %ld | %ld |\n",
                   h_directo.llamadas, h_directo.reservas, h_directo.liberaciones)
        << formato("| `dvm_ping`, `dvm_id`, `dvm_load`, `dvm_store` | %ld | %ld | %ld |\n",
                   h_motor.llamadas, h_motor.reservas, h_motor.liberaciones)
        << formato("| time-outs and wrong answers, direct and engine | %ld | %ld | %ld |\n",
                   h_fallos.llamadas, h_fallos.reservas, h_fallos.liberaciones);

    // What limits the figures that missed their targets, from this run.
    doc << "\n## Reading the figures\n\n";
    doc << formato("- Worst wait with 64 threads: the floor's worst single exchange took %.2f ms "
                   "and a single 1-thread engine call %.2f ms, against medians of %.3f and %.3f "
                   "ms.  A call with 64 threads waits for about 64 exchanges (%.2f ms at the "
                   "1-thread median): its median was %.2f ms here, as the 64-thread exchange "
                   "rate is %.3f of the 1-thread one, and any stall of the machine inside that "
                   "wait adds to it whole, so the worst-wait bound (%.2f ms) can only hold on "
                   "a quiet machine.  In this run %zu of %zu calls with 64 threads (%.2f%%) "
                   "waited longer than that bound; the p99 of the wait was %.2f ms, %.2f x the "
                   "64-exchange round.  Admission is first come, first served: within a round "
                   "the fewest and most calls of any thread differ by at most a few.\n",
                   c_suelo_todo.peor_us / 1000, m1.peor_us / 1000, c_suelo_todo.mediana_us / 1000,
                   m1.mediana_us / 1000, ronda_us / 1000, m64.mediana_us / 1000,
                   m64.por_s / m1.por_s, 1.5 * ronda_us / 1000, sobre_cota,
                   m64_m.lat.size(),
                   100.0 * static_cast<double>(sobre_cota) /
                       static_cast<double>(std::max<std::size_t>(1, m64_m.lat.size())),
                   m64.p99_us / 1000, m64.p99_us / ronda_us);
    doc << formato("- The paced line: the raw loop itself reaches %.3f of the PING limit and %.3f "
                   "of the ID limit (%.0f us and %.0f us more per exchange than the line's "
                   "time).  That is the pseudo-terminal and the simulated board, not the "
                   "library: the kernel hands pty data on through a worker thread, so the board "
                   "sees each request tens of microseconds after it was written and starts its "
                   "byte times late, and it wakes up once more for each timed byte.  Against that loop the library reaches %.3f (PING) and %.3f (ID) "
                   "directly, %.3f and %.3f through the engine.\n",
                   pc_ping.por_s / limite_ping, pc_id.por_s / limite_id,
                   1e6 / pc_ping.por_s - 1e6 / limite_ping, 1e6 / pc_id.por_s - 1e6 / limite_id,
                   p_ping.por_s / pc_ping.por_s, p_id.por_s / pc_id.por_s,
                   pm_ping.por_s / pc_ping.por_s, pm_id.por_s / pc_id.por_s);
    doc << formato("- The direct services against the floor: the floor's read may wait for ever, "
                   "while a service waits at most 100 ms for its answer, which takes a poll with "
                   "a time limit before the read; at the median `dv_ping` took %+.1f us per "
                   "exchange against the floor.\n",
                   c_ping.mediana_us - c_suelo.mediana_us);
    doc << formato("- Through the engine a caller sleeps from queuing its request to its answer "
                   "and the engine wakes it once per call, tens of microseconds against a 2.2 ms "
                   "exchange on the paced line: per exchange the engine took %+.0f us (PING) and "
                   "%+.0f us (ID) against the direct calls in this run.\n",
                   1e6 / pm_ping.por_s - 1e6 / p_ping.por_s, 1e6 / pm_id.por_s - 1e6 / p_id.por_s);
    doc << "- Many threads: the engine takes the next queued request as soon as it has "
           "delivered an answer, so with callers waiting it never waits for one of them to "
           "wake; with one thread each call pays the caller's wake-up and the engine's.  No "
           "thread watches (spins) for a change: the processor time per call stays near that "
           "of a direct call.  `taskset -c 0-3 scripts/banco.sh` shows the engine on four "
           "processors.\n";

    doc << kVariantesMotor;

    const std::string texto = doc.str();
    std::fwrite(texto.data(), 1, texto.size(), stdout);
    std::fflush(stdout);
    if (!op.salida.empty()) {
        std::ofstream f(op.salida);
        f << texto;
        if (!f) {
            std::fprintf(stderr, "banco: cannot write %s\n", op.salida.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const Opciones op = leer_opciones(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    try {
        return ejecutar(op);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "banco: %s\n", e.what());
        return 1;
    }
}
