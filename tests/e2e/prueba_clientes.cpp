// End-to-end runs of one client program (chosen when this test is built):
// its console on a pseudo-terminal typed on by the test, the simulated board
// on another, and whole transcripts compared byte for byte.
#include "clientes.h"
#include "consola.h"
#include "placa_sim.h"
#include "servicios.h"
#include "terminal.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using e2e::Arranque;
using e2e::Cliente;
using e2e::Programa;
using e2e::Respuesta;
using e2e::visible;
using placa_sim::Accion;
using prueba::mismos_ajustes;
using servicios::Servicio;
using namespace std::chrono_literals;

const Cliente &cli()
{
    static const Cliente c = [] {
        const std::string n = E2E_CLIENTE;
        if (n == "cliente-directo")
            return e2e::cliente_directo();
        if (n == "cliente-mt-memoria")
            return e2e::cliente_mt_memoria();
        return e2e::cliente_mt_basico();
    }();
    return c;
}

using Trama = std::vector<std::uint8_t>;

std::string visible_tramas(const std::vector<Trama> &v)
{
    std::string r;
    for (const auto &t : v) {
        r += "[";
        for (std::size_t i = 0; i < t.size(); ++i) {
            char b[8];
            std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", t[i]);
            r += b;
        }
        r += "]";
    }
    return r;
}

// A board linked at the program's fixed device path, and the program.
class ClienteE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        placa_sim::Config cfg;
        cfg.enlace = E2E_DISPOSITIVO;
        placa = std::make_unique<placa_sim::Placa>(cfg);
    }
    void TearDown() override
    {
        prog.reset();
        placa.reset();
    }

    void arrancar(Arranque a = {}) { prog = std::make_unique<Programa>(E2E_PROGRAMA, std::move(a)); }

    // The start-up text: one line behind each "Conectando...", then the
    // success or failure line.
    static std::string inicio(const std::vector<std::string> &intentos, bool exito)
    {
        std::string s = "\n" + cli().banner;
        for (const auto &l : intentos)
            s += e2e::kConectando + l;
        return s + (exito ? e2e::kExito : cli().linea_fallo);
    }
    static std::string inicio_bien()
    {
        return inicio({e2e::kIdentidadPorDefecto.linea}, true) + e2e::menu(cli());
    }

    // Request frames the board received; without the PINGs of a threaded
    // client, which its monitor sends all the time.
    std::vector<Trama> tramas() const
    {
        std::vector<Trama> v;
        for (const auto &p : placa->peticiones())
            if (!(cli().hilos && p.codigo == 'P'))
                v.push_back(p.trama);
        return v;
    }
    std::size_t pings_entre(placa_sim::Reloj::time_point a, placa_sim::Reloj::time_point b) const
    {
        std::size_t n = 0;
        for (const auto &p : placa->peticiones())
            if (p.codigo == 'P' && p.cuando >= a && p.cuando < b)
                ++n;
        return n;
    }

    // Waits until `n` PINGs have come at or after `desde`.
    bool esperar_pings_desde(placa_sim::Reloj::time_point desde, std::size_t n,
                             std::chrono::milliseconds limite = 10s) const
    {
        const auto fin = placa_sim::Reloj::now() + limite;
        while (pings_entre(desde, placa_sim::Reloj::time_point::max()) < n) {
            if (placa_sim::Reloj::now() > fin)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    void esperar_o_fallar(const std::string &esperado, std::chrono::milliseconds limite = 20s)
    {
        ASSERT_TRUE(prog->esperar_texto(esperado, limite))
            << "expected:\n" << visible(esperado) << "\ngot:\n" << visible(prog->salida().texto)
            << "\nstandard error:\n" << prog->errores();
    }

    // Esc, then the program ends with status 0 and the console as it was.
    void terminar_con_esc()
    {
        prog->teclear("\x1b");
        ASSERT_TRUE(prog->esperar_fin()) << "the program did not end after Esc";
        EXPECT_TRUE(WIFEXITED(prog->estado()) && WEXITSTATUS(prog->estado()) == 0)
            << "wait status " << prog->estado();
        EXPECT_TRUE(mismos_ajustes(prog->ajustes(), prog->ajustes_iniciales()))
            << "console settings not restored";
    }

    // Frames of the whole run: in order from the start, each one at the
    // start of a line (between two whole prints).
    void revisar_marcos(const e2e::Separado &s)
    {
        EXPECT_TRUE(e2e::ciclo_desde_el_principio(s.marcos)) << "frames: " << visible(s.marcos);
        EXPECT_TRUE(s.marcos_a_principio_de_linea) << visible(prog->bruto());
        if (!cli().hilos) {
            EXPECT_EQ(s.marcos, "");
        }
    }

    std::unique_ptr<placa_sim::Placa> placa;
    std::unique_ptr<Programa> prog;
};

// --- Every key of the program's table, with the board answering well, not
// answering, and answering with a wrong first byte.

class Teclas : public ClienteE2E, public ::testing::WithParamInterface<Respuesta> {};

TEST_P(Teclas, CadaTeclaDeLaTablaConSuRespuesta)
{
    const Respuesta r = GetParam();
    const Cliente &c = cli();
    if (r == Respuesta::silencio)
        placa->por_defecto(Accion::silencio());
    if (r == Respuesta::erronea)
        placa->por_defecto(Accion::primer_byte('?'));
    if (c.load_y_store)
        placa->escribir(static_cast<std::uint16_t>(c.dir), 0xFF);
    arrancar();

    const bool bien = r == Respuesta::bien;
    const std::string fallo = e2e::linea_fallo_servicio(r);
    const std::string st = std::to_string(e2e::status_fallo(r));
    std::string esperado = bien ? inicio({e2e::kIdentidadPorDefecto.linea}, true)
                                : inicio({fallo, fallo, fallo}, false);
    esperado += e2e::menu(c);
    esperar_o_fallar(esperado);

    // Typed in quick succession: served in order, one after the other.
    prog->teclear("12345 06789aZ\r");
    esperado += bien ? "PING OK\n" : fallo;
    esperado += bien ? e2e::kIdentidadPorDefecto.linea : fallo;
    if (c.load_y_store) {
        esperado += bien ? "Load OK. Valor: ff\n" : "Error en Load. Status: " + st + "\n";
        esperado += bien ? "Store OK\n" : "Error en Store. Status: " + st + "\n";
        esperado += bien ? "Store OK\n" : "Error en Store. Status: " + st + "\n";
        esperado += e2e::menu(c);
    }
    esperar_o_fallar(esperado, 40s);
    terminar_con_esc();
    esperado += "\n";

    const e2e::Separado s = prog->salida();
    EXPECT_EQ(visible(s.texto), visible(esperado));
    EXPECT_EQ(prog->errores(), "");
    revisar_marcos(s);
    if (!bien) {
        EXPECT_EQ(s.marcos, "") << "the spinner turned although no PING succeeded";
    }

    std::vector<Trama> quiere(bien ? 1 : 3, Trama{'I'});
    if (!c.hilos)
        quiere.push_back({'P'});
    quiere.push_back({'I'});
    if (c.load_y_store) {
        quiere.push_back(servicios::trama(Servicio::load, c.dir));
        quiere.push_back(servicios::trama(Servicio::store, c.dir, 0xFF));
        quiere.push_back(servicios::trama(Servicio::store, c.dir, 0x00));
    }
    EXPECT_EQ(visible_tramas(tramas()), visible_tramas(quiere));
    if (bien && c.load_y_store) {
        EXPECT_EQ(placa->leer(static_cast<std::uint16_t>(c.dir)), 0x00);
    }
}

INSTANTIATE_TEST_SUITE_P(Placa, Teclas,
                         ::testing::Values(Respuesta::bien, Respuesta::silencio, Respuesta::erronea),
                         [](const auto &i) {
                             switch (i.param) {
                             case Respuesta::bien:
                                 return "Responde";
                             case Respuesta::silencio:
                                 return "Callada";
                             default:
                                 return "RespuestaErronea";
                             }
                         });

// --- Start-up and the identification line.

class Conexion : public ClienteE2E, public ::testing::WithParamInterface<Respuesta> {};

TEST_P(Conexion, SoloLaSegundaIdentificacionContesta)
{
    placa->encolar(GetParam() == Respuesta::silencio ? Accion::silencio() : Accion::primer_byte('?'));
    arrancar();
    // A key typed during the first attempt waits until the menu is out.
    esperar_o_fallar("\n" + cli().banner + e2e::kConectando);
    prog->teclear("1");
    const std::string esperado =
        inicio({e2e::linea_fallo_servicio(GetParam()), e2e::kIdentidadPorDefecto.linea}, true) +
        e2e::menu(cli()) + "PING OK\n";
    esperar_o_fallar(esperado);
    terminar_con_esc();
    EXPECT_EQ(visible(prog->salida().texto), visible(esperado + "\n"));
    std::vector<Trama> quiere{{'I'}, {'I'}};  // no third attempt
    if (!cli().hilos)
        quiere.push_back({'P'});
    EXPECT_EQ(visible_tramas(tramas()), visible_tramas(quiere));
}

INSTANTIATE_TEST_SUITE_P(PrimeraId, Conexion, ::testing::Values(Respuesta::silencio, Respuesta::erronea),
                         [](const auto &i) { return i.param == Respuesta::silencio ? "Callada" : "Erronea"; });

TEST_F(ClienteE2E, LineasDeIdentificacion)
{
    const std::vector<e2e::Identidad> tabla = {
        {0x10, 0x30, 0x05, "DV-NULL-P16F876-USER-5\n"},
        {0x20, 0x10, 0x11, "DV-GENERIC-68HC11E2-BRAMEL-1\n"},
        {0x55, 0x55, 0xF7, "DV-XXXX-XXXX-XXX-7\n"},
        {0x40, 0x20, 0x1C, "DV-QUIRB-68HC08-KESTOR-12\n"},  // two-digit version
        {0x30, 0x30, 0x1F, "DV-TALOSK-P16F876-VANTIO-15\n"},
        {0x10, 0x10, 0x21, "DV-NULL-68HC11E2-XXX-1\n"},     // board 2 unknown
    };
    placa->identidad(tabla[0].is, tabla[0].im, tabla[0].ipv);
    arrancar();
    std::string esperado = inicio({tabla[0].linea}, true) + e2e::menu(cli());
    esperar_o_fallar(esperado);
    for (std::size_t i = 1; i < tabla.size(); ++i) {
        placa->identidad(tabla[i].is, tabla[i].im, tabla[i].ipv);
        prog->teclear("2");
        esperado += tabla[i].linea;
        esperar_o_fallar(esperado);
    }
    terminar_con_esc();
    EXPECT_EQ(visible(prog->salida().texto), visible(esperado + "\n"));
}

TEST_F(ClienteE2E, ValoresDeLoad)
{
    if (!cli().load_y_store)
        GTEST_SKIP() << "no LOAD in this program";
    const std::uint16_t dir = static_cast<std::uint16_t>(cli().dir);
    // The low 8 bits in lower-case hexadecimal, no prefix, no leading zeros.
    const std::vector<std::pair<std::uint8_t, std::string>> tabla = {
        {0xFF, "ff"}, {0xAB, "ab"}, {0x07, "7"}, {0x00, "0"}, {0x80, "80"}, {0x7F, "7f"}};
    arrancar();
    std::string esperado = inicio_bien();
    esperar_o_fallar(esperado);
    for (const auto &[valor, texto] : tabla) {
        placa->escribir(dir, valor);
        prog->teclear("3");
        esperado += "Load OK. Valor: " + texto + "\n";
        esperar_o_fallar(esperado);
    }
    terminar_con_esc();
    EXPECT_EQ(visible(prog->salida().texto), visible(esperado + "\n"));
}

// --- How the program ends.

TEST_F(ClienteE2E, UnaSecuenciaQueEmpiezaPorEscTermina)
{
    arrancar();
    esperar_o_fallar(inicio_bien());
    // A cursor key: Esc as the very first key, with bytes behind it.
    prog->teclear("\x1b[A");
    ASSERT_TRUE(prog->esperar_fin());
    EXPECT_TRUE(WIFEXITED(prog->estado()) && WEXITSTATUS(prog->estado()) == 0) << prog->estado();
    EXPECT_EQ(visible(prog->salida().texto), visible(inicio_bien() + "\n"));
    EXPECT_TRUE(mismos_ajustes(prog->ajustes(), prog->ajustes_iniciales()));
    EXPECT_EQ(visible_tramas(tramas()), visible_tramas({{'I'}})) << "no request after the start-up";
}

class FinDeEntrada : public ClienteE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(FinDeEntrada, TerminaComoConEsc)
{
    // Standard input a pipe that ends: the console module cannot set the
    // mode, says so, and the program still serves what it reads.
    arrancar({true, GetParam()});
    ASSERT_TRUE(prog->esperar_fin(15s)) << "the program did not end at the end of its input:\n"
                                        << visible(prog->salida().texto);
    EXPECT_TRUE(WIFEXITED(prog->estado()) && WEXITSTATUS(prog->estado()) == 0) << prog->estado();
    const std::string acciones = GetParam() == "1" ? "PING OK\n" : "";
    EXPECT_EQ(visible(prog->salida().texto), visible(inicio_bien() + acciones + "\n"));
    const std::string enotty = strerror(ENOTTY);
    EXPECT_EQ(prog->errores(), "Error en tcgetattr: " + enotty + "\nError en tcsetattr: " + enotty + "\n");
    std::vector<Trama> quiere{{'I'}};
    if (!cli().hilos && !acciones.empty())
        quiere.push_back({'P'});
    EXPECT_EQ(visible_tramas(tramas()), visible_tramas(quiere)) << "a key served twice, or never";
}

INSTANTIATE_TEST_SUITE_P(Tubo, FinDeEntrada, ::testing::Values(std::string(""), std::string("1")),
                         [](const auto &i) { return i.param.empty() ? "SinTeclas" : "TrasUnaTecla"; });

struct ComoSenal {
    const char *nombre;
    int senal;
    const char *tecla;  // typed on the console; null: sent with kill
};

class Senal : public ClienteE2E, public ::testing::WithParamInterface<ComoSenal> {};

TEST_P(Senal, DevuelveLaConsolaYTerminaPorLaSenal)
{
    arrancar();
    esperar_o_fallar(inicio_bien());

    // Key-at-a-time mode: no line editing, no echo, a read returns with one
    // byte; signal keys and everything else as the user had it.
    const termios &antes = prog->ajustes_iniciales();
    const termios modo = prog->ajustes();
    termios quiere = antes;
    quiere.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    quiere.c_cc[VMIN] = 1;
    EXPECT_TRUE(mismos_ajustes(modo, quiere)) << "lflag " << std::hex << modo.c_lflag << " want " << quiere.c_lflag;
    EXPECT_NE(modo.c_lflag & ISIG, 0u);

    if (cli().hilos) {  // the monitor is running
        ASSERT_TRUE(prog->esperar([](const e2e::Separado &s) { return !s.marcos.empty(); }, 10s));
    }
    if (GetParam().tecla)
        prog->teclear(GetParam().tecla);
    else
        prog->senal(GetParam().senal);
    ASSERT_TRUE(prog->esperar_fin());
    EXPECT_TRUE(WIFSIGNALED(prog->estado()) && WTERMSIG(prog->estado()) == GetParam().senal)
        << "wait status " << prog->estado();
    const termios despues = prog->ajustes();
    EXPECT_TRUE(mismos_ajustes(despues, antes)) << "lflag " << std::hex << despues.c_lflag << " want " << antes.c_lflag;
    EXPECT_NE(despues.c_lflag & ECHO, 0u);
    EXPECT_NE(despues.c_lflag & ICANON, 0u);
}

INSTANTIATE_TEST_SUITE_P(Consola, Senal,
                         ::testing::Values(ComoSenal{"TeclaDeInterrupcion", SIGINT, "\x03"},
                                           ComoSenal{"TeclaDeAbandono", SIGQUIT, "\x1c"},
                                           ComoSenal{"Terminacion", SIGTERM, nullptr}),
                         [](const auto &i) { return std::string(i.param.nombre); });

TEST_F(ClienteE2E, ElCuelgueDeLaConsolaLoTerminaPorSigHup)
{
    arrancar();
    esperar_o_fallar(inicio_bien());
    prog->colgar_consola();
    ASSERT_TRUE(prog->esperar_fin()) << "the program outlived its console";
    EXPECT_TRUE(WIFSIGNALED(prog->estado()) && WTERMSIG(prog->estado()) == SIGHUP)
        << "wait status " << prog->estado();
}

// --- The connection monitor and its spinner.

TEST_F(ClienteE2E, MonitorYRuleta)
{
    arrancar();
    esperar_o_fallar(inicio_bien());
    if (!cli().hilos) {
        // No monitor: the line stays quiet while no key comes.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(placa->peticiones().size(), 1u);
        terminar_con_esc();
        EXPECT_EQ(prog->bruto(), inicio_bien() + "\n");
        return;
    }

    // Board answering: about one PING per 100 ms plus the exchange, and one
    // spinner step per successful PING.
    const auto t0 = placa_sim::Reloj::now();
    std::this_thread::sleep_for(2s);
    const auto t1 = placa_sim::Reloj::now();
    const double por_segundo = static_cast<double>(pings_entre(t0, t1)) / 2.0;
    RecordProperty("pings_por_segundo", std::to_string(por_segundo));
    EXPECT_GE(por_segundo, 3.0);
    EXPECT_LE(por_segundo, 12.0);
    // Frames first: each frame's PING reached the board before it.
    const std::size_t marcos = prog->salida().marcos.size();
    const std::size_t pings = pings_entre({}, placa_sim::Reloj::now());
    EXPECT_GE(marcos + 3, pings);
    EXPECT_LE(marcos, pings);

    // Unplugged: the spinner stands still and nothing is printed, while the
    // monitor goes on trying.
    // The monitor draws a PING's frame before it sleeps and sends the next
    // one, so once two unanswered PINGs have come the last frame is out.
    placa->por_defecto(Accion::silencio());
    ASSERT_TRUE(esperar_pings_desde(placa_sim::Reloj::now(), 2));
    const std::size_t quieto = prog->salida().marcos.size();
    const std::string texto_quieto = prog->salida().texto;
    ASSERT_TRUE(esperar_pings_desde(placa_sim::Reloj::now(), 3));
    EXPECT_EQ(prog->salida().marcos.size(), quieto);
    EXPECT_EQ(prog->salida().texto, texto_quieto);

    // Plugged back: it turns again, where it stood.
    placa->por_defecto(Accion::normal());
    EXPECT_TRUE(prog->esperar([&](const e2e::Separado &s) { return s.marcos.size() >= quieto + 3; }, 10s));

    terminar_con_esc();
    const e2e::Separado s = prog->salida();
    EXPECT_EQ(visible(s.texto), visible(inicio_bien() + "\n"));
    revisar_marcos(s);
}

}  // namespace
