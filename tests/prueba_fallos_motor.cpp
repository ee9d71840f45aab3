// The engine-backed calls under hostile conditions, from several threads:
// a hang-up in the middle of an answer and a new board bound by a second
// dvm_motor_init, a storm of signals sent to the process, a storm of garbage, stale
// answers and a descriptor closed while the engine runs.  Every call must
// return 1, 0 or -1 within its bound, leave its outputs alone unless it
// succeeded, and the next good exchange must succeed.
#include "darvelh.h"
#include "prueba_fallos_apoyo.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace fallos;
using placa_sim::Accion;

constexpr byte kIs = 0x40, kIm = 0x30, kIpv = 0x12;
const placa_sim::Config kConfig{kIs, kIm, kIpv, "", false};

// One call alone: 100 ms + 100 ms + a 500 ms settle at worst.
constexpr double kCotaSolaMs = 1500;

const Familia kMotor{dvm_ping, dvm_id, dvm_store, dvm_load};

// One engine call with guarded outputs.  Checks what holds whatever the
// line did: a result of 1, 0 or -1 within `cota_ms`, intact guards, and no
// output written except its own on success.
Resultado por_motor(Servicio s, int dir, int valor, double cota_ms)
{
    SalidasId id(0xEE);
    Vigilado<int> v(0x7777);
    const auto [r, ms] = llamar(kMotor, s, dir, valor, id, v);
    SCOPED_TRACE(nombre(s));
    EXPECT_TRUE(r == 1 || r == 0 || r == -1) << r;
    EXPECT_LE(ms, cota_ms);
    EXPECT_TRUE(id.intactas());
    EXPECT_TRUE(v.intacto());
    if (s != Servicio::id || r != 1) {
        EXPECT_TRUE(id.valen(0xEE, 0xEE, 0xEE));
    }
    if (s != Servicio::load || r != 1) {
        EXPECT_EQ(v.valor, 0x7777);
    }
    return {r, ms, id.is.valor, id.im.valor, id.ipv.valor, v.valor};
}

// The four calls succeed through the engine with the right values.
void los_cuatro_bien(placa_sim::Placa &placa)
{
    EXPECT_EQ(por_motor(Servicio::ping, 0, 0, kCotaSolaMs).r, 1);
    const Resultado i = por_motor(Servicio::id, 0, 0, kCotaSolaMs);
    EXPECT_EQ(i.r, 1);
    EXPECT_EQ(i.is, kIs);
    EXPECT_EQ(i.im, kIm);
    EXPECT_EQ(i.ipv, kIpv);
    EXPECT_EQ(por_motor(Servicio::store, 0x0A0B, 0x7E, kCotaSolaMs).r, 1);
    EXPECT_EQ(placa.leer(0x0A0B), 0x7E);
    const Resultado l = por_motor(Servicio::load, 0x0A0B, 0, kCotaSolaMs);
    EXPECT_EQ(l.r, 1);
    EXPECT_EQ(l.valor, 0x7E);
}

// Thread `k` reads address 0x100 + k, which holds 0x80 + k (taken as
// signed: k - 128), and stores to 0x200 + k.
int dir_hilo(int k) { return 0x100 + k; }
int valor_hilo(int k) { return k - 128; }

void preparar_memoria(placa_sim::Placa &placa, int hilos)
{
    for (int k = 0; k < hilos; ++k)
        placa.escribir(static_cast<std::uint16_t>(dir_hilo(k)), static_cast<std::uint8_t>(0x80 + k));
}

// Call `n` of thread `k`, with the values checked when it succeeds.
// Returns its result.
int llamada_de_hilo(int k, int n, double cota_ms)
{
    const Servicio s = static_cast<Servicio>((k + n) % 4);
    const Resultado r = por_motor(s, s == Servicio::store ? 0x200 + k : dir_hilo(k), n, cota_ms);
    if (r.r == 1 && s == Servicio::id) {
        EXPECT_EQ(r.is, kIs);
        EXPECT_EQ(r.im, kIm);
        EXPECT_EQ(r.ipv, kIpv);
    }
    if (r.r == 1 && s == Servicio::load) {
        EXPECT_EQ(r.valor, valor_hilo(k));
    }
    return r.r;
}

// `hilos` threads making `llamadas` calls each; returns how many failed.
int en_paralelo(int hilos, int llamadas, double cota_ms)
{
    std::atomic<int> fallidas{0};
    std::vector<std::thread> h;
    for (int k = 0; k < hilos; ++k)
        h.emplace_back([&, k] {
            for (int n = 0; n < llamadas; ++n)
                if (llamada_de_hilo(k, n, cota_ms) != 1)
                    ++fallidas;
        });
    for (auto &t : h)
        t.join();
    return fallidas.load();
}

TEST(FallosMotor, ColgadoEnMitadDeLaRespuestaYOtraPlacaConUnSegundoInit)
{
    prueba::Linea l(kConfig);
    ASSERT_GE(l.fd, 0);
    preparar_memoria(*l.placa, 4);
    dvm_motor_init(l.fd);
    EXPECT_EQ(por_motor(Servicio::ping, 0, 0, kCotaSolaMs).r, 1);
    Accion a = Accion::normal();
    a.colgar_tras = 1;  // whichever request comes next: half an ID or LOAD, or a lone byte
    l.placa->encolar(a);
    // Four threads on a line that dies under them: every call fails or
    // succeeds correctly, each within its turn behind the others.
    EXPECT_GT(en_paralelo(4, 5, 4 * 5 * kCotaSolaMs), 0);

    prueba::Linea otra(kConfig);
    ASSERT_GE(otra.fd, 0);
    preparar_memoria(*otra.placa, 4);
    dvm_motor_init(otra.fd);
    EXPECT_EQ(en_paralelo(4, 4, 4 * 4 * kCotaSolaMs), 0);
    los_cuatro_bien(*otra.placa);
}

// Sends SIGALRM to the process every `cada` (an interval timer) for the
// life of the object.
class Temporizador {
public:
    explicit Temporizador(std::chrono::microseconds cada)
    {
        itimerval t{};
        t.it_interval.tv_usec = static_cast<suseconds_t>(cada.count());
        t.it_value = t.it_interval;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Temporizador()
    {
        itimerval cero{};
        setitimer(ITIMER_REAL, &cero, nullptr);
    }
    Temporizador(const Temporizador &) = delete;
    Temporizador &operator=(const Temporizador &) = delete;
};

TEST(FallosMotor, UnaTormentaDeSenalesAlProcesoNoCuestaNingunaRespuesta)
{
    // Process-directed signals (a 1 ms SIGALRM timer with SA_RESTART and
    // SIGUSR1 from kill every 500 us, without it) that every thread of this
    // program blocks (see main): only the engine thread could take them.
    // On a line paced at 9600 baud every call returns 1 with its own
    // address's byte.
    Manejador alarma(SIGALRM, true);
    Manejador usr1(SIGUSR1, false);
    placa_sim::Config config = kConfig;
    config.ritmo_9600 = true;
    prueba::Linea l(config);
    ASSERT_GE(l.fd, 0);
    preparar_memoria(*l.placa, 4);
    dvm_motor_init(l.fd);
    std::atomic<int> fallidas{0};
    {
        Temporizador t(1000us);
        Senales senales([] {}, [] { kill(getpid(), SIGUSR1); }, 500us);
        std::vector<std::thread> h;
        for (int k = 0; k < 4; ++k)
            h.emplace_back([&, k] {
                for (int n = 0; n < 60; ++n)
                    if (llamada_de_hilo(k, n, 4 * kCotaSolaMs) != DV_OK)
                        ++fallidas;
            });
        for (auto &t2 : h)
            t2.join();
    }
    EXPECT_EQ(fallidas.load(), 0);
    // No thread took them, the engine included: they wait on the process.
    EXPECT_EQ(Manejador::tomadas(), 0);
    sigset_t ambas;
    sigemptyset(&ambas);
    sigaddset(&ambas, SIGALRM);
    sigaddset(&ambas, SIGUSR1);
    const timespec nada{0, 0};
    while (sigtimedwait(&ambas, nullptr, &nada) > 0) {
    }
    los_cuatro_bien(*l.placa);
}

TEST(FallosMotor, TormentaDeBasuraConOchoHilos)
{
    prueba::Linea l(kConfig);
    ASSERT_GE(l.fd, 0);
    preparar_memoria(*l.placa, 8);
    dvm_motor_init(l.fd);
    // 3000 bytes over 300 ms, none of them an answer byte: the exchanges
    // that meet it fail and settle, the later ones succeed exactly.
    tormenta(*l.placa, 30, 100, 300ms, 11);
    EXPECT_GT(en_paralelo(8, 6, 8 * 6 * kCotaSolaMs), 0);
    los_cuatro_bien(*l.placa);
    EXPECT_EQ(en_paralelo(8, 4, 8 * 4 * kCotaSolaMs), 0);
}

TEST(FallosMotor, RespuestasDeLaPeticionAnterior)
{
    // A LOAD answered 300 ms late, after its time-out: the next LOAD takes
    // that answer as its own (recognition rests on the first byte alone)
    // and leaves its real answer to the PING behind it, whose settle and
    // flush clean the line.
    prueba::Linea l(kConfig);
    ASSERT_GE(l.fd, 0);
    l.placa->escribir(0x0100, 0x11);
    l.placa->escribir(0x0200, 0x22);
    dvm_motor_init(l.fd);
    l.placa->encolar(Accion::tarde(std::chrono::microseconds(300000)));
    const Resultado r1 = por_motor(Servicio::load, 0x0100, 0, kCotaSolaMs);
    EXPECT_EQ(r1.r, 0);
    EXPECT_GE(r1.ms, 95);
    EXPECT_LE(r1.ms, 400);
    ASSERT_TRUE(prueba::esperar_pendientes(l.fd, 1));  // the late answer is on the line
    const Resultado r2 = por_motor(Servicio::load, 0x0200, 0, kCotaSolaMs);
    EXPECT_EQ(r2.r, 1);
    EXPECT_EQ(r2.valor, 0x11);
    ASSERT_TRUE(prueba::esperar_pendientes(l.fd, 1));  // the second LOAD's own answer
    EXPECT_EQ(por_motor(Servicio::ping, 0, 0, kCotaSolaMs).r, -1);
    los_cuatro_bien(*l.placa);
}

// Closes the engine's line under it.  ThreadSanitizer reports this as a race
// with the engine's read, which is what the test is about; the suite's
// ThreadSanitizer run suppresses it by this function's name.
__attribute__((noinline)) void cerrar_con_el_motor_en_marcha(int fd) { close(fd); }

TEST(FallosMotor, DescriptorCerradoConElMotorEnMarcha)
{
    prueba::Linea l(kConfig);
    ASSERT_GE(l.fd, 0);
    preparar_memoria(*l.placa, 4);
    dvm_motor_init(l.fd);
    std::atomic<bool> cerrado{false}, parar{false};
    std::atomic<int> bien_antes{0}, mal_despues{0};
    std::vector<std::thread> h;
    for (int k = 0; k < 4; ++k)
        h.emplace_back([&, k] {
            for (int n = 0; !parar.load(); ++n) {
                const bool ya = cerrado.load();
                const int r = llamada_de_hilo(k, n, 4 * kCotaSolaMs);
                if (!ya && r == 1)
                    ++bien_antes;
                if (ya && r != 1)
                    ++mal_despues;
            }
        });
    std::this_thread::sleep_for(100ms);
    cerrar_con_el_motor_en_marcha(l.fd);
    cerrado.store(true);
    l.fd = -1;
    std::this_thread::sleep_for(200ms);
    parar.store(true);
    for (auto &t : h)
        t.join();
    EXPECT_GT(bien_antes.load(), 0);
    EXPECT_GT(mal_despues.load(), 0);

    prueba::Linea otra(kConfig);
    ASSERT_GE(otra.fd, 0);
    preparar_memoria(*otra.placa, 4);
    dvm_motor_init(otra.fd);
    los_cuatro_bien(*otra.placa);
    EXPECT_EQ(en_paralelo(4, 4, 4 * 4 * kCotaSolaMs), 0);
}

}  // namespace

int main(int argc, char **argv)
{
    // The engine thread must take no signal whatever the mask of the thread
    // that starts it.  Every other thread blocks SIGUSR1 and SIGALRM, and the
    // engine is started from one that takes them: a signal sent to the
    // process could only land on the engine.  It starts on no line; each test
    // binds its board with a further dvm_motor_init.
    instalar_manejador();
    sigset_t senales;
    sigemptyset(&senales);
    sigaddset(&senales, SIGUSR1);
    sigaddset(&senales, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &senales, nullptr);
    std::thread([&senales] {
        pthread_sigmask(SIG_UNBLOCK, &senales, nullptr);
        dvm_motor_init(-1);
    }).join();

    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
