// Lines over telnet with the COM-PORT-OPTION (rfc2217://): against Debian's
// ser2net with a telnet(rfc2217) accepter in front of the simulated board,
// and against a scripted server of the test's own on 127.0.0.1 for what
// ser2net does not do (other settings, commands inside an answer).  Also
// tcp:// against a telnet server.
#include "abierta.h"
#include "bucle.h"
#include "darvelh.h"
#include "ejecutar.h"
#include "placa_sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using placa_sim::Accion;

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253;

using prueba::Abierta;

// ser2net on a telnet(rfc2217) accepter in front of a simulated board.
struct PorSer2net {
    PorSer2net() : ser2net(carpeta, placa.ruta_esclavo(), true, true) {}
    // The line, opened as soon as ser2net listens.
    dv_linea_t *abrir(const std::string &esquema = "rfc2217://", int banderas = 0)
    {
        const std::string ruta = esquema + "127.0.0.1:" + std::to_string(ser2net.puerto());
        dv_linea_t *l = nullptr;
        for (int i = 0; i < 200 && l == nullptr; ++i) {
            l = dv_linea_abrir(ruta.c_str(), banderas, 0);
            if (l == nullptr && errno != ECONNREFUSED)
                return nullptr;
            if (l == nullptr)
                std::this_thread::sleep_for(50ms);
        }
        return l;
    }
    placa_sim::Placa placa;
    ejecutar::Carpeta carpeta;
    ejecutar::Ser2net ser2net;
};

#define SIN_SER2NET_SALTAR()                                                                       \
    if (!ejecutar::hay_programa("ser2net"))                                                        \
    GTEST_SKIP() << "ser2net is not installed"

TEST(Rfc2217Ser2net, CadaServicioYLosBytes0xFFSonExactos)
{
    SIN_SER2NET_SALTAR();
    PorSer2net s;
    s.placa.identidad(0xFF, 0x10, 0xFF);
    Abierta l(s.abrir());
    ASSERT_NE(l.l, nullptr) << dv_linea_motivo() << s.ser2net.registro();
    EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
    byte is = 0, im = 0, ipv = 0;
    ASSERT_EQ(dv_linea_id(l.l, &is, &im, &ipv), DV_OK);
    EXPECT_EQ(is, 0xFF);
    EXPECT_EQ(im, 0x10);
    EXPECT_EQ(ipv, 0xFF);
    struct Caso {
        unsigned dir;
        byte valor;
    };
    const Caso casos[] = {{0x0010, 0xFF}, {0x00FF, 0x12}, {0xFF00, 0x34}, {0xFFFF, 0xFF},
                          {0x01FF, 0xFF}, {0x2000, 0x00}};
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.dir);
        ASSERT_EQ(dv_linea_store(l.l, c.dir, c.valor), DV_OK);
        EXPECT_EQ(s.placa.leer(static_cast<std::uint16_t>(c.dir)), c.valor);
        byte v = static_cast<byte>(~c.valor);
        ASSERT_EQ(dv_linea_load(l.l, c.dir, &v), DV_OK);
        EXPECT_EQ(v, c.valor);
    }
}

TEST(Rfc2217Ser2net, UnaRespuestaTardiaNoPasaPorLaSiguienteYUnEcoEsErroneo)
{
    SIN_SER2NET_SALTAR();
    PorSer2net s;
    s.placa.escribir(0x0300, 0x77);
    s.placa.escribir(0x0301, 0x88);
    Abierta l(s.abrir());
    ASSERT_NE(l.l, nullptr) << dv_linea_motivo() << s.ser2net.registro();
    ASSERT_EQ(dv_linea_ping(l.l), DV_OK);
    s.placa.encolar(Accion::tarde(std::chrono::milliseconds(150)));
    byte v = 0;
    EXPECT_EQ(dv_linea_load(l.l, 0x0300, &v), DV_TIMEOUT);
    ASSERT_EQ(dv_linea_load(l.l, 0x0301, &v), DV_OK);
    EXPECT_EQ(v, 0x88);
    // The board's line echoes a LOAD of 0xFF: its own frame comes back.
    s.placa.encolar(Accion::crudo({'L', 0xFF, 0x01}));
    errno = 0;
    EXPECT_EQ(dv_linea_load(l.l, 0x01FF, &v), DV_ERROR);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
}

TEST(Rfc2217Ser2net, TcpAUnServidorTelnetDaEproto)
{
    SIN_SER2NET_SALTAR();
    PorSer2net s;
    errno = 0;
    dv_linea_t *l = s.abrir("tcp://");
    dv_linea_cerrar(l);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_NE(std::string(dv_linea_motivo()).find("rfc2217://"), std::string::npos) << dv_linea_motivo();
}

// A scripted RFC 2217 server on 127.0.0.1 for one connection: it answers
// the port's settings as told, writes the script's bytes (as they go on
// the wire, 0xFF doubled by the script) for each whole request, and notes
// in order what it was sent: "purga N", "control N" and the requests.
class Servidor {
public:
    struct Guion {
        unsigned long baudios = 9600;  // answered to SET-BAUDRATE
        bool control = true;           // SET-CONTROL is answered
        std::function<Bytes(const Bytes &)> responder = [](const Bytes &) { return Bytes{}; };
    };

    explicit Servidor(Guion g) : g_(std::move(g))
    {
        escucha_ = prueba::escuchar_en_bucle(1, &puerto_);
        hilo_ = std::thread([this] { servir(); });
    }
    ~Servidor()
    {
        fin_ = true;
        shutdown(escucha_, SHUT_RDWR);
        hilo_.join();
        close(escucha_);
    }
    Servidor(const Servidor &) = delete;
    Servidor &operator=(const Servidor &) = delete;

    std::string ruta() const { return "rfc2217://127.0.0.1:" + std::to_string(puerto_); }
    std::vector<std::string> sucesos() const
    {
        std::lock_guard<std::mutex> c(m_);
        return sucesos_;
    }

private:
    void anotar(std::string s)
    {
        std::lock_guard<std::mutex> c(m_);
        sucesos_.push_back(std::move(s));
    }

    static Bytes sub(std::uint8_t orden, Bytes valor)
    {
        Bytes b{IAC, SB, 44, orden};
        b.insert(b.end(), valor.begin(), valor.end());
        b.push_back(IAC);
        b.push_back(SE);
        return b;
    }

    void servir()
    {
        pollfd p{escucha_, POLLIN, 0};
        while (!fin_ && poll(&p, 1, 50) == 0) {
        }
        const int s = fin_ ? -1 : accept(escucha_, nullptr, nullptr);
        if (s < 0)
            return;
        const Bytes hola{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 44, IAC, WILL, 1};
        (void)!write(s, hola.data(), hola.size());
        Bytes trama, orden;
        enum { datos, iac, verbo, en_sub, sub_iac } fase = datos;
        while (!fin_) {
            pollfd q{s, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0)
                continue;
            std::uint8_t b[256];
            const ssize_t n = read(s, b, sizeof b);
            if (n <= 0)
                break;
            for (ssize_t k = 0; k < n; ++k) {
                const std::uint8_t c = b[k];
                switch (fase) {
                case datos:
                    if (c == IAC)
                        fase = iac;
                    else
                        trama.push_back(c);
                    break;
                case iac:
                    fase = c == IAC ? datos : c == SB ? en_sub : c >= WILL ? verbo : datos;
                    if (c == IAC)
                        trama.push_back(c);
                    orden.clear();
                    break;
                case verbo:
                    fase = datos;
                    break;
                case en_sub:
                    if (c == IAC)
                        fase = sub_iac;
                    else
                        orden.push_back(c);
                    break;
                case sub_iac:
                    fase = c == IAC ? en_sub : datos;
                    if (c == IAC)
                        orden.push_back(c);
                    else
                        orden_completa(s, orden);
                    break;
                }
                const std::size_t largo = trama.empty() ? 0
                                          : trama[0] == 'L'  ? 3
                                          : trama[0] == 'S'  ? 4
                                                             : 1;
                if (largo > 0 && trama.size() == largo) {
                    std::string t(1, static_cast<char>(trama[0]));
                    for (std::size_t i = 1; i < trama.size(); ++i)
                        t += " " + std::to_string(trama[i]);
                    anotar(t);
                    const Bytes r = g_.responder(trama);
                    (void)!write(s, r.data(), r.size());
                    trama.clear();
                }
            }
        }
        close(s);
    }

    void orden_completa(int s, const Bytes &o)
    {
        if (o.size() < 3 || o[0] != 44)
            return;
        const std::uint8_t codigo = o[1];
        Bytes valor(o.begin() + 2, o.end());
        if (codigo == 1) {
            const auto b = g_.baudios;
            valor = {static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16),
                     static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)};
        }
        if (codigo == 12)
            anotar("purga " + std::to_string(valor[0]));
        if (codigo == 5 && valor[0] >= 8)
            anotar("control " + std::to_string(valor[0]));
        if (codigo == 5 && !g_.control)
            return;
        const Bytes r = sub(static_cast<std::uint8_t>(codigo + 100), valor);
        (void)!write(s, r.data(), r.size());
    }

    Guion g_;
    int escucha_ = -1;
    int puerto_ = -1;
    std::atomic<bool> fin_{false};
    mutable std::mutex m_;
    std::vector<std::string> sucesos_;
    std::thread hilo_;
};

TEST(Rfc2217Guion, UnServidorConOtrosAjustesFallaYUnoSinControlVale)
{
    {
        Servidor::Guion g;
        g.baudios = 4800;
        Servidor s(g);
        errno = 0;
        EXPECT_EQ(dv_linea_abrir(s.ruta().c_str(), 0, 0), nullptr);
        EXPECT_EQ(errno, EPROTO);
        const std::string m = dv_linea_motivo();
        EXPECT_NE(m.find("SET-BAUDRATE"), std::string::npos) << m;
        EXPECT_NE(m.find("4800"), std::string::npos) << m;
    }
    {
        Servidor::Guion g;
        g.control = false;
        g.responder = [](const Bytes &) { return Bytes{'O'}; };
        Servidor s(g);
        Abierta l(dv_linea_abrir(s.ruta().c_str(), 0, 0));
        ASSERT_NE(l.l, nullptr) << dv_linea_motivo();
        EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
    }
}

// The server's commands anywhere in an answer are read past; 0xFF doubled
// in an answer is one byte.
TEST(Rfc2217Guion, LasOrdenesDelServidorNoSonBytesDeLaRespuesta)
{
    const Bytes notificar{IAC, SB, 44, 107, 0x30, IAC, SE};
    const Bytes nop{IAC, 241};
    struct Caso {
        const char *que;
        Bytes respuesta;
        byte valor;
    };
    const std::vector<Caso> casos = {
        {"0xFF doblado", {'L', IAC, IAC}, 0xFF},
        {"notificacion en medio", {'L', IAC, SB, 44, 107, 0x30, IAC, SE, 0x42}, 0x42},
        {"NOP antes y notificacion detras", {IAC, 241, 'L', 0x43, IAC, SB, 44, 106, 0x60, IAC, SE}, 0x43},
        {"0xFF doblado en una notificacion", {'L', IAC, SB, 44, 107, IAC, IAC, IAC, SE, 0x44}, 0x44},
    };
    std::size_t siguiente = 0;
    Servidor::Guion g;
    g.responder = [&](const Bytes &) { return casos[siguiente].respuesta; };
    Servidor s(g);
    Abierta l(dv_linea_abrir(s.ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr) << dv_linea_motivo();
    for (; siguiente < casos.size(); ++siguiente) {
        SCOPED_TRACE(casos[siguiente].que);
        byte v = 0;
        ASSERT_EQ(dv_linea_load(l.l, 0x0500, &v), DV_OK);
        EXPECT_EQ(v, casos[siguiente].valor);
    }
}

// A discard of the line purges the server's buffer too, ahead of the next
// request: after a time-out and after a wrong answer, both of its buffers.
TEST(Rfc2217Guion, CadaDescarteEnviaPurgeDataAntesDeLaSiguientePeticion)
{
    std::atomic<int> n{0};
    Servidor::Guion g;
    g.responder = [&](const Bytes &) {
        switch (n++) {
        case 0:
            return Bytes{};  // a time-out
        case 2:
            return Bytes{'?'};  // a wrong answer
        default:
            return Bytes{'O'};
        }
    };
    Servidor s(g);
    Abierta l(dv_linea_abrir(s.ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr) << dv_linea_motivo();
    ASSERT_EQ(dv_linea_limites(l.l, 50, 10), DV_OK);
    EXPECT_EQ(dv_linea_ping(l.l), DV_TIMEOUT);
    EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
    EXPECT_EQ(dv_linea_ping(l.l), DV_ERROR);
    EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
    const std::vector<std::string> esperados = {"purga 3", "P", "purga 3", "P", "P", "purga 3", "P"};
    for (int i = 0; i < 100 && s.sucesos().size() < esperados.size(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.sucesos(), esperados);
}

TEST(Rfc2217Guion, ControlEnviaSetControlYTcpNoTieneLineasDeControl)
{
    Servidor s(Servidor::Guion{});
    Abierta l(dv_linea_abrir(s.ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr) << dv_linea_motivo();
    EXPECT_EQ(dv_linea_control(l.l, 0, 1), DV_OK);
    EXPECT_EQ(dv_linea_control(l.l, 1, -1), DV_OK);
    EXPECT_EQ(dv_linea_control(l.l, -1, 0), DV_OK);
    errno = 0;
    EXPECT_EQ(dv_linea_control(l.l, 2, 0), DV_ERROR);
    EXPECT_EQ(errno, EINVAL);
    const std::vector<std::string> esperados = {"purga 3", "control 9", "control 11", "control 8",
                                                "control 12"};
    for (int i = 0; i < 100 && s.sucesos().size() < esperados.size(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.sucesos(), esperados);

    // A listening socket takes the connection in its backlog: a raw line
    // that nobody serves, and it has no control lines.
    const int escucha = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof a;
    ASSERT_EQ(bind(escucha, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(escucha, reinterpret_cast<sockaddr *>(&a), &largo), 0);
    ASSERT_EQ(listen(escucha, 1), 0);
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    {
        Abierta t(dv_linea_abrir(tcp.c_str(), 0, 0));
        ASSERT_NE(t.l, nullptr);
        errno = 0;
        EXPECT_EQ(dv_linea_control(t.l, 1, 1), DV_ERROR);
        EXPECT_EQ(errno, EINVAL);
    }
    close(escucha);
}

}  // namespace
