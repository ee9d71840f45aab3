// banco: how quick, fair and punctual the library is against the simulated
// board, which runs as a separate process on a pseudo-terminal.
//
//   banco [--placa PROGRAMA] [--segundos S] [--salida FICHERO] [--solo-motor]
//         [--solo-rfc2217] [--placas N]
//
// --solo-motor prints one line of the engine's figures (for comparing
// builds of the engine) instead of the report; --solo-rfc2217 prints only
// the section of rfc2217:// against tcp:// through ser2net.  --placas N sets how many
// paced boards the largest run drives at once (default 256; 0 leaves that
// run out).
//
// Every speed is set beside a floor measured in the same run on the same kind
// of line: a raw loop of a one-byte write and a blocking one-byte read (a PING
// and its 'O').  The report is a Markdown document; it goes to standard output
// and, with --salida, to a file.  The exit status is 0 when the board could be
// reached, whatever the figures (the report marks each target met or not).
//
// Each section of the report is one function below (seccion_*): it starts
// the boards it needs, measures, writes its text and adds its targets.
#include "banco_informe.h"
#include "banco_medir.h"
#include "darvelh.h"
#include "dv-linea.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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

using namespace banco;

// Allocations and frees made during `n` rounds of `f`.
struct Heap {
    long reservas = 0, liberaciones = 0;
    long llamadas = 0;

    Heap &operator+=(const Heap &o)
    {
        reservas += o.reservas;
        liberaciones += o.liberaciones;
        llamadas += o.llamadas;
        return *this;
    }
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

struct Opciones {
    std::string placa = DARVEL_PLACA_SIMULADA;
    double segundos = 2.0;
    std::string salida;
    bool solo_motor = false;  // the floor and the engine rows only
    bool solo_rfc2217 = false;  // the rfc2217:// against tcp:// section only
    int placas = 256;         // boards of the largest run at once
};

[[noreturn]] void uso()
{
    std::fprintf(stderr, "uso: banco [--placa PROGRAMA] [--segundos S] [--salida FICHERO] "
                         "[--solo-motor] [--solo-rfc2217] [--placas N]\n");
    std::exit(2);
}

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
        } else if (a == "--solo-rfc2217") {
            o.solo_rfc2217 = true;
        } else if (a == "--salida" && i + 1 < argc) {
            o.salida = argv[++i];
        } else if (a == "--placas" && i + 1 < argc) {
            char *fin = nullptr;
            const long n = std::strtol(argv[++i], &fin, 10);
            if (fin == argv[i] || *fin != '\0' || n < 0 || n > DV_LINEAS_MAX)
                uso();
            o.placas = static_cast<int>(n);
        } else {
            uso();
        }
    }
    if (!(o.segundos > 0))
        o.segundos = 2.0;
    return o;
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
// ---------------------------------------------------------------------------
// Direct wire services against the floor, on a board that answers at once.

constexpr int kRondas = 8;        // rounds of the one-thread measurements
constexpr int kRondasMotor = 4;   // rounds of the many-thread ones

struct Directos {
    Muestras suelo_m;
    Cifras suelo, ping, id, load, store;
    Cifras antes, como;  // the library's system calls made by hand
    double cpu_directo = 0;  // processor time per dv_ping, us
};

// Each kind of call of `tipos` runs in `rondas` rounds of `segundos` /
// `rondas`, taken in turn; each round starts with another kind, so that no
// kind always follows the same one.
template <std::size_t N>
void en_turnos(const std::array<std::pair<Muestras *, std::function<int()>>, N> &tipos, int rondas,
               int ronda, double segundos)
{
    for (std::size_t k = 0; k < N; ++k) {
        const auto &[m, f] = tipos[(k + static_cast<std::size_t>(ronda)) % N];
        medir(*m, f, segundos / rondas);
    }
}

Directos seccion_directos(Informe &inf, int fd, double s)
{
    avance("floor and direct services");
    Directos d;
    dv_tramas_init(fd);
    byte is = 0, im = 0, ipv = 0;
    int valor = 0;
    for (int i = 0; i < 2000; ++i)  // warm-up
        ping_crudo(fd);
    int dir = 0;
    Muestras ping_m, id_m, load_m, store_m, antes_m, como_m;
    // The floor and the calls measured against it take turns in short
    // rounds, so that a drift of the machine during the run (other load,
    // clock changes) weighs on both sides of each ratio alike.
    const std::array<std::pair<Muestras *, std::function<int()>>, 7> tipos{{
        {&d.suelo_m, [fd] { return ping_crudo(fd); }},
        {&ping_m, [] { return dv_ping(); }},
        {&id_m, [&] { return dv_id(&is, &im, &ipv); }},
        {&load_m, [&] { return dv_load((dir++) & 0xFFFF, &valor); }},
        {&store_m,
         [&] {
             const int a = (dir++) & 0xFFFF;
             return dv_store(a, static_cast<byte>(a & 0xFF));
         }},
        {&antes_m, [fd] { return ping_como_biblioteca(fd, false); }},
        {&como_m, [fd] { return ping_como_biblioteca(fd, true); }},
    }};
    for (int r = 0; r < kRondas; ++r)
        en_turnos(tipos, kRondas, r, s);
    d.suelo = d.suelo_m.cifras();
    d.ping = ping_m.cifras();
    d.id = id_m.cifras();
    d.load = load_m.cifras();
    d.store = store_m.cifras();
    d.antes = antes_m.cifras();
    d.como = como_m.cifras();
    d.cpu_directo = ping_m.cpu_us();

    const double suelo = d.suelo.por_s;
    inf.objetivo("`dv_ping` throughput / floor", formato("%.3f", razon(d.ping.por_s, suelo)),
                 ">= 0.95", d.ping.por_s >= 0.95 * suelo);

    inf.texto() << "\n## Direct wire services\n\n"
                << formato("Floor: %.0f exchanges/s in the rounds beside the direct services; "
                           "median %.1f us, p99 %.1f us.  Each kind of call ran in %d rounds taken "
                           "in turn with the floor.  The last two rows make by hand the system "
                           "calls of one library PING, without and with the discard before the "
                           "send and the check for bytes behind the answer.\n\n",
                           suelo, d.suelo.mediana_us, d.suelo.p99_us, kRondas)
                << kCabeceraFila << fila("raw write + read (floor)", d.suelo, suelo)
                << fila("`dv_ping`", d.ping, suelo) << fila("`dv_id`", d.id, suelo)
                << fila("`dv_load`", d.load, suelo) << fila("`dv_store`", d.store, suelo)
                << fila("raw write, poll, read", d.antes, suelo)
                << fila("raw discard, write, poll, read, bytes behind (FIONREAD)", d.como, suelo);
    return d;
}

// ---------------------------------------------------------------------------
// The engine (the hand-off: callers queue, the engine thread runs each
// exchange) from 1, 8 and 64 threads.

struct Motor {
    Muestras suelo_m, m1_m, m8_m, m64_m;
    Cifras suelo, m1, m8, m64;
    double ronda_us = 0;         // 64 exchanges at the 1-thread median
    std::size_t sobre_cota = 0;  // 64-thread calls that waited over 1.5 rounds
};

Motor seccion_motor(Informe &inf, int fd, double s, const Directos &d)
{
    avance("engine, 1, 8 and 64 threads");
    Motor m;
    dvm_motor_init(fd);
    for (int i = 0; i < 2000; ++i)
        dvm_ping();
    const auto f_crudo = [fd] { return ping_crudo(fd); };
    const auto f_mping = [] { return dvm_ping(); };
    const double t = s * 1.5 / kRondasMotor;
    for (int r = 0; r < kRondasMotor; ++r) {
        // Alternate the order of the thread counts from round to round.
        medir(m.suelo_m, f_crudo, s / kRondasMotor);
        if (r % 2 == 0) {
            medir_hilos(m.m1_m, 1, f_mping, t);
            medir_hilos(m.m8_m, 8, f_mping, t);
            medir_hilos(m.m64_m, 64, f_mping, t);
        } else {
            medir_hilos(m.m64_m, 64, f_mping, t);
            medir_hilos(m.m8_m, 8, f_mping, t);
            medir_hilos(m.m1_m, 1, f_mping, t);
        }
    }
    // The engine's figures are set against the floor rounds taken in turn
    // with them: the machine may be quicker or slower in one part of the run
    // than in another.
    m.suelo = m.suelo_m.cifras();
    m.m1 = m.m1_m.cifras();
    m.m8 = m.m8_m.cifras();
    m.m64 = m.m64_m.cifras();
    m.ronda_us = 64 * m.m1.mediana_us;
    m.sobre_cota = static_cast<std::size_t>(
        std::count_if(m.m64_m.lat.begin(), m.m64_m.lat.end(), [&](std::int64_t ns) {
            return static_cast<double>(ns) > 1.5 * m.ronda_us * 1000.0;
        }));

    const double suelo = m.suelo.por_s;
    const double cpu = d.cpu_directo;
    inf.objetivo("`dvm_ping` 1 thread / floor", formato("%.3f", razon(m.m1.por_s, suelo)),
                 ">= 0.65", m.m1.por_s >= 0.65 * suelo);
    inf.objetivo("processor time per `dvm_ping` (1 thread) / per `dv_ping`",
                 formato("%.2f (%.1f us / %.1f us)", razon(m.m1_m.cpu_us(), cpu), m.m1_m.cpu_us(),
                         cpu),
                 "<= 2", m.m1_m.cpu_us() <= 2 * cpu);
    inf.objetivo("processor time per `dvm_ping` (64 threads) / per `dv_ping`",
                 formato("%.2f (%.1f us)", razon(m.m64_m.cpu_us(), cpu), m.m64_m.cpu_us()), "<= 2",
                 m.m64_m.cpu_us() <= 2 * cpu);
    inf.objetivo("p99 wait of a call, 64 threads / its median",
                 formato("%.2f", razon(m.m64.p99_us, m.m64.mediana_us)), "<= 1.5",
                 m.m64.p99_us <= 1.5 * m.m64.mediana_us);
    inf.objetivo("`dvm_ping` 64 threads total / 1 thread",
                 formato("%.3f", razon(m.m64.por_s, m.m1.por_s)), ">= 0.9",
                 m.m64.por_s >= 0.9 * m.m1.por_s);
    inf.objetivo("worst wait of a call, 64 threads / (64 x median 1-thread exchange)",
                 formato("%.3f (%.2f ms / %.2f ms)", razon(m.m64.peor_us, m.ronda_us),
                         m.m64.peor_us / 1000, m.ronda_us / 1000),
                 "<= 1.5", m.m64.peor_us <= 1.5 * m.ronda_us);

    auto &txt = inf.texto();
    txt << "\n## Through the engine: `dvm_ping` from many threads\n\n"
        << "Latency is that of one call, from entering `dvm_ping` to its return, so with N "
        << "threads it includes the wait behind the N-1 others.  "
        << formato("Each thread count ran in %d rounds of %.2f s taken in turn with the floor "
                   "(%.0f exchanges/s in these rounds); the fewest and most calls are those of "
                   "one thread in one round.\n\n",
                   kRondasMotor, t, suelo)
        << "Processor time is that of the whole benchmark process (the engine thread's "
        << "included, the board's not) per call; "
        << formato("a direct `dv_ping` took %.1f us.\n\n", cpu)
        << "| threads | exchanges/s total | / floor | / 1 thread | median us | p99 us | worst us "
        << "| fewest calls of a thread | most calls of a thread | failed | processor us per call |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    const auto fila_hilos = [&](int n, const Muestras &mm, const Cifras &c) {
        txt << formato("| %d | %.0f | %.3f | %.3f | %.1f | %.1f | %.1f | %zu | %zu | %zu | %.1f |\n",
                       n, c.por_s, razon(c.por_s, suelo), razon(c.por_s, m.m1.por_s), c.mediana_us,
                       c.p99_us, c.peor_us, mm.menos, mm.mas, c.fallos, mm.cpu_us());
    };
    fila_hilos(1, m.m1_m, m.m1);
    fila_hilos(8, m.m8_m, m.m8);
    fila_hilos(64, m.m64_m, m.m64);
    return m;
}

void imprimir_solo_motor(const Directos &d, const Motor &m)
{
    const double cpu = d.cpu_directo;
    std::printf("suelo %.0f/s dv_ping %.3f cpu %.1fus | 1h %.3f cpu %.1fus (x%.2f) | "
                "8h %.3f cpu %.1fus | 64h %.3f de 1h, p99/mediana %.2f, cpu %.1fus (x%.2f)\n",
                m.suelo.por_s, razon(d.ping.por_s, d.suelo.por_s), cpu,
                razon(m.m1.por_s, m.suelo.por_s), m.m1_m.cpu_us(), razon(m.m1_m.cpu_us(), cpu),
                razon(m.m8.por_s, m.m1.por_s), m.m8_m.cpu_us(), razon(m.m64.por_s, m.m1.por_s),
                razon(m.m64.p99_us, m.m64.mediana_us), m.m64_m.cpu_us(),
                razon(m.m64_m.cpu_us(), cpu));
}

// ---------------------------------------------------------------------------
// A line of dv-linea.h from one thread, against the floor on the same board.
// The line holds the board's lock, so the descriptor of the floor and the
// line take turns: each round opens one, measures, closes it, then the
// other.

void seccion_linea_sola(Informe &inf, const Opciones &op, double s)
{
    avance("a line from one thread");
    Placa placa(op.placa, {});
    Muestras suelo, directo, ping, id, load, store;
    byte is = 0, im = 0, ipv = 0, valor = 0;
    unsigned dir = 0;
    for (int r = 0; r < kRondas; ++r) {
        const auto con_descriptor = [&] {
            Linea l(placa);
            const int fd = l.fd();
            dv_tramas_init(fd);
            for (int i = 0; i < 200; ++i)
                ping_crudo(fd);
            const std::array<std::pair<Muestras *, std::function<int()>>, 2> tipos{{
                {&suelo, [fd] { return ping_crudo(fd); }},
                {&directo, [] { return dv_ping(); }},
            }};
            en_turnos(tipos, kRondas, r, s);
        };
        const auto con_linea = [&] {
            LineaDv l(placa);
            dv_linea_t *p = l.get();
            if (!despertar(p))
                throw std::runtime_error("the board does not answer on a line: " + placa.ruta());
            for (int i = 0; i < 200; ++i)
                dv_linea_ping(p);
            const std::array<std::pair<Muestras *, std::function<int()>>, 4> tipos{{
                {&ping, [p] { return dv_linea_ping(p); }},
                {&id, [&, p] { return dv_linea_id(p, &is, &im, &ipv); }},
                {&load, [&, p] { return dv_linea_load(p, (dir++) & 0xFFFF, &valor); }},
                {&store,
                 [&, p] {
                     const unsigned a = (dir++) & 0xFFFF;
                     return dv_linea_store(p, a, static_cast<byte>(a & 0xFF));
                 }},
            }};
            en_turnos(tipos, kRondas, r, s);
        };
        if (r % 2 == 0) {
            con_descriptor();
            con_linea();
        } else {
            con_linea();
            con_descriptor();
        }
    }

    avance("a line from one thread, paced");
    Placa lenta(op.placa, {"--linea-9600"});
    Muestras p_suelo, p_ping;
    for (int r = 0; r < kRondasMotor; ++r) {
        const auto con_descriptor = [&] {
            Linea l(lenta);
            const int fd = l.fd();
            if (!despertar(fd))
                throw std::runtime_error("the paced board does not answer: " + lenta.ruta());
            medir(p_suelo, [fd] { return ping_crudo(fd); }, s / kRondasMotor);
        };
        const auto con_linea = [&] {
            LineaDv l(lenta);
            dv_linea_t *p = l.get();
            if (!despertar(p))
                throw std::runtime_error("the paced board does not answer on a line: " + lenta.ruta());
            medir(p_ping, [p] { return dv_linea_ping(p); }, s / kRondasMotor);
        };
        if (r % 2 == 0) {
            con_descriptor();
            con_linea();
        } else {
            con_linea();
            con_descriptor();
        }
    }

    const Cifras c_suelo = suelo.cifras(), c_directo = directo.cifras(), c_ping = ping.cifras();
    const Cifras c_ps = p_suelo.cifras(), c_pp = p_ping.cifras();
    const double cpu_directo = directo.cpu_us(), cpu_linea = ping.cpu_us();
    inf.objetivo("`dv_linea_ping` 1 thread / floor", formato("%.3f", razon(c_ping.por_s, c_suelo.por_s)),
                 ">= 0.97", c_ping.por_s >= 0.97 * c_suelo.por_s);
    inf.objetivo("paced `dv_linea_ping` / paced raw loop",
                 formato("%.3f", razon(c_pp.por_s, c_ps.por_s)), ">= 0.99",
                 c_pp.por_s >= 0.99 * c_ps.por_s);
    inf.objetivo("processor time per `dv_linea_ping` / per `dv_ping`",
                 formato("%.2f (%.1f us / %.1f us)", razon(cpu_linea, cpu_directo), cpu_linea,
                         cpu_directo),
                 "<= 1.2", cpu_linea <= 1.2 * cpu_directo);

    const double f = c_suelo.por_s;
    inf.texto() << "\n## A line as an object: `dv_linea_*` from one thread\n\n"
                << "A board of its own, opened with `dv_linea_abrir(ruta, 0, 0)`.  The line "
                << "holds the board's lock, so each round opens the descriptor of the floor "
                << "(and of `dv_ping` beside it), measures and closes it, then opens the line, "
                << formato("measures and closes it; %d rounds, the order changing from round to "
                           "round.  Processor time per call (the process's, the board's not): "
                           "`dv_ping` %.1f us, `dv_linea_ping` %.1f us.\n\n",
                           kRondas, cpu_directo, cpu_linea)
                << kCabeceraFila << fila("raw write + read (floor)", c_suelo, f)
                << fila("`dv_ping`", c_directo, f) << fila("`dv_linea_ping`", c_ping, f)
                << fila("`dv_linea_id`", id.cifras(), f) << fila("`dv_linea_load`", load.cifras(), f)
                << fila("`dv_linea_store`", store.cifras(), f)
                << "\nOn a board started with `--linea-9600`, the same turns:\n\n"
                << "| exchange | per second | / line limit | / raw loop | median us | p99 us | "
                   "worst us | failed |\n|---|---|---|---|---|---|---|---|\n";
    for (const auto &[que, c] : {std::pair<const char *, Cifras>{"PING, raw write + read", c_ps},
                                 {"PING, `dv_linea_ping`", c_pp}})
        inf.texto() << formato("| %s | %.1f | %.3f | %.3f | %.1f | %.1f | %.1f | %zu |\n", que,
                               c.por_s, c.por_s / kLimitePing, razon(c.por_s, c_ps.por_s),
                               c.mediana_us, c.p99_us, c.peor_us, c.fallos);
}

// ---------------------------------------------------------------------------
// Many threads on one line: each caller runs its own exchange in its turn
// (dv_linea_ping) against the hand-off to the engine thread (dvm_ping), on
// the same board in turns.

void seccion_linea_hilos(Informe &inf, const Opciones &op, int fd_motor, double s)
{
    avance("64 threads on one line, and the engine beside it");
    Placa placa(op.placa, {});
    Muestras suelo, m1, m64, l1, l64;
    const double t = s * 1.5 / kRondasMotor;
    const auto uno_y_64 = [t](int r, Muestras &uno, Muestras &muchos, const std::function<int()> &f) {
        if (r % 2 == 0) {
            medir_hilos(uno, 1, f, t);
            medir_hilos(muchos, 64, f, t);
        } else {
            medir_hilos(muchos, 64, f, t);
            medir_hilos(uno, 1, f, t);
        }
    };
    for (int r = 0; r < kRondasMotor; ++r) {
        const auto con_motor = [&] {
            Linea l(placa);
            const int fd = l.fd();
            for (int i = 0; i < 200; ++i)
                ping_crudo(fd);
            medir(suelo, [fd] { return ping_crudo(fd); }, s / kRondasMotor);
            dvm_motor_init(fd);
            for (int i = 0; i < 200; ++i)
                dvm_ping();
            uno_y_64(r, m1, m64, [] { return dvm_ping(); });
            dvm_motor_init(fd_motor);  // before this descriptor closes
        };
        const auto con_linea = [&] {
            LineaDv l(placa);
            dv_linea_t *p = l.get();
            if (!despertar(p))
                throw std::runtime_error("the board does not answer on a line: " + placa.ruta());
            for (int i = 0; i < 200; ++i)
                dv_linea_ping(p);
            uno_y_64(r, l1, l64, [p] { return dv_linea_ping(p); });
        };
        if (r % 2 == 0) {
            con_motor();
            con_linea();
        } else {
            con_linea();
            con_motor();
        }
    }
    const Cifras c_suelo = suelo.cifras();
    const Cifras c_m1 = m1.cifras(), c_m64 = m64.cifras(), c_l1 = l1.cifras(), c_l64 = l64.cifras();
    inf.objetivo("`dv_linea_ping` 64 threads on one line total / 1 thread",
                 formato("%.3f", razon(c_l64.por_s, c_l1.por_s)), ">= 0.9",
                 c_l64.por_s >= 0.9 * c_l1.por_s);
    inf.objetivo("p99 wait of a `dv_linea_ping`, 64 threads / its median",
                 formato("%.2f", razon(c_l64.p99_us, c_l64.mediana_us)), "<= 1.5",
                 c_l64.p99_us <= 1.5 * c_l64.mediana_us);

    auto &txt = inf.texto();
    txt << "\n## Many threads on one line: the caller's own exchange against the hand-off\n\n"
        << "One board.  `dv_linea_ping`: the callers queue their requests, and a caller that "
        << "finds nobody serving runs its own exchange at once (no thread, no hand-off); with "
        << "others queued it serves theirs too and, after a few, hands the line to the next "
        << "waiting caller, first come first served.  `dvm_ping`: the caller queues its request "
        << "and the engine thread runs the exchange and wakes it.  "
        << formato("%d rounds; in each the line (1 and 64 threads, %.2f s each) and the engine "
                   "on its own descriptor (the floor, then 1 and 64 threads) take turns.  "
                   "Latency includes the wait behind the other threads; processor time is the "
                   "process's per call.\n\n",
                   kRondasMotor, t)
        << "| design | threads | exchanges/s total | / floor | / 1 thread | median us | p99 us | "
           "p99 / median | worst us | fewest calls of a thread | most calls of a thread | failed | "
           "processor us per call |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
        << formato("| raw write + read (floor) | 1 | %.0f | 1.000 | | %.1f | %.1f | %.2f | %.1f | "
                   "| | %zu | %.1f |\n",
                   c_suelo.por_s, c_suelo.mediana_us, c_suelo.p99_us,
                   razon(c_suelo.p99_us, c_suelo.mediana_us), c_suelo.peor_us, c_suelo.fallos,
                   suelo.cpu_us());
    const auto fila_diseno = [&](const char *que, int n, const Muestras &mm, const Cifras &c,
                                 const Cifras &uno) {
        txt << formato("| %s | %d | %.0f | %.3f | %.3f | %.1f | %.1f | %.2f | %.1f | %zu | %zu | "
                       "%zu | %.1f |\n",
                       que, n, c.por_s, razon(c.por_s, c_suelo.por_s), razon(c.por_s, uno.por_s),
                       c.mediana_us, c.p99_us, razon(c.p99_us, c.mediana_us), c.peor_us, mm.menos,
                       mm.mas, c.fallos, mm.cpu_us());
    };
    fila_diseno("own exchange, `dv_linea_ping`", 1, l1, c_l1, c_l1);
    fila_diseno("own exchange, `dv_linea_ping`", 64, l64, c_l64, c_l1);
    fila_diseno("hand-off, `dvm_ping`", 1, m1, c_m1, c_m1);
    fila_diseno("hand-off, `dvm_ping`", 64, m64, c_m64, c_m1);

    // Which is better, from this run: speed with 1 and 64 threads, processor
    // time, and the spread of the wait.
    const double v1 = razon(c_l1.por_s, c_m1.por_s), v64 = razon(c_l64.por_s, c_m64.por_s);
    const double cpu1 = razon(l1.cpu_us(), m1.cpu_us()), cpu64 = razon(l64.cpu_us(), m64.cpu_us());
    const char *mejor1 = v1 >= 1 ? "the caller's own exchange" : "the hand-off";
    const char *mejor64 = v64 >= 1 ? "the caller's own exchange" : "the hand-off";
    txt << formato("\nAgainst the hand-off, the caller's own exchange made %.2f x the exchanges "
                   "with 1 thread and %.2f x with 64, at %.2f x and %.2f x the processor time per "
                   "call; its p99 wait with 64 threads was %.2f x its median, against %.2f x for "
                   "the engine.  ",
                   v1, v64, cpu1, cpu64, razon(c_l64.p99_us, c_l64.mediana_us),
                   razon(c_m64.p99_us, c_m64.mediana_us))
        << formato("With 64 threads an exchange on the line took %+.0f us against one thread "
                   "alone (the engine: %+.0f us): the serving caller wakes each caller that it "
                   "served, and the line stands idle while the next server takes over, once "
                   "every few exchanges; the engine's thread stays awake and pays only the "
                   "wake-ups, which with one thread it pays on every call.  ",
                   1e6 / c_l64.por_s - 1e6 / c_l1.por_s, 1e6 / c_m64.por_s - 1e6 / c_m1.por_s)
        << formato("Better in this run, by exchanges per second: with 1 thread %s, with 64 "
                   "threads on one line %s.\n",
                   mejor1, mejor64);
}

// ---------------------------------------------------------------------------
// A board paced like a real 9600-baud line, request and answer.

struct Lenta {
    Cifras crudo_ping, crudo_id, ping, id, m_ping, m_id;
};

Lenta seccion_lenta(Informe &inf, const Opciones &op, int fd_motor, double s)
{
    avance("paced line");
    Lenta l;
    byte is = 0, im = 0, ipv = 0;
    {
        Placa lenta(op.placa, {"--linea-9600"});
        Linea linea(lenta);
        const int fd = linea.fd();
        dv_tramas_init(fd);
        for (int i = 0; i < 20; ++i)
            dv_ping();
        l.crudo_ping = medir([fd] { return ping_crudo(fd); }, s / 2);
        l.crudo_id = medir([fd] { return id_crudo(fd); }, s / 2);
        l.ping = medir([] { return dv_ping(); }, s);
        l.id = medir([&] { return dv_id(&is, &im, &ipv); }, s);
        dvm_motor_init(fd);
        l.m_ping = medir_hilos(1, [] { return dvm_ping(); }, s);
        l.m_id = medir_hilos(1, [&] { return dvm_id(&is, &im, &ipv); }, s);
        dvm_motor_init(fd_motor);  // back to a board that is sure to outlive us
    }
    const auto objetivo = [&](const char *que, const Cifras &c, double limite) {
        inf.objetivo(que, formato("%.3f", c.por_s / limite), ">= 0.98", c.por_s >= 0.98 * limite);
    };
    objetivo("paced PING direct / line limit", l.ping, kLimitePing);
    objetivo("paced ID direct / line limit", l.id, kLimiteId);
    objetivo("paced PING engine / line limit", l.m_ping, kLimitePing);
    objetivo("paced ID engine / line limit", l.m_id, kLimiteId);

    auto &txt = inf.texto();
    txt << "\n## A real-speed line\n\n"
        << "The board started with `--linea-9600`: the request's bytes and then each answer "
        << "byte take 1042 us (9600 baud, 10 bits a byte), so an exchange occupies the line for "
        << "2 bytes (PING) or 5 bytes (ID).  The limit is the line's own: "
        << formato("%.1f PING/s and %.1f ID/s.\n\n", kLimitePing, kLimiteId)
        << "The raw rows are the floor of this line: a one-byte write and blocking reads of the "
        << "answer, without the library; what they lack of the limit is the delay of the "
        << "pseudo-terminal and of the simulated board (see the notes at the end).\n\n"
        << "| exchange | per second | / line limit | / raw loop | median us | p99 us | worst us "
        << "| failed |\n"
        << "|---|---|---|---|---|---|---|---|\n";
    const auto fila_lenta = [&](const char *que, const Cifras &c, double lim, const Cifras &crudo) {
        txt << formato("| %s | %.1f | %.3f | %.3f | %.1f | %.1f | %.1f | %zu |\n", que, c.por_s,
                       c.por_s / lim, razon(c.por_s, crudo.por_s), c.mediana_us, c.p99_us,
                       c.peor_us, c.fallos);
    };
    fila_lenta("PING, raw write + read", l.crudo_ping, kLimitePing, l.crudo_ping);
    fila_lenta("PING, `dv_ping`", l.ping, kLimitePing, l.crudo_ping);
    fila_lenta("PING, `dvm_ping`", l.m_ping, kLimitePing, l.crudo_ping);
    fila_lenta("ID, raw write + reads", l.crudo_id, kLimiteId, l.crudo_id);
    fila_lenta("ID, `dv_id`", l.id, kLimiteId, l.crudo_id);
    fila_lenta("ID, `dvm_id`", l.m_id, kLimiteId, l.crudo_id);
    return l;
}

// ---------------------------------------------------------------------------
// Many paced boards driven from one process, a line and a calling thread
// each.

long leer_numero(const char *fichero)
{
    std::ifstream f(fichero);
    long n = -1;
    f >> n;
    return n;
}

// The boards and their lines.
struct Flota {
    std::vector<std::unique_ptr<Placa>> placas;
    std::vector<std::unique_ptr<LineaDv>> lineas;
    std::string fallo;  // why fewer boards than asked for started
    long ptys_pico = -1;

    // Starts boards until there are `n`, within `limite_s`; false (and
    // `fallo`) when it could not.
    bool crecer(const std::string &programa, std::size_t n, double limite_s)
    {
        const auto hasta = Reloj::now() + duration<double>(limite_s);
        try {
            while (placas.size() < n) {
                if (Reloj::now() > hasta) {
                    fallo = formato("not all started within %.0f s", limite_s);
                    return false;
                }
                placas.push_back(std::make_unique<Placa>(programa, std::vector<std::string>{"--linea-9600"}));
                lineas.push_back(std::make_unique<LineaDv>(*placas.back()));
            }
        } catch (const std::exception &e) {
            fallo = e.what();
            if (placas.size() > lineas.size())
                placas.pop_back();
            return false;
        }
        ptys_pico = std::max(ptys_pico, leer_numero("/proc/sys/kernel/pty/nr"));
        return true;
    }

    double cpu_placas_s() const
    {
        double t = 0;
        for (const auto &p : placas)
            t += cpu_de_s(p->pid());
        return t;
    }
};

// One run of every line of `f` at once for `segundos`.
struct Conjunto {
    std::size_t placas = 0;
    std::vector<double> por_s;  // of each board
    std::size_t llamadas = 0, fallos = 0;
    double total_por_s = 0;
    double cpu_s = 0;                      // this process
    double usuario_s = 0, sistema_s = 0;   // the same, split
    double cpu_placas_s = 0;               // the boards' processes
    double mediana_us = 0, p99_us = 0;

    double por_intercambio_us(double x) const
    {
        return llamadas > 0 ? x * 1e6 / static_cast<double>(llamadas) : 0;
    }
};

Conjunto correr_conjunto(const Flota &f, double segundos)
{
    std::vector<dv_linea_t *> lineas;
    for (const auto &l : f.lineas)
        lineas.push_back(l->get());
    Conjunto c;
    c.placas = lineas.size();
    const double placas0 = f.cpu_placas_s();
    const CpuPartida u0 = cpu_partida();
    const Carrera k =
        correr_hilos(static_cast<int>(lineas.size()), [&](int h) { return dv_linea_ping(lineas[static_cast<std::size_t>(h)]); },
                     segundos);
    const CpuPartida u1 = cpu_partida();
    c.cpu_placas_s = f.cpu_placas_s() - placas0;
    c.cpu_s = k.cpu_s;
    c.usuario_s = u1.usuario - u0.usuario;
    c.sistema_s = u1.sistema - u0.sistema;
    std::vector<std::int64_t> todas;
    for (std::size_t h = 0; h < lineas.size(); ++h) {
        c.por_s.push_back(razon(static_cast<double>(k.lat[h].size()), k.segundos[h]));
        c.llamadas += k.lat[h].size();
        c.fallos += k.fallos[h];
        todas.insert(todas.end(), k.lat[h].begin(), k.lat[h].end());
    }
    c.total_por_s = razon(static_cast<double>(c.llamadas), k.segundos_total);
    const Cifras cf = resumir(std::move(todas), c.fallos, k.segundos_total);
    c.mediana_us = cf.mediana_us;
    c.p99_us = cf.p99_us;
    return c;
}

double mediana(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void seccion_placas(Informe &inf, const Opciones &op, double s)
{
    constexpr std::size_t kPlacas = 64;
    const std::size_t grande = static_cast<std::size_t>(op.placas);
    avance("64 paced boards");

    // Descriptors: a line and the output pipe of each board.
    struct rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t blando_antes = lim.rlim_cur;
    const rlim_t hacen_falta = 2 * std::max(kPlacas, grande) + 64;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < hacen_falta) {
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? hacen_falta : std::min(lim.rlim_max, hacen_falta);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    const long ptys_antes = leer_numero("/proc/sys/kernel/pty/nr");
    const long ptys_max = leer_numero("/proc/sys/kernel/pty/max");

    Flota f;
    auto t0 = Reloj::now();
    if (!f.crecer(op.placa, kPlacas, 60))
        throw std::runtime_error("64 paced boards: " + f.fallo);
    const double arranque64_s = s_entre(t0, Reloj::now());
    for (const auto &l : f.lineas)
        if (!despertar(l->get()))
            throw std::runtime_error("a paced board does not answer");

    // Each board alone, one after the other.
    const double t_solo = std::max(0.25, s / 8);
    std::vector<double> solo;
    std::size_t llamadas_solo = 0;
    double cpu_solo = 0, cpu_placas_solo = 0;
    const CpuPartida u0 = cpu_partida();
    for (std::size_t i = 0; i < f.lineas.size(); ++i) {
        dv_linea_t *p = f.lineas[i]->get();
        Muestras m;
        const double c0 = cpu_de_s(f.placas[i]->pid());
        medir(m, [p] { return dv_linea_ping(p); }, t_solo);
        cpu_placas_solo += cpu_de_s(f.placas[i]->pid()) - c0;
        solo.push_back(m.cifras().por_s);
        llamadas_solo += m.lat.size();
        cpu_solo += m.cpu_s;
    }
    const CpuPartida u1 = cpu_partida();
    const auto por_solo_us = [&](double x) {
        return llamadas_solo > 0 ? x * 1e6 / static_cast<double>(llamadas_solo) : 0;
    };
    const double mediana_solo = mediana(solo);

    avance("64 paced boards at once");
    const Conjunto c64 = correr_conjunto(f, s);
    double peor64 = 1e9;
    std::size_t buenas64 = 0;
    for (std::size_t i = 0; i < kPlacas; ++i) {
        peor64 = std::min(peor64, razon(c64.por_s[i], solo[i]));
        buenas64 += c64.por_s[i] >= 0.95 * solo[i] ? 1 : 0;
    }
    const double cpu_uno_us = por_solo_us(cpu_solo);
    const double cpu64_us = c64.por_intercambio_us(c64.cpu_s);
    inf.objetivo("64 paced boards at once: slowest board / its rate alone",
                 formato("%.3f (%zu of 64 at >= 0.95)", peor64, buenas64), ">= 0.95", peor64 >= 0.95);
    inf.objetivo("processor time per exchange, 64 paced boards at once / one line alone",
                 formato("%.2f (%.1f us / %.1f us)", razon(cpu64_us, cpu_uno_us), cpu64_us, cpu_uno_us),
                 "<= 1.2", cpu64_us <= 1.2 * cpu_uno_us);

    Conjunto cg;
    bool grande_ok = false;
    double arranque_s = 0;
    if (grande > kPlacas) {
        avance("many paced boards at once");
        t0 = Reloj::now();
        grande_ok = f.crecer(op.placa, grande, 120);
        arranque_s = s_entre(t0, Reloj::now());
        for (std::size_t i = kPlacas; i < f.lineas.size(); ++i)
            despertar(f.lineas[i]->get());
        cg = correr_conjunto(f, s);
        const auto menor = cg.por_s.empty() ? 0.0 : *std::min_element(cg.por_s.begin(), cg.por_s.end());
        inf.objetivo(formato("%zu paced boards at once: every board answered", grande),
                     formato("%zu boards, %zu failed of %zu calls, slowest %.1f/s", cg.placas,
                             cg.fallos, cg.llamadas, menor),
                     formato("%zu boards, 0 failed", grande),
                     grande_ok && cg.fallos == 0 && menor > 0);
    }

    auto &txt = inf.texto();
    txt << "\n## Many paced boards from one process\n\n"
        << "Boards started with `--linea-9600`, each its own process and pseudo-terminal, each "
        << "opened with `dv_linea_abrir` and driven by a thread of its own calling "
        << formato("`dv_linea_ping`.  First each of the 64 alone for %.2f s, one after the other; "
                   "then all at once for %.1f s.  A board's rate is its calls over the time to "
                   "its last return; the line's own limit is %.1f PING/s.  Processor time: this "
                   "process's (user + system, from `getrusage`) and the boards' processes' (from "
                   "the scheduler's count of each of their threads), per exchange.\n\n",
                   t_solo, s, kLimitePing)
        << "| run | boards | exchanges/s total | per board: slowest | median | fastest | slowest / "
           "alone | p99 wait us | failed | ours: processor us per exchange (user + system) | "
           "boards': processor us per exchange |\n|---|---|---|---|---|---|---|---|---|---|---|\n";
    {
        std::vector<double> v = solo;
        std::sort(v.begin(), v.end());
        txt << formato("| each alone, in turn | 64 | | %.1f | %.1f | %.1f | 1.000 | | | %.1f (%.1f + "
                       "%.1f) | %.1f |\n",
                       v.front(), mediana_solo, v.back(), cpu_uno_us,
                       por_solo_us(u1.usuario - u0.usuario), por_solo_us(u1.sistema - u0.sistema),
                       por_solo_us(cpu_placas_solo));
    }
    const auto fila_conjunto = [&](const char *que, const Conjunto &c, double lento) {
        std::vector<double> v = c.por_s;
        std::sort(v.begin(), v.end());
        txt << formato("| %s | %zu | %.0f | %.1f | %.1f | %.1f | %.3f | %.0f | %zu | %.1f (%.1f + "
                       "%.1f) | %.1f |\n",
                       que, c.placas, c.total_por_s, v.front(), mediana(v), v.back(), lento,
                       c.p99_us, c.fallos, c.por_intercambio_us(c.cpu_s),
                       c.por_intercambio_us(c.usuario_s), c.por_intercambio_us(c.sistema_s),
                       c.por_intercambio_us(c.cpu_placas_s));
    };
    fila_conjunto("all at once", c64, peor64);
    if (grande > kPlacas && !cg.por_s.empty())
        fila_conjunto("all at once", cg,
                      razon(*std::min_element(cg.por_s.begin(), cg.por_s.end()), mediana_solo));

    txt << formato("\nLimits: open descriptors (a line and a board's output pipe each) %llu "
                   "allowed at the start, %llu for this run (hard limit %s); pseudo-terminals in "
                   "use %ld before, %ld at the most, of %ld.  Starting 64 boards and opening "
                   "their lines took %.2f s",
                   static_cast<unsigned long long>(blando_antes),
                   static_cast<unsigned long long>(lim.rlim_cur),
                   lim.rlim_max == RLIM_INFINITY ? "none"
                                                 : std::to_string(lim.rlim_max).c_str(),
                   ptys_antes, f.ptys_pico, ptys_max, arranque64_s);
    if (grande > kPlacas)
        txt << formato(", %zu more %.2f s", f.placas.size() - kPlacas, arranque_s);
    txt << ".";
    if (grande > kPlacas && !grande_ok)
        txt << formato("  Only %zu of %zu boards started: %s.", f.placas.size(), grande, f.fallo.c_str());
    if (grande > kPlacas && !cg.por_s.empty()) {
        const double nuestro = cg.por_intercambio_us(cg.cpu_s);
        const double placas = cg.por_intercambio_us(cg.cpu_placas_s);
        txt << formato("  With %zu boards, per exchange this process spent %.1f us (%.1f user, "
                       "%.1f system: the write, the wait and the reads of the exchange) against "
                       "%.1f us with 64 and %.1f us with one line alone; the boards' processes "
                       "spent %.1f us, %.0f%% of the whole (the pacing of each byte and the "
                       "board's own reads and writes).  At %.0f exchanges/s that is %.1f "
                       "processors busy of the %ld allowed, which the other work of the "
                       "machine shares.",
                       cg.placas, nuestro, cg.por_intercambio_us(cg.usuario_s),
                       cg.por_intercambio_us(cg.sistema_s), cpu64_us, cpu_uno_us, placas,
                       100 * razon(placas, nuestro + placas), cg.total_por_s,
                       (nuestro + placas) * cg.total_por_s / 1e6, procesadores());
    }
    txt << "\n";
}

// ---------------------------------------------------------------------------
// A board served on the network by ser2net (127.0.0.1): dv_linea_abrir of
// "tcp://" against the pseudo-terminal that socat makes of the same port.

void seccion_red(Informe &inf, const Opciones &op, double s)
{
    avance("ser2net");
    auto &txt = inf.texto();
    txt << "\n## A board over the network: ser2net on 127.0.0.1\n\n";
    for (const char *p : {"ser2net", "socat"})
        if (!hay_programa(p)) {
            txt << "Not measured: `" << p << "` is not installed (Debian packages ser2net, socat).\n";
            inf.objetivo("PING through ser2net, `tcp://` / socat pseudo-terminal", "not measured",
                         "measured", false);
            return;
        }
    Placa placa(op.placa, {});
    Carpeta c;
    const int puerto = puerto_libre();
    const std::string yaml = c / "ser2net.yaml";
    {
        std::ofstream f(yaml);
        f << "%YAML 1.1\n---\n"
          << "connection: &placa\n"
          << "  accepter: tcp(nodelay=true),127.0.0.1," << puerto << "\n"
          << "  connector: serialdev," << placa.ruta() << ",9600n81,local\n"
          << "  options:\n"
          << "    kickolduser: true\n"
          << "    chardelay: false\n";
    }
    Proceso ser2net({"ser2net", "-n", "-u", "-c", yaml, "-P", c / "ser2net.pid"}, c / "ser2net.log");
    if (puerto < 0 || !esperar([&] {
            const int k = conectar_local(puerto);
            if (k >= 0)
                close(k);
            return k >= 0;
        }, 10)) {
        txt << "Not measured: ser2net did not listen.  Its log:\n\n```\n"
            << leer_fichero(c / "ser2net.log") << "```\n";
        inf.objetivo("PING through ser2net, `tcp://` / socat pseudo-terminal", "not measured",
                     "measured", false);
        return;
    }
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(puerto);
    const std::string tty = c / "tty";
    Muestras tcp_crudo, tcp_linea, pty_crudo, pty_linea;
    const double t = s / 3;
    for (int r = 0; r < 3; ++r) {
        const auto por_tcp = [&] {
            {
                const int k = conectar_local(puerto);
                if (k < 0 || !despertar(k))
                    throw std::runtime_error("no answer through ser2net on " + tcp);
                medir(tcp_crudo, [k] { return ping_crudo(k); }, t);
                close(k);
            }
            LineaDv l(tcp);
            if (!despertar(l.get()))
                throw std::runtime_error("no answer on the line " + tcp);
            dv_linea_t *p = l.get();
            medir(tcp_linea, [p] { return dv_linea_ping(p); }, t);
        };
        const auto por_socat = [&] {
            unlink(tty.c_str());  // a link left by the last round's socat
            Proceso socat({"socat", "pty,link=" + tty + ",raw,echo=0",
                           "tcp:127.0.0.1:" + std::to_string(puerto)},
                          c / "socat.log");
            if (!esperar([&] { return access(tty.c_str(), F_OK) == 0; }, 10))
                throw std::runtime_error("socat made no pseudo-terminal: " + leer_fichero(c / "socat.log"));
            // Held open meanwhile: socat ends when the last descriptor of
            // its terminal closes.
            const int sosten = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            {
                Linea l(tty);
                lecturas_acotadas(l.fd());
                if (!despertar(l.fd()))
                    throw std::runtime_error("no answer through socat on " + tty);
                const int fd = l.fd();
                medir(pty_crudo, [fd] { return ping_crudo(fd); }, t);
            }
            {
                LineaDv l(tty);
                if (!despertar(l.get()))
                    throw std::runtime_error("no answer on the line " + tty);
                dv_linea_t *p = l.get();
                medir(pty_linea, [p] { return dv_linea_ping(p); }, t);
            }
            if (sosten >= 0)
                close(sosten);
        };
        if (r % 2 == 0) {
            por_tcp();
            por_socat();
        } else {
            por_socat();
            por_tcp();
        }
    }
    const Cifras ct = tcp_linea.cifras(), cp = pty_linea.cifras();
    const Cifras ctc = tcp_crudo.cifras(), cpc = pty_crudo.cifras();
    inf.objetivo("PING through ser2net: `tcp://` round trip / socat pseudo-terminal round trip "
                 "(median)",
                 formato("%.2f (%.0f us / %.0f us)", razon(ct.mediana_us, cp.mediana_us),
                         ct.mediana_us, cp.mediana_us),
                 "< 1 (the direct route is the quicker)", ct.mediana_us < cp.mediana_us);
    txt << "The simulated board (unpaced) served by Debian's `ser2net` (YAML: a "
        << "`tcp(nodelay=true),127.0.0.1,PORT` accepter, a `serialdev` connector, `kickolduser: true`, `chardelay: false`), reached "
        << "two ways: `dv_linea_abrir(\"tcp://127.0.0.1:PORT\")`, and `socat pty,link=...,raw,"
        << "echo=0 tcp:127.0.0.1:PORT` with the line opened on the pseudo-terminal that it makes.  "
        << "Each route's floor is the raw loop on the same route (a connected socket; the "
        << "socat terminal opened with `dv_serial_open`).  "
        << formato("3 rounds of %.2f s for each row, the two routes in turn.\n\n", t)
        << "| route | call | exchanges/s | / its raw loop | median round trip us | p99 us | "
           "worst us | failed |\n|---|---|---|---|---|---|---|---|\n";
    const auto fila_red = [&](const char *ruta, const char *que, const Cifras &x, const Cifras &suelo) {
        txt << formato("| %s | %s | %.0f | %.3f | %.1f | %.1f | %.1f | %zu |\n", ruta, que, x.por_s,
                       razon(x.por_s, suelo.por_s), x.mediana_us, x.p99_us, x.peor_us, x.fallos);
    };
    fila_red("`tcp://`", "raw write + read", ctc, ctc);
    fila_red("`tcp://`", "`dv_linea_ping`", ct, ctc);
    fila_red("socat pseudo-terminal", "raw write + read", cpc, cpc);
    fila_red("socat pseudo-terminal", "`dv_linea_ping`", cp, cpc);
    txt << formato("\nThe socat route adds a process and a pseudo-terminal to the way there and "
                   "back: %+.0f us per round trip at the median against `tcp://`.\n",
                   cp.mediana_us - ct.mediana_us);
}

// ---------------------------------------------------------------------------
// rfc2217:// against tcp:// to the same ser2net, in the same run: one
// ser2net serving the board's pseudo-terminal twice, a raw TCP accepter and
// a telnet(rfc2217) accepter, used one after the other.

void seccion_rfc2217(Informe &inf, const Opciones &op, double s)
{
    avance("rfc2217");
    auto &txt = inf.texto();
    txt << "\n## `rfc2217://` against `tcp://`: ser2net on 127.0.0.1\n\n";
    if (!hay_programa("ser2net")) {
        txt << "Not measured: `ser2net` is not installed (Debian package ser2net).\n";
        inf.objetivo("`rfc2217://` / `tcp://`: open, PING (median)", "not measured", "measured", false);
        return;
    }
    Placa placa(op.placa, {});
    Carpeta c;
    const int p_tcp = puerto_libre(), p_rfc = puerto_libre();
    const std::string yaml = c / "ser2net.yaml";
    {
        std::ofstream f(yaml);
        f << "%YAML 1.1\n---\n";
        for (int k = 0; k < 2; ++k)
            f << "connection: &placa" << k << "\n"
              << "  accepter: " << (k == 0 ? "" : "telnet(rfc2217),") << "tcp(nodelay=true),127.0.0.1,"
              << (k == 0 ? p_tcp : p_rfc) << "\n"
              << "  connector: serialdev," << placa.ruta() << ",9600n81,local\n"
              << "  options:\n"
              << "    kickolduser: true\n"
              << "    chardelay: false\n";
    }
    Proceso ser2net({"ser2net", "-n", "-u", "-c", yaml, "-P", c / "ser2net.pid"}, c / "ser2net.log");
    const auto escucha = [](int puerto) {
        const int k = conectar_local(puerto);
        if (k >= 0)
            close(k);
        return k >= 0;
    };
    if (p_tcp < 0 || p_rfc < 0 || p_tcp == p_rfc ||
        !esperar([&] { return escucha(p_tcp) && escucha(p_rfc); }, 10)) {
        txt << "Not measured: ser2net did not listen.  Its log:\n\n```\n"
            << leer_fichero(c / "ser2net.log") << "```\n";
        inf.objetivo("`rfc2217://` / `tcp://`: open, PING (median)", "not measured", "measured", false);
        return;
    }
    const std::string rutas[2] = {"tcp://127.0.0.1:" + std::to_string(p_tcp),
                                  "rfc2217://127.0.0.1:" + std::to_string(p_rfc)};
    Muestras abrir[2], ping[2];
    std::string primer_fallo[2];
    const double t = s / 3;
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 2; ++i) {
            const int k = r % 2 == 0 ? i : 1 - i;  // the two routes in turn
            const std::string &ruta = rutas[k];
            // An open and its close; only the opens that succeed are timed
            // (the server refuses one that comes while it still closes the
            // last connection: counted as failed).
            {
                Muestras &m = abrir[k];
                const auto inicio = Reloj::now();
                const auto fin = inicio + duration<double>(t);
                while (Reloj::now() < fin) {
                    const auto t0 = Reloj::now();
                    dv_linea_t *l = dv_linea_abrir(ruta.c_str(), 0, 2000);
                    const auto t1 = Reloj::now();
                    if (l == nullptr) {
                        if (m.fallos++ == 0)
                            primer_fallo[k] = std::strerror(errno);
                        continue;
                    }
                    m.lat.push_back(ns_entre(t0, t1));
                    dv_linea_cerrar(l);
                }
                m.segundos += s_entre(inicio, Reloj::now());
            }
            LineaDv l(ruta);
            if (!despertar(l.get()))
                throw std::runtime_error("no answer on the line " + ruta);
            dv_linea_t *p = l.get();
            medir(ping[k], [p] { return dv_linea_ping(p); }, t);
        }
    }
    const Cifras a_t = abrir[0].cifras(), a_r = abrir[1].cifras();
    const Cifras p_t = ping[0].cifras(), p_r = ping[1].cifras();
    inf.objetivo("`rfc2217://` / `tcp://` through one ser2net: open (median)",
                 formato("%.2f (%.0f us / %.0f us)", razon(a_r.mediana_us, a_t.mediana_us),
                         a_r.mediana_us, a_t.mediana_us),
                 "for comparison", true);
    inf.objetivo("`rfc2217://` / `tcp://` through one ser2net: PING round trip (median)",
                 formato("%.2f (%.0f us / %.0f us)", razon(p_r.mediana_us, p_t.mediana_us),
                         p_r.mediana_us, p_t.mediana_us),
                 "for comparison", true);
    txt << "The simulated board (unpaced) served by one Debian `ser2net` twice: a "
        << "`tcp(nodelay=true),127.0.0.1,PORT` accepter and a `telnet(rfc2217),tcp(nodelay=true),"
        << "127.0.0.1,PORT` accepter, both with a `serialdev` connector to the board's "
        << "pseudo-terminal, `kickolduser: true`, `chardelay: false`, used one after the other.  "
        << "An open is `dv_linea_abrir` alone, timed when it succeeds (then closed); an exchange is `dv_linea_ping` on "
        << "a line kept open.  "
        << formato("3 rounds of %.2f s for each row, the two routes in turn.\n\n", t)
        << "| route | measured | per s | / `tcp://` | median us | p99 us | worst us | failed |\n"
           "|---|---|---|---|---|---|---|---|\n";
    const auto fila = [&](const char *ruta, const char *que, const Cifras &x, const Cifras &base) {
        txt << formato("| %s | %s | %.0f | %.3f | %.1f | %.1f | %.1f | %zu |\n", ruta, que, x.por_s,
                       razon(x.mediana_us, base.mediana_us), x.mediana_us, x.p99_us, x.peor_us,
                       x.fallos);
    };
    fila("`tcp://`", "`dv_linea_abrir`", a_t, a_t);
    fila("`rfc2217://`", "`dv_linea_abrir`", a_r, a_t);
    fila("`tcp://`", "`dv_linea_ping`", p_t, p_t);
    fila("`rfc2217://`", "`dv_linea_ping`", p_r, p_t);
    txt << formato("\nAgainst `tcp://`, an `rfc2217://` open (its telnet negotiation and port "
                   "settings) differs by %+.0f us at the median, an exchange by %+.1f us (the ratio column is of the "
                   "medians).\n",
                   a_r.mediana_us - a_t.mediana_us, p_r.mediana_us - p_t.mediana_us);
    for (int k = 0; k < 2; ++k)
        if (!primer_fallo[k].empty())
            txt << formato("\n%zu opens of `%s` failed, the first with \"%s\" (an open that comes "
                           "right after the last close).\n",
                           abrir[k].fallos, k == 0 ? "tcp://" : "rfc2217://", primer_fallo[k].c_str());
}

// ---------------------------------------------------------------------------
// `darvel upload` to 8 paced boards at once.  Pending: the tool drives one
// device per run today (bench/subida.sh times that one); once `-d` may be
// given several times, this section runs the upload of a 4 KiB file with
// verify to 8 `--linea-9600` boards at once, and one after the other.

// ---------------------------------------------------------------------------
// Timing of failures: time-outs against a board that never answers, the
// settle against one that answers wrong.

struct Fallos {
    Puntualidad t_directo, t_motor, t_linea, r_directo, r_linea;
    Heap heap;  // of the failing calls
};

Fallos seccion_fallos(Informe &inf, const Opciones &op, int fd_motor)
{
    avance("time-outs and settles");
    Fallos f;
    // A call that comes after the limit has passed once more since a
    // time-out waits nothing before its exchange.
    constexpr int kTrasTiempo = 110;
    const auto f_ping = [] { return dv_ping(); };
    {
        Placa muda(op.placa, {"--silencio"});
        {
            Linea l(muda);
            dv_tramas_init(l.fd());
            f.t_directo = medir_limite(f_ping, 0, 100.0, 30, kTrasTiempo);
            dvm_motor_init(l.fd());
            f.t_motor = medir_limite([] { return dvm_ping(); }, 0, 100.0, 10, kTrasTiempo);
            f.heap += contar_heap([] { dv_ping(); dvm_ping(); }, 2, 3);
            dvm_motor_init(fd_motor);
        }
        LineaDv l(muda);
        dv_linea_t *p = l.get();
        f.t_linea = medir_limite([p] { return dv_linea_ping(p); }, 0, 100.0, 10, kTrasTiempo);
        f.heap += contar_heap([p] { dv_linea_ping(p); }, 1, 3);
    }
    {
        Placa mala(op.placa, {"--mal"});
        {
            Linea l(mala);
            dv_tramas_init(l.fd());
            f.r_directo = medir_limite(f_ping, -1, 500.0, 8);
            f.heap += contar_heap([] { dv_ping(); }, 1, 2);
        }
        LineaDv l(mala);
        dv_linea_t *p = l.get();
        f.r_linea = medir_limite([p] { return dv_linea_ping(p); }, -1, 500.0, 4);
        f.heap += contar_heap([p] { dv_linea_ping(p); }, 1, 2);
    }
    dv_tramas_init(fd_motor);

    inf.objetivo("time-out overshoot (direct), median", formato("%.3f ms", f.t_directo.mediana_ms),
                 "<= 0.3 ms", f.t_directo.mediana_ms <= 0.3);
    const double menor = std::min({f.t_directo.menor_ms, f.t_motor.menor_ms, f.t_linea.menor_ms});
    inf.objetivo("time-out, earliest return past 100 ms (direct, engine and line)",
                 formato("%+.3f ms", menor), ">= 0 (never early)", menor >= 0);
    const double menor_r = std::min(f.r_directo.menor_ms, f.r_linea.menor_ms);
    inf.objetivo("settle, earliest return past 500 ms (direct and line)", formato("%+.3f ms", menor_r),
                 ">= 0 (never early)", menor_r >= 0);

    auto &txt = inf.texto();
    txt << "\n## Timing of failures\n\n"
        << "Time from the call to its return, less the limit.  Time-outs against a board started "
        << "with `--silencio`, each call "
        << formato("%d ms after the last returned (after a time-out the next exchange on the "
                   "line first lets the limit pass once more; a call that comes later waits "
                   "nothing); ",
                   kTrasTiempo)
        << "the settle against one started with `--mal` (every answer begins "
        << "with a wrong byte), where the figure also holds the exchange before the pause and "
        << "the flush after it.\n\n"
        << "| case | calls | expected result | median past the limit ms | earliest ms | worst ms |\n"
        << "|---|---|---|---|---|---|\n";
    const auto fila_tiempo = [&](const char *que, const Puntualidad &p, int esperado) {
        txt << formato("| %s | %zu | %zu x %d | %.3f | %+.3f | %.3f |\n", que, p.n,
                       p.resultado_esperado, esperado, p.mediana_ms, p.menor_ms, p.peor_ms);
    };
    fila_tiempo("time-out 100 ms, `dv_ping`", f.t_directo, 0);
    fila_tiempo("time-out 100 ms, `dvm_ping`", f.t_motor, 0);
    fila_tiempo("time-out 100 ms, `dv_linea_ping`", f.t_linea, 0);
    fila_tiempo("settle 500 ms, `dv_ping`", f.r_directo, -1);
    fila_tiempo("settle 500 ms, `dv_linea_ping`", f.r_linea, -1);
    return f;
}

// ---------------------------------------------------------------------------
// Heap: allocations made by the library's calls.

void seccion_heap(Informe &inf, const Opciones &op, int fd, const Heap &fallos)
{
    avance("heap");
    byte is = 0, im = 0, ipv = 0, v = 0;
    int valor = 0;
    dv_tramas_init(fd);
    const Heap directo = contar_heap(
        [&] {
            dv_ping();
            dv_id(&is, &im, &ipv);
            dv_load(7, &valor);
            dv_store(7, 0x5A);
        },
        4, 2000);
    dvm_motor_init(fd);
    const Heap motor = contar_heap(
        [&] {
            dvm_ping();
            dvm_id(&is, &im, &ipv);
            dvm_load(7, &valor);
            dvm_store(7, 0x5A);
        },
        4, 2000);
    Placa placa(op.placa, {});
    LineaDv l(placa);
    dv_linea_t *p = l.get();
    despertar(p);
    const Heap linea = contar_heap(
        [&] {
            dv_linea_ping(p);
            dv_linea_id(p, &is, &im, &ipv);
            dv_linea_load(p, 7, &v);
            dv_linea_store(p, 7, 0x5A);
        },
        4, 2000);

    Heap total = directo;
    total += motor;
    total += linea;
    total += fallos;
    inf.objetivo("heap allocations per library call",
                 formato("%ld in %ld calls", total.reservas, total.llamadas), "0",
                 total.reservas == 0);
    inf.texto() << "\n## Heap\n\n"
                << "Counted by interposing `malloc`, `calloc`, `realloc`, `free` and the aligned "
                << "allocators in the benchmark program, around batches of library calls in which "
                << "the benchmark allocates nothing (the engine thread's allocations count "
                   "too).\n\n"
                << "| calls | count | allocations | frees |\n|---|---|---|---|\n"
                << formato("| `dv_ping`, `dv_id`, `dv_load`, `dv_store` | %ld | %ld | %ld |\n",
                           directo.llamadas, directo.reservas, directo.liberaciones)
                << formato("| `dvm_ping`, `dvm_id`, `dvm_load`, `dvm_store` | %ld | %ld | %ld |\n",
                           motor.llamadas, motor.reservas, motor.liberaciones)
                << formato("| `dv_linea_ping`, `dv_linea_id`, `dv_linea_load`, `dv_linea_store` | "
                           "%ld | %ld | %ld |\n",
                           linea.llamadas, linea.reservas, linea.liberaciones)
                << formato("| time-outs and wrong answers, direct, engine and line | %ld | %ld | "
                           "%ld |\n",
                           fallos.llamadas, fallos.reservas, fallos.liberaciones);
}

// ---------------------------------------------------------------------------
// What limits the figures that missed their targets, from this run.

void seccion_lectura(Informe &inf, const Directos &d, const Motor &m, const Lenta &l)
{
    Muestras suelo_todo = d.suelo_m;
    suelo_todo.lat.insert(suelo_todo.lat.end(), m.suelo_m.lat.begin(), m.suelo_m.lat.end());
    suelo_todo.segundos += m.suelo_m.segundos;
    const Cifras st = suelo_todo.cifras();
    const std::size_t n64 = m.m64_m.lat.size();
    auto &txt = inf.texto();
    txt << "\n## Reading the figures\n\n";
    txt << formato("- Worst wait with 64 threads: the floor's worst single exchange took %.2f ms "
                   "and a single 1-thread engine call %.2f ms, against medians of %.3f and %.3f "
                   "ms.  A call with 64 threads waits for about 64 exchanges (%.2f ms at the "
                   "1-thread median): its median was %.2f ms here, as the 64-thread exchange "
                   "rate is %.3f of the 1-thread one, and any stall of the machine inside that "
                   "wait adds to it whole, so the worst-wait bound (%.2f ms) can only hold on "
                   "a quiet machine.  In this run %zu of %zu calls with 64 threads (%.2f%%) "
                   "waited longer than that bound; the p99 of the wait was %.2f ms, %.2f x the "
                   "64-exchange round.  Admission is first come, first served: within a round "
                   "the fewest and most calls of any thread differ by at most a few.\n",
                   st.peor_us / 1000, m.m1.peor_us / 1000, st.mediana_us / 1000,
                   m.m1.mediana_us / 1000, m.ronda_us / 1000, m.m64.mediana_us / 1000,
                   razon(m.m64.por_s, m.m1.por_s), 1.5 * m.ronda_us / 1000, m.sobre_cota, n64,
                   100.0 * static_cast<double>(m.sobre_cota) /
                       static_cast<double>(std::max<std::size_t>(1, n64)),
                   m.m64.p99_us / 1000, razon(m.m64.p99_us, m.ronda_us));
    txt << formato("- The paced line: the raw loop itself reaches %.3f of the PING limit and %.3f "
                   "of the ID limit (%.0f us and %.0f us more per exchange than the line's "
                   "time).  That is the pseudo-terminal and the simulated board, not the "
                   "library: the kernel hands pty data on through a worker thread, so the board "
                   "sees each request tens of microseconds after it was written and starts its "
                   "byte times late, and it wakes up once more for each timed byte.  Against "
                   "that loop the library reaches %.3f (PING) and %.3f (ID) directly, %.3f and "
                   "%.3f through the engine.\n",
                   l.crudo_ping.por_s / kLimitePing, l.crudo_id.por_s / kLimiteId,
                   1e6 / l.crudo_ping.por_s - 1e6 / kLimitePing,
                   1e6 / l.crudo_id.por_s - 1e6 / kLimiteId, razon(l.ping.por_s, l.crudo_ping.por_s),
                   razon(l.id.por_s, l.crudo_id.por_s), razon(l.m_ping.por_s, l.crudo_ping.por_s),
                   razon(l.m_id.por_s, l.crudo_id.por_s));
    txt << formato("- The direct services against the floor: the floor's read may wait for ever, "
                   "while a service waits at most its limit for its answer (a poll with a time "
                   "limit before the read), discards what came before its send and checks for "
                   "bytes behind the answer (a flush and a FIONREAD): three system calls more "
                   "than the floor's two.  At the median `dv_ping` took %+.1f us per exchange "
                   "against the floor; the same system calls made by hand reach %.3f of the "
                   "floor (%.3f without the discard and the check), `dv_ping` %.3f of them.\n",
                   d.ping.mediana_us - d.suelo.mediana_us, razon(d.como.por_s, d.suelo.por_s),
                   razon(d.antes.por_s, d.suelo.por_s), razon(d.ping.por_s, d.como.por_s));
    txt << formato("- Through the engine a caller sleeps from queuing its request to its answer "
                   "and the engine wakes it once per call, tens of microseconds against a 2.2 ms "
                   "exchange on the paced line: per exchange the engine took %+.0f us (PING) and "
                   "%+.0f us (ID) against the direct calls in this run.\n",
                   1e6 / l.m_ping.por_s - 1e6 / l.ping.por_s, 1e6 / l.m_id.por_s - 1e6 / l.id.por_s);
    txt << "- Many threads: the engine takes the next queued request as soon as it has "
           "delivered an answer, so with callers waiting it never waits for one of them to "
           "wake; with one thread each call pays the caller's wake-up and the engine's.  No "
           "thread watches (spins) for a change: the processor time per call stays near that "
           "of a direct call.  `taskset -c 0-3 scripts/banco.sh` shows the engine on four "
           "processors.\n";
}

std::string cabecera(double s, const std::string &carga_inicio)
{
    struct utsname un{};
    uname(&un);
    std::ostringstream c;
    c << "# Speed, fairness and timing of libdarvel\n\n"
      << "Written by `scripts/banco.sh` (program `bench/banco.cpp`, Release build) on "
      << fecha_utc() << ".\n\n"
      << "Machine: " << std::thread::hardware_concurrency() << " cores, " << procesadores()
      << " of them allowed to this run (CPU affinity; the board processes share them), "
      << leer_modelo_cpu() << ", " << un.sysname << " " << un.release << ".  Load average at the "
      << "start " << carga_inicio << ", at the end " << carga() << ".\n\n"
      << "Every figure is against the simulated board (`placa-simulada`) "
      << "running as a separate process on a pseudo-terminal; the line is opened with "
      << "`dv_serial_open`, or with `dv_linea_abrir` for the `dv_linea_*` calls.  Each speed is "
      << "set beside the floor measured in this run: a raw loop of a one-byte write of 'P' and a "
      << "blocking one-byte read of its 'O'.  "
      << formato("Each measurement ran %.1f s (engine runs %.1f s).", s, s * 1.5) << "\n\n";
    return c.str();
}

int ejecutar(const Opciones &op)
{
    const double s = op.segundos;
    const std::string carga_inicio = carga();
    Informe inf;

    // A board that answers at once, for the whole run: the floor, the
    // direct services and the engine, which comes back to it after every
    // section that binds it elsewhere.
    Placa rapida(op.placa, {});
    Linea l_rapida(rapida);
    const int fd = l_rapida.fd();

    if (op.solo_rfc2217) {
        seccion_rfc2217(inf, op, s);
        const std::string texto = inf.documento("");
        std::fwrite(texto.data(), 1, texto.size(), stdout);
        return 0;
    }
    const Directos d = seccion_directos(inf, fd, s);
    const Motor m = seccion_motor(inf, fd, s, d);
    if (op.solo_motor) {
        imprimir_solo_motor(d, m);
        return 0;
    }
    seccion_linea_sola(inf, op, s);
    seccion_linea_hilos(inf, op, fd, s);
    const Lenta l = seccion_lenta(inf, op, fd, s);
    seccion_placas(inf, op, s);
    seccion_red(inf, op, s);
    seccion_rfc2217(inf, op, s);
    const Fallos f = seccion_fallos(inf, op, fd);
    seccion_heap(inf, op, fd, f.heap);
    seccion_lectura(inf, d, m, l);
    inf.texto() << kVariantesMotor;

    const std::string texto = inf.documento(cabecera(s, carga_inicio));
    std::fwrite(texto.data(), 1, texto.size(), stdout);
    std::fflush(stdout);
    if (!op.salida.empty()) {
        std::ofstream out(op.salida);
        out << texto;
        if (!out) {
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
