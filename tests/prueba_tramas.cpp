// The four wire services against the simulated board: results, frames, the
// fields of the answers, time-out, settle and flush, and a line that misbehaves.
#include "linea.h"
#include "servicios.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using placa_sim::Accion;
using prueba::ms_desde;
using prueba::ms_entre;
using prueba::Reloj;
using prueba::esperar_pendientes;
using prueba::pendientes;
using Bytes = std::vector<std::uint8_t>;

// The board's identification and the memory cell that the calls use.
constexpr byte kIs = 0x20, kIm = 0x10, kIpv = 0x13;
constexpr int kDir = 0x0A0B;
constexpr int kValor = 0x3C;

using servicios::nombre;
using servicios::Servicio;

// The request frame that each service sends for kDir and kValor.
Bytes trama_de(Servicio s) { return servicios::trama(s, kDir, kValor); }

// A first answer byte that the service does not take: another service's.
std::uint8_t byte_equivocado(Servicio s)
{
    switch (s) {
    case Servicio::ping:
        return 0x49;
    case Servicio::id:
        return 0x4F;
    case Servicio::store:
        return 0x4C;
    case Servicio::load:
        return 0x53;
    }
    return 0;
}

// One call and what it left in its outputs, which start out non-zero.
struct Salida {
    int status = 99;
    byte is = 0xA5, im = 0xA5, ipv = 0xA5;
    int valor = 0x5A5A;
    double ms = 0;
};

Salida llamar(Servicio s)
{
    Salida o;
    const auto t0 = Reloj::now();
    switch (s) {
    case Servicio::ping:
        o.status = dv_ping();
        break;
    case Servicio::id:
        o.status = dv_id(&o.is, &o.im, &o.ipv);
        break;
    case Servicio::store:
        o.status = dv_store(kDir, kValor);
        break;
    case Servicio::load:
        o.status = dv_load(kDir, &o.valor);
        break;
    }
    o.ms = ms_desde(t0);
    return o;
}

void esperar_salidas_a_cero(Servicio s, const Salida &o)
{
    if (s == Servicio::id) {
        EXPECT_EQ(o.is, 0);
        EXPECT_EQ(o.im, 0);
        EXPECT_EQ(o.ipv, 0);
    }
    if (s == Servicio::load) {
        EXPECT_EQ(o.valor, 0);
    }
}

// Reads what the line delivers until it stays quiet for 50 ms.
Bytes drenar(int fd)
{
    Bytes v;
    std::uint8_t buf[64];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 50) == 1) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        v.insert(v.end(), buf, buf + r);
    }
    return v;
}

// Ends the process if a call never returns.
struct Guardian {
    explicit Guardian(unsigned segundos) { alarm(segundos); }
    ~Guardian() { alarm(0); }
};

placa_sim::Config config_placa()
{
    return {.is = kIs,
            .im = kIm,
            .ipv = kIpv,
            .enlace = "",
            .ritmo_9600 = false,
            .registro = true,
            .en_orden = false};
}

class Tramas : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(l.fd, 0);
        dv_tramas_init(l.fd);
        l.placa->escribir(kDir, 0x42);
    }

    prueba::Linea l{config_placa()};
};

// ---------------------------------------------------------------------------
// Each service, answered right, answered wrong, or not answered.

enum class Respuesta { correcta, equivocada, ninguna };

struct Intercambio {
    Servicio servicio;
    Respuesta respuesta;
};

// Names the case in the list of tests.
void PrintTo(const Intercambio &c, std::ostream *os)
{
    static const char *const respuestas[] = {"correcta", "equivocada", "ninguna"};
    *os << nombre(c.servicio) << ", respuesta " << respuestas[static_cast<int>(c.respuesta)];
}

class Resultados : public Tramas, public ::testing::WithParamInterface<Intercambio> {};

TEST_P(Resultados, SegunLaRespuesta)
{
    const auto [s, r] = GetParam();
    if (r == Respuesta::equivocada)
        l.placa->encolar(Accion::primer_byte(byte_equivocado(s)));
    if (r == Respuesta::ninguna)
        l.placa->encolar(Accion::silencio());

    const Salida o = llamar(s);
    EXPECT_EQ(l.placa->bytes_recibidos(), trama_de(s));

    switch (r) {
    case Respuesta::correcta:
        EXPECT_EQ(o.status, DV_OK);
        if (s == Servicio::id) {
            EXPECT_EQ(o.is, kIs);
            EXPECT_EQ(o.im, kIm);
            EXPECT_EQ(o.ipv, kIpv);
        }
        if (s == Servicio::load) {
            EXPECT_EQ(o.valor, 0x42);
        }
        if (s == Servicio::store) {
            EXPECT_EQ(l.placa->leer(kDir), kValor);
        }
        break;
    case Respuesta::equivocada:
        EXPECT_EQ(o.status, DV_ERROR);
        EXPECT_GE(o.ms, 480);  // the settle
        esperar_salidas_a_cero(s, o);
        break;
    case Respuesta::ninguna:
        EXPECT_EQ(o.status, DV_TIMEOUT);
        EXPECT_GE(o.ms, 95);
        EXPECT_LE(o.ms, 400);
        esperar_salidas_a_cero(s, o);
        break;
    }
}

std::vector<Intercambio> todos_los_casos()
{
    std::vector<Intercambio> v;
    for (auto s : servicios::kFijos)
        for (auto r : {Respuesta::correcta, Respuesta::equivocada, Respuesta::ninguna})
            v.push_back({s, r});
    return v;
}

std::string nombre_caso(const ::testing::TestParamInfo<Intercambio> &info)
{
    static const char *const respuestas[] = {"Correcta", "Equivocada", "Ninguna"};
    return std::string(nombre(info.param.servicio)) +
           respuestas[static_cast<int>(info.param.respuesta)];
}

INSTANTIATE_TEST_SUITE_P(Servicios, Resultados, ::testing::ValuesIn(todos_los_casos()),
                         nombre_caso);

// ---------------------------------------------------------------------------
// Frames and fields.

TEST_F(Tramas, DireccionYValorVanEnSusBytesBajos)
{
    struct Caso {
        const char *que;
        bool store;
        int dir, valor;
        Bytes esperada;
    };
    const Caso casos[] = {
        {"STORE 0x1000 0x1FF", true, 0x1000, 0x1FF, {0x53, 0x00, 0x10, 0xFF}},
        {"STORE -1 0", true, -1, 0, {0x53, 0xFF, 0xFF, 0x00}},
        {"STORE 0x12345 -2", true, 0x12345, -2, {0x53, 0x45, 0x23, 0xFE}},
        {"LOAD 6", false, 6, 0, {0x4C, 0x06, 0x00}},
        {"LOAD 0x1ABCD", false, 0x1ABCD, 0, {0x4C, 0xCD, 0xAB}},
        {"LOAD -2", false, -2, 0, {0x4C, 0xFE, 0xFF}},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.que);
        l.placa->borrar_registro();
        int v = 0;
        EXPECT_EQ(c.store ? dv_store(c.dir, c.valor) : dv_load(c.dir, &v), DV_OK);
        EXPECT_EQ(l.placa->bytes_recibidos(), c.esperada);
    }
    EXPECT_EQ(l.placa->leer(0x1000), 0xFF);
    EXPECT_EQ(l.placa->leer(0xFFFF), 0x00);
    EXPECT_EQ(l.placa->leer(0x2345), 0xFE);
}

TEST_F(Tramas, ElValorDeLoadEsUnByteConSigno)
{
    const std::pair<std::uint8_t, int> casos[] = {
        {0x00, 0}, {0x01, 1}, {0x7F, 127}, {0x80, -128}, {0xC8, -56}, {0xFF, -1}};
    for (const auto &[memoria, valor] : casos) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int{memoria});
        l.placa->escribir(6, memoria);
        int v = 12345;
        EXPECT_EQ(dv_load(6, &v), DV_OK);
        EXPECT_EQ(v, valor);
    }
}

// ---------------------------------------------------------------------------
// Time-out, settle and flush, by what the line shows.

TEST_F(Tramas, RespuestaEquivocadaReposaAntesDeVaciar)
{
    l.placa->encolar(Accion::primer_byte(0x49));
    l.placa->enviar({0x4F, 0x4F}, 250ms);  // arrives during the settle

    EXPECT_EQ(dv_ping(), DV_ERROR);
    EXPECT_EQ(pendientes(l.fd), 0);

    EXPECT_EQ(dv_ping(), DV_OK);
    const auto p = l.placa->peticiones();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_GE(ms_entre(p[0].cuando, p[1].cuando), 480);
}

TEST_F(Tramas, UnaRespuestaQueLlegaPocoAPocoSeCompleta)
{
    Accion cada_15ms;  // like a USB adapter that holds bytes back
    cada_15ms.ritmo = 15ms;
    struct Caso {
        const char *que;
        Servicio s;
        Accion a;
    };
    const Caso casos[] = {
        {"ID a 9600", Servicio::id, Accion::ritmo_9600()},
        {"LOAD a 9600", Servicio::load, Accion::ritmo_9600()},
        {"ID cada 15 ms", Servicio::id, cada_15ms},
        {"LOAD cada 15 ms", Servicio::load, cada_15ms},
    };
    l.placa->escribir(kDir, 0xC8);
    for (const auto &c : casos) {
        SCOPED_TRACE(c.que);
        l.placa->encolar(c.a);
        const Salida o = llamar(c.s);
        EXPECT_EQ(o.status, DV_OK);
        if (c.s == Servicio::id) {
            EXPECT_EQ(o.is, kIs);
            EXPECT_EQ(o.im, kIm);
            EXPECT_EQ(o.ipv, kIpv);
        } else {
            EXPECT_EQ(o.valor, -56);
        }
        EXPECT_TRUE(drenar(l.fd).empty());
    }
}

TEST_F(Tramas, UnaRespuestaCortaQueNoSeCompletaReposaYVacia)
{
    struct Caso {
        const char *que;
        Servicio s;
        Bytes llega, resto;
    };
    const Caso casos[] = {
        {"ID con 1 byte", Servicio::id, {0x49}, {kIs, kIm, kIpv}},
        {"ID con 3 bytes", Servicio::id, {0x49, kIs, kIm}, {kIpv}},
        {"LOAD con 1 byte", Servicio::load, {0x4C}, {0x42}},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.que);
        l.placa->encolar(Accion::crudo(c.llega));
        l.placa->enviar(c.resto, 300ms);  // too late: during the settle
        const Salida o = llamar(c.s);
        EXPECT_EQ(o.status, DV_ERROR);
        EXPECT_GE(o.ms, 480);
        esperar_salidas_a_cero(c.s, o);
        EXPECT_TRUE(drenar(l.fd).empty());
    }
}

// ---------------------------------------------------------------------------
// A line that is not there, hangs up, or is numbered high; a wait that a
// signal interrupts.

TEST_F(Tramas, UnDescriptorInvalidoFallaEnseguida)
{
    dv_tramas_init(-1);
    for (auto s : {Servicio::ping, Servicio::id, Servicio::store, Servicio::load}) {
        SCOPED_TRACE(nombre(s));
        const Salida o = llamar(s);
        EXPECT_EQ(o.status, DV_ERROR);
        EXPECT_LT(o.ms, 95);
        esperar_salidas_a_cero(s, o);
    }
    EXPECT_TRUE(l.placa->bytes_recibidos().empty());
}

TEST(TramasColgada, UnaLineaColgadaFallaSinQuedarseEnBucle)
{
    Accion tras_el_primero;  // 'L' and then the line goes
    tras_el_primero.colgar_tras = 1;
    Accion tras_dos;  // 'I' and the first code, then the line goes
    tras_dos.colgar_tras = 2;
    struct Caso {
        const char *que;
        Servicio s;
        Accion a;
    };
    const Caso casos[] = {
        {"PING, cuelga sin responder", Servicio::ping, Accion::colgar()},
        {"STORE, cuelga sin responder", Servicio::store, Accion::colgar()},
        {"ID, cuelga a media respuesta", Servicio::id, tras_dos},
        {"LOAD, cuelga a media respuesta", Servicio::load, tras_el_primero},
    };
    Guardian g(30);
    for (const auto &c : casos) {
        SCOPED_TRACE(c.que);
        prueba::Linea l(config_placa());
        ASSERT_GE(l.fd, 0);
        dv_tramas_init(l.fd);
        l.placa->encolar(c.a);
        // The call that meets the hang-up, then one on the dead line.
        for (int vez = 0; vez < 2; ++vez) {
            const Salida o = llamar(c.s);
            EXPECT_EQ(o.status, DV_ERROR);
            EXPECT_LT(o.ms, 400);
            esperar_salidas_a_cero(c.s, o);
        }
        EXPECT_TRUE(l.placa->colgada());
    }
}

TEST_F(Tramas, UnDescriptorPorEncimaDe1024Funciona)
{
    constexpr int kAlto = 1500;
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur <= kAlto) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= kAlto)
            GTEST_SKIP() << "no descriptor numbered " << kAlto << " may be opened";
        lim.rlim_cur = kAlto + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    ASSERT_EQ(dup2(l.fd, kAlto), kAlto);
    dv_tramas_init(kAlto);

    EXPECT_EQ(dv_ping(), DV_OK);
    const Salida id = llamar(Servicio::id);
    EXPECT_EQ(id.status, DV_OK);
    EXPECT_EQ(id.ipv, kIpv);
    l.placa->encolar(Accion::silencio());
    const Salida callada = llamar(Servicio::load);
    EXPECT_EQ(callada.status, DV_TIMEOUT);
    EXPECT_GE(callada.ms, 95);
    EXPECT_LE(callada.ms, 400);
    close(kAlto);
}

TEST_F(Tramas, UnaSenalNoAcortaLaEsperaNiLaFalla)
{
    struct sigaction sa {}, vieja {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &vieja), 0);

    // A byte in the input that the wait does not see: the flush of the
    // time-out takes it.
    ASSERT_TRUE(prueba::umbral_lectura(l.fd, 5));
    l.placa->enviar({0x7E});
    ASSERT_TRUE(esperar_pendientes(l.fd, 1));
    l.placa->por_defecto(Accion::silencio());

    std::atomic<bool> hecho{false};
    Salida o;
    Reloj::time_point fin;
    std::thread t([&] {
        o = llamar(Servicio::id);
        fin = Reloj::now();
        hecho = true;
    });
    const bool vista = l.placa->esperar_peticiones(1, 3000ms);
    // Signals every millisecond for as long as the call waits.
    while (!hecho) {
        pthread_kill(t.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    sigaction(SIGUSR1, &vieja, nullptr);

    ASSERT_TRUE(vista);
    EXPECT_EQ(o.status, DV_TIMEOUT);
    esperar_salidas_a_cero(Servicio::id, o);
    EXPECT_EQ(pendientes(l.fd), 0);
    // The whole limit, from the request's arrival at the board.
    const auto p = l.placa->peticiones();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_GE(ms_entre(p[0].cuando, fin), 99);
}

TEST_F(Tramas, UnaTormentaDeSenalesNoAlargaElReposo)
{
    // The settle ends at its own deadline: a signal every 200 us must not
    // stretch it by the time that each interrupted sleep loses.
    struct sigaction sa {}, vieja {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &vieja), 0);
    l.placa->encolar(Accion::primer_byte('?'));

    std::atomic<bool> hecho{false};
    Salida o;
    std::thread t([&] {
        o = llamar(Servicio::ping);
        hecho = true;
    });
    while (!hecho) {
        pthread_kill(t.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(200us);
    }
    t.join();
    sigaction(SIGUSR1, &vieja, nullptr);

    EXPECT_EQ(o.status, DV_ERROR);
    EXPECT_GE(o.ms, 495);
    EXPECT_LT(o.ms, 580);
}

TEST(TramasSinLinea, UnServicioAntesDeAtarLaLineaNoEscribeEnNingunDescriptor)
{
    // In a fresh process (the death test runs the program again) no line is
    // bound: a service must fail at once, not write its frame into
    // descriptor 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int tubo[2];
            if (pipe(tubo) != 0 || dup2(tubo[1], 0) != 0)
                _exit(2);
            fcntl(tubo[0], F_SETFL, O_NONBLOCK);
            const auto t0 = Reloj::now();
            const int r = dv_ping();
            const double ms = ms_desde(t0);
            char b;
            const bool escrito = read(tubo[0], &b, 1) == 1;
            _exit(r == DV_ERROR && !escrito && ms < 50 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
