// The control lines of a local line.  A pseudo-terminal has no modem lines,
// so this program puts its own `ioctl` in front of the C library's: for the
// simulated board's pseudo-terminal it records each TIOCMBIS, TIOCMBIC and
// TIOCMSET with its bits and time, answers it as a serial driver does, and
// tells a board that restarts on DTR when DTR is cleared.
#include "darvelh.h"
#include "placa_sim.h"
#include "reinicio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <vector>

namespace {

using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Llamada {
    unsigned long peticion;
    int bits;
    Reloj::time_point cuando;
};

std::atomic<dev_t> tty_placa{0};
std::atomic<placa_sim::Placa *> placa_dtr{nullptr};
std::mutex m;
std::vector<Llamada> llamadas;

bool es_placa(int fd)
{
    struct stat st {};
    return tty_placa.load() != 0 && fstat(fd, &st) == 0 && st.st_rdev == tty_placa.load();
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long peticion, ...)
{
    va_list ap;
    va_start(ap, peticion);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if ((peticion == TIOCMBIS || peticion == TIOCMBIC || peticion == TIOCMSET) && es_placa(fd)) {
        const int bits = *static_cast<const int *>(arg);
        {
            std::lock_guard<std::mutex> l(m);
            llamadas.push_back({peticion, bits, Reloj::now()});
        }
        placa_sim::Placa *p = placa_dtr.load();
        if (p != nullptr && peticion == TIOCMBIC && (bits & TIOCM_DTR) != 0)
            p->reiniciar_por_dtr();
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, peticion, arg));
}

namespace {

// A board whose pseudo-terminal answers the control-line calls, with HUPCL
// set on it as a serial port has it when it is first opened.
struct Tablero {
    explicit Tablero(placa_sim::Config config = {}) : placa(config)
    {
        struct stat st {};
        EXPECT_EQ(stat(placa.ruta_esclavo().c_str(), &st), 0);
        hupcl(true);
        {
            std::lock_guard<std::mutex> l(m);
            llamadas.clear();
        }
        tty_placa.store(st.st_rdev);
        if (config.reinicio_dtr)
            placa_dtr.store(&placa);
    }
    ~Tablero()
    {
        tty_placa.store(0);
        placa_dtr.store(nullptr);
    }
    std::vector<Llamada> vistas()
    {
        std::lock_guard<std::mutex> l(m);
        return llamadas;
    }
    // HUPCL of the terminal, and set or cleared on it.
    bool hupcl(std::optional<bool> poner = std::nullopt)
    {
        const int fd = open(placa.ruta_esclavo().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        termios t{};
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        if (poner) {
            t.c_cflag = *poner ? (t.c_cflag | HUPCL) : (t.c_cflag & ~static_cast<tcflag_t>(HUPCL));
            EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        }
        close(fd);
        return (t.c_cflag & HUPCL) != 0;
    }
    placa_sim::Placa placa;
};

std::vector<std::pair<unsigned long, int>> sin_tiempos(const std::vector<Llamada> &v)
{
    std::vector<std::pair<unsigned long, int>> r;
    for (const Llamada &c : v)
        r.emplace_back(c.peticion, c.bits);
    return r;
}

TEST(Control, CadaLineaSubeOBajaConSuBit)
{
    struct Caso {
        int dtr, rts;
        std::vector<std::pair<unsigned long, int>> esperadas;
    };
    const Caso casos[] = {
        {1, 0, {{TIOCMBIS, TIOCM_DTR}, {TIOCMBIC, TIOCM_RTS}}},
        {0, -1, {{TIOCMBIC, TIOCM_DTR}}},
        {-1, 1, {{TIOCMBIS, TIOCM_RTS}}},
        {1, 1, {{TIOCMBIS, TIOCM_DTR | TIOCM_RTS}}},
        {-1, -1, {}},
    };
    Tablero t;
    dv_linea_t *l = dv_linea_abrir(t.placa.ruta().c_str(), 0, 1000);
    ASSERT_NE(l, nullptr);
    for (const Caso &c : casos) {
        SCOPED_TRACE(testing::Message() << "dtr " << c.dtr << ", rts " << c.rts);
        {
            std::lock_guard<std::mutex> g(m);
            llamadas.clear();
        }
        EXPECT_EQ(dv_linea_control(l, c.dtr, c.rts), DV_OK);
        EXPECT_EQ(sin_tiempos(t.vistas()), c.esperadas);
    }
    EXPECT_EQ(dv_linea_ping(l), DV_OK);
    dv_linea_cerrar(l);
}

// An open moves no control line, with DV_SIN_REINICIO or without it, and
// leaves HUPCL clear, so that its close does not drop DTR either (the
// terminal settings of every open already leave HUPCL out; DV_SIN_REINICIO
// clears it again after them).
TEST(Control, LaAperturaNoMueveLasLineasYSinReinicioQuitaHupcl)
{
    struct Caso {
        int banderas;
        bool hupcl_despues;
    };
    const Caso casos[] = {{0, false}, {DV_SIN_REINICIO, false}, {DV_SIN_REINICIO | DV_COMPARTIDA, false}};
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.banderas);
        Tablero t;
        dv_linea_t *l = dv_linea_abrir(t.placa.ruta().c_str(), c.banderas, 1000);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(t.hupcl(), c.hupcl_despues);
        EXPECT_EQ(dv_linea_ping(l), DV_OK);
        dv_linea_cerrar(l);
        EXPECT_EQ(t.hupcl(), c.hupcl_despues);
        EXPECT_TRUE(t.vistas().empty());
    }
}

// The tool's --reset sequence: each step in order, the wait between them.
TEST(Control, LaSecuenciaDeReinicioDeLaHerramienta)
{
    std::string malo;
    const auto pasos = reinicio::leer("D0|R1|W0.1|D1|R0", malo);
    ASSERT_TRUE(pasos.has_value()) << malo;
    Tablero t;
    dv_linea_t *l = dv_linea_abrir(t.placa.ruta().c_str(), DV_SIN_REINICIO, 1000);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(reinicio::ejecutar(l, *pasos), DV_OK);
    dv_linea_cerrar(l);
    const auto v = t.vistas();
    const std::vector<std::pair<unsigned long, int>> esperadas = {
        {TIOCMBIC, TIOCM_DTR}, {TIOCMBIS, TIOCM_RTS}, {TIOCMBIS, TIOCM_DTR}, {TIOCMBIC, TIOCM_RTS}};
    ASSERT_EQ(sin_tiempos(v), esperadas);
    EXPECT_GE(v[2].cuando - v[1].cuando, 100ms);
}

// A board that restarts on DTR: the drop clears its memory, and what comes
// in the next 100 ms is neither answered nor counted.
TEST(Control, UnaCaidaDeDtrReiniciaLaPlaca)
{
    placa_sim::Config config;
    config.reinicio_dtr = true;
    Tablero t(config);
    dv_linea_t *l = dv_linea_abrir(t.placa.ruta().c_str(), DV_SIN_REINICIO, 1000);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(dv_linea_store(l, 0x1234, 0x5A), DV_OK);
    byte v = 0;
    ASSERT_EQ(dv_linea_load(l, 0x1234, &v), DV_OK);
    ASSERT_EQ(v, 0x5A);
    ASSERT_EQ(dv_linea_limites(l, 20, 0), DV_OK);
    t.placa.borrar_registro();

    ASSERT_EQ(dv_linea_control(l, 0, -1), DV_OK);
    const auto caida = t.vistas().at(0).cuando;
    EXPECT_EQ(t.placa.reinicios(), 1u);
    // Pings until one is answered (bounded): the first answered came after
    // the deaf time, whatever the pace of this machine.
    int respondido = DV_TIMEOUT;
    for (int k = 0; k < 250 && respondido != DV_OK; ++k)
        respondido = dv_linea_ping(l);
    ASSERT_EQ(respondido, DV_OK);
    const auto peticiones = t.placa.peticiones();
    ASSERT_FALSE(peticiones.empty());
    EXPECT_GE(peticiones.front().cuando - caida, placa_sim::kSordaTrasReinicio);

    ASSERT_EQ(dv_linea_limites(l, 1000, 0), DV_OK);
    ASSERT_EQ(dv_linea_load(l, 0x1234, &v), DV_OK);
    EXPECT_EQ(v, 0);
    dv_linea_cerrar(l);
}

// Without reinicio_dtr a DTR drop changes nothing on the board.
TEST(Control, SinReinicioDtrLaCaidaNoHaceNada)
{
    Tablero t;
    placa_dtr.store(&t.placa);
    dv_linea_t *l = dv_linea_abrir(t.placa.ruta().c_str(), 0, 1000);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(dv_linea_store(l, 7, 9), DV_OK);
    ASSERT_EQ(dv_linea_control(l, 0, 0), DV_OK);
    byte v = 0;
    ASSERT_EQ(dv_linea_load(l, 7, &v), DV_OK);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(t.placa.reinicios(), 0u);
    dv_linea_cerrar(l);
}

}  // namespace
