// Callers that the engine cannot count on: a thread cancelled inside its
// call, and a child made by fork while the engine runs.
#include "darvelh.h"
#include "linea.h"
#include "prueba_motor_apoyo.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// The child of the fork test starts an engine thread of its own, which
// ThreadSanitizer refuses by default in the child of a threaded process.
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

using placa_sim::Accion;
using placa_sim::Peticion;
using namespace std::chrono_literals;

// A caller on a plain POSIX thread that LOADs `dir` over and over, with a
// cancellation point after each call.
struct Llamador {
    int dir = 0;
    pthread_t hilo{};
    std::atomic<pid_t> tid{0};
    std::atomic<int> en_llamada{0};  // 1 from entering dvm_load to its return
    std::atomic<int> vueltas{0};     // calls returned
    std::atomic<int> ultimo{-9};     // result of the last one

    static void *correr(void *p)
    {
        auto *ll = static_cast<Llamador *>(p);
        ll->tid = gettid();
        for (;;) {
            ll->en_llamada = 1;
            int v = 0;
            ll->ultimo = dvm_load(ll->dir, &v);
            ll->en_llamada = 0;
            ++ll->vueltas;
            pthread_testcancel();
        }
        return nullptr;
    }
    void arrancar() { ASSERT_EQ(pthread_create(&hilo, nullptr, correr, this), 0); }
};

// State letter of a thread of this process ('S' sleeping, 'R' running).
char estado_hilo(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string linea;
    std::getline(f, linea);
    const auto p = linea.rfind(')');
    return p != std::string::npos && p + 2 < linea.size() ? linea[p + 2] : '?';
}

template <class F>
bool hasta(F cond, std::chrono::milliseconds limite = 5000ms)
{
    const auto fin = prueba::Reloj::now() + limite;
    while (!cond()) {
        if (prueba::Reloj::now() > fin)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

bool vista_load(const placa_sim::Placa &placa, int dir)
{
    for (const auto &p : placa.peticiones())
        if (p.codigo == 'L' && p.dir == dir)
            return true;
    return false;
}

// A silent board, one thread making PINGs and two callers behind it: one
// cancelled while its request is on the line and it waits for the answer,
// one cancelled while it waits for its turn.  Each returns from its call
// with its own result and dies at its next cancellation point; the PINGs
// go on, and so does every later call.
TEST(MotorCancelado, LlamadoresCanceladosNoBloqueanElMotor)
{
    prueba::Linea l;
    ASSERT_GE(l.fd, 0);
    std::atomic<bool> muda{true};
    l.placa->guion([&muda](const Peticion &) -> std::optional<Accion> {
        if (muda)
            return Accion::silencio();
        return std::nullopt;
    });
    dvm_motor_init(l.fd);
    prueba::Vigia vigia(30s);

    std::atomic<bool> parar{false};
    std::atomic<int> pings{0};
    std::thread pinger([&] {
        while (!parar) {
            dvm_ping();
            ++pings;
        }
    });

    Llamador en_linea, en_cola;
    en_linea.dir = 0x0B0B;
    en_cola.dir = 0x0C0C;
    en_linea.arrancar();
    ASSERT_TRUE(hasta([&] { return vista_load(*l.placa, en_linea.dir); }));
    // While that LOAD times out (100 ms), the second caller queues behind it.
    en_cola.arrancar();
    ASSERT_TRUE(hasta([&] {
        return en_cola.tid != 0 && en_cola.en_llamada == 1 && estado_hilo(en_cola.tid) == 'S';
    }));
    ASSERT_FALSE(vista_load(*l.placa, en_cola.dir)) << "the second caller was not queued";
    ASSERT_EQ(en_linea.vueltas, 0) << "the first caller's answer came too soon";

    ASSERT_EQ(pthread_cancel(en_cola.hilo), 0);
    ASSERT_EQ(pthread_cancel(en_linea.hilo), 0);

    for (Llamador *ll : {&en_linea, &en_cola}) {
        SCOPED_TRACE(ll->dir);
        struct timespec limite;
        clock_gettime(CLOCK_REALTIME, &limite);
        limite.tv_sec += 10;
        void *fin = nullptr;
        ASSERT_EQ(pthread_timedjoin_np(ll->hilo, &fin, &limite), 0) << "a cancelled caller hangs";
        EXPECT_EQ(fin, PTHREAD_CANCELED);
        // It finished the call that it was in, with its own result.
        EXPECT_EQ(ll->vueltas, 1);
        EXPECT_EQ(ll->ultimo, 0);
    }
    EXPECT_TRUE(vista_load(*l.placa, en_cola.dir));

    const int antes = pings;
    EXPECT_TRUE(hasta([&] { return pings >= antes + 2; })) << "the PINGs stopped";
    muda = false;
    parar = true;
    pinger.join();

    l.placa->escribir(0x0042, 0x17);
    prueba::con_plazo([] {
        EXPECT_EQ(dvm_ping(), 1);
        int v = 0;
        EXPECT_EQ(dvm_load(0x0042, &v), 1);
        EXPECT_EQ(v, 0x17);
    });
}

// A call leaves the caller's cancellation state as it found it.
TEST(MotorCancelado, EstadoDeCancelacionIntacto)
{
    prueba::Linea l;
    ASSERT_GE(l.fd, 0);
    dvm_motor_init(l.fd);
    prueba::con_plazo([] {
        for (const int estado : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
            SCOPED_TRACE(estado);
            int previo = -1;
            ASSERT_EQ(pthread_setcancelstate(estado, &previo), 0);
            EXPECT_EQ(dvm_ping(), 1);
            int ahora = -1;
            pthread_setcancelstate(previo, &ahora);
            EXPECT_EQ(ahora, estado);
        }
    });
}

// What a child of fork checks; its exit status tells the first step that
// went wrong (0 when none did).
int en_el_hijo(int fd_nueva)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (dvm_ping() != -1)
        return 10;
    int v = 5;
    if (dvm_load(0x0100, &v) != -1 || v != 5)
        return 11;
    byte is = 1, im = 2, ipv = 3;
    if (dvm_id(&is, &im, &ipv) != -1 || is != 1)
        return 12;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    if (ms > 1000)  // no exchange, no wait: three failures at once
        return 13;
    dvm_motor_init(fd_nueva);
    if (dvm_id(&is, &im, &ipv) != 1 || is != 0x40 || im != 0x30 || ipv != 0x31)
        return 14;
    if (dvm_load(0x0100, &v) != 1 || v != 0x22)
        return 15;
    return 0;
}

// Exit status of child `pid`, or -1 if it has not ended within `limite`
// (it is then killed).
int esperar_hijo(pid_t pid, std::chrono::seconds limite)
{
    const auto fin = prueba::Reloj::now() + limite;
    int estado = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &estado, WNOHANG);
        if (w == pid)
            return WIFEXITED(estado) ? WEXITSTATUS(estado) : 100 + WTERMSIG(estado);
        if (prueba::Reloj::now() > fin) {
            kill(pid, SIGKILL);
            waitpid(pid, &estado, 0);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Forks while three threads keep the engine busy with slow answers, so that
// the fork falls in the middle of an exchange with callers queued.  In each
// child the calls fail at once as with no engine, and a dvm_motor_init
// there starts an engine of its own on another board.  The parent's callers
// go on and each gets its own answers.
TEST(MotorFork, HijoSinMotorYPadreIntacto)
{
    prueba::Linea a({0x20, 0x10, 0x11, "", false});
    prueba::Linea b({0x40, 0x30, 0x31, "", false});
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    a.placa->por_defecto(Accion::tarde(3ms));
    b.placa->escribir(0x0100, 0x22);
    constexpr int kHilos = 3;
    for (int t = 0; t < kHilos; ++t)
        a.placa->escribir(static_cast<std::uint16_t>(0x0200 + t), static_cast<std::uint8_t>(0x30 + t));
    dvm_motor_init(a.fd);
    prueba::Vigia vigia(60s);

    std::atomic<bool> parar{false};
    std::vector<int> malas(kHilos, 0), hechas(kHilos, 0);
    std::vector<std::thread> hilos;
    for (int t = 0; t < kHilos; ++t)
        hilos.emplace_back([&, t] {
            while (!parar) {
                int v = 0;
                if (dvm_load(0x0200 + t, &v) != 1 || v != 0x30 + t)
                    ++malas[t];
                ++hechas[t];
            }
        });
    ASSERT_TRUE(a.placa->esperar_peticiones(5, 5s));

    for (int vez = 0; vez < 4; ++vez) {
        SCOPED_TRACE(vez);
        const std::size_t antes = a.placa->peticiones().size();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(en_el_hijo(b.fd));
        const int estado = esperar_hijo(pid, 10s);
        EXPECT_EQ(estado, 0) << "-1: the child hung";
        // The parent's engine is still at work.
        EXPECT_TRUE(a.placa->esperar_peticiones(antes + 3, 5s));
        if (estado != 0)
            break;
    }
    parar = true;
    for (auto &h : hilos)
        h.join();
    for (int t = 0; t < kHilos; ++t) {
        EXPECT_EQ(malas[t], 0) << t;
        EXPECT_GT(hechas[t], 0) << t;
    }
    prueba::con_plazo([] {
        byte is = 0, im = 0, ipv = 0;
        EXPECT_EQ(dvm_id(&is, &im, &ipv), 1);
        EXPECT_EQ(is, 0x20);
    });
    // Only the children's calls reached board b.
    EXPECT_EQ(b.placa->peticiones().size(), 4u * 2);
}

}  // namespace
