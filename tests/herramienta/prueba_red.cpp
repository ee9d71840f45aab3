// A board on another machine: the simulated board is served on the network
// by ser2net (on 127.0.0.1, a free port) and brought back as a local
// pseudo-terminal by socat, and darvel works through it unchanged.  Then
// networks that misbehave, through a relay written here: one that delays
// and stalls the board's answers, and an echo peer that spreads its bytes.
#include "bucle.h"
#include "ejecutar.h"

#include "placa_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool acepta(int puerto)
{
    const int s = prueba::conectar_en_bucle(puerto);
    if (s >= 0)
        close(s);
    return s >= 0;
}

template <typename F>
bool esperar(F cond, std::chrono::milliseconds limite)
{
    const auto hasta = std::chrono::steady_clock::now() + limite;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > hasta)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(Red, IdYUploadPorSer2netYSocat)
{
    for (const char *p : {"ser2net", "socat", "srec_cat"})
        if (!ejecutar::hay_programa(p))
            GTEST_SKIP() << p << " no est\xE1 instalado (paquetes ser2net, socat, srecord)";

    placa_sim::Placa placa;
    ejecutar::Carpeta c;
    const ejecutar::Ser2net ser2net(c, placa.ruta_esclavo(), false);
    const int puerto = ser2net.puerto();
    ASSERT_GT(puerto, 0);
    ASSERT_TRUE(esperar([&] { return acepta(puerto); }, 10s)) << ser2net.registro();

    const std::string tty = c / "tty";
    ejecutar::Proceso socat("socat", {"pty,link=" + tty + ",raw,echo=0",
                                      "tcp:127.0.0.1:" + std::to_string(puerto)},
                            c / "socat.log");
    ASSERT_TRUE(esperar([&] { return std::filesystem::exists(tty); }, 10s))
        << ejecutar::leer_fichero(c / "socat.log");

    auto r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", tty, "id"});
    EXPECT_EQ(r.estado, 0) << r.errores << ser2net.registro();
    EXPECT_EQ(r.salida, "DV-GENERIC-68HC11E2-BRAMEL-1\n");

    std::mt19937 g(3);
    std::string datos(300, '\0');
    for (auto &b : datos)
        b = static_cast<char>(g());
    ejecutar::escribir_fichero(c / "datos.bin", datos);
    ASSERT_EQ(ejecutar::sistema("srec_cat " + c / "datos.bin" + " -binary -offset 0x8000 -o " +
                                c / "datos.s19"),
              0);
    r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", tty, "upload", c / "datos.s19"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    for (std::size_t i = 0; i < datos.size(); ++i)
        ASSERT_EQ(placa.leer(static_cast<std::uint16_t>(0x8000 + i)), static_cast<std::uint8_t>(datos[i]))
            << "en " << i;
}

// The same board straight over TCP: tcp://HOST:PORT is a device too.
TEST(Red, TcpDirectoPorSer2net)
{
    if (!ejecutar::hay_programa("ser2net"))
        GTEST_SKIP() << "ser2net no est\xE1 instalado";
    placa_sim::Placa placa;
    ejecutar::Carpeta c;
    const ejecutar::Ser2net ser2net(c, placa.ruta_esclavo(), true);
    const int puerto = ser2net.puerto();
    ASSERT_GT(puerto, 0);
    ASSERT_TRUE(esperar([&] { return acepta(puerto); }, 10s)) << ser2net.registro();
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(puerto);
    auto r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", tcp, "id"});
    EXPECT_EQ(r.estado, 0) << r.errores << ser2net.registro();
    EXPECT_EQ(r.salida, "DV-GENERIC-68HC11E2-BRAMEL-1\n");
    ejecutar::escribir_fichero(c / "datos.bin", "por la red");
    r = ejecutar::correr(DARVEL_PROGRAMA, {"-q", "-d", tcp, "upload", c / "datos.bin", "--addr", "0x100"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(placa.leer(0x100), 'p');
    EXPECT_EQ(placa.leer(0x109), 'd');
}

}  // namespace

namespace {

// A line that goes away in the middle of an upload and comes back on the
// same path: socat makes the board's terminal a pseudo-terminal at a link,
// is ended part way, and started again a second later.  With --reconnect
// the upload goes on where it stopped and verifies: every byte written once
// or again, none skipped.  Without it: status 74 and how far it got.
class Reconexion : public testing::TestWithParam<bool> {};

TEST_P(Reconexion, SubidaQueSeCortaYVuelve)
{
    if (!ejecutar::hay_programa("socat"))
        GTEST_SKIP() << "socat no est\xE1 instalado";
    const bool reconectar = GetParam();
    placa_sim::Placa placa;
    ejecutar::Carpeta c;
    const std::string tty = c / "tty";
    const std::vector<std::string> socat_args = {"pty,link=" + tty + ",raw,echo=0",
                                                 "FILE:" + placa.ruta_esclavo() + ",raw,echo=0"};
    std::optional<ejecutar::Proceso> socat;
    socat.emplace("socat", socat_args, c / "socat.log");
    ASSERT_TRUE(esperar([&] { return std::filesystem::exists(tty); }, 10s))
        << ejecutar::leer_fichero(c / "socat.log");

    std::mt19937 g(5);
    std::string datos(2000, '\0');
    for (auto &b : datos)
        b = static_cast<char>(g());
    ejecutar::escribir_fichero(c / "datos.bin", datos);
    std::vector<std::string> args{"-q", "-r", "0", "-d", tty, "upload", c / "datos.bin", "--addr", "0x1000"};
    if (reconectar)
        args.insert(args.begin(), {"--reconnect", "5"});
    ejecutar::Resultado r;
    std::thread darvel([&] { r = ejecutar::correr(DARVEL_PROGRAMA, args); });
    ASSERT_TRUE(placa.esperar_peticiones(300, 10000ms));
    socat.reset();
    std::this_thread::sleep_for(1s);
    socat.emplace("socat", socat_args, c / "socat2.log");
    darvel.join();

    if (!reconectar) {
        EXPECT_EQ(r.estado, 74) << r.errores;
        EXPECT_NE(r.errores.find("la línea se cerró"), std::string::npos) << r.errores;
        const auto p = r.errores.find("darvel: escritos ");
        ASSERT_NE(p, std::string::npos) << r.errores;
        EXPECT_NE(r.errores.find(" de 2000 bytes antes de parar\n", p), std::string::npos) << r.errores;
        return;
    }
    EXPECT_EQ(r.estado, 0) << r.errores;
    for (std::size_t i = 0; i < datos.size(); ++i)
        ASSERT_EQ(placa.leer(static_cast<std::uint16_t>(0x1000 + i)), static_cast<std::uint8_t>(datos[i]))
            << "en " << i;
    // The STOREs in order: each at the address before it (the cut one made
    // again) or the next.
    std::vector<std::uint16_t> dirs;
    for (const auto &p : placa.peticiones())
        if (p.codigo == 'S')
            dirs.push_back(p.dir);
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.front(), 0x1000);
    EXPECT_EQ(dirs.back(), 0x1000 + datos.size() - 1);
    for (std::size_t i = 1; i < dirs.size(); ++i)
        ASSERT_TRUE(dirs[i] == dirs[i - 1] || dirs[i] == dirs[i - 1] + 1) << i << ": " << dirs[i - 1] << " -> " << dirs[i];
}

INSTANTIATE_TEST_SUITE_P(Red, Reconexion, testing::Values(true, false),
                         [](const auto &i) { return i.param ? "con_reconnect" : "sin_reconnect"; });

// A board whose every answer comes 250 ms late, past the library's own
// limit: --timeout 1000 must hold for the line that comes back after the cut
// too, or its requests time out (status 1 with -r 0).
TEST(ReconexionAjustes, LaLineaQueVuelveTieneElLimiteDeTimeout)
{
    if (!ejecutar::hay_programa("socat"))
        GTEST_SKIP() << "socat no est\xE1 instalado";
    placa_sim::Placa placa;
    for (int i = 0; i < 60; ++i)
        placa.encolar(placa_sim::Accion::tarde(250ms));
    ejecutar::Carpeta c;
    const std::string tty = c / "tty";
    const std::vector<std::string> socat_args = {"pty,link=" + tty + ",raw,echo=0",
                                                 "FILE:" + placa.ruta_esclavo() + ",raw,echo=0"};
    std::optional<ejecutar::Proceso> socat;
    socat.emplace("socat", socat_args, c / "socat.log");
    ASSERT_TRUE(esperar([&] { return std::filesystem::exists(tty); }, 10s))
        << ejecutar::leer_fichero(c / "socat.log");
    ejecutar::Resultado r;
    std::thread darvel([&] {
        r = ejecutar::correr(DARVEL_PROGRAMA, {"-q", "-r", "0", "--timeout", "1000", "--reconnect", "10", "-d",
                                               tty, "ping", "-c", "8"});
    });
    ASSERT_TRUE(placa.esperar_peticiones(3, 10000ms));
    socat.reset();
    std::this_thread::sleep_for(500ms);
    socat.emplace("socat", socat_args, c / "socat2.log");
    darvel.join();
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_GE(placa.cuantas_peticiones(), 8u);
}

}  // namespace

namespace {

// The same board through ser2net's telnet(rfc2217) accepter: bytes 0xFF
// are data like any other, and tcp:// to it says to use rfc2217://.
TEST(Red, Rfc2217PorSer2netConBytes0xFF)
{
    if (!ejecutar::hay_programa("ser2net"))
        GTEST_SKIP() << "ser2net no est\xE1 instalado";
    placa_sim::Placa placa;
    ejecutar::Carpeta c;
    const ejecutar::Ser2net ser2net(c, placa.ruta_esclavo(), true, true);
    const int puerto = ser2net.puerto();
    ASSERT_GT(puerto, 0);
    ASSERT_TRUE(esperar([&] { return acepta(puerto); }, 10s)) << ser2net.registro();
    const std::string destino = "127.0.0.1:" + std::to_string(puerto);
    const std::string rfc = "rfc2217://" + destino;

    auto r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", rfc, "store", "0x10", "0xff"});
    EXPECT_EQ(r.estado, 0) << r.errores << ser2net.registro();
    EXPECT_EQ(placa.leer(0x10), 0xFF);
    r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", rfc, "store", "0xff", "0x12"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(placa.leer(0xFF), 0x12);
    r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", rfc, "load", "0x10"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.salida, "ff\n");

    // An erased flash region: 4 KiB of 0xFF, written and verified.
    ejecutar::escribir_fichero(c / "borrado.bin", std::string(4096, '\xFF'));
    r = ejecutar::correr(DARVEL_PROGRAMA, {"-q", "-d", rfc, "upload", c / "borrado.bin", "--addr", "0x4000"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    for (std::uint16_t d = 0x4000; d < 0x5000; ++d)
        ASSERT_EQ(placa.leer(d), 0xFF) << "en " << d;

    r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", "tcp://" + destino, "id"});
    EXPECT_EQ(r.estado, 74) << r.errores;
    EXPECT_NE(r.errores.find("rfc2217://"), std::string::npos) << r.errores;
}

// --reset against pyserial's RFC 2217 server example on loop:// (its log
// says what each SET-CONTROL did), and a sequence that is not one.
TEST(Red, ResetPorRfc2217)
{
    const std::string ejemplo = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";
    if (!std::filesystem::exists(ejemplo) || ejecutar::sistema("/usr/bin/python3 -c 'import serial' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-serial no est\xE1 instalado";
    auto r = ejecutar::correr(DARVEL_PROGRAMA, {"--reset", "D0|R1|Z9", "-d", "rfc2217://127.0.0.1:1", "ping"});
    EXPECT_EQ(r.estado, 64);
    EXPECT_NE(r.errores.find("\xC2\xABZ9\xC2\xBB"), std::string::npos) << r.errores;

    ejecutar::Carpeta c;
    const int puerto = ejecutar::puerto_libre();
    ejecutar::Proceso servidor("/usr/bin/python3", {ejemplo, "-v", "-p", std::to_string(puerto), "loop://"},
                               c / "servidor.log");
    ASSERT_TRUE(esperar([&] { return acepta(puerto); }, 10s)) << ejecutar::leer_fichero(c / "servidor.log");
    // The server serves one client at a time: the probe's connection must
    // be over before darvel's.
    std::this_thread::sleep_for(200ms);
    // loop:// sends the request back: PING's echo is a wrong answer, but
    // the reset has been run before it.
    r = ejecutar::correr(DARVEL_PROGRAMA, {"-r", "0", "--reset", "D0|R1|W0.05|D1|R0", "-d",
                                           "rfc2217://127.0.0.1:" + std::to_string(puerto), "ping"});
    EXPECT_EQ(r.errores.find("no se puede"), std::string::npos) << r.errores;
    std::string registro;
    ASSERT_TRUE(esperar(
        [&] {
            registro = ejecutar::leer_fichero(c / "servidor.log");
            return registro.find("changed RTS to inactive") != std::string::npos;
        },
        10s))
        << registro;
    const auto dtr_no = registro.find("changed DTR to inactive");
    const auto rts_si = registro.find("changed RTS to active");
    const auto dtr_si = registro.find("changed DTR to active");
    const auto rts_no = registro.find("changed RTS to inactive");
    ASSERT_NE(dtr_no, std::string::npos) << registro;
    EXPECT_LT(dtr_no, rts_si) << registro;
    EXPECT_LT(rts_si, dtr_si) << registro;
    EXPECT_LT(dtr_si, rts_no) << registro;
}

using Espera = std::chrono::milliseconds;

// A network between darvel and a board, written here: a TCP server on
// 127.0.0.1 that serves one client at a time.  With a board's terminal it
// hands the client's bytes to the board at once, and each chunk that the
// board sends back after the delay that `retraso` gives it, a little after
// the chunk before it at the soonest (a stream keeps its order).  With no
// terminal it is an echo peer: every byte back alone, `retraso` after the
// one before.
class Red {
public:
    Red(const std::string &terminal, std::function<Espera()> retraso) : retraso_(std::move(retraso))
    {
        escucha_ = prueba::escuchar_en_bucle(4, &puerto_);
        if (!terminal.empty())
            tty_ = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (pipe2(parar_, O_CLOEXEC) != 0)
            parar_[0] = parar_[1] = -1;
        hilo_ = std::thread([this] { servir(); });
    }
    ~Red()
    {
        (void)!write(parar_[1], "x", 1);
        hilo_.join();
        for (int fd : {escucha_, tty_, parar_[0], parar_[1]})
            if (fd >= 0)
                close(fd);
    }
    Red(const Red &) = delete;
    Red &operator=(const Red &) = delete;

    bool lista() const { return puerto_ > 0 && parar_[0] >= 0; }
    std::string ruta() const { return "tcp://127.0.0.1:" + std::to_string(puerto_); }

private:
    using Reloj = std::chrono::steady_clock;
    struct Trozo {
        Reloj::time_point cuando;
        std::vector<std::uint8_t> bytes;
    };

    void servir()
    {
        for (;;) {
            pollfd p[2] = {{escucha_, POLLIN, 0}, {parar_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || p[1].revents != 0)
                return;
            const int c = accept4(escucha_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            const int si = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
            const bool seguir = atender(c);
            close(c);
            if (!seguir)
                return;
        }
    }

    // Serves the client `c` until it goes (true) or the network is stopped.
    bool atender(int c)
    {
        std::deque<Trozo> salida;
        Reloj::time_point ultimo{};
        std::uint8_t buf[256];
        // What the board sent while nobody was connected goes nowhere.
        while (tty_ >= 0 && read(tty_, buf, sizeof buf) > 0) {
        }
        for (;;) {
            int espera = -1;
            if (!salida.empty()) {
                const auto falta = salida.front().cuando - Reloj::now();
                espera = static_cast<int>(
                    std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(falta).count()));
            }
            pollfd p[3] = {{c, POLLIN, 0}, {parar_[0], POLLIN, 0}, {tty_, POLLIN, 0}};
            if (poll(p, tty_ >= 0 ? 3 : 2, espera) < 0 && errno != EINTR)
                return false;
            if (p[1].revents != 0)
                return false;
            if (p[0].revents != 0) {
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    return true;
                if (tty_ >= 0) {
                    (void)!write(tty_, buf, static_cast<std::size_t>(n));
                } else {
                    for (ssize_t k = 0; k < n; ++k) {
                        ultimo = std::max(ultimo, Reloj::now()) + retraso_();
                        salida.push_back({ultimo, {buf[k]}});
                    }
                }
            }
            if (tty_ >= 0 && (p[2].revents & POLLIN) != 0) {
                const ssize_t n = read(tty_, buf, sizeof buf);
                if (n > 0) {
                    ultimo = std::max(Reloj::now() + retraso_(), ultimo + std::chrono::milliseconds(2));
                    salida.push_back({ultimo, {buf, buf + n}});
                }
            }
            while (!salida.empty() && salida.front().cuando <= Reloj::now()) {
                const auto &b = salida.front().bytes;
                (void)!send(c, b.data(), b.size(), MSG_NOSIGNAL);
                salida.pop_front();
            }
        }
    }

    std::function<Espera()> retraso_;
    int escucha_ = -1;
    int puerto_ = -1;
    int tty_ = -1;
    int parar_[2] = {-1, -1};
    std::thread hilo_;
};

// tcp:// through a network whose answers come 5 to 20 ms late and one in
// twelve 250 ms late (a link that stalls now and then): darvel with retries
// waits out each stall, and every byte is the board's.
TEST(Red, TcpConParonesDaLosBytesDeLaPlaca)
{
    placa_sim::Placa placa;
    const auto datos = ejecutar::al_azar(30, 4);
    for (std::size_t i = 0; i < datos.size(); ++i)
        placa.escribir(static_cast<std::uint16_t>(i), datos[i]);
    ejecutar::Carpeta c;
    Red red(placa.ruta_esclavo(), [g = std::mt19937(8), trozos = 0]() mutable {
        return ++trozos % 12 == 0 ? Espera(250) : Espera(5 + g() % 16);
    });
    ASSERT_TRUE(red.lista());
    const auto r = ejecutar::correr(DARVEL_PROGRAMA, {"-q", "-r", "5", "-d", red.ruta(), "load", "0",
                                                      std::to_string(datos.size()), "-o", c / "f.bin"});
    ASSERT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(ejecutar::leer_fichero(c / "f.bin"), ejecutar::como_texto(datos));
}

// A TCP peer that echoes what it is sent (a loopback plug behind a network
// serial server), each byte 20 to 80 ms after the one before: neither a
// LOAD whose echo begins as its answer would nor a STORE takes it for the
// board's answer, first try or retry.
TEST(Red, UnEcoQueLaRedEspaciaNoPasaPorRespuesta)
{
    Red eco("", [g = std::mt19937(6)]() mutable { return Espera(20 + g() % 61); });
    ASSERT_TRUE(eco.lista());
    const std::vector<std::vector<std::string>> ordenes = {{"load", "0x1234"}, {"store", "0x1234", "5"}};
    for (const auto &orden : ordenes) {
        SCOPED_TRACE(orden.front());
        std::vector<std::string> args = {"-r", "1", "-d", eco.ruta()};
        args.insert(args.end(), orden.begin(), orden.end());
        const auto r = ejecutar::correr(DARVEL_PROGRAMA, args);
        EXPECT_EQ(r.estado, 2) << r.salida << r.errores;
        EXPECT_EQ(r.salida, "");
    }
}

}  // namespace
