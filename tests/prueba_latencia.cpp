// The low-latency flag of a serial driver, which a line sets for its life
// and puts back at its close.  A pseudo-terminal has no such flag, so this
// program puts its own `ioctl` in front of the C library's: for one chosen
// descriptor it answers TIOCGSERIAL and TIOCSSERIAL as a USB adapter's
// driver does, and records what was set.
#include "darvelh.h"
#include "linea.h"

#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <vector>

namespace {

// The driver's flags for the pseudo-terminal whose device number this is.
std::atomic<dev_t> tty_adaptador{0};
std::mutex m;
int banderas_driver = 0;
std::vector<int> puestas;  // the flags of each TIOCSSERIAL

bool es_adaptador(int fd)
{
    struct stat st {};
    return tty_adaptador.load() != 0 && fstat(fd, &st) == 0 && st.st_rdev == tty_adaptador.load();
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long peticion, ...)
{
    va_list ap;
    va_start(ap, peticion);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if ((peticion == TIOCGSERIAL || peticion == TIOCSSERIAL) && es_adaptador(fd)) {
        auto *ss = static_cast<serial_struct *>(arg);
        std::lock_guard<std::mutex> l(m);
        if (peticion == TIOCGSERIAL) {
            *ss = serial_struct{};
            ss->flags = banderas_driver;
        } else {
            banderas_driver = ss->flags;
            puestas.push_back(ss->flags);
        }
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, peticion, arg));
}

namespace {

// A board whose line answers as an adapter with the driver flags `antes`.
struct Adaptador {
    explicit Adaptador(int antes)
    {
        struct stat st {};
        EXPECT_EQ(stat(placa.ruta_esclavo().c_str(), &st), 0);
        std::lock_guard<std::mutex> l(m);
        banderas_driver = antes;
        puestas.clear();
        tty_adaptador.store(st.st_rdev);
    }
    ~Adaptador() { tty_adaptador.store(0); }
    std::vector<int> visto()
    {
        std::lock_guard<std::mutex> l(m);
        return puestas;
    }
    int ahora()
    {
        std::lock_guard<std::mutex> l(m);
        return banderas_driver;
    }
    placa_sim::Placa placa;
};

TEST(Latencia, UnaLineaPoneLaLatenciaBajaYLaDevuelveAlCerrar)
{
    constexpr int kOtra = ASYNC_SPD_HI;  // a flag of the driver's own, kept
    struct Caso {
        const char *que;
        int antes;
        int banderas;
        std::vector<int> puestas_al_abrir, puestas_al_cerrar;
    };
    const Caso casos[] = {
        {"sin la bandera", kOtra, 0, {kOtra | ASYNC_LOW_LATENCY}, {kOtra | ASYNC_LOW_LATENCY, kOtra}},
        {"ya la tenia", kOtra | ASYNC_LOW_LATENCY, 0, {}, {}},
        {"latencia normal pedida", kOtra, DV_LATENCIA_NORMAL, {}, {}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        Adaptador a(c.antes);
        dv_linea_t *l = dv_linea_abrir(a.placa.ruta().c_str(), c.banderas, 0);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(a.visto(), c.puestas_al_abrir);
        EXPECT_EQ(dv_linea_ping(l), DV_OK);
        dv_linea_cerrar(l);
        EXPECT_EQ(a.visto(), c.puestas_al_cerrar);
        EXPECT_EQ(a.ahora(), c.antes);
    }
}

// Two shared lines on one adapter, as two programs would have: the flag set
// by the first stays for as long as either uses it, and goes back as it was
// at the last close, whichever closes first.
TEST(Latencia, ConVariasCompartidasLaDevuelveLaUltimaEnCerrar)
{
    constexpr int kOtra = ASYNC_SPD_HI;
    constexpr int kBaja = kOtra | ASYNC_LOW_LATENCY;
    struct Caso {
        const char *que;
        int banderas_segunda;
        bool primera_cierra_antes;
        std::vector<int> puestas_tras_un_cierre;
    };
    const Caso casos[] = {
        {"cierra antes la que la puso", DV_COMPARTIDA, true, {kBaja}},
        {"cierra antes la otra", DV_COMPARTIDA, false, {kBaja}},
        // One that asked for the normal latency does not keep it low.
        {"la otra la quiere normal", DV_COMPARTIDA | DV_LATENCIA_NORMAL, true, {kBaja, kOtra}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        Adaptador a(kOtra);
        dv_linea_t *primera = dv_linea_abrir(a.placa.ruta().c_str(), DV_COMPARTIDA, 1000);
        dv_linea_t *segunda = dv_linea_abrir(a.placa.ruta().c_str(), c.banderas_segunda, 1000);
        ASSERT_NE(primera, nullptr);
        ASSERT_NE(segunda, nullptr);
        EXPECT_EQ(a.visto(), std::vector<int>{kBaja});
        dv_linea_cerrar(c.primera_cierra_antes ? primera : segunda);
        EXPECT_EQ(a.visto(), c.puestas_tras_un_cierre);
        dv_linea_t *queda = c.primera_cierra_antes ? segunda : primera;
        EXPECT_EQ(dv_linea_ping(queda), DV_OK);
        dv_linea_cerrar(queda);
        EXPECT_EQ(a.visto(), (std::vector<int>{kBaja, kOtra}));
        EXPECT_EQ(a.ahora(), kOtra);
    }
}

}  // namespace
