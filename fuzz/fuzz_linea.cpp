// Fuzz target: the wire services and the engine against a board whose
// answers come from the input, split into pieces sent at chosen times.
//
// The board side is the master of a pseudo-terminal driven by this file;
// the library opens the slave like a serial port.  Each input is a few
// exchanges.  For each one the board reads the request frame, then writes
// the input's pieces, each after its own delay.  What a call returns and
// writes is checked against the protocol's rules:
//   - the result is 1, 0 or -1 and no byte next to an output changes;
//   - 1 only if the first byte sent was the expected answer byte and every
//     byte that the service takes had been sent before the call returned,
//     with nothing behind them in the write that completed them; the
//     outputs are then exactly those bytes;
//   - on 0 and -1 a wire service sets its outputs to 0 and an engine call
//     leaves them as they were;
//   - a time-out is never early, and a wrong answer always settles;
//   - bytes sent well inside the limits are never missed: a first byte in
//     time gives no time-out, a right and complete answer in time with
//     nothing behind it gives 1, one with bytes behind it in the same write
//     gives -1, a wrong first byte in time gives -1;
//   - the request frame on the line is the one that the arguments make.
// The build shortens the library's time limits (DV_TRAMAS_*_NS), so that
// time-outs and settles cost milliseconds.
#include "darvelh.h"
#include "servicios.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#ifndef DV_TRAMAS_LIMITE_NS
#error "build with the short time limits (DV_TRAMAS_LIMITE_NS, DV_TRAMAS_RESTO_NS, DV_TRAMAS_REPOSO_NS)"
#endif

namespace {

using Reloj = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kLimite{DV_TRAMAS_LIMITE_NS};
constexpr nanoseconds kResto{DV_TRAMAS_RESTO_NS};
constexpr nanoseconds kReposo{DV_TRAMAS_REPOSO_NS};
// Bytes sent this much inside a limit must be seen in time: room for the
// pseudo-terminal's own delivery and for a busy machine.
constexpr nanoseconds kMargen = kLimite / 2;
// The pieces of one answer go out within this time after the request.
constexpr microseconds kVentana{std::chrono::duration_cast<microseconds>(kLimite * 5 / 2)};
constexpr int kMaxIntercambios = 3;
constexpr int kMaxTrozos = 6;
constexpr int kMaxTrozo = 14;

[[noreturn]] void fallo(const char *que)
{
    std::fprintf(stderr, "fuzz-linea: %s\n", que);
    std::abort();
}

void exigir(bool cond, const char *que)
{
    if (!cond)
        fallo(que);
}

// libFuzzer watches for slow inputs with SIGALRM.  The calls run with it
// blocked, and it is taken when they end: its handler's own work then never
// lands inside a timed call and blurs the timing checks.
sigset_t bloquear_alarma()
{
    sigset_t alarma, previo;
    sigemptyset(&alarma);
    sigaddset(&alarma, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarma, &previo);
    return previo;
}

struct Linea {
    int maestro = -1;
    int fd = -1;  // the library's side
};

// The pseudo-terminal and the engine, set up once for the whole run.
const Linea &linea()
{
    static const Linea l = [] {
        Linea n;
        n.maestro = posix_openpt(O_RDWR | O_NOCTTY);
        if (n.maestro < 0 || grantpt(n.maestro) != 0 || unlockpt(n.maestro) != 0)
            fallo("no pseudo-terminal");
        const char *esclavo = ptsname(n.maestro);
        if (esclavo == nullptr)
            fallo("no pseudo-terminal");
        n.fd = dv_serial_open(esclavo);
        if (n.fd < 0)
            fallo("dv_serial_open failed");
        fcntl(n.maestro, F_SETFL, fcntl(n.maestro, F_GETFL) | O_NONBLOCK);
        const sigset_t previo = bloquear_alarma();
        dvm_motor_init(n.fd);
        pthread_sigmask(SIG_SETMASK, &previo, nullptr);
        return n;
    }();
    return l;
}

using servicios::Servicio;

struct Trozo {
    microseconds retraso;  // after the previous piece (the first: after the request)
    std::vector<std::uint8_t> bytes;
};

struct Enviado {
    std::uint8_t valor;
    Reloj::time_point antes;  // just before the write that carried it
};

// Guarded outputs.
struct Salidas {
    std::array<std::uint8_t, 8> g0;
    byte is;
    std::array<std::uint8_t, 8> g1;
    byte im;
    std::array<std::uint8_t, 8> g2;
    byte ipv;
    std::array<std::uint8_t, 8> g3;
    int valor;
    std::array<std::uint8_t, 8> g4;

    explicit Salidas(std::uint8_t c)
        : is(c), im(static_cast<byte>(c ^ 0x5A)), ipv(static_cast<byte>(c + 1)),
          valor(0x5EED0000 | c)
    {
        for (auto *g : {&g0, &g1, &g2, &g3, &g4})
            g->fill(0xC3);
    }
    bool intactas() const
    {
        for (const auto *g : {&g0, &g1, &g2, &g3, &g4})
            for (std::uint8_t b : *g)
                if (b != 0xC3)
                    return false;
        return true;
    }
};

// The board for one exchange: reads the request frame (for as long as the
// call runs), then sends the pieces on their schedule.
void placa(int maestro, std::size_t largo, const std::vector<Trozo> &trozos,
           const std::atomic<bool> &terminada, std::vector<std::uint8_t> &trama,
           std::vector<Enviado> &enviados)
{
    while (trama.size() < largo) {
        pollfd p{maestro, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) {
            std::uint8_t buf[16];
            const ssize_t n = read(maestro, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i)
                trama.push_back(buf[i]);
        } else if (terminada.load()) {
            return;  // the call ended (e.g. its line was flushed) before the frame came whole
        }
    }
    auto cuando = Reloj::now();
    for (const Trozo &t : trozos) {
        cuando += t.retraso;
        std::this_thread::sleep_until(cuando);
        if (t.bytes.empty())
            continue;
        const auto antes = Reloj::now();
        std::size_t hecho = 0;
        while (hecho < t.bytes.size()) {
            const ssize_t w = write(maestro, t.bytes.data() + hecho, t.bytes.size() - hecho);
            if (w > 0)
                hecho += static_cast<std::size_t>(w);
            else
                std::this_thread::sleep_for(microseconds(100));
        }
        for (std::uint8_t b : t.bytes)
            enviados.push_back({b, antes});
    }
}

// Leaves the line empty in both directions for the next exchange.
void limpiar(const Linea &l)
{
    tcflush(l.fd, TCIOFLUSH);
    std::uint8_t buf[256];
    while (read(l.maestro, buf, sizeof buf) > 0) {
    }
    pollfd p{l.fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        if (read(l.fd, buf, sizeof buf) <= 0)
            break;
    }
}

void un_intercambio(const Linea &l, FuzzedDataProvider &fdp)
{
    const auto sel = fdp.ConsumeIntegral<std::uint8_t>();
    const Servicio s = servicios::ciclo(sel);
    const bool por_motor = (sel & 4) != 0;
    const bool con_letra = (sel & 8) != 0;  // the answer starts with its letter
    const int dir = fdp.ConsumeIntegral<int>();
    const int valor_st = fdp.ConsumeIntegral<int>();
    const auto centinela = fdp.ConsumeIntegral<std::uint8_t>();

    const std::uint8_t letra = servicios::letra(s);
    const std::size_t necesarios = servicios::largo_respuesta(s);

    std::vector<Trozo> trozos;
    const int n = fdp.ConsumeIntegralInRange<int>(0, kMaxTrozos);
    microseconds total{0};
    for (int k = 0; k < n; ++k) {
        Trozo t;
        const auto us = fdp.ConsumeIntegralInRange<std::int64_t>(0, kVentana.count());
        t.retraso = std::min(microseconds(us), kVentana - total);
        total += t.retraso;
        t.bytes = fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(0, kMaxTrozo));
        if (k == 0 && con_letra)
            t.bytes.insert(t.bytes.begin(), letra);
        trozos.push_back(std::move(t));
    }

    const std::vector<std::uint8_t> esperada = servicios::trama(s, dir, valor_st);
    std::vector<std::uint8_t> trama;
    std::vector<Enviado> enviados;
    std::atomic<bool> terminada{false};
    std::thread hilo(placa, l.maestro, esperada.size(), std::cref(trozos), std::cref(terminada),
                     std::ref(trama), std::ref(enviados));

    Salidas o(centinela);
    const Salidas antes = o;
    const sigset_t previo = bloquear_alarma();
    const auto t0 = Reloj::now();
    int r = 99;
    switch (s) {
    case Servicio::ping:
        r = por_motor ? dvm_ping() : dv_ping();
        break;
    case Servicio::id:
        r = por_motor ? dvm_id(&o.is, &o.im, &o.ipv) : dv_id(&o.is, &o.im, &o.ipv);
        break;
    case Servicio::store:
        r = por_motor ? dvm_store(dir, valor_st) : dv_store(dir, valor_st);
        break;
    case Servicio::load:
        r = por_motor ? dvm_load(dir, &o.valor) : dv_load(dir, &o.valor);
        break;
    }
    const auto t1 = Reloj::now();
    pthread_sigmask(SIG_SETMASK, &previo, nullptr);
    terminada.store(true);
    hilo.join();
    limpiar(l);

    exigir(r == 1 || r == 0 || r == -1, "result outside 1, 0, -1");
    exigir(o.intactas(), "a byte next to an output was written");
    if (trama.size() >= esperada.size())
        exigir(trama == esperada, "wrong request frame");

    std::size_t a_tiempo = 0;  // bytes whose write began before the call returned
    while (a_tiempo < enviados.size() && enviados[a_tiempo].antes <= t1)
        ++a_tiempo;
    const auto duracion = t1 - t0;

    // The outputs.
    const bool toca_id = s == Servicio::id && r == 1;
    const bool toca_valor = s == Servicio::load && r == 1;
    if (r == 1) {
        exigir(a_tiempo >= necesarios, "success without the whole answer on the line");
        exigir(enviados[0].valor == letra, "success with a wrong first byte");
        if (toca_id) {
            exigir(o.is == enviados[1].valor && o.im == enviados[2].valor &&
                       o.ipv == enviados[3].valor,
                   "ID outputs are not the answer's bytes");
        }
        if (toca_valor) {
            exigir(o.valor == static_cast<int>(static_cast<signed char>(enviados[1].valor)),
                   "LOAD value is not the answer's byte taken as signed");
        }
    } else if (!por_motor) {
        if (s == Servicio::id)
            exigir(o.is == 0 && o.im == 0 && o.ipv == 0, "failed dv_id did not clear its outputs");
        if (s == Servicio::load)
            exigir(o.valor == 0, "failed dv_load did not clear its value");
    }
    if (!toca_id && (por_motor || s != Servicio::id))
        exigir(o.is == antes.is && o.im == antes.im && o.ipv == antes.ipv,
               "ID outputs written that the call does not own");
    if (!toca_valor && (por_motor || s != Servicio::load))
        exigir(o.valor == antes.valor, "LOAD value written that the call does not own");

    // Timing: never early, never blind to bytes sent well in time.
    if (r == 0)
        exigir(duracion >= kLimite, "time-out before the limit");
    if (r == -1)
        exigir(duracion >= kReposo, "error without the settle");
    if (!enviados.empty() && enviados[0].antes - t0 < kLimite - kMargen) {
        exigir(r != 0, "time-out although the first byte came in time");
        if (enviados[0].valor != letra)
            exigir(r == -1, "a wrong first byte in time did not give -1");
        else if (enviados.size() == necesarios &&
                 enviados[necesarios - 1].antes - enviados[0].antes < kResto - kMargen)
            exigir(r == 1, "a right, whole answer in time did not give 1");
        else if (enviados.size() > necesarios &&
                 enviados[necesarios].antes == enviados[necesarios - 1].antes &&
                 enviados[necesarios - 1].antes - enviados[0].antes < kResto - kMargen)
            exigir(r == -1, "bytes in the same write as the answer's last did not make it wrong");
    }
    // A success took nothing behind the answer: no byte beyond it was on the
    // line in the write that completed it.
    if (r == 1 && enviados.size() > necesarios)
        exigir(enviados[necesarios].antes != enviados[necesarios - 1].antes,
               "success with bytes behind the answer in its own write");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *datos, std::size_t tam)
{
    const Linea &l = linea();
    FuzzedDataProvider fdp(datos, tam);
    for (int k = 0; k < kMaxIntercambios && fdp.remaining_bytes() > 0; ++k)
        un_intercambio(l, fdp);
    return 0;
}
