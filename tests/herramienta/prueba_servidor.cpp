// The board server `darvel serve` and its client darvel://: the program
// serves the simulated board on 127.0.0.1, and the library's lines (and raw
// sockets, for what a client of ours never does) are its clients.
#include "abierta.h"
#include "darvelh.h"
#include "ejecutar.h"
#include "placa_sim.h"
#include "retraso.h"

#include "dv-protocolo-red.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using placa_sim::Accion;
using placa_sim::Placa;
using Reloj = std::chrono::steady_clock;

template <typename F>
bool esperar(F cond, std::chrono::milliseconds limite)
{
    const auto hasta = Reloj::now() + limite;
    while (!cond()) {
        if (Reloj::now() > hasta)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// `darvel serve` on one device, its stderr and its log (--log -) in one
// file; it is stopped (SIGTERM) at the end.
class Servidor {
public:
    Servidor(const std::string &disp, std::vector<std::string> opciones = {}, int puerto = 0,
             std::vector<std::string> globales = {})
    {
        std::vector<std::string> args = globales;
        args.insert(args.end(), {"serve", "--log", "-", "--listen", "127.0.0.1:" + std::to_string(puerto)});
        args.insert(args.end(), opciones.begin(), opciones.end());
        args.push_back(disp);
        proceso_.emplace(DARVEL_PROGRAMA, args, carpeta_ / "servidor.log");
        const std::string marca = "sirviendo en 127.0.0.1:";
        esperar(
            [&] {
                const std::string r = registro();
                const auto p = r.find(marca);
                if (p == std::string::npos)
                    return false;
                puerto_ = std::atoi(r.c_str() + p + marca.size());
                return true;
            },
            10s);
    }
    int puerto() const { return puerto_; }
    std::string url() const { return "darvel://127.0.0.1:" + std::to_string(puerto_); }
    std::string registro() const { return ejecutar::leer_fichero(carpeta_ / "servidor.log"); }
    bool en_registro(const std::string &s, std::chrono::milliseconds limite = 10s) const
    {
        return esperar([&] { return registro().find(s) != std::string::npos; }, limite);
    }
    void matar()
    {
        kill(proceso_->pid(), SIGKILL);
        proceso_.reset();
    }

private:
    ejecutar::Carpeta carpeta_;
    std::optional<ejecutar::Proceso> proceso_;
    int puerto_ = -1;
};

using prueba::Abierta;

// A socket of the test's own on 127.0.0.1:`puerto`, for what no client of
// ours does.
struct Crudo {
    explicit Crudo(int puerto, int buffer_recepcion = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (buffer_recepcion > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_recepcion, sizeof buffer_recepcion);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(puerto));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Crudo()
    {
        if (fd >= 0)
            close(fd);
    }
    Crudo(const Crudo &) = delete;
    Crudo &operator=(const Crudo &) = delete;

    // Up to `n` bytes, whatever came within `limite`; stops at the end of
    // the stream.
    std::string leer(std::size_t n, std::chrono::milliseconds limite = 3s)
    {
        std::string s;
        const auto hasta = Reloj::now() + limite;
        while (s.size() < n && Reloj::now() < hasta) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char b[256];
            const ssize_t r = recv(fd, b, std::min(sizeof b, n - s.size()), 0);
            if (r <= 0) {
                cerrada = true;
                break;
            }
            s.append(b, static_cast<std::size_t>(r));
        }
        return s;
    }
    bool enviar(const std::string &s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
    // The greeting both ways, as a client of ours makes it.
    bool presentarse()
    {
        const std::string saludo = DV_RED_SALUDO;
        return leer(saludo.size()) == saludo && enviar(DV_RED_CLIENTE) && leer(1) == std::string(1, DV_RED_OK);
    }
    // Whether the server ends the connection within `limite`.
    bool se_cierra(std::chrono::milliseconds limite)
    {
        leer(1 << 20, limite);
        return cerrada;
    }

    int fd = -1;
    bool cerrada = false;
};

// ---- Every status, as the client gets it ----

struct CasoEstado {
    const char *nombre;
    std::vector<std::string> opciones;
    std::function<void(Placa &)> preparar;  // what the board does with the request
    int servicio;                           // DV_REQ_LOAD or DV_REQ_STORE
    int r, causa, erroneo;
    bool sigue;  // the next request on the connection is answered
};

class Estados : public testing::TestWithParam<CasoEstado> {};

TEST_P(Estados, CadaEstadoLlegaAlClienteConSuCausa)
{
    const CasoEstado &c = GetParam();
    Placa placa;
    placa.escribir(0x100, 0x5A);
    placa.escribir(0x200, 0xA5);
    Servidor s(placa.ruta(), c.opciones);
    Abierta l(dv_linea_abrir(s.url().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr) << std::strerror(errno) << s.registro();
    c.preparar(placa);
    byte v = 0xEE;
    errno = 0;
    const int r = c.servicio == DV_REQ_LOAD ? dv_linea_load(l.l, 0x100, &v) : dv_linea_store(l.l, 0x100, 7);
    const int causa = errno;
    EXPECT_EQ(r, c.r);
    if (r != DV_OK) {
        EXPECT_EQ(causa, c.causa) << std::strerror(causa);
    }
    EXPECT_EQ(dv_linea_respuesta_erronea(l.l), c.erroneo);
    if (c.servicio == DV_REQ_LOAD) {
        EXPECT_EQ(v, c.r == DV_OK ? 0x5A : 0xEE);
    }
    if (c.sigue) {
        // The connection goes on, and the next answer is its own request's.
        byte w = 0;
        EXPECT_EQ(dv_linea_load(l.l, 0x200, &w), DV_OK) << std::strerror(errno);
        EXPECT_EQ(w, 0xA5);
    }
    if (c.causa == EACCES) {
        EXPECT_EQ(placa.leer(0x100), 0x5A);
        EXPECT_TRUE(s.en_registro("\"what\":\"rechazo\"")) << s.registro();
    }
}

const CasoEstado kEstados[] = {
    {"ok", {}, [](Placa &) {}, DV_REQ_LOAD, DV_OK, 0, -1, true},
    {"tiempo", {}, [](Placa &p) { p.encolar(Accion::silencio()); }, DV_REQ_LOAD, DV_TIMEOUT, ETIMEDOUT, -1, true},
    {"erronea", {}, [](Placa &p) { p.encolar(Accion::primer_byte('?')); }, DV_REQ_LOAD, DV_ERROR, EBADMSG, '?', true},
    {"corta", {}, [](Placa &p) { p.encolar(Accion::con_extra({1, 2})); }, DV_REQ_LOAD, DV_ERROR, EBADMSG, -1, true},
    {"fallo_de_linea", {}, [](Placa &p) { p.encolar(Accion::colgar()); }, DV_REQ_LOAD, DV_ERROR, EPIPE, -1, false},
    {"solo_lectura", {"--read-only"}, [](Placa &) {}, DV_REQ_STORE, DV_ERROR, EACCES, -1, true},
};

INSTANTIATE_TEST_SUITE_P(Servidor, Estados, testing::ValuesIn(kEstados),
                         [](const auto &i) { return std::string(i.param.nombre); });

// ---- Opens that fail, and why ----

TEST(Servidor, UnaAperturaRechazadaDiceSuCausa)
{
    Placa placa;
    {
        Servidor s(placa.ruta(), {"--max-clients", "1"});
        Abierta uno(dv_linea_abrir(s.url().c_str(), 0, 0));
        ASSERT_NE(uno.l, nullptr);
        errno = 0;
        EXPECT_EQ(dv_linea_abrir(s.url().c_str(), 0, 0), nullptr);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_TRUE(s.en_registro("demasiados clientes")) << s.registro();
        dv_linea_cerrar(uno.l);
        uno.l = nullptr;
        // Its place is free again once the first has gone.
        EXPECT_TRUE(esperar([&] {
            Abierta otra(dv_linea_abrir(s.url().c_str(), 0, 0));
            return otra.l != nullptr;
        }, 5s));
    }
    for (const auto &[red, abre] : {std::pair{"10.0.0.0/8", false}, std::pair{"127.0.0.0/8", true}}) {
        Servidor s(placa.ruta(), {"--allow", "192.168.1.0/24", "--allow", red});
        errno = 0;
        Abierta l(dv_linea_abrir(s.url().c_str(), 0, 0));
        EXPECT_EQ(l.l != nullptr, abre) << red;
        if (!abre) {
            EXPECT_EQ(errno, EACCES) << red;
        }
    }
    // A peer that is not a board server: another greeting, or none (a
    // board served raw by ser2net says nothing until it is asked).
    {
        const int escucha = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t largo = sizeof a;
        ASSERT_EQ(bind(escucha, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(escucha, 4), 0);
        getsockname(escucha, reinterpret_cast<sockaddr *>(&a), &largo);
        std::thread otro([&] {
            const int c = accept(escucha, nullptr, nullptr);
            (void)!write(c, "SSH-2.0-otro\r\n", 14);
            std::this_thread::sleep_for(200ms);
            close(c);
        });
        errno = 0;
        const std::string url = "darvel://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        EXPECT_EQ(dv_linea_abrir(url.c_str(), 0, 0), nullptr);
        EXPECT_EQ(errno, EPROTO);
        otro.join();
        close(escucha);
    }
    if (ejecutar::hay_programa("ser2net")) {
        ejecutar::Carpeta c;
        const ejecutar::Ser2net ser2net(c, placa.ruta_esclavo(), true);
        ASSERT_TRUE(esperar([&] { return Crudo(ser2net.puerto()).fd >= 0; }, 10s)) << ser2net.registro();
        placa.borrar_registro();
        errno = 0;
        const std::string url = "darvel://127.0.0.1:" + std::to_string(ser2net.puerto());
        EXPECT_EQ(dv_linea_abrir(url.c_str(), 0, 0), nullptr);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_TRUE(placa.bytes_recibidos().empty());
    }
}

// ---- Several clients on one board ----

TEST(Servidor, DosClientesRecibenCadaUnoSoloLoSuyo)
{
    Placa placa;
    Servidor s(placa.ruta());
    constexpr int kVeces = 300;
    std::atomic<int> ajenas{0}, fallidas{0};
    auto cliente = [&](int k) {
        Abierta l(dv_linea_abrir(s.url().c_str(), 0, 0));
        if (l.l == nullptr) {
            ++fallidas;
            return;
        }
        std::mt19937 g(static_cast<unsigned>(k));
        const unsigned base = 0x1000u * static_cast<unsigned>(k + 1);
        std::vector<int> propios(16, -1);
        for (int i = 0; i < kVeces; ++i) {
            const unsigned d = g() % 16;
            if (g() % 2 == 0) {
                // Each client's values carry its own mark in the high bit.
                const byte v = static_cast<byte>((k << 7) | (g() & 0x7F));
                if (dv_linea_store(l.l, base + d, v) != DV_OK)
                    ++fallidas;
                else
                    propios[d] = v;
            } else {
                byte v = 0;
                if (dv_linea_load(l.l, base + d, &v) != DV_OK)
                    ++fallidas;
                else if (propios[d] >= 0 && v != propios[d])
                    ++ajenas;
            }
        }
    };
    std::thread a(cliente, 0), b(cliente, 1);
    a.join();
    b.join();
    EXPECT_EQ(fallidas.load(), 0) << s.registro();
    EXPECT_EQ(ajenas.load(), 0);
}

// A client killed while its request is on the board: the board's answer
// goes nowhere, and the other client's requests go on with their own.
TEST(Servidor, UnClienteMuertoAMitadNoCuestaANadieNada)
{
    Placa placa;
    placa.escribir(0x300, 0x33);
    placa.guion([](const placa_sim::Peticion &p) -> std::optional<Accion> {
        if (p.codigo == 'L' && p.dir == 0x777)
            return Accion::tarde(std::chrono::microseconds(80000));
        return std::nullopt;
    });
    Servidor s(placa.ruta());
    Crudo crudo(s.puerto());
    ASSERT_TRUE(crudo.presentarse());
    const pid_t hijo = fork();
    ASSERT_GE(hijo, 0);
    if (hijo == 0) {
        const char pedir[] = {'L', 0x77, 0x07};
        (void)!send(crudo.fd, pedir, sizeof pedir, MSG_NOSIGNAL);
        pause();
        _exit(0);
    }
    close(crudo.fd);
    crudo.fd = -1;
    ASSERT_TRUE(placa.esperar_peticiones(1, 5000ms));
    kill(hijo, SIGKILL);
    waitpid(hijo, nullptr, 0);
    Abierta l(dv_linea_abrir(s.url().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    for (int i = 0; i < 20; ++i) {
        byte v = 0;
        ASSERT_EQ(dv_linea_load(l.l, 0x300, &v), DV_OK) << i << ": " << std::strerror(errno);
        ASSERT_EQ(v, 0x33) << i;
    }
    EXPECT_TRUE(s.en_registro("\"what\":\"fin\"")) << s.registro();
}

// A client that sends and never reads: its output backs up and it is
// closed, while another client is served all along.
TEST(Servidor, UnClienteQueNoLeeSeCierraSinPararAOtros)
{
    placa_sim::Config sin_registro;
    sin_registro.registro = false;
    Placa placa(sin_registro);
    Servidor s(placa.ruta());
    Crudo sordo(s.puerto(), 2048);
    ASSERT_TRUE(sordo.presentarse());
    std::atomic<bool> parar{false};
    std::thread inundar([&] {
        const std::string ids(256, 'I');
        const auto hasta = Reloj::now() + 30s;
        while (!parar && Reloj::now() < hasta) {
            if (send(sordo.fd, ids.data(), ids.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                if (errno != EAGAIN)
                    break;
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    Abierta l(dv_linea_abrir(s.url().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    int bien = 0;
    const bool cerrado = esperar([&] {
        byte is, im, ipv;
        bien += dv_linea_id(l.l, &is, &im, &ipv) == DV_OK;
        return s.registro().find("no lee") != std::string::npos;
    }, 30s);
    parar = true;
    inundar.join();
    EXPECT_TRUE(cerrado) << s.registro();
    EXPECT_GT(bien, 0);
    byte is, im, ipv;
    EXPECT_EQ(dv_linea_id(l.l, &is, &im, &ipv), DV_OK);
}

TEST(Servidor, UnClienteOciosoSeCierra)
{
    Placa placa;
    Servidor s(placa.ruta(), {"--idle", "0.3"});
    Abierta l(dv_linea_abrir(s.url().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
    ASSERT_TRUE(s.en_registro("ociosa", 5s)) << s.registro();
    errno = 0;
    EXPECT_EQ(dv_linea_ping(l.l), DV_ERROR);
    EXPECT_EQ(errno, EPIPE);
}

// ---- Time: the board's limits at the server, the network's at the client ----

// A board that answers after the server's limit: the client gets the
// server's time-out, and the late answer never passes for the next one's.
TEST(Servidor, UnaPlacaTardiaDaTiempoYNingunByteCorrido)
{
    Placa placa;
    for (int k = 0; k < 8; ++k)
        placa.escribir(static_cast<std::uint16_t>(0x400 + k), static_cast<std::uint8_t>(0x40 + k));
    placa.guion([](const placa_sim::Peticion &p) -> std::optional<Accion> {
        if (p.dir % 2 == 1)
            return Accion::tarde(std::chrono::microseconds(150000));
        return std::nullopt;
    });
    Servidor s(placa.ruta());
    Abierta l(dv_linea_abrir(s.url().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    for (int k = 0; k < 8; ++k) {
        byte v = 0;
        const int r = dv_linea_load(l.l, 0x400u + static_cast<unsigned>(k), &v);
        if (k % 2 == 1) {
            EXPECT_EQ(r, DV_TIMEOUT) << k;
        } else {
            EXPECT_EQ(r, DV_OK) << k;
            EXPECT_EQ(v, 0x40 + k) << k;
        }
    }
}

// 60 ms each way: every answer comes after the board's 100 ms limit, and
// none is a time-out, one by one or in a batch.
TEST(Servidor, UnaRedLentaNoDaTiemposFalsos)
{
    Placa placa;
    for (int k = 0; k < 256; ++k)
        placa.escribir(static_cast<std::uint16_t>(0x2000 + k), static_cast<std::uint8_t>(k ^ 0x5A));
    Servidor s(placa.ruta());
    prueba::Retraso red(s.puerto(), 60ms);
    const std::string url = "darvel://127.0.0.1:" + std::to_string(red.puerto());
    Abierta l(dv_linea_abrir(url.c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr) << std::strerror(errno);
    for (int k = 0; k < 5; ++k) {
        byte v = 0;
        const auto t0 = Reloj::now();
        ASSERT_EQ(dv_linea_load(l.l, 0x2000u + static_cast<unsigned>(k), &v), DV_OK) << k;
        EXPECT_GE(Reloj::now() - t0, 120ms);
        EXPECT_EQ(v, k ^ 0x5A);
    }
    std::vector<dv_lote_op_t> ops(256);
    for (unsigned k = 0; k < ops.size(); ++k) {
        ops[k] = {};
        ops[k].servicio = DV_REQ_LOAD;
        ops[k].dir = 0x2000 + k;
    }
    ASSERT_EQ(dv_linea_lote(l.l, ops.data(), ops.size(), DV_LOTE_PARAR), DV_OK) << std::strerror(errno);
    for (unsigned k = 0; k < ops.size(); ++k)
        ASSERT_EQ(ops[k].valor, (k ^ 0x5A) & 0xFF) << k;
}

// ---- Ends ----

// The server killed: the client's next request fails with EPIPE; the
// tool's --reconnect rides over it and finishes the upload through the
// server started again.
TEST(Servidor, ElServidorMuertoDaEpipeYReconnectSigue)
{
    Placa placa;
    std::optional<Servidor> s;
    s.emplace(placa.ruta());
    const int puerto = s->puerto();
    {
        Abierta l(dv_linea_abrir(s->url().c_str(), 0, 0));
        ASSERT_NE(l.l, nullptr);
        EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
        s->matar();
        errno = 0;
        EXPECT_EQ(dv_linea_ping(l.l), DV_ERROR);
        EXPECT_EQ(errno, EPIPE);
    }
    s.emplace(placa.ruta(), std::vector<std::string>{}, puerto);
    ASSERT_EQ(s->puerto(), puerto) << s->registro();

    ejecutar::Carpeta c;
    const auto datos = ejecutar::al_azar(2000, 9);
    ejecutar::escribir_fichero(c / "datos.bin", ejecutar::como_texto(datos));
    placa.borrar_registro();
    ejecutar::Resultado r;
    const std::vector<std::string> args{"-q", "--reconnect", "10", "-d", s->url(), "upload", c / "datos.bin",
                                        "--addr", "0x1000"};
    std::thread darvel([&r, args] { r = ejecutar::correr(DARVEL_PROGRAMA, args); });
    const bool a_mitad = placa.esperar_peticiones(300, 10000ms);
    s->matar();
    std::this_thread::sleep_for(300ms);
    s.emplace(placa.ruta(), std::vector<std::string>{}, puerto);
    darvel.join();
    ASSERT_TRUE(a_mitad);
    EXPECT_EQ(r.estado, 0) << r.errores;
    for (std::size_t i = 0; i < datos.size(); ++i)
        ASSERT_EQ(placa.leer(static_cast<std::uint16_t>(0x1000 + i)), datos[i]) << "en " << i;
}

// A client that does not speak the protocol (a terminal program, a script
// on tcp://): refused at its first byte, and nothing of it reaches the board.
TEST(Servidor, UnClienteCrudoSeRechazaYNadaLlegaALaPlaca)
{
    Placa placa;
    Servidor s(placa.ruta());
    {
        Crudo crudo(s.puerto());
        EXPECT_EQ(crudo.leer(sizeof DV_RED_SALUDO - 1), DV_RED_SALUDO);
        ASSERT_TRUE(crudo.enviar(std::string("L\x00\x01", 3)));
        EXPECT_EQ(crudo.leer(2), std::string({DV_RED_RECHAZO, DV_RED_POR_PROTOCOLO}));
        EXPECT_TRUE(crudo.se_cierra(5s));
    }
    const auto r = ejecutar::correr(DARVEL_PROGRAMA, {"-r", "0", "-d", "tcp://127.0.0.1:" + std::to_string(s.puerto()), "id"});
    EXPECT_NE(r.estado, 0);
    EXPECT_TRUE(s.en_registro("no es un cliente darvel")) << s.registro();
    EXPECT_TRUE(placa.bytes_recibidos().empty());
}

TEST(Servidor, SigtermLoCierraTodoConEstado0)
{
    Placa placa;
    const int puerto = ejecutar::puerto_libre();
    ejecutar::Resultado r;
    pid_t pid = 0;
    std::atomic<bool> arrancado{false};
    ejecutar::Opciones o;
    o.limite = 20000ms;
    o.al_arrancar = [&](pid_t p) {
        pid = p;
        arrancado = true;
    };
    std::thread t([&] {
        r = ejecutar::correr(DARVEL_PROGRAMA, {"serve", "--listen", "127.0.0.1:" + std::to_string(puerto), placa.ruta()}, o);
    });
    ASSERT_TRUE(esperar([&] { return arrancado.load(); }, 5s));
    // Served: the line is open and its socket listens.
    EXPECT_TRUE(esperar([&] { return Crudo(puerto).fd >= 0; }, 10s));
    kill(pid, SIGTERM);
    t.join();
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_NE(r.errores.find("sirviendo en 127.0.0.1:"), std::string::npos) << r.errores;
    // The line and the port are free for anyone now.
    Abierta l(dv_linea_abrir(placa.ruta().c_str(), 0, 0));
    EXPECT_NE(l.l, nullptr) << std::strerror(errno);
    EXPECT_LT(Crudo(puerto).fd, 0);
}

// ---- Batches, on a local line and through the server ----

class Lotes : public testing::TestWithParam<bool> {};

TEST_P(Lotes, UnLoteCorreEnOrdenYSeParaEnElPrimerFallo)
{
    Placa placa;
    std::optional<Servidor> s;
    if (GetParam())
        s.emplace(placa.ruta());
    const std::string ruta = GetParam() ? s->url() : placa.ruta();
    Abierta l(dv_linea_abrir(ruta.c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr) << std::strerror(errno);
    std::vector<dv_lote_op_t> ops(200);
    for (unsigned k = 0; k < 100; ++k) {
        ops[k] = {};
        ops[k].servicio = DV_REQ_STORE;
        ops[k].dir = 0x3000 + k;
        ops[k].valor = static_cast<byte>(k * 3);
        ops[100 + k] = {};
        ops[100 + k].servicio = DV_REQ_LOAD;
        ops[100 + k].dir = 0x3000 + k;
    }
    ASSERT_EQ(dv_linea_lote(l.l, ops.data(), ops.size(), 0), DV_OK);
    for (unsigned k = 0; k < 100; ++k) {
        EXPECT_EQ(ops[k].r, DV_OK);
        ASSERT_EQ(ops[100 + k].valor, static_cast<byte>(k * 3)) << k;
    }

    // The sixth request is not answered: with DV_LOTE_PARAR nothing after
    // it reaches the board; without, the rest runs.
    for (const int banderas : {DV_LOTE_PARAR, 0}) {
        placa.borrar_registro();
        for (int k = 0; k < 5; ++k)
            placa.encolar(Accion::normal());
        placa.encolar(Accion::silencio());
        std::vector<dv_lote_op_t> diez(10);
        for (unsigned k = 0; k < diez.size(); ++k) {
            diez[k] = {};
            diez[k].servicio = DV_REQ_LOAD;
            diez[k].dir = 0x3000 + k;
        }
        errno = 0;
        EXPECT_EQ(dv_linea_lote(l.l, diez.data(), diez.size(), banderas), DV_TIMEOUT);
        EXPECT_EQ(errno, ETIMEDOUT);
        for (unsigned k = 0; k < diez.size(); ++k) {
            const int r = k < 5 ? DV_OK : k == 5 ? DV_TIMEOUT : banderas ? DV_ERROR : DV_OK;
            EXPECT_EQ(diez[k].r, r) << k;
            if (banderas && k > 5) {
                EXPECT_EQ(diez[k].causa, ECANCELED) << k;
            }
        }
        EXPECT_TRUE(placa.esperar_peticiones(banderas ? 6 : 10, 3000ms));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(placa.cuantas_peticiones(), banderas ? 6u : 10u);
    }
    // Bad arguments: nothing is sent.
    dv_lote_op_t malo{};
    malo.servicio = DV_REQ_LOAD;
    malo.dir = 0x10000;
    errno = 0;
    EXPECT_EQ(dv_linea_lote(l.l, &malo, 1, 0), DV_ERROR);
    EXPECT_EQ(errno, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Servidor, Lotes, testing::Values(false, true),
                         [](const auto &i) { return i.param ? "darvel" : "local"; });

}  // namespace
