// The wire services under hostile conditions: a line hung up in the middle
// of an answer, signals, storms of garbage, answers that belong to the
// previous request and a closed descriptor.  Every call must return 1, 0 or
// -1 within its bound, write nothing but its own outputs, and the line must
// serve the next good exchange.
#include "prueba_fallos_apoyo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using namespace fallos;
using placa_sim::Accion;

constexpr byte kIs = 0x30, kIm = 0x20, kIpv = 0x1A;
const placa_sim::Config kConfig{kIs, kIm, kIpv, "", false};

// A direct call waits at most 100 ms for the first byte, 100 ms for the
// rest and settles 500 ms: well under this bound, even on a busy machine.
constexpr double kCotaMs = 1500;

const Familia kDirectas{dv_ping, dv_id, dv_store, dv_load};

// One call with guarded outputs.  Checks what holds whatever the line did:
// a result of 1, 0 or -1, a bounded duration, intact guards, the outputs of
// the other services untouched, and zero in its own outputs on failure.
Resultado directa(Servicio s, int dir = 0x0345, int valor = 0xC8)
{
    SalidasId id(0xEE);
    Vigilado<int> v(0x7777);
    const auto [r, ms] = llamar(kDirectas, s, dir, valor, id, v);
    SCOPED_TRACE(nombre(s));
    EXPECT_TRUE(r == 1 || r == 0 || r == -1) << r;
    EXPECT_LE(ms, kCotaMs);
    EXPECT_TRUE(id.intactas());
    EXPECT_TRUE(v.intacto());
    if (s == Servicio::id) {
        if (r != 1) {
            EXPECT_TRUE(id.valen(0, 0, 0));
        }
    } else {
        EXPECT_TRUE(id.valen(0xEE, 0xEE, 0xEE));
    }
    if (s == Servicio::load) {
        if (r != 1) {
            EXPECT_EQ(v.valor, 0);
        }
    } else {
        EXPECT_EQ(v.valor, 0x7777);
    }
    return {r, ms, id.is.valor, id.im.valor, id.ipv.valor, v.valor};
}

// The four services succeed on `placa` with the right values.
void los_cuatro_bien(placa_sim::Placa &placa)
{
    EXPECT_EQ(directa(Servicio::ping).r, 1);
    const Resultado i = directa(Servicio::id);
    EXPECT_EQ(i.r, 1);
    EXPECT_EQ(i.is, kIs);
    EXPECT_EQ(i.im, kIm);
    EXPECT_EQ(i.ipv, kIpv);
    EXPECT_EQ(directa(Servicio::store, 0x0345, 0xC8).r, 1);
    EXPECT_EQ(placa.leer(0x0345), 0xC8);
    const Resultado l = directa(Servicio::load, 0x0345);
    EXPECT_EQ(l.r, 1);
    EXPECT_EQ(l.valor, -56);
}

TEST(FallosDirectos, ColgadoEnMitadDeLaRespuestaYUnaPlacaNueva)
{
    struct Caso {
        Servicio s;
        int colgar_tras;  // answer bytes sent before the hang-up
    };
    const Caso casos[] = {
        {Servicio::id, 2}, {Servicio::id, 1}, {Servicio::load, 1},
        {Servicio::ping, 0}, {Servicio::store, 0},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(std::string(nombre(c.s)) + " colgado tras " + std::to_string(c.colgar_tras));
        prueba::Linea l(kConfig);
        ASSERT_GE(l.fd, 0);
        dv_tramas_init(l.fd);
        Accion a;
        a.colgar_tras = c.colgar_tras;
        l.placa->encolar(a);
        EXPECT_NE(directa(c.s).r, 1);
        // A dead line keeps failing, each call within its bound.
        for (Servicio s : {Servicio::ping, Servicio::id, Servicio::load, Servicio::store})
            EXPECT_NE(directa(s).r, 1);

        prueba::Linea otra(kConfig);
        ASSERT_GE(otra.fd, 0);
        dv_tramas_init(otra.fd);
        los_cuatro_bien(*otra.placa);
    }
}

// Address 0x100 + k holds 0x80 + k, a byte of its own: a call that took
// another request's answer shows it.
constexpr int kDirs = 16;
int dir_propia(int k) { return 0x100 + k; }
int valor_propio(int k) { return k - 128; }  // 0x80 + k, taken as signed

void memoria_distinta(placa_sim::Placa &placa)
{
    for (int k = 0; k < kDirs; ++k)
        placa.escribir(static_cast<std::uint16_t>(dir_propia(k)), static_cast<std::uint8_t>(0x80 + k));
}

// Signals on the calling thread every 200 us, with SA_RESTART and without,
// on a line paced at 9600 baud: they land in the wait for the first byte, in
// the wait for the rest and in the reads.  None shortens or fails a call.
class TormentaDeSenales : public ::testing::TestWithParam<bool> {};

TEST_P(TormentaDeSenales, CadaLlamadaDaUnoConElByteDeSuDireccion)
{
    Manejador m(SIGUSR1, GetParam());
    placa_sim::Config config = kConfig;
    config.ritmo_9600 = true;
    prueba::Linea l(config);
    ASSERT_GE(l.fd, 0);
    dv_tramas_init(l.fd);
    memoria_distinta(*l.placa);
    {
        const pthread_t yo = pthread_self();
        Senales senales([] {}, [yo] { pthread_kill(yo, SIGUSR1); }, 200us);
        for (int n = 0; n < 240; ++n) {
            const int k = n % kDirs;
            const Servicio s = static_cast<Servicio>(n % 4);
            const Resultado r = directa(s, s == Servicio::store ? 0x200 + k : dir_propia(k), k);
            const bool bien = r.r == DV_OK &&
                              (s != Servicio::load || r.valor == valor_propio(k)) &&
                              (s != Servicio::id || (r.is == kIs && r.im == kIm && r.ipv == kIpv));
            if (!bien) {
                ADD_FAILURE() << "call " << n << " (" << nombre(s) << ", address " << k
                              << ") gave " << r.r << ", value " << r.valor;
                break;
            }
        }
    }
    EXPECT_GT(Manejador::tomadas(), 100);
    for (int k = 0; k < kDirs; ++k)
        if (static_cast<Servicio>(k % 4) == Servicio::store) {
            EXPECT_EQ(l.placa->leer(static_cast<std::uint16_t>(0x200 + k)), k);
        }
    los_cuatro_bien(*l.placa);
}

INSTANTIATE_TEST_SUITE_P(Directas, TormentaDeSenales, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "ConSaRestart" : "SinSaRestart"; });

TEST(FallosDirectos, UnaRespuestaErroneaConSenalesYBasuraDejaLaLineaLimpia)
{
    // A wrong first byte, garbage behind it for 400 ms and signals all
    // along: the settle must outlast the garbage, or the next exchange
    // reads it.
    instalar_manejador();
    prueba::Linea l(kConfig);
    ASSERT_GE(l.fd, 0);
    dv_tramas_init(l.fd);
    l.placa->encolar(Accion::primer_byte('?'));
    Resultado r{};
    {
        placa_sim::Placa &placa = *l.placa;
        const pthread_t yo = pthread_self();
        Senales senales(
            [&placa] {
                placa.esperar_peticiones(1, 2000ms);
                tormenta(placa, 20, 50, 400ms, 7);
            },
            [yo] { pthread_kill(yo, SIGUSR1); });
        r = directa(Servicio::load);
    }
    EXPECT_EQ(r.r, -1);
    // By now the garbage has ended; a settle cut short would have left
    // most of it on the line.
    std::this_thread::sleep_for(450ms);
    los_cuatro_bien(*l.placa);
}

TEST(FallosDirectos, TormentaDeBasuraYLuegoRespuestasNormales)
{
    prueba::Linea l(kConfig);
    ASSERT_GE(l.fd, 0);
    dv_tramas_init(l.fd);
    std::uint32_t semilla = 1;
    for (Servicio s : {Servicio::ping, Servicio::id, Servicio::store, Servicio::load}) {
        SCOPED_TRACE(nombre(s));
        // 3000 bytes in 30 bursts over 300 ms, the first one before the request.
        tormenta(*l.placa, 30, 100, 300ms, semilla);
        semilla += 100;
        const Resultado r = directa(s);
        EXPECT_EQ(r.r, -1);
        EXPECT_GE(r.ms, 480);  // the settle
        los_cuatro_bien(*l.placa);
    }
}

TEST(FallosDirectos, RespuestasDeLaPeticionAnterior)
{
    // The first call's answer comes 300 ms late, after its time-out and
    // flush, and meets the second call.  Recognition rests on the first
    // byte alone: the same service takes it as its own answer and leaves
    // its real answer to the third call; another service fails and its
    // settle-and-flush cleans the line.
    struct Caso {
        Servicio primera, segunda;
        int r_segunda;
        int valor_segunda;  // LOAD: the value that the second call reports
        Servicio tercera;
        int r_tercera;
    };
    const Caso casos[] = {
        {Servicio::ping, Servicio::ping, 1, 0, Servicio::id, -1},
        {Servicio::load, Servicio::load, 1, 0x11, Servicio::ping, -1},
        {Servicio::id, Servicio::id, 1, 0, Servicio::ping, -1},
        {Servicio::id, Servicio::store, -1, 0, Servicio::ping, 1},
        {Servicio::load, Servicio::ping, -1, 0, Servicio::ping, 1},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(std::string(nombre(c.primera)) + " tarde, luego " + nombre(c.segunda));
        prueba::Linea l(kConfig);
        ASSERT_GE(l.fd, 0);
        dv_tramas_init(l.fd);
        l.placa->escribir(0x0100, 0x11);
        l.placa->escribir(0x0200, 0x22);
        l.placa->encolar(Accion::tarde(std::chrono::microseconds(300000)));
        const Resultado r1 = directa(c.primera, 0x0100);
        EXPECT_EQ(r1.r, 0);
        EXPECT_GE(r1.ms, 95);
        EXPECT_LE(r1.ms, 400);
        ASSERT_TRUE(prueba::esperar_pendientes(l.fd, 1));  // the late answer is on the line
        const Resultado r2 = directa(c.segunda, 0x0200);
        EXPECT_EQ(r2.r, c.r_segunda);
        if (c.segunda == Servicio::load && r2.r == 1) {
            EXPECT_EQ(r2.valor, c.valor_segunda);
        }
        if (c.segunda == Servicio::id && r2.r == 1) {
            EXPECT_EQ(r2.is, kIs);
        }
        if (r2.r == DV_OK) {
            // The second call's own answer lands.
            ASSERT_TRUE(prueba::esperar_pendientes(l.fd, 1));
        }
        EXPECT_EQ(directa(c.tercera).r, c.r_tercera);
        los_cuatro_bien(*l.placa);
    }
}

TEST(FallosDirectos, DescriptorCerradoYOtroNuevo)
{
    prueba::Linea l(kConfig);
    ASSERT_GE(l.fd, 0);
    dv_tramas_init(l.fd);
    EXPECT_EQ(directa(Servicio::ping).r, 1);
    close(l.fd);
    l.fd = -1;
    for (Servicio s : {Servicio::ping, Servicio::id, Servicio::store, Servicio::load})
        EXPECT_NE(directa(s).r, 1);

    prueba::Linea otra(kConfig);
    ASSERT_GE(otra.fd, 0);
    dv_tramas_init(otra.fd);
    los_cuatro_bien(*otra.placa);
}

}  // namespace
