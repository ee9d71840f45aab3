// Key-at-a-time console: settings of standard input, poll and one-byte read.
#include "consola_io.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The settings as the last successful read in consola_io_open found them.
struct termios oldconsola;
// The working record: as read, then changed and applied.
struct termios consola;

constexpr signed char kEsc = 27;

// Signals that end the program and must not leave the console without echo.
constexpr int kSenales[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kNumSenales = sizeof kSenales / sizeof kSenales[0];

// What each of those signals did before consola_io_open took it over.
struct sigaction acciones_previas[kNumSenales];
bool tomada[kNumSenales];

// Puts the saved settings back, then ends the program by the same signal
// with its default action.  Only async-signal-safe calls.
void al_terminar(int senal)
{
    const int errno_guardado = errno;
    tcsetattr(0, TCSANOW, &oldconsola);
    struct sigaction por_defecto;
    por_defecto.sa_handler = SIG_DFL;
    por_defecto.sa_flags = 0;
    sigemptyset(&por_defecto.sa_mask);
    sigaction(senal, &por_defecto, nullptr);
    // Unblocked here rather than on return from the handler, so that the
    // default action ends the process inside raise.
    sigset_t esta;
    sigemptyset(&esta);
    sigaddset(&esta, senal);
    pthread_sigmask(SIG_UNBLOCK, &esta, nullptr);
    raise(senal);
    errno = errno_guardado;
}

// Takes over the ending signals, except those that the user had ignored.
void tomar_senales()
{
    struct sigaction accion;
    accion.sa_handler = al_terminar;
    accion.sa_flags = 0;
    sigemptyset(&accion.sa_mask);
    for (int s : kSenales)
        sigaddset(&accion.sa_mask, s);
    for (int i = 0; i < kNumSenales; ++i) {
        if (tomada[i])
            continue;
        struct sigaction previa;
        if (sigaction(kSenales[i], nullptr, &previa) != 0 || previa.sa_handler == SIG_IGN)
            continue;
        acciones_previas[i] = previa;
        tomada[i] = sigaction(kSenales[i], &accion, nullptr) == 0;
    }
}

// Gives the ending signals back their former action.
void soltar_senales()
{
    for (int i = 0; i < kNumSenales; ++i) {
        if (!tomada[i])
            continue;
        sigaction(kSenales[i], &acciones_previas[i], nullptr);
        tomada[i] = false;
    }
}

}  // namespace

extern "C" int consola_io_open(void)
{
    if (tcgetattr(0, &consola) == -1) {
        perror("Error en tcgetattr");
        return -1;
    }
    oldconsola = consola;
    consola.c_cc[VMIN] = 1;
    consola.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tomar_senales();
    if (tcsetattr(0, TCSANOW, &consola) == -1) {
        perror("Error en tcsetattr");
        return -1;
    }
    return 0;
}

extern "C" void consola_io_close(void)
{
    if (tcsetattr(0, TCSANOW, &oldconsola) == -1)
        perror("Error en tcsetattr");
    soltar_senales();
}

extern "C" int consola_io_kbhit(void)
{
    fd_set rfd;
    FD_ZERO(&rfd);
    FD_SET(0, &rfd);
    struct timeval timeout;
    timeout.tv_sec = 0;
    timeout.tv_usec = 10000;
    return select(1, &rfd, nullptr, nullptr, &timeout);
}

extern "C" signed char consola_io_getch(void)
{
    // A signal that interrupts the poll or the read is no end of input: the
    // wait goes on.
    for (;;) {
        int listo;
        while ((listo = consola_io_kbhit()) == 0 || (listo < 0 && errno == EINTR)) {
        }
        char c;
        const ssize_t n = read(0, &c, 1);
        if (n == 1)
            return static_cast<signed char>(c);
        if (n < 0 && errno == EINTR)
            continue;
        return kEsc;
    }
}
