// Lines as objects: several boards in one process, each line's own turn,
// limits and mode, the reason of every failure, shared lines, and a board
// served over TCP by ser2net.
#include "abierta.h"
#include "bucle.h"
#include "darvelh.h"
#include "ejecutar.h"
#include "linea.h"
#include "servicios.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using placa_sim::Accion;
using placa_sim::Placa;
using prueba::ms_desde;
using prueba::Reloj;

using prueba::Abierta;

// A child process that runs `f` and ends with what it returns; killed and
// reaped at the end if it still runs.
class Hijo {
public:
    explicit Hijo(const std::function<int()> &f) : pid_(fork())
    {
        if (pid_ == 0)
            _exit(f());
    }
    ~Hijo()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Hijo(const Hijo &) = delete;
    Hijo &operator=(const Hijo &) = delete;

    // Its exit code once it has ended, within `limite`; -1 otherwise.
    int fin(std::chrono::milliseconds limite = 10000ms)
    {
        const auto hasta = Reloj::now() + limite;
        for (;;) {
            int estado = 0;
            if (pid_ > 0 && waitpid(pid_, &estado, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
            }
            if (pid_ <= 0 || Reloj::now() > hasta)
                return -1;
            std::this_thread::sleep_for(2ms);
        }
    }
    void matar()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_;
};

// A pipe whose ends are closed at the end of the scope.
struct Tubo {
    Tubo()
    {
        if (pipe(fd) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Tubo()
    {
        cerrar(0);
        cerrar(1);
    }
    Tubo(const Tubo &) = delete;
    Tubo &operator=(const Tubo &) = delete;
    void cerrar(int k)
    {
        if (fd[k] >= 0)
            close(fd[k]);
        fd[k] = -1;
    }
    // One byte read within `limite`; -1 on time-out or at the end.
    int leer(std::chrono::milliseconds limite = 10000ms) const
    {
        pollfd p{fd[0], POLLIN, 0};
        unsigned char c;
        if (poll(&p, 1, static_cast<int>(limite.count())) != 1 || read(fd[0], &c, 1) != 1)
            return -1;
        return c;
    }
    void escribir(unsigned char c) const { (void)!write(fd[1], &c, 1); }
    int fd[2];
};

// The lowest free descriptor number: one leaked in between takes it.
int descriptor_libre()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// A board whose memory at 0x100 + k holds `marca` + k, and its ID codes
// `ipv`: each board's answers are its own.
std::unique_ptr<Placa> placa_marcada(std::uint8_t ipv, std::uint8_t marca, bool en_orden = false)
{
    placa_sim::Config c;
    c.ipv = ipv;
    c.registro = true;
    c.en_orden = en_orden;
    auto p = std::make_unique<Placa>(c);
    for (int k = 0; k < 64; ++k)
        p->escribir(static_cast<std::uint16_t>(0x100 + k), static_cast<std::uint8_t>(marca + k));
    return p;
}

TEST(Linea, DosLineasConVariosHilosCadaUnaRecibenCadaUnaLoSuyo)
{
    const auto a = placa_marcada(0x11, 0x20);
    const auto b = placa_marcada(0x12, 0x80);
    Abierta la(dv_linea_abrir(a->ruta().c_str(), 0, 0));
    Abierta lb(dv_linea_abrir(b->ruta().c_str(), 0, 0));
    ASSERT_NE(la.l, nullptr);
    ASSERT_NE(lb.l, nullptr);

    struct Fallo {
        std::atomic<int> n{0};
    } mal;
    auto trabajar = [&mal](dv_linea_t *l, std::uint8_t ipv, std::uint8_t marca, int k) {
        for (int i = 0; i < 150; ++i) {
            const unsigned dir = 0x100 + static_cast<unsigned>((k * 7 + i) % 64);
            switch (servicios::ciclo(static_cast<std::size_t>(i))) {
            case servicios::Servicio::load: {
                byte v = 0;
                if (dv_linea_load(l, dir, &v) != DV_OK || v != static_cast<byte>(marca + (dir - 0x100)))
                    ++mal.n;
                break;
            }
            case servicios::Servicio::id: {
                byte is = 0, im = 0, p = 0;
                if (dv_linea_id(l, &is, &im, &p) != DV_OK || p != ipv)
                    ++mal.n;
                break;
            }
            case servicios::Servicio::store:
                // Its own board's cell past the marked ones.
                if (dv_linea_store(l, 0x200 + dir, marca) != DV_OK)
                    ++mal.n;
                break;
            case servicios::Servicio::ping:
                if (dv_linea_ping(l) != DV_OK)
                    ++mal.n;
                break;
            }
        }
    };
    // Enough callers on each line that the queue is served by one caller
    // for the others and the serving passes from caller to caller.
    constexpr int kHilos = 12;
    std::vector<std::thread> hilos;
    for (int k = 0; k < kHilos; ++k) {
        hilos.emplace_back(trabajar, la.l, 0x11, 0x20, k);
        hilos.emplace_back(trabajar, lb.l, 0x12, 0x80, k);
    }
    for (auto &h : hilos)
        h.join();
    EXPECT_EQ(mal.n.load(), 0);
    EXPECT_EQ(a->cuantas_peticiones(), kHilos * 150u);
    EXPECT_EQ(b->cuantas_peticiones(), kHilos * 150u);
}

TEST(Linea, ElServicioPasaDeManoSinPerderANadie)
{
    // Callers that come in bursts with pauses between: the queue empties
    // again and again while a waiting caller has been asked to take over,
    // and new callers start serving meanwhile.  Every call must end, each
    // with its own answer.
    const auto placa = placa_marcada(0x11, 0x10);
    Abierta l(dv_linea_abrir(placa->ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    constexpr int kHilos = 16, kLlamadas = 400;
    std::atomic<int> mal{0}, hechas{0};
    std::vector<std::thread> hilos;
    for (int k = 0; k < kHilos; ++k)
        hilos.emplace_back([&, k] {
            std::mt19937 g(static_cast<unsigned>(k));
            std::uniform_int_distribution<int> pausa(0, 300);
            for (int i = 0; i < kLlamadas; ++i) {
                const unsigned dir = 0x100 + static_cast<unsigned>((k + i) % 64);
                byte v = 0;
                if (dv_linea_load(l.l, dir, &v) != DV_OK || v != static_cast<byte>(0x10 + (dir - 0x100)))
                    ++mal;
                ++hechas;
                std::this_thread::sleep_for(std::chrono::microseconds(pausa(g)));
            }
        });
    // A stuck turn would hang the test: look for progress instead.
    const auto fin = Reloj::now() + 60s;
    while (hechas.load() < kHilos * kLlamadas && Reloj::now() < fin)
        std::this_thread::sleep_for(10ms);
    if (hechas.load() < kHilos * kLlamadas) {
        ADD_FAILURE() << "only " << hechas.load() << " calls ended";
        std::_Exit(1);
    }
    for (auto &h : hilos)
        h.join();
    EXPECT_EQ(mal.load(), 0);
}

TEST(Linea, LasLlamadasDeUnaLineaSeAtiendenPorOrdenDeLlegada)
{
    // The first call holds the line for 300 ms; the others come one after
    // the other meanwhile, each at an address of its own, and the board must
    // see their requests in that order.
    const auto placa = placa_marcada(0x11, 0);
    Abierta l(dv_linea_abrir(placa->ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    ASSERT_EQ(dv_linea_limites(l.l, 1000, 500), DV_OK);
    placa->encolar(Accion::tarde(300ms));
    std::vector<std::thread> hilos;
    hilos.emplace_back([&] { EXPECT_EQ(dv_linea_ping(l.l), DV_OK); });
    ASSERT_TRUE(placa->esperar_peticiones(1, 3000ms));
    constexpr int kHilos = 8;
    for (int k = 0; k < kHilos; ++k) {
        hilos.emplace_back([&, k] {
            byte v;
            EXPECT_EQ(dv_linea_load(l.l, 0x100 + static_cast<unsigned>(k), &v), DV_OK);
        });
        std::this_thread::sleep_for(20ms);
    }
    for (auto &h : hilos)
        h.join();
    const auto p = placa->peticiones();
    ASSERT_EQ(p.size(), 1u + kHilos);
    for (int k = 0; k < kHilos; ++k)
        EXPECT_EQ(p[1 + static_cast<std::size_t>(k)].dir, 0x100 + k);
}

TEST(Linea, UnaLineaLentaNoHaceEsperarAOtra)
{
    const auto callada = placa_marcada(0x11, 0);
    callada->por_defecto(Accion::silencio());
    const auto viva = placa_marcada(0x12, 0);
    Abierta lc(dv_linea_abrir(callada->ruta().c_str(), 0, 0));
    Abierta lv(dv_linea_abrir(viva->ruta().c_str(), 0, 0));
    ASSERT_NE(lc.l, nullptr);
    ASSERT_NE(lv.l, nullptr);
    std::atomic<bool> parar{false};
    std::thread lenta([&] {
        while (!parar)
            EXPECT_EQ(dv_linea_ping(lc.l), DV_TIMEOUT);
    });
    ASSERT_TRUE(callada->esperar_peticiones(1, 3000ms));
    double peor = 0;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Reloj::now();
        EXPECT_EQ(dv_linea_ping(lv.l), DV_OK);
        peor = std::max(peor, ms_desde(t0));
    }
    parar = true;
    lenta.join();
    EXPECT_LT(peor, 90);  // never behind a 100 ms time-out of the other line
}

TEST(Linea, CadaLineaTieneSusLimites)
{
    // A board that answers at 200 ms: too late for the default limit, in
    // time for one of 400 ms; the settle of a wrong answer follows the pause.
    const auto a = placa_marcada(0x11, 0);
    const auto b = placa_marcada(0x11, 0);
    Abierta la(dv_linea_abrir(a->ruta().c_str(), 0, 0));
    Abierta lb(dv_linea_abrir(b->ruta().c_str(), 0, 0));
    ASSERT_NE(la.l, nullptr);
    ASSERT_NE(lb.l, nullptr);
    ASSERT_EQ(dv_linea_limites(la.l, 400, 50), DV_OK);
    a->encolar(Accion::tarde(200ms));
    b->encolar(Accion::tarde(200ms));
    EXPECT_EQ(dv_linea_ping(la.l), DV_OK);
    errno = 0;
    EXPECT_EQ(dv_linea_ping(lb.l), DV_TIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);

    a->encolar(Accion::primer_byte('?'));
    const auto t0 = Reloj::now();
    EXPECT_EQ(dv_linea_ping(la.l), DV_ERROR);
    const double ms = ms_desde(t0);
    EXPECT_GE(ms, 49);
    EXPECT_LT(ms, 400);

    for (auto [r, p] : {std::pair{0, 0}, std::pair{-1, 0}, std::pair{100, -1}, std::pair{60001, 0},
                        std::pair{100, 60001}}) {
        errno = 0;
        EXPECT_EQ(dv_linea_limites(la.l, r, p), DV_ERROR) << r << " " << p;
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(Linea, UnaPausaDeCeroTambienDescartaLoQueLlegoAntesDelEnvio)
{
    // A wrong answer with bytes still coming behind it, some shaped like
    // LOAD's answer, on a line with no settle: the call returns at once.
    // The next exchange, made once they are all in, discards them before
    // its request goes out and takes its own answer.
    const auto a = placa_marcada(0x11, 0x20);
    Abierta l(dv_linea_abrir(a->ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    ASSERT_EQ(dv_linea_limites(l.l, 100, 0), DV_OK);
    Accion mala = Accion::primer_byte('?');
    for (int k = 0; k < 10; ++k)
        mala.extra.insert(mala.extra.end(), {'L', 0x7E});
    mala.ritmo = 1ms;
    a->encolar(mala);
    byte v = 0;
    errno = 0;
    EXPECT_EQ(dv_linea_load(l.l, 0x100, &v), DV_ERROR);
    EXPECT_EQ(errno, EBADMSG);
    const auto fin = Reloj::now() + 3s;
    while (a->por_enviar() > 0 && Reloj::now() < fin)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // through the pseudo-terminal
    EXPECT_EQ(dv_linea_load(l.l, 0x101, &v), DV_OK);
    EXPECT_EQ(v, 0x21);
}

// Exactly `bytes`, then the line hangs up `luego` later.
Accion colgada_tras(std::vector<std::uint8_t> bytes, std::chrono::microseconds luego)
{
    Accion a = Accion::crudo(std::move(bytes));
    a.colgar_tras = static_cast<int>(a.bytes.size());
    a.colgar_luego = luego;
    return a;
}

// The line call of service `s`, with `dir` and `valor` where the service
// takes them.  `salidas` holds a byte per output of its row (in the row's
// order), as they were before the call; the call's outputs are put there as
// it left them.  Every row of the protocol table has its case here.
int llamar_servicio(dv_linea_t *l, dv_servicio_t s, unsigned dir, unsigned valor,
                    std::vector<byte> &salidas)
{
    salidas.resize(static_cast<std::size_t>(dv_protocolo[s].n_salidas));
    switch (s) {
    case DV_SERVICIO_PING:
        return dv_linea_ping(l);
    case DV_SERVICIO_ID:
        return dv_linea_id(l, &salidas[0], &salidas[1], &salidas[2]);
    case DV_SERVICIO_LOAD:
        return dv_linea_load(l, dir, &salidas[0]);
    case DV_SERVICIO_STORE:
        return dv_linea_store(l, dir, static_cast<byte>(valor));
    case DV_SERVICIOS:
        break;
    }
    ADD_FAILURE() << "no line call for service " << static_cast<int>(s);
    return DV_ERROR;
}

// Every service of the protocol table, through its line call: a good answer
// gives its outputs in their places (the request frame as its row says), and
// every failure its cause, leaving the outputs untouched.
TEST(Linea, CadaFalloDiceSuCausaYNoTocaLasSalidas)
{
    struct Caso {
        const char *que;
        std::function<Accion(const std::vector<std::uint8_t> &, std::uint8_t)> accion;  // of the good
                                                        // answer and a first byte of another service
        int r;
        int causa;
        bool erronea = false;  // dv_linea_respuesta_erronea gives that byte after it
        int pausa_ms = 20;
        bool corta = false;    // it takes part of an answer: a service whose answer is longer than its letter
    };
    using Bytes = std::vector<std::uint8_t>;
    const auto parte = [](const Bytes &b) { return Bytes(b.begin(), b.begin() + 1); };
    const Caso casos[] = {
        {"bien", [](const Bytes &b, std::uint8_t) { return Accion::crudo(b); }, DV_OK, 0},
        {"sin respuesta", [](const Bytes &, std::uint8_t) { return Accion::silencio(); }, DV_TIMEOUT, ETIMEDOUT},
        {"otro primer byte", [](const Bytes &, std::uint8_t o) { return Accion::primer_byte(o); }, DV_ERROR,
         EBADMSG, true},
        {"respuesta corta", [&](const Bytes &b, std::uint8_t) { return Accion::crudo(parte(b)); }, DV_ERROR,
         EBADMSG, false, 20, true},
        {"bytes tras la respuesta",
         [](const Bytes &b, std::uint8_t) {
             Bytes v = b;
             v.push_back(b[0]);
             return Accion::crudo(v);
         },
         DV_ERROR, EBADMSG},
        {"linea colgada", [](const Bytes &, std::uint8_t) { return Accion::colgar(); }, DV_ERROR, EPIPE},
        // The board goes away part way through its answer: the line hangs
        // up in the middle of the settle that follows.
        {"respuesta corta y luego colgada", [&](const Bytes &b, std::uint8_t) { return colgada_tras(parte(b), 300ms); },
         DV_ERROR, EPIPE, false, 600, true},
        {"otro primer byte y luego colgada", [](const Bytes &, std::uint8_t o) { return colgada_tras({o}, 300ms); },
         DV_ERROR, EPIPE, false, 600},
    };
    constexpr unsigned kDir = 0x0123, kValor = 0x21;
    for (int n = 0; n < DV_SERVICIOS; ++n) {
        const auto s = static_cast<dv_servicio_t>(n);
        const dv_protocolo_t &p = dv_protocolo[s];
        // Its good answer, each output a byte of its own; and the answer
        // letter of another service.
        Bytes bien{p.letra_respuesta};
        for (int k = 0; k < p.n_salidas; ++k)
            bien.push_back(static_cast<std::uint8_t>(0xA1 + 0x11 * k));
        std::uint8_t otro = 0;
        for (const auto &q : dv_protocolo)
            if (q.letra_respuesta != p.letra_respuesta)
                otro = q.letra_respuesta;
        char trama[DV_PETICION_MAX];
        const int largo = dv_protocolo_trama(s, kDir, kValor, trama);
        for (const Caso &c : casos) {
            if (c.corta && p.largo_respuesta < 2)
                continue;
            SCOPED_TRACE(std::string(p.nombre) + ", " + c.que);
            const auto placa = placa_marcada(0x11, 0x40);
            Abierta l(dv_linea_abrir(placa->ruta().c_str(), 0, 0));
            ASSERT_NE(l.l, nullptr);
            ASSERT_EQ(dv_linea_limites(l.l, 100, c.pausa_ms), DV_OK);
            placa->encolar(c.accion(bien, otro));
            std::vector<byte> salidas(static_cast<std::size_t>(p.n_salidas), 0xEE);
            errno = 0;
            EXPECT_EQ(llamar_servicio(l.l, s, kDir, kValor, salidas), c.r);
            EXPECT_EQ(errno, c.causa);
            if (c.r == DV_OK)
                EXPECT_EQ(salidas, std::vector<byte>(bien.begin() + 1, bien.end()));
            else
                EXPECT_EQ(salidas, std::vector<byte>(salidas.size(), 0xEE));
            EXPECT_EQ(dv_linea_respuesta_erronea(l.l), c.erronea ? otro : -1);
            ASSERT_TRUE(placa->esperar_peticiones(1, 2000ms));
            EXPECT_EQ(placa->peticiones()[0].trama, Bytes(trama, trama + largo));
            if (c.causa != EPIPE) {
                // A later good exchange is the line's last one now.
                EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
                EXPECT_EQ(dv_linea_respuesta_erronea(l.l), -1);
            }
        }
    }
    EXPECT_EQ(dv_linea_respuesta_erronea(nullptr), -1);

    // Arguments: nothing is sent.
    const auto placa = placa_marcada(0x11, 0x40);
    Abierta l(dv_linea_abrir(placa->ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    byte v = 0xEE;
    errno = 0;
    EXPECT_EQ(dv_linea_load(l.l, 0x10000, &v), DV_ERROR);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(dv_linea_store(l.l, 0xFFFFFFFFu, 1), DV_ERROR);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(dv_linea_ping(nullptr), DV_ERROR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(placa->cuantas_peticiones(), 0u);
    EXPECT_EQ(dv_linea_store(l.l, 0xFFFF, 0x5A), DV_OK);
    EXPECT_EQ(placa->leer(0xFFFF), 0x5A);
}

TEST(Linea, AbrirFallaConSuCausa)
{
    const auto placa = placa_marcada(0x11, 0);
    const std::string ruta = placa->ruta();
    struct Caso {
        const char *que;
        const char *ruta;
        int banderas;
        int causa;
    };
    const Caso casos[] = {
        {"ruta vacia", "", 0, EINVAL},
        {"banderas desconocidas", ruta.c_str(), 4, EINVAL},
        {"no existe", "/tmp/no-existe-linea/tty", 0, ENOENT},
        {"no es un terminal", "/dev/null", 0, ENOTTY},
        {"tcp sin puerto", "tcp://127.0.0.1", 0, EINVAL},
        {"tcp con puerto no numerico", "tcp://127.0.0.1:abc", 0, EINVAL},
        {"tcp sin nadie escuchando", "tcp://127.0.0.1:1", 0, ECONNREFUSED},
        {"tcp con puerto mayor que 65535", "tcp://127.0.0.1:99999", 0, EINVAL},
        {"tcp con puerto 0", "tcp://127.0.0.1:0", 0, EINVAL},
        {"rfc2217 con puerto mayor que 65535", "rfc2217://[::1]:65536", 0, EINVAL},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        errno = 0;
        EXPECT_EQ(dv_linea_abrir(c.ruta, c.banderas, 0), nullptr);
        EXPECT_EQ(errno, c.causa);
    }
    errno = 0;
    EXPECT_EQ(dv_linea_abrir(nullptr, 0, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Linea, UnaLineaEnUsoSeEsperaHastaSuLimite)
{
    const auto placa = placa_marcada(0x11, 0);
    const std::string ruta = placa->ruta();
    Abierta primera(dv_linea_abrir(ruta.c_str(), 0, 0));
    ASSERT_NE(primera.l, nullptr);

    errno = 0;
    const auto t0 = Reloj::now();
    EXPECT_EQ(dv_linea_abrir(ruta.c_str(), 0, 150), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_GE(ms_desde(t0), 145);

    // Released while the second one waits: it gets the line.
    std::thread soltar([&] {
        std::this_thread::sleep_for(100ms);
        dv_linea_cerrar(primera.l);
        primera.l = nullptr;
    });
    Abierta segunda(dv_linea_abrir(ruta.c_str(), 0, 3000));
    soltar.join();
    ASSERT_NE(segunda.l, nullptr);
    EXPECT_EQ(dv_linea_ping(segunda.l), DV_OK);
}

TEST(Linea, LineasCompartidasSeTurnanYUnaExclusivaLasDejaFuera)
{
    const auto placa = placa_marcada(0x11, 0x30);
    const std::string ruta = placa->ruta();
    Abierta a(dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 500));
    Abierta b(dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 500));
    ASSERT_NE(a.l, nullptr);
    ASSERT_NE(b.l, nullptr);

    // Two shared lines on one board, each from its own threads: every
    // answer is its own, and neither keeps the other out for long (a holder
    // with requests queued gives way to a waiting one).
    std::atomic<int> mal{0};
    auto trabajar = [&](dv_linea_t *l, int desde) {
        for (int i = 0; i < 100; ++i) {
            const unsigned dir = 0x100 + static_cast<unsigned>((desde + i) % 64);
            byte v = 0;
            if (dv_linea_load(l, dir, &v) != DV_OK || v != static_cast<byte>(0x30 + (dir - 0x100)))
                ++mal;
        }
    };
    std::vector<std::thread> hilos;
    for (int k = 0; k < 3; ++k) {
        hilos.emplace_back(trabajar, a.l, k);
        hilos.emplace_back(trabajar, b.l, k + 32);
    }
    for (auto &h : hilos)
        h.join();
    EXPECT_EQ(mal.load(), 0);

    // A program that takes the line for itself keeps the shared ones out.
    const int exclusiva = dv_serial_open(ruta.c_str());
    ASSERT_GE(exclusiva, 0);
    ASSERT_EQ(dv_linea_limites(a.l, 100, 500), DV_OK);
    Abierta c(dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 50));
    EXPECT_EQ(c.l, nullptr);
    EXPECT_EQ(errno, EBUSY);
    close(exclusiva);
    EXPECT_EQ(dv_linea_ping(a.l), DV_OK);
}

TEST(Linea, LaRespuestaTardiaDeUnaCompartidaNoLaTomaOtra)
{
    // Line a's LOAD is answered 150 ms late, past its limit, by a board that
    // answers its requests one after the other; line b, another open of the
    // same board, calls as soon as a's request is out.  b must get its own
    // address's byte: a keeps the lock until its late answer can no longer
    // come.
    const auto placa = placa_marcada(0x11, 0x60, true);
    const std::string ruta = placa->ruta();
    Abierta a(dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 2000));
    Abierta b(dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 2000));
    ASSERT_NE(a.l, nullptr);
    ASSERT_NE(b.l, nullptr);
    placa->encolar(Accion::tarde(150ms));
    std::thread primera([&] {
        byte v = 0;
        EXPECT_EQ(dv_linea_load(a.l, 0x100, &v), DV_TIMEOUT);
    });
    ASSERT_TRUE(placa->esperar_peticiones(1, 3000ms));
    byte v = 0;
    EXPECT_EQ(dv_linea_load(b.l, 0x105, &v), DV_OK);
    EXPECT_EQ(v, 0x65);
    primera.join();
}

TEST(Linea, UnaCompartidaQueNoLograElCerrojoDaEbusy)
{
    const auto placa = placa_marcada(0x11, 0);
    const std::string ruta = placa->ruta();
    Abierta a(dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 100));
    ASSERT_NE(a.l, nullptr);
    const int otra = open(ruta.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(otra, 0);
    ASSERT_EQ(flock(otra, LOCK_EX), 0);
    errno = 0;
    const auto t0 = Reloj::now();
    EXPECT_EQ(dv_linea_ping(a.l), DV_ERROR);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_GE(ms_desde(t0), 95);
    EXPECT_EQ(placa->cuantas_peticiones(), 0u);
    close(otra);
    EXPECT_EQ(dv_linea_ping(a.l), DV_OK);
}

TEST(Linea, CerrarTerminaLasLlamadasQueEsperanConEbadf)
{
    const auto placa = placa_marcada(0x11, 0);
    placa->encolar(Accion::tarde(200ms));
    dv_linea_t *l = dv_linea_abrir(placa->ruta().c_str(), 0, 0);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(dv_linea_limites(l, 1000, 500), DV_OK);
    std::thread primera([&] { EXPECT_EQ(dv_linea_ping(l), DV_OK); });
    ASSERT_TRUE(placa->esperar_peticiones(1, 3000ms));
    std::vector<std::thread> esperan;
    std::atomic<int> ebadf{0};
    for (int k = 0; k < 4; ++k)
        esperan.emplace_back([&] {
            if (dv_linea_ping(l) == DV_ERROR && errno == EBADF)
                ++ebadf;
        });
    std::this_thread::sleep_for(50ms);
    dv_linea_cerrar(l);  // after the exchange on the line has finished
    primera.join();
    for (auto &h : esperan)
        h.join();
    EXPECT_EQ(ebadf.load(), 4);
    EXPECT_EQ(placa->cuantas_peticiones(), 1u);
}

TEST(Linea, EnElHijoDeUnForkLasLineasDelPadreFallanEnseguida)
{
    const auto placa = placa_marcada(0x11, 0);
    Abierta l(dv_linea_abrir(placa->ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    const auto otra = placa_marcada(0x12, 0);
    const std::string ruta_otra = otra->ruta();
    const pid_t hijo = fork();
    if (hijo == 0) {
        int bien = dv_linea_ping(l.l) == DV_ERROR && errno == EBADF;
        dv_linea_cerrar(l.l);
        dv_linea_t *propia = dv_linea_abrir(ruta_otra.c_str(), 0, 0);
        bien = bien && propia != nullptr && dv_linea_ping(propia) == DV_OK;
        _exit(bien ? 0 : 1);
    }
    int estado = 0;
    ASSERT_EQ(waitpid(hijo, &estado, 0), hijo);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
    EXPECT_EQ(placa->cuantas_peticiones(), 0u);
    EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
    // The child's close left the parent's terminal exclusive.
    const int espia = open(placa->ruta_esclavo().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(espia, 0);
    int exclusiva = 0;
    EXPECT_EQ(ioctl(espia, TIOCGEXCL, &exclusiva), 0);
    EXPECT_EQ(exclusiva, 1);
    close(espia);
}

TEST(Linea, UnaLineaCerradaNoLlegaALaPlacaDeOtraQueTomaSuRegistro)
{
    const auto a = placa_marcada(0x11, 0x20);
    const auto b = placa_marcada(0x12, 0x80);
    dv_linea_t *vieja = dv_linea_abrir(a->ruta().c_str(), 0, 0);
    ASSERT_NE(vieja, nullptr);
    dv_linea_cerrar(vieja);
    // The next open takes the record that the closed line had.
    Abierta nueva(dv_linea_abrir(b->ruta().c_str(), 0, 0));
    ASSERT_NE(nueva.l, nullptr);
    ASSERT_EQ(dv_linea_limites(nueva.l, 100, 20), DV_OK);
    b->encolar(Accion::primer_byte('?'));
    EXPECT_EQ(dv_linea_ping(nueva.l), DV_ERROR);
    ASSERT_EQ(dv_linea_respuesta_erronea(nueva.l), '?');

    const std::function<int(dv_linea_t *)> llamadas[] = {
        [](dv_linea_t *l) { return dv_linea_ping(l); },
        [](dv_linea_t *l) {
            byte is, im, ipv;
            return dv_linea_id(l, &is, &im, &ipv);
        },
        [](dv_linea_t *l) {
            byte v;
            return dv_linea_load(l, 0x100, &v);
        },
        [](dv_linea_t *l) { return dv_linea_store(l, 0x100, 0); },
        [](dv_linea_t *l) { return dv_linea_limites(l, 1000, 0); },
    };
    for (std::size_t k = 0; k < std::size(llamadas); ++k) {
        SCOPED_TRACE(k);
        errno = 0;
        EXPECT_EQ(llamadas[k](vieja), DV_ERROR);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(dv_linea_respuesta_erronea(vieja), -1);
    dv_linea_cerrar(vieja);  // nothing: it is closed already
    EXPECT_EQ(b->cuantas_peticiones(), 1u);
    EXPECT_EQ(b->leer(0x100), 0x80);
    EXPECT_EQ(a->cuantas_peticiones(), 0u);

    // The new line is untouched: its limits and its last wrong byte.  (Its
    // late answer comes within the time that the line lets pass after a
    // time-out: one that came later would make the next call's answer
    // suspect.)
    EXPECT_EQ(dv_linea_respuesta_erronea(nueva.l), '?');
    b->encolar(Accion::tarde(150ms));
    EXPECT_EQ(dv_linea_ping(nueva.l), DV_TIMEOUT);
    EXPECT_EQ(dv_linea_ping(nueva.l), DV_OK);
}

// A thread cancelled while an open waits (for a shared line's lock, for a
// line held for itself) finishes the open first and dies at its next
// cancellation point: nothing of the open is left behind.
TEST(Linea, UnHiloCanceladoMientrasAbreTerminaLaAperturaYNoDejaNada)
{
    const auto placa = placa_marcada(0x11, 0);
    const std::string ruta = placa->ruta();
    struct Caso {
        const char *que;
        int banderas;
    };
    const Caso casos[] = {{"compartida", DV_COMPARTIDA}, {"para si", 0}};
    struct Apertura {
        const char *ruta;
        int banderas;
        std::atomic<int> hecha{0};
        dv_linea_t *l = nullptr;
        int causa = 0;
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        const int libre = descriptor_libre();
        const int otra = open(ruta.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(otra, 0);
        ASSERT_EQ(flock(otra, LOCK_EX), 0);
        Apertura a;
        a.ruta = ruta.c_str();
        a.banderas = c.banderas;
        pthread_t hilo;
        ASSERT_EQ(pthread_create(
                      &hilo, nullptr,
                      [](void *p) -> void * {
                          auto *ap = static_cast<Apertura *>(p);
                          ap->l = dv_linea_abrir(ap->ruta, ap->banderas, 300);
                          ap->causa = errno;
                          ap->hecha = 1;
                          pthread_testcancel();
                          return nullptr;
                      },
                      &a),
                  0);
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(pthread_cancel(hilo), 0);
        void *fin = nullptr;
        ASSERT_EQ(pthread_join(hilo, &fin), 0);
        close(otra);
        EXPECT_EQ(fin, PTHREAD_CANCELED);
        EXPECT_EQ(a.hecha.load(), 1);
        EXPECT_EQ(a.l, nullptr);
        EXPECT_EQ(a.causa, EBUSY);
        EXPECT_EQ(descriptor_libre(), libre);
    }

    // Every record of the table is free again.
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    const rlim_t hacen_falta = DV_LINEAS_MAX + 64;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < hacen_falta)
        GTEST_SKIP() << "too few descriptors for a full table";
    const rlimit antes = r;
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < hacen_falta) {
        r.rlim_cur = hacen_falta;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    }
    std::vector<dv_linea_t *> todas;
    for (int k = 0; k < DV_LINEAS_MAX; ++k) {
        dv_linea_t *l = dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA | DV_LATENCIA_NORMAL, 0);
        if (l == nullptr) {
            ADD_FAILURE() << "open " << k << ": " << std::strerror(errno);
            break;
        }
        todas.push_back(l);
    }
    errno = 0;
    EXPECT_EQ(dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 0), nullptr);
    EXPECT_EQ(errno, EMFILE);
    for (dv_linea_t *l : todas)
        dv_linea_cerrar(l);
    setrlimit(RLIMIT_NOFILE, &antes);
}

// As root a terminal made exclusive still opens; as any other user the
// open itself is refused while the holder has it.  A shared open waits for
// that holder as it waits for the lock.
TEST(Linea, UnaCompartidaDeOtroUsuarioEsperaALaQueTieneLaLineaParaSi)
{
    const auto placa = placa_marcada(0x11, 0);
    const std::string ruta = placa->ruta();
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chmod(placa->ruta_esclavo().c_str(), 0666), 0);
    }
    // The child is made first: a copy of the holder's descriptor would keep
    // its lock.
    Tubo listo, abre, causa;
    Hijo hijo([&] {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) {
            listo.escribir('n');
            return 2;
        }
        listo.escribir('x');
        if (abre.leer() < 0)
            return 3;
        dv_linea_t *l = dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 10000);
        causa.escribir(static_cast<unsigned char>(l == nullptr ? errno : 0));
        return l != nullptr && dv_linea_ping(l) == DV_OK ? 0 : 1;
    });
    const int l = listo.leer();
    if (l == 'n') {
        GTEST_SKIP() << "the child could not become nobody";
    }
    ASSERT_EQ(l, 'x');
    dv_linea_t *para_si = dv_linea_abrir(ruta.c_str(), 0, 0);
    ASSERT_NE(para_si, nullptr);
    abre.escribir('x');
    // Long enough that the child's open has met the holder.
    std::this_thread::sleep_for(200ms);
    dv_linea_cerrar(para_si);
    const int c = causa.leer();
    EXPECT_EQ(c, 0) << std::strerror(c);
    EXPECT_EQ(hijo.fin(), 0);
}

// Programs that share a line and exchange without pause, and one that waits
// to open it for itself: those that come to the lock after it hold off, so
// it gets the line as soon as the lock is free, not whenever a gap between
// their exchanges lets it.  One that dies while it waits holds nobody off.
TEST(Linea, UnaQueEsperaLaLineaParaSiEntraAntesQueLasCompartidasQueVienenDetras)
{
    const auto placa = placa_marcada(0x11, 0x30);
    const std::string ruta = placa->ruta();
    constexpr int kCompartidas = 8;
    Tubo orden, listas;
    std::vector<std::unique_ptr<Hijo>> compartidas;
    for (int k = 0; k < kCompartidas; ++k)
        compartidas.push_back(std::make_unique<Hijo>([&, k] {
            close(orden.fd[1]);
            dv_linea_t *l = dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 5000);
            if (l == nullptr)
                return 1;
            listas.escribir('x');
            if (orden.leer() < 0)  // the go
                return 1;
            // Until the test ends the pipe (or, at the latest, 60 s).
            const auto hasta = Reloj::now() + 60s;
            pollfd p{orden.fd[0], POLLIN, 0};
            for (unsigned i = 0; poll(&p, 1, 0) == 0 && Reloj::now() < hasta; ++i) {
                byte v;
                dv_linea_load(l, 0x100 + (k * 16 + i) % 64, &v);
            }
            dv_linea_cerrar(l);
            return 0;
        }));
    for (int k = 0; k < kCompartidas; ++k)
        ASSERT_EQ(listas.leer(), 'x');

    struct Caso {
        const char *que;
        bool muere;  // the waiting program is killed before the lock is free
    };
    bool en_marcha = false;  // the shared programs have had their go
    for (const Caso c : {Caso{"espera", false}, Caso{"muere mientras espera", true}}) {
        SCOPED_TRACE(c.que);
        // The lock held as in another program's exchange while the program
        // for itself and then the shared ones come to it.
        const int otra = open(ruta.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(otra, 0);
        ASSERT_EQ(flock(otra, LOCK_EX), 0);
        Tubo dentro;
        Hijo para_si([&] {
            dv_linea_t *l = dv_linea_abrir(ruta.c_str(), 0, 10000);
            const int r = l != nullptr && dv_linea_ping(l) == DV_OK ? 0 : 1;
            dentro.escribir('x');
            std::this_thread::sleep_for(100ms);
            dv_linea_cerrar(l);
            return r;
        });
        std::this_thread::sleep_for(200ms);
        placa->borrar_registro();
        if (c.muere)
            para_si.matar();
        if (!en_marcha)
            for (int k = 0; k < kCompartidas; ++k)
                orden.escribir('x');
        en_marcha = true;
        std::this_thread::sleep_for(100ms);
        flock(otra, LOCK_UN);
        close(otra);
        if (c.muere) {
            // The shared programs go on.
            EXPECT_TRUE(placa->esperar_peticiones(20, 10000ms));
        } else {
            EXPECT_EQ(dentro.leer(), 'x');
            EXPECT_EQ(para_si.fin(), 0);
            const auto p = placa->peticiones();
            ASSERT_FALSE(p.empty());
            EXPECT_EQ(p.front().codigo, 'P') << "a shared program's request came first";
        }
    }
    orden.cerrar(1);
    for (auto &h : compartidas)
        EXPECT_EQ(h->fin(), 0);
}

// A terminal program of the field, picocom, and the library keep each other
// off a line: both take the device's lock.
TEST(LineaPicocom, UnProgramaDeTerminalYLaBibliotecaSeDejanFuera)
{
    if (!ejecutar::hay_programa("picocom") || access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "picocom is not installed";
    const auto placa = placa_marcada(0x11, 0);
    const std::string ruta = placa->ruta();
    ejecutar::Carpeta c;
    const std::string orden = "picocom -q -b 9600 " + ruta;

    {
        // picocom holds the line (under `script`, which gives it the
        // terminal it wants); the library's open is refused.
        ejecutar::Proceso picocom("/usr/bin/script", {"-qfc", orden, c / "picocom.log"}, c / "script.log");
        // Only looked at until picocom has it: an open of ours meanwhile
        // would hold the lock just when picocom tries, and picocom would give up.
        bool tomada = false;
        for (int i = 0; i < 200 && !tomada; ++i) {
            char quien[16];
            tomada = dv_puerto_titular(ruta.c_str(), nullptr, quien, sizeof quien) == 1 &&
                     std::string(quien) == "picocom";
            if (!tomada)
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(tomada) << ejecutar::leer_fichero(c / "picocom.log");
        dv_linea_t *l = dv_linea_abrir(ruta.c_str(), 0, 0);
        const int causa = errno;
        EXPECT_EQ(l, nullptr);
        EXPECT_EQ(causa, EBUSY);
        dv_linea_cerrar(l);
    }

    // The library holds it; picocom gives up.  The first picocom ends with
    // the hang-up that follows script's death, some time after it: the open
    // waits for its lock to go.
    Abierta l(dv_linea_abrir(ruta.c_str(), 0, 10000));
    ASSERT_NE(l.l, nullptr) << std::strerror(errno);
    ejecutar::Opciones o;
    o.limite = 10000ms;
    const auto r = ejecutar::correr("/usr/bin/script", {"-qefc", orden, c / "picocom2.log"}, o);
    EXPECT_NE(r.estado, 0);
    EXPECT_NE(ejecutar::leer_fichero(c / "picocom2.log").find("cannot lock"), std::string::npos)
        << ejecutar::leer_fichero(c / "picocom2.log");
    EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
}

// --- Over TCP.

TEST(LineaTcp, UnaPlacaServidaPorSer2net)
{
    if (!ejecutar::hay_programa("ser2net"))
        GTEST_SKIP() << "ser2net is not installed";
    const auto placa = placa_marcada(0x13, 0x50);
    ejecutar::Carpeta c;
    const ejecutar::Ser2net ser2net(c, placa->ruta_esclavo(), true);
    const int puerto = ser2net.puerto();
    ASSERT_GT(puerto, 0);
    const std::string ruta = "tcp://127.0.0.1:" + std::to_string(puerto);
    dv_linea_t *l = nullptr;
    for (int i = 0; i < 200 && l == nullptr; ++i) {
        l = dv_linea_abrir(ruta.c_str(), 0, 0);
        if (l == nullptr)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(l, nullptr) << ser2net.registro();
    Abierta abierta(l);
    byte is = 0, im = 0, ipv = 0;
    // The first exchange may meet ser2net still opening the device.
    int r = DV_TIMEOUT;
    for (int i = 0; i < 20 && r != DV_OK; ++i)
        r = dv_linea_id(l, &is, &im, &ipv);
    ASSERT_EQ(r, DV_OK);
    EXPECT_EQ(ipv, 0x13);
    for (unsigned k = 0; k < 32; ++k) {
        byte v = 0;
        ASSERT_EQ(dv_linea_load(l, 0x100 + k, &v), DV_OK);
        EXPECT_EQ(v, static_cast<byte>(0x50 + k));
        ASSERT_EQ(dv_linea_store(l, 0x2000 + k, static_cast<byte>(k * 3)), DV_OK);
    }
    for (unsigned k = 0; k < 32; ++k)
        EXPECT_EQ(placa->leer(static_cast<std::uint16_t>(0x2000 + k)), static_cast<std::uint8_t>(k * 3));
}

// A one-connection TCP server on 127.0.0.1 that does `hacer` with the
// accepted socket.
class Servidor {
public:
    explicit Servidor(std::function<void(int)> hacer)
    {
        escucha_ = prueba::escuchar_en_bucle(1, &puerto_);
        hilo_ = std::thread([this, hacer = std::move(hacer)] {
            const int s = accept(escucha_, nullptr, nullptr);
            if (s >= 0) {
                hacer(s);
                close(s);
            }
        });
    }
    ~Servidor()
    {
        shutdown(escucha_, SHUT_RDWR);
        hilo_.join();
        close(escucha_);
    }
    Servidor(const Servidor &) = delete;
    Servidor &operator=(const Servidor &) = delete;
    std::string ruta() const { return "tcp://127.0.0.1:" + std::to_string(puerto_); }

private:
    int escucha_ = -1;
    int puerto_ = -1;
    std::thread hilo_;
};

TEST(LineaTcp, UnaConexionCerradaDaEpipeYUnEcoEsErroneo)
{
    {
        Servidor cierra([](int) {});
        Abierta l(dv_linea_abrir(cierra.ruta().c_str(), 0, 0));
        ASSERT_NE(l.l, nullptr);
        std::this_thread::sleep_for(50ms);
        errno = 0;
        EXPECT_EQ(dv_linea_ping(l.l), DV_ERROR);
        EXPECT_EQ(errno, EPIPE);
    }
    {
        // An echo of every request: a LOAD answered by its own frame.
        Servidor eco([](int s) {
            char b[16];
            ssize_t n;
            while ((n = read(s, b, sizeof b)) > 0)
                (void)!write(s, b, static_cast<std::size_t>(n));
        });
        Abierta l(dv_linea_abrir(eco.ruta().c_str(), 0, 0));
        ASSERT_NE(l.l, nullptr);
        ASSERT_EQ(dv_linea_limites(l.l, 100, 20), DV_OK);
        byte v = 0xEE;
        errno = 0;
        EXPECT_EQ(dv_linea_load(l.l, 0x1234, &v), DV_ERROR);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(v, 0xEE);
        EXPECT_EQ(dv_linea_store(l.l, 0x1000, 0), DV_ERROR);
        dv_linea_cerrar(l.l);
        l.l = nullptr;
    }
}

// The line's settings as dv_linea_ajustes() reads them, with the whole record.
dv_linea_ajustes_t ajustes_de(dv_linea_t *l)
{
    dv_linea_ajustes_t a{};
    a.tam = sizeof a;
    a.respuesta_ms = a.pausa_ms = a.espera_ms = -7;
    EXPECT_EQ(dv_linea_ajustes(l, &a), DV_OK);
    return a;
}

// A record with these values and the rest 0, its fields set by name: a field
// added to the record leaves these tests as they are.
dv_linea_ajustes_t registro(size_t tam, int respuesta_ms, int pausa_ms = 0, int espera_ms = 0)
{
    dv_linea_ajustes_t a{};
    a.tam = tam;
    a.respuesta_ms = respuesta_ms;
    a.pausa_ms = pausa_ms;
    a.espera_ms = espera_ms;
    return a;
}

// A whole record whose reserved room holds `v`.
dv_linea_ajustes_t reservado(int v)
{
    dv_linea_ajustes_t a = registro(sizeof a, 100);
    a.reservado_ = v;
    return a;
}

TEST(LineaAjustes, UnRegistroCortoSoloCambiaLoQueCubreYUnTamanoMaloEsEinval)
{
    const auto placa = placa_marcada(0x11, 0);
    Abierta l(dv_linea_abrir(placa->ruta().c_str(), 0, 25));
    ASSERT_NE(l.l, nullptr);
    dv_linea_ajustes_t a = ajustes_de(l.l);
    EXPECT_EQ(a.respuesta_ms, 100);
    EXPECT_EQ(a.pausa_ms, 500);
    EXPECT_EQ(a.espera_ms, 25);

    a = registro(sizeof a, 300, 40, 60);
    ASSERT_EQ(dv_linea_ajustar(l.l, &a), DV_OK);
    a = ajustes_de(l.l);
    EXPECT_EQ(a.respuesta_ms, 300);
    EXPECT_EQ(a.pausa_ms, 40);
    EXPECT_EQ(a.espera_ms, 60);

    // An older caller's record, up to the answer limit: the rest stays, and
    // a read writes nothing past its size.
    a = registro(DV_LINEA_AJUSTES_TAM_MIN, 200, 1, 1);
    ASSERT_EQ(dv_linea_ajustar(l.l, &a), DV_OK);
    a.respuesta_ms = 0;
    ASSERT_EQ(dv_linea_ajustes(l.l, &a), DV_OK);
    EXPECT_EQ(a.respuesta_ms, 200);
    EXPECT_EQ(a.pausa_ms, 1);
    // dv_linea_limites() is a record up to the pause.
    ASSERT_EQ(dv_linea_limites(l.l, 150, 0), DV_OK);
    a = ajustes_de(l.l);
    EXPECT_EQ(a.respuesta_ms, 150);
    EXPECT_EQ(a.pausa_ms, 0);
    EXPECT_EQ(a.espera_ms, 60);

    // A bad size, or a value out of range: EINVAL, nothing changed.
    struct Caso {
        dv_linea_ajustes_t a;
    };
    constexpr size_t kTam = sizeof(dv_linea_ajustes_t);
    for (const Caso &c : {Caso{registro(0, 100)}, Caso{registro(DV_LINEA_AJUSTES_TAM_MIN - 1, 100)},
                          Caso{registro(kTam + 1, 100)}, Caso{registro(kTam, 0)}, Caso{registro(kTam, 60001)},
                          Caso{registro(kTam, 100, -1)}, Caso{registro(kTam, 100, 60001)},
                          Caso{registro(kTam, 100, 0, -1)}, Caso{reservado(1)}}) {
        errno = 0;
        EXPECT_EQ(dv_linea_ajustar(l.l, &c.a), DV_ERROR) << c.a.tam << " " << c.a.respuesta_ms;
        EXPECT_EQ(errno, EINVAL);
        dv_linea_ajustes_t leido = c.a;
        if (c.a.tam < DV_LINEA_AJUSTES_TAM_MIN || c.a.tam > sizeof leido) {
            errno = 0;
            EXPECT_EQ(dv_linea_ajustes(l.l, &leido), DV_ERROR);
            EXPECT_EQ(errno, EINVAL);
        }
        a = ajustes_de(l.l);
        EXPECT_EQ(a.respuesta_ms, 150);
        EXPECT_EQ(a.pausa_ms, 0);
        EXPECT_EQ(a.espera_ms, 60);
    }
    errno = 0;
    EXPECT_EQ(dv_linea_ajustar(l.l, nullptr), DV_ERROR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dv_linea_ping(l.l), DV_OK);
}

// The record as the library describes it to a binding: each field after tam
// an int at its place, in order, named as the header does, then the size.
TEST(LineaAjustes, LaDescripcionDelRegistroEsLaDeLaCabecera)
{
    std::vector<std::string> nombres;
    size_t desplazamiento = 0, esperado = offsetof(dv_linea_ajustes_t, respuesta_ms);
    for (size_t i = 0;; ++i) {
        ASSERT_LT(i, 256u);
        desplazamiento = 1;
        const char *nombre = dv_linea_ajustes_campo(i, &desplazamiento);
        if (nombre == nullptr)
            break;
        EXPECT_EQ(dv_linea_ajustes_campo(i, nullptr), nombre);
        EXPECT_EQ(desplazamiento, esperado) << nombre;
        esperado += sizeof(int);
        nombres.emplace_back(nombre);
    }
    EXPECT_EQ(desplazamiento, sizeof(dv_linea_ajustes_t));
    EXPECT_GE(desplazamiento, esperado);
    EXPECT_EQ(dv_linea_ajustes_campo(nombres.size() + 1, nullptr), nullptr);
    // The fields that the header has now, by their names and places.
    ASSERT_GE(nombres.size(), 3u);
    EXPECT_EQ(nombres[0], "respuesta_ms");
    EXPECT_EQ(nombres[1], "pausa_ms");
    EXPECT_EQ(nombres[2], "espera_ms");
    EXPECT_EQ(offsetof(dv_linea_ajustes_t, espera_ms), offsetof(dv_linea_ajustes_t, respuesta_ms) + 2 * sizeof(int));
}

TEST(LineaAjustes, LaEsperaCompartidaSeCambiaEnLaLineaAbierta)
{
    const auto placa = placa_marcada(0x11, 0);
    const std::string ruta = placa->ruta();
    Abierta a(dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 0));
    ASSERT_NE(a.l, nullptr);
    dv_linea_ajustes_t aj = ajustes_de(a.l);
    aj.espera_ms = 200;
    ASSERT_EQ(dv_linea_ajustar(a.l, &aj), DV_OK);
    const int otra = open(ruta.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(otra, 0);
    ASSERT_EQ(flock(otra, LOCK_EX), 0);
    errno = 0;
    const auto t0 = Reloj::now();
    EXPECT_EQ(dv_linea_ping(a.l), DV_ERROR);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_GE(ms_desde(t0), 195);
    close(otra);
    EXPECT_EQ(dv_linea_ping(a.l), DV_OK);
}

TEST(LineaAjustes, UnRegistroReutilizadoEmpiezaPorLosValoresDeSiempre)
{
    // The record of a closed line, taken by the next open (the first free
    // one), holds nothing of the line before: not its settings, not its
    // sharing.
    const auto placa = placa_marcada(0x11, 0);
    const std::string ruta = placa->ruta();
    dv_linea_t *primera = dv_linea_abrir(ruta.c_str(), DV_COMPARTIDA, 0);
    ASSERT_NE(primera, nullptr);
    dv_linea_ajustes_t a = registro(sizeof(dv_linea_ajustes_t), 900, 7, 300);
    ASSERT_EQ(dv_linea_ajustar(primera, &a), DV_OK);
    dv_linea_cerrar(primera);
    Abierta l(dv_linea_abrir(ruta.c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    a = ajustes_de(l.l);
    EXPECT_EQ(a.respuesta_ms, 100);
    EXPECT_EQ(a.pausa_ms, 500);
    EXPECT_EQ(a.espera_ms, 0);
    // Not shared: the line holds its lock, which another program cannot take.
    const int otra = open(ruta.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(otra, 0);
    EXPECT_NE(flock(otra, LOCK_EX | LOCK_NB), 0);
    close(otra);
}

}  // namespace
