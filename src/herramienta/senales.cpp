// The signals that end a run, and the waits that they end.
#include "senales.h"

#include "mensajes.h"
#include "salida.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace herramienta {

using mensajes::texto;

// ---- Signals ----
//
// SIGINT, SIGTERM and SIGHUP only set a flag, without SA_RESTART, and
// write a byte into a pipe that is never read: every job's wait watches the
// pipe, so that a signal taken by any thread, at any moment, ends every
// wait at once.  The work looks at the flag between requests and in its
// waits, cleans up (the bar, the temporary file, the line) and main() then
// ends by the same signal.  SIGPIPE is ignored: a reader that went away is
// an EPIPE of standard output, which ends the run the ordinary way.

volatile sig_atomic_t senal_recibida = 0;
int tubo_senal[2] = {-1, -1};

void al_recibir(int s)
{
    senal_recibida = s;
    const int e = errno;
    const char c = 0;
    if (write(tubo_senal[1], &c, 1) < 0) {
        // full: it is readable already
    }
    errno = e;
}

constexpr int kSenales[] = {SIGINT, SIGTERM, SIGHUP};

void instalar_senales()
{
    if (pipe2(tubo_senal, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = al_recibir;  // no SA_RESTART: waits end at once
    sigemptyset(&sa.sa_mask);
    for (int s : kSenales)
        sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Sleeps `s` seconds or until one of the signals comes, whichever is first;
// a signal that came before the call ends it at once (its byte is in the
// pipe).  With `salida` (a descriptor that is written to), it ends too when
// that one's reader has gone (a pipe or socket whose other end closed), and
// says so.
bool dormir(double s, int salida)
{
    if (s <= 0)
        return false;
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (!senal_recibida) {
        const auto falta = std::chrono::duration_cast<std::chrono::nanoseconds>(
            hasta - std::chrono::steady_clock::now());
        if (falta.count() <= 0)
            break;
        timespec t;
        t.tv_sec = static_cast<time_t>(falta.count() / 1000000000);
        t.tv_nsec = static_cast<long>(falta.count() % 1000000000);
        pollfd p[2] = {{tubo_senal[0], POLLIN, 0}, {salida, 0, 0}};
        ppoll(p, 2, &t, nullptr);
        if (p[1].revents & POLLNVAL)
            salida = -1;  // not open: its writes will say so
        else if (p[1].revents & (POLLERR | POLLHUP))
            return true;
    }
    return false;
}

double segundos_desde(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ends the run for a signal that came; `parcial` tells how far it got.
void interrumpir(const std::string &parcial)
{
    const int s = senal_recibida;
    const std::string porque = texto(mensajes::kInterrumpido, parcial.empty() ? strsignal(s) : parcial.c_str());
    if (!parcial.empty())
        avisar(porque);  // as a shell's Ctrl-C otherwise: silent
    documento_de_fallo(128 + s, porque);
    throw Senal{s};
}

void revisar(const std::string &parcial)
{
    if (senal_recibida)
        interrumpir(parcial);
}

// Ends the process by `s` with its default action, as if never caught.
void morir_por(int s)
{
    std::fflush(stdout);
    std::fflush(stderr);
    signal(s, SIG_DFL);
    sigset_t c;
    sigemptyset(&c);
    sigaddset(&c, s);
    pthread_sigmask(SIG_UNBLOCK, &c, nullptr);
    raise(s);
    _exit(128 + s);  // only if the default action does not end it
}

}  // namespace herramienta
