// Key-at-a-time console on a pseudo-terminal (or a pipe) put in place of
// standard input.
#include "consola_io.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using prueba::mismos_ajustes;
using Reloj = std::chrono::steady_clock;

double ms_desde(Reloj::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
}

// Puts `nuevo` in place of descriptor `fd` for the life of the object.
class Redirigir {
public:
    Redirigir(int fd, int nuevo) : fd_(fd), guardado_(dup(fd)) { dup2(nuevo, fd); }
    ~Redirigir()
    {
        dup2(guardado_, fd_);
        close(guardado_);
    }
    Redirigir(const Redirigir &) = delete;
    Redirigir &operator=(const Redirigir &) = delete;

private:
    int fd_;
    int guardado_;
};

std::string texto(const termios &t)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "i=%#o o=%#o c=%#o l=%#o vmin=%d vtime=%d", t.c_iflag,
                  t.c_oflag, t.c_cflag, t.c_lflag, t.c_cc[VMIN], t.c_cc[VTIME]);
    return buf;
}

// A pseudo-terminal whose slave side is standard input, set beforehand to
// settings unlike the defaults so that an unwanted change shows.
class ConsolaPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        maestro_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(maestro_, 0);
        ASSERT_EQ(grantpt(maestro_), 0);
        ASSERT_EQ(unlockpt(maestro_), 0);
        esclavo_ = open(ptsname(maestro_), O_RDWR | O_NOCTTY);
        ASSERT_GE(esclavo_, 0);
        termios t;
        ASSERT_EQ(tcgetattr(esclavo_, &t), 0);
        t.c_lflag |= ICANON | ECHO | ISIG | ECHOE | ECHOK | IEXTEN | NOFLSH;
        t.c_iflag |= IXON | ICRNL | IMAXBEL;
        t.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
        t.c_oflag |= OPOST | ONLCR;
        t.c_cc[VMIN] = 5;
        t.c_cc[VTIME] = 3;
        t.c_cc[VEOF] = 0x02;
        t.c_cc[VKILL] = 0x0B;
        cfsetispeed(&t, B2400);
        cfsetospeed(&t, B4800);
        ASSERT_EQ(tcsetattr(esclavo_, TCSANOW, &t), 0);
        ASSERT_EQ(tcgetattr(esclavo_, &antes_), 0);
        stdin_ = std::make_unique<Redirigir>(0, esclavo_);
    }
    void TearDown() override
    {
        stdin_.reset();
        if (esclavo_ >= 0)
            close(esclavo_);
        if (maestro_ >= 0)
            close(maestro_);
    }

    termios actual() const
    {
        termios t{};
        tcgetattr(esclavo_, &t);
        return t;
    }
    void teclear(const std::vector<unsigned char> &bytes)
    {
        ASSERT_EQ(write(maestro_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    int maestro_ = -1;
    int esclavo_ = -1;
    termios antes_{};
    std::unique_ptr<Redirigir> stdin_;
};

TEST_F(ConsolaPty, AbrirQuitaLineaYEcoConVminUnoYCerrarDevuelveTodo)
{
    ASSERT_EQ(consola_io_open(), 0);
    termios esperado = antes_;
    esperado.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    esperado.c_cc[VMIN] = 1;
    const termios modo = actual();
    EXPECT_TRUE(mismos_ajustes(modo, esperado)) << texto(modo) << "\nesperado " << texto(esperado);
    EXPECT_TRUE(modo.c_lflag & ISIG);
    EXPECT_EQ(modo.c_cc[VTIME], 3);

    consola_io_close();
    const termios despues = actual();
    EXPECT_TRUE(mismos_ajustes(despues, antes_)) << texto(despues) << "\nantes " << texto(antes_);
}

TEST_F(ConsolaPty, AbrirDosVecesGuardaElModoYCerrarLoDeja)
{
    ASSERT_EQ(consola_io_open(), 0);
    const termios modo = actual();
    ASSERT_EQ(consola_io_open(), 0);
    consola_io_close();
    EXPECT_TRUE(mismos_ajustes(actual(), modo));
    EXPECT_FALSE(actual().c_lflag & (ICANON | ECHO));
}

TEST_F(ConsolaPty, KbhitSinTeclaEsperaDiezMsYDaCero)
{
    ASSERT_EQ(consola_io_open(), 0);
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Reloj::now();
        EXPECT_EQ(consola_io_kbhit(), 0);
        const double ms = ms_desde(t0);
        EXPECT_GE(ms, 9.0);
        EXPECT_LT(ms, 400.0);
    }
    consola_io_close();
}

// Bytes typed ahead come back one per call, in order, undecoded, without
// Enter; bytes from 0x80 up come back negative.
TEST_F(ConsolaPty, TeclasSinEnterUnByteCadaVezConSigno)
{
    ASSERT_EQ(consola_io_open(), 0);
    const std::vector<unsigned char> bytes = {'a', '5', ' ', 0xE9, 0x80, 0xFF, 0x7F, 0x1B, '[', 'A'};
    teclear(bytes);
    int listo = 0;
    for (int i = 0; i < 100 && listo != 1; ++i)
        listo = consola_io_kbhit();
    EXPECT_EQ(listo, 1);
    for (unsigned char b : bytes)
        EXPECT_EQ(consola_io_getch(), static_cast<signed char>(b)) << "byte " << int(b);
    EXPECT_EQ(consola_io_kbhit(), 0) << "nothing beyond the typed bytes";
    consola_io_close();
}

TEST_F(ConsolaPty, GetchDaEscCuandoLaTerminalCuelga)
{
    ASSERT_EQ(consola_io_open(), 0);
    close(maestro_);
    maestro_ = -1;
    EXPECT_EQ(consola_io_kbhit(), 1);
    EXPECT_EQ(consola_io_getch(), 27);
    EXPECT_EQ(consola_io_getch(), 27);
    consola_io_close();
}

// Signals while getch waits (a handler without SA_RESTART, so that they
// interrupt the poll and the read) are no end of input: the key typed after
// them comes back.
TEST_F(ConsolaPty, GetchNoTomaUnaSenalPorElFinDeLaEntrada)
{
    static std::atomic<int> tomadas{0};
    struct sigaction sa {}, vieja {};
    sa.sa_handler = [](int) { tomadas.fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &vieja), 0);
    ASSERT_EQ(consola_io_open(), 0);
    const pthread_t yo = pthread_self();
    std::thread tecleador([&] {
        for (int i = 0; i < 150; ++i) {
            pthread_kill(yo, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        teclear({'x'});
    });
    const signed char c = consola_io_getch();
    tecleador.join();
    consola_io_close();
    sigaction(SIGUSR1, &vieja, nullptr);
    EXPECT_EQ(c, 'x');
    EXPECT_GT(tomadas.load(), 0);
}

// An ending signal puts the settings back and still ends the program by
// that same signal.
TEST_F(ConsolaPty, SenalDeFinRestauraLaConsolaYTerminaPorEsaSenal)
{
    for (int senal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        std::fflush(nullptr);
        const pid_t hijo = fork();
        ASSERT_GE(hijo, 0);
        if (hijo == 0) {
            const rlimit sin_core{0, 0};
            setrlimit(RLIMIT_CORE, &sin_core);
            if (consola_io_open() != 0)
                _exit(2);
            kill(getpid(), senal);
            _exit(3);
        }
        int estado = 0;
        ASSERT_EQ(waitpid(hijo, &estado, 0), hijo);
        ASSERT_TRUE(WIFSIGNALED(estado)) << strsignal(senal) << ": exit " << WEXITSTATUS(estado);
        EXPECT_EQ(WTERMSIG(estado), senal) << strsignal(senal);
        const termios despues = actual();
        EXPECT_TRUE(mismos_ajustes(despues, antes_)) << strsignal(senal) << ": " << texto(despues);
    }
}

// Standard input a pipe: the two set-up reports, and the bytes one per
// call; at the end of input kbhit says ready and getch gives Esc.
TEST(ConsolaSinTerminal, InformaDeTcgetattrYTcsetattrYLeeElTubo)
{
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    ASSERT_EQ(write(tubo[1], "x\xF0", 2), 2);
    close(tubo[1]);
    std::FILE *errores = std::tmpfile();
    ASSERT_NE(errores, nullptr);
    {
        Redirigir entrada(0, tubo[0]);
        std::fflush(stderr);
        Redirigir err(2, fileno(errores));
        EXPECT_EQ(consola_io_open(), -1);
        EXPECT_EQ(consola_io_kbhit(), 1);
        EXPECT_EQ(consola_io_getch(), 'x');
        EXPECT_EQ(consola_io_getch(), static_cast<signed char>(0xF0));
        const auto t0 = Reloj::now();
        EXPECT_EQ(consola_io_kbhit(), 1);
        EXPECT_EQ(consola_io_getch(), 27);
        EXPECT_EQ(consola_io_getch(), 27);
        EXPECT_LT(ms_desde(t0), 400.0);
        consola_io_close();
        std::fflush(stderr);
    }
    close(tubo[0]);
    std::rewind(errores);
    std::string leido;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, errores)) > 0)
        leido.append(buf, n);
    std::fclose(errores);
    const std::string razon = std::strerror(ENOTTY);
    EXPECT_EQ(leido, "Error en tcgetattr: " + razon + "\nError en tcsetattr: " + razon + "\n");
}

}  // namespace
