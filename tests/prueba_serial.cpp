// The serial line: opening, line settings and raw output, on the simulated
// board's pseudo-terminal.
#include "linea.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using placa_sim::Placa;
using prueba::ms_desde;
using prueba::Reloj;
using prueba::esperar_pendientes;
using prueba::pendientes;

// Closes a descriptor at the end of the scope.
struct Descriptor {
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

// The lowest free descriptor number: one leaked in between takes it.
int descriptor_libre()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// Raises SIGALRM on this process after `limite`, with a handler that does not
// restart system calls: a read that blocks until then ends with EINTR.
class Alarma {
public:
    explicit Alarma(std::chrono::milliseconds limite)
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &vieja_);
        itimerval t{};
        t.it_value.tv_sec = static_cast<time_t>(limite.count() / 1000);
        t.it_value.tv_usec = static_cast<suseconds_t>((limite.count() % 1000) * 1000);
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Alarma()
    {
        itimerval cero{};
        setitimer(ITIMER_REAL, &cero, nullptr);
        sigaction(SIGALRM, &vieja_, nullptr);
    }
    Alarma(const Alarma &) = delete;
    Alarma &operator=(const Alarma &) = delete;

private:
    struct sigaction vieja_ {};
};

// Collects `n` bytes from the line; fewer if the line stops delivering.
std::vector<std::uint8_t> leer_bytes(int fd, std::size_t n)
{
    std::vector<std::uint8_t> v;
    std::uint8_t buf[512];
    while (v.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1)
            break;
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - v.size()));
        if (r <= 0)
            break;
        v.insert(v.end(), buf, buf + r);
    }
    return v;
}

bool esperar_recibidos(const Placa &placa, std::size_t n)
{
    const auto fin = Reloj::now() + 3s;
    while (placa.bytes_recibidos().size() < n) {
        if (Reloj::now() > fin)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Serie, AbrirAlgoQueNoEsUnaLineaDaMenosUnoSinDejarDescriptor)
{
    char fichero[] = "/tmp/prueba-serial-XXXXXX";
    const int f = mkstemp(fichero);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "abc", 3), 3);
    close(f);

    struct Caso {
        const char *que;
        std::string ruta;
    };
    const Caso casos[] = {
        {"no existe", "/tmp/prueba-serial-no-existe/tty"},
        {"fichero normal", fichero},
        {"dispositivo que no es un terminal", "/dev/null"},
        {"directorio", "/tmp"},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.que);
        const int libre = descriptor_libre();
        EXPECT_EQ(dv_serial_open(c.ruta.c_str()), -1);
        EXPECT_EQ(descriptor_libre(), libre);
    }
    unlink(fichero);
}

TEST(Serie, LoQueLlegoAntesDeAbrirSeDescarta)
{
    Placa placa;
    Descriptor espia(open(placa.ruta_esclavo().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(espia.fd, 0);
    placa.enviar({0x11, 0x22, 0x33});
    ASSERT_TRUE(esperar_pendientes(espia.fd, 3));

    Descriptor fd(dv_serial_open(placa.ruta().c_str()));
    ASSERT_GE(fd.fd, 0);
    EXPECT_EQ(pendientes(fd.fd), 0);

    placa.enviar({0x44});
    EXPECT_EQ(leer_bytes(fd.fd, 1), std::vector<std::uint8_t>{0x44});
    EXPECT_EQ(pendientes(fd.fd), 0);
}

TEST(Serie, UnaLecturaVuelveConLoQueHayYEsperaSiNoHayNada)
{
    prueba::Linea l;
    ASSERT_GE(l.fd, 0);
    std::uint8_t buf[10];

    // One byte there, ten asked for: it comes back at once.
    l.placa->enviar({0x5A});
    ASSERT_TRUE(esperar_pendientes(l.fd, 1));
    {
        Alarma a(2000ms);
        const auto t0 = Reloj::now();
        EXPECT_EQ(read(l.fd, buf, sizeof buf), 1);
        EXPECT_LT(ms_desde(t0), 400);
    }
    EXPECT_EQ(buf[0], 0x5A);

    // Nothing there: the read waits (no timer ends it) ...
    {
        Alarma a(200ms);
        const auto t0 = Reloj::now();
        EXPECT_EQ(read(l.fd, buf, sizeof buf), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_GE(ms_desde(t0), 180);
    }
    // ... until a byte comes.
    l.placa->enviar({0x6B}, 150ms);
    {
        Alarma a(3000ms);
        const auto t0 = Reloj::now();
        EXPECT_EQ(read(l.fd, buf, sizeof buf), 1);
        EXPECT_GE(ms_desde(t0), 130);
    }
    EXPECT_EQ(buf[0], 0x6B);
}

// Another program left the line cooked: canonical input, echo, signal keys,
// CR/NL translation, software flow control, output processing, two stop bits,
// hardware flow control, another speed and other control characters.
void dejar_linea_cocinada(const std::string &ruta)
{
    Descriptor otro(open(ruta.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(otro.fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(otro.fd, &t), 0);
    t.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP | BRKINT | INPCK | IMAXBEL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cflag |= CSTOPB | HUPCL | CRTSCTS;
    t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
    t.c_cc[VINTR] = 3;
    t.c_cc[VEOF] = 4;
    t.c_cc[VERASE] = 0x7F;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    ASSERT_EQ(tcsetattr(otro.fd, TCSANOW, &t), 0);
}

TEST(Serie, UnaLineaCocinadaQuedaConLosAjustesDeLaPlaca)
{
    Placa placa;
    dejar_linea_cocinada(placa.ruta_esclavo());
    Descriptor fd(dv_serial_open(placa.ruta().c_str()));
    ASSERT_GE(fd.fd, 0);

    termios t{};
    ASSERT_EQ(tcgetattr(fd.fd, &t), 0);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX | CIBAUD),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    for (int i = 0; i < NCCS; ++i) {
        SCOPED_TRACE(testing::Message() << "c_cc[" << i << "]");
        EXPECT_EQ(t.c_cc[i], i == VMIN ? 1 : 0);
    }
}

// Every byte value crosses the line unchanged both ways, and nothing is
// echoed back, on a line that was cooked before it was opened.
TEST(Serie, UnaLineaCocinadaPasaLosBytesEnCrudo)
{
    Placa placa;
    placa.por_defecto(placa_sim::Accion::silencio());
    dejar_linea_cocinada(placa.ruta_esclavo());
    Descriptor fd(dv_serial_open(placa.ruta().c_str()));
    ASSERT_GE(fd.fd, 0);

    std::vector<std::uint8_t> todos(256);
    for (int i = 0; i < 256; ++i)
        todos[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);

    placa.enviar(todos);
    EXPECT_EQ(leer_bytes(fd.fd, todos.size()), todos);

    // One write of them all, and a last byte behind it: whatever the line
    // added, or echoed of what it had read, reaches the board before that.
    dv_serial_enviar(fd.fd, reinterpret_cast<const char *>(todos.data()),
                     static_cast<int>(todos.size()));
    const char ultimo = 0x7E;
    dv_serial_enviar(fd.fd, &ultimo, 1);
    ASSERT_TRUE(esperar_recibidos(placa, todos.size() + 1));
    todos.push_back(0x7E);
    EXPECT_EQ(placa.bytes_recibidos(), todos);
}

// A line held by another open file, in this process or another one: the
// open fails with EBUSY and leaves the line as it was (its settings and
// what waits in its input), and no descriptor behind.  The lock ends with
// the holder's descriptor, by close or by the holder's death.
TEST(SerieEnUso, OtroTitularDaEbusySinTocarLaLinea)
{
    Placa placa;
    Descriptor espia(open(placa.ruta_esclavo().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(espia.fd, 0);

    struct Titular {
        const char *que;
        std::function<std::function<void()>()> tomar;  // gives the release
    };
    const std::string ruta = placa.ruta();
    const Titular titulares[] = {
        {"dv_serial_open en este proceso",
         [&] {
             const int fd = dv_serial_open(ruta.c_str());
             EXPECT_GE(fd, 0);
             return std::function<void()>([fd] { close(fd); });
         }},
        {"flock en otro proceso",
         [&] {
             int listo[2];
             EXPECT_EQ(pipe(listo), 0);
             const pid_t hijo = fork();
             if (hijo == 0) {
                 const int fd = open(ruta.c_str(), O_RDWR | O_NOCTTY);
                 if (fd >= 0 && flock(fd, LOCK_EX) == 0)
                     (void)!write(listo[1], "x", 1);
                 pause();
                 _exit(0);
             }
             char c;
             EXPECT_EQ(read(listo[0], &c, 1), 1);
             close(listo[0]);
             close(listo[1]);
             return std::function<void()>([hijo] {
                 kill(hijo, SIGKILL);
                 waitpid(hijo, nullptr, 0);
             });
         }},
    };
    for (const auto &t : titulares) {
        SCOPED_TRACE(t.que);
        const auto soltar = t.tomar();
        // The holder's settings and a byte in its input.
        termios cocinada{};
        ASSERT_EQ(tcgetattr(espia.fd, &cocinada), 0);
        cocinada.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(espia.fd, TCSANOW, &cocinada), 0);
        placa.enviar({'\n'});  // a whole line: readable in canonical mode
        ASSERT_TRUE(esperar_pendientes(espia.fd, 1));

        const int libre = descriptor_libre();
        errno = 0;
        EXPECT_EQ(dv_serial_open(ruta.c_str()), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(descriptor_libre(), libre);
        termios despues{};
        ASSERT_EQ(tcgetattr(espia.fd, &despues), 0);
        EXPECT_TRUE(despues.c_lflag & ICANON);
        EXPECT_EQ(pendientes(espia.fd), 1);
        tcflush(espia.fd, TCIOFLUSH);

        soltar();
        const int fd = dv_serial_open(ruta.c_str());
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
    }
}

TEST(SerieEnUso, ElDescriptorEsExclusivoBloqueanteYSeCierraAlEjecutar)
{
    Placa placa;
    Descriptor d(dv_serial_open(placa.ruta().c_str()));
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(fcntl(d.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(d.fd, F_GETFD) & FD_CLOEXEC, 0);
    int exclusiva = 0;
    ASSERT_EQ(ioctl(d.fd, TIOCGEXCL, &exclusiva), 0);
    EXPECT_EQ(exclusiva, 1);
}

}  // namespace
