// The engine-backed calls through the shared library, against the simulated
// board: results and outputs of each service, the first call after start,
// a second dvm_motor_init, and many threads calling at once.
#include "darvelh.h"
#include "linea.h"
#include "servicios.h"
#include "prueba_motor_apoyo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using servicios::Servicio;

// The services in the order in which a thread's rounds go through them.
constexpr Servicio kOrden[] = {Servicio::load, Servicio::store, Servicio::ping, Servicio::id};
static_assert(std::size(kOrden) == DV_SERVICIOS_MOTOR, "the engine's cycle runs every service it serves");

using placa_sim::Accion;
using prueba::ms_desde;
using prueba::ms_entre;
using prueba::Reloj;
using namespace std::chrono_literals;
using Trama = std::vector<std::uint8_t>;

int con_signo(std::uint8_t b) { return static_cast<signed char>(b); }

// Threads of this process.
int tareas()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Splits what the board received into request frames; nothing when a byte
// starts no frame or the last frame is cut short.
std::optional<std::vector<Trama>> tramas_de(const std::vector<std::uint8_t> &bytes)
{
    std::vector<Trama> tramas;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t tam = servicios::largo_peticion(bytes[i]);
        if (tam == 0 || i + tam > bytes.size())
            return std::nullopt;
        tramas.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                            bytes.begin() + static_cast<std::ptrdiff_t>(i + tam));
        i += tam;
    }
    return tramas;
}

Trama trama_load(int dir) { return servicios::trama(Servicio::load, dir); }

Trama trama_store(int dir, int valor) { return servicios::trama(Servicio::store, dir, valor); }

// A board and the engine bound to it.
class Motor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(l.fd, 0);
        dvm_motor_init(l.fd);
    }

    prueba::Linea l{{.is = 0x30,
                     .im = 0x20,
                     .ipv = 0x12,
                     .enlace = "",
                     .ritmo_9600 = false,
                     .registro = true,
                     .en_orden = false}};
};

TEST_F(Motor, ServiciosCorrectos)
{
    EXPECT_EQ(dvm_ping(), 1);

    byte is = 0, im = 0, ipv = 0;
    EXPECT_EQ(dvm_id(&is, &im, &ipv), 1);
    EXPECT_EQ(is, 0x30);
    EXPECT_EQ(im, 0x20);
    EXPECT_EQ(ipv, 0x12);

    // Address and value reach the board as given, low address byte first.
    EXPECT_EQ(dvm_store(0x4321, 0x1C3), 1);
    EXPECT_EQ(l.placa->leer(0x4321), 0xC3);
    EXPECT_EQ(dvm_store(0x0010, -1), 1);
    EXPECT_EQ(l.placa->leer(0x0010), 0xFF);
    const auto tramas = tramas_de(l.placa->bytes_recibidos());
    ASSERT_TRUE(tramas);
    EXPECT_EQ(*tramas, (std::vector<Trama>{{'P'}, {'I'}, trama_store(0x4321, 0xC3),
                                           trama_store(0x0010, 0xFF)}));
}

TEST_F(Motor, LoadDaElByteDeLaPlacaConSigno)
{
    const struct {
        int dir;
        std::uint8_t byte;
        int esperado;
    } casos[] = {{0x0000, 0x00, 0},    {0x0001, 0x7F, 127}, {0x1234, 0x80, -128},
                 {0xFFFF, 0xFF, -1},   {0x00A5, 0x2A, 42},  {0x8001, 0xFE, -2}};
    for (const auto &c : casos) {
        SCOPED_TRACE(c.dir);
        l.placa->escribir(static_cast<std::uint16_t>(c.dir), c.byte);
        int v = 1000;
        EXPECT_EQ(dvm_load(c.dir, &v), 1);
        EXPECT_EQ(v, c.esperado);
    }
}

// Each service on a board that does not answer (0) and on one that answers
// with a wrong first byte (-1): the result passes through, the outputs keep
// what the caller had in them, and the engine goes on serving.
TEST_F(Motor, FallosDevuelvenSuResultadoSinTocarLasSalidas)
{
    const struct {
        const char *nombre;
        Accion accion;
        int esperado;
    } casos[] = {{"sin respuesta", Accion::silencio(), 0},
                 {"primer byte erroneo", Accion::primer_byte('?'), -1}};
    l.placa->escribir(0x0200, 0x55);
    for (const auto &c : casos) {
        SCOPED_TRACE(c.nombre);

        l.placa->encolar(c.accion);
        const auto t0 = Reloj::now();
        EXPECT_EQ(dvm_ping(), c.esperado);
        if (c.esperado == 0) {
            EXPECT_GE(ms_desde(t0), 95.0);
            EXPECT_LE(ms_desde(t0), 400.0);
        }

        l.placa->encolar(c.accion);
        byte is = 7, im = 8, ipv = 9;
        EXPECT_EQ(dvm_id(&is, &im, &ipv), c.esperado);
        EXPECT_EQ(is, 7);
        EXPECT_EQ(im, 8);
        EXPECT_EQ(ipv, 9);

        l.placa->encolar(c.accion);
        int v = 12345;
        EXPECT_EQ(dvm_load(0x0200, &v), c.esperado);
        EXPECT_EQ(v, 12345);

        l.placa->encolar(c.accion);
        EXPECT_EQ(dvm_store(0x0201, 0x66), c.esperado);
        EXPECT_EQ(l.placa->leer(0x0201), 0);

        EXPECT_EQ(dvm_load(0x0200, &v), 1);
        EXPECT_EQ(v, 0x55);
    }
}

// The engine thread may not have run yet when the first request is placed.
TEST(MotorArranque, PrimeraLlamadaNadaMasArrancar)
{
    prueba::Linea l({0x40, 0x30, 0x31, "", false});
    ASSERT_GE(l.fd, 0);
    dvm_motor_init(l.fd);
    byte is = 0, im = 0, ipv = 0;
    EXPECT_EQ(dvm_id(&is, &im, &ipv), 1);
    EXPECT_EQ(is, 0x40);
    EXPECT_EQ(im, 0x30);
    EXPECT_EQ(ipv, 0x31);
}

// A second dvm_motor_init starts no thread, waits for the exchange on the
// line to end, and binds the new descriptor for every later request.
TEST(MotorArranque, SegundoInitCambiaDeLineaSinOtroHilo)
{
    prueba::Linea a({0x20, 0x10, 0x11, "", false});
    prueba::Linea b({0x40, 0x30, 0x31, "", false});
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    prueba::Vigia vigia;  // a thread of its own, before counting

    const int antes = tareas();
    dvm_motor_init(a.fd);
    const int con_motor = tareas();
    EXPECT_LE(con_motor - antes, 1);
    EXPECT_EQ(dvm_ping(), 1);

    // A slow LOAD is on the line when the second call comes.
    a.placa->escribir(0x0300, 0x99);
    a.placa->encolar(Accion::tarde(80ms));
    int r = 0, v = 0;
    std::thread lector([&] { r = dvm_load(0x0300, &v); });
    ASSERT_TRUE(a.placa->esperar_peticiones(2, 5s));
    const auto llegada = a.placa->peticiones().at(1).cuando;
    dvm_motor_init(b.fd);
    const auto vuelta = Reloj::now();
    lector.join();

    EXPECT_EQ(r, 1);
    EXPECT_EQ(v, con_signo(0x99));
    EXPECT_GE(ms_entre(llegada, vuelta), 75.0) << "rebound in the middle of the exchange";
    EXPECT_EQ(tareas(), con_motor);

    byte is = 0, im = 0, ipv = 0;
    EXPECT_EQ(dvm_id(&is, &im, &ipv), 1);
    EXPECT_EQ(is, 0x40);
    EXPECT_EQ(dvm_ping(), 1);
    EXPECT_EQ(a.placa->peticiones().size(), 2u);
    EXPECT_EQ(b.placa->peticiones().size(), 2u);
}

// Many threads issue mixed calls at once, some of them failing: each gets
// the answer to its own request, and the line carries exactly one whole
// frame per call, never two mixed.
TEST_F(Motor, MuchosHilosALaVezCadaUnoSuRespuesta)
{
    constexpr int kHilos = 24;
    constexpr int kRondas = 8;
    constexpr int kMuda = 0x0BAD;  // LOADs of this address go unanswered
    l.placa->guion([](const placa_sim::Peticion &p) -> std::optional<Accion> {
        if (p.codigo == 'L' && p.dir == kMuda)
            return Accion::silencio();
        return std::nullopt;
    });
    auto dir_load = [](int t) { return 0x1000 + t * 0x0101; };
    auto byte_de = [](int t) { return static_cast<std::uint8_t>(t * 37 + 0x11); };
    auto dir_store = [](int t) { return 0x8000 + t * 3; };
    auto valor_store = [](int t, int r) { return (t * 11 + r) & 0xFF; };
    for (int t = 0; t < kHilos; ++t)
        l.placa->escribir(static_cast<std::uint16_t>(dir_load(t)), byte_de(t));

    std::vector<std::vector<std::string>> errores(kHilos);
    std::vector<std::vector<Trama>> esperadas(kHilos);
    prueba::Vigia vigia;
    std::latch salida(kHilos);
    std::vector<std::thread> hilos;
    for (int t = 0; t < kHilos; ++t) {
        hilos.emplace_back([&, t] {
            auto &err = errores[t];
            auto &tramas = esperadas[t];
            salida.arrive_and_wait();
            for (int r = 0; r < kRondas; ++r) {
                const std::string donde = std::to_string(t) + "/" + std::to_string(r) + ": ";
                switch (kOrden[static_cast<std::size_t>(t + r) % std::size(kOrden)]) {
                case Servicio::load: {
                    const bool muda = t % 6 == 5;
                    const int dir = muda ? kMuda : dir_load(t);
                    int v = -999;
                    const int res = dvm_load(dir, &v);
                    tramas.push_back(trama_load(dir));
                    if (res != (muda ? 0 : 1) || v != (muda ? -999 : con_signo(byte_de(t))))
                        err.push_back(donde + "load " + std::to_string(res) + " " +
                                      std::to_string(v));
                    break;
                }
                case Servicio::store: {
                    const int res = dvm_store(dir_store(t), valor_store(t, r));
                    tramas.push_back(trama_store(dir_store(t), valor_store(t, r)));
                    if (res != 1)
                        err.push_back(donde + "store " + std::to_string(res));
                    break;
                }
                case Servicio::ping: {
                    const int res = dvm_ping();
                    tramas.push_back({'P'});
                    if (res != 1)
                        err.push_back(donde + "ping " + std::to_string(res));
                    break;
                }
                case Servicio::id: {
                    byte is = 0, im = 0, ipv = 0;
                    const int res = dvm_id(&is, &im, &ipv);
                    tramas.push_back({'I'});
                    if (res != 1 || is != 0x30 || im != 0x20 || ipv != 0x12)
                        err.push_back(donde + "id " + std::to_string(res));
                    break;
                }
                }
            }
        });
    }
    for (auto &h : hilos)
        h.join();

    for (int t = 0; t < kHilos; ++t)
        for (const auto &e : errores[t])
            ADD_FAILURE() << "thread " << e;

    const auto recibidas = tramas_de(l.placa->bytes_recibidos());
    ASSERT_TRUE(recibidas) << "the board received bytes that are no sequence of frames";
    std::vector<Trama> todas;
    for (const auto &e : esperadas)
        todas.insert(todas.end(), e.begin(), e.end());
    EXPECT_EQ(recibidas->size(), static_cast<std::size_t>(kHilos * kRondas));
    auto ordenadas = *recibidas;
    std::sort(ordenadas.begin(), ordenadas.end());
    std::sort(todas.begin(), todas.end());
    EXPECT_EQ(ordenadas, todas);
    EXPECT_EQ(l.placa->peticiones().size(), static_cast<std::size_t>(kHilos * kRondas));

    // Each thread's last STORE is what its address holds.
    for (int t = 0; t < kHilos; ++t) {
        int ultimo = -1;
        for (int r = 0; r < kRondas; ++r)
            if (kOrden[static_cast<std::size_t>(t + r) % std::size(kOrden)] == Servicio::store)
                ultimo = valor_store(t, r);
        EXPECT_EQ(l.placa->leer(static_cast<std::uint16_t>(dir_store(t))), ultimo) << t;
    }
}

}  // namespace
