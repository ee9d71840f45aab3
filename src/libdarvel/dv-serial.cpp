// Serial line set-up and frame output.
#include "dv-serial.h"

#include "dv-intercambio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Ends a failed open: the descriptor goes, the failed step's reason stays.
int fallar(int fd, int causa)
{
    close(fd);
    errno = causa;
    return -1;
}

// Not blocking while it opens: a port whose carrier line is down would
// otherwise hold the open until the carrier comes, and CLOCAL is not set
// yet.  The descriptor is made blocking again once the settings are in.
int abrir(const char *disp) { return open(disp, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// The board's line settings, after discarding what waits in both
// directions; then the descriptor blocks.  0, or -1 with errno.
int ajustar(int fd)
{
    // Built from nothing: the device's previous settings do not survive.
    struct termios newtermios;
    std::memset(&newtermios, 0, sizeof newtermios);
    newtermios.c_iflag = IGNPAR;
    newtermios.c_oflag = 0;
    newtermios.c_cflag = CS8 | CREAD | CLOCAL;
    newtermios.c_lflag = 0;
    newtermios.c_cc[VMIN] = 1;
    newtermios.c_cc[VTIME] = 0;
    cfsetispeed(&newtermios, B9600);
    cfsetospeed(&newtermios, B9600);

    if (tcflush(fd, TCIFLUSH) != 0 || tcflush(fd, TCOFLUSH) != 0 ||
        tcsetattr(fd, TCSANOW, &newtermios) != 0)
        return -1;
    const int banderas = fcntl(fd, F_GETFL);
    if (banderas < 0 || fcntl(fd, F_SETFL, banderas & ~O_NONBLOCK) != 0)
        return -1;
    return 0;
}

// Sleeps `ns`, or less when `fin` (monotonic) comes first.
void dormir(long long ns, long long fin)
{
    dv_dormir_hasta(std::min(dv_ahora_ns() + ns, fin));
}

constexpr long long kReintentoNs = 500000;  // between tries of a held lock

// A program that waits for a shared line's lock says so with a read lock on
// the device's first byte (an open-file lock, which conflicts between open
// files as the line's lock does), so that the holder can give way.
void marcar_espera(int fd, bool espera)
{
    struct flock f;
    std::memset(&f, 0, sizeof f);
    f.l_type = espera ? F_RDLCK : F_UNLCK;
    f.l_whence = SEEK_SET;
    f.l_start = 0;
    f.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &f);
}

// A shared line's mark for its life (DV_MARCA_COMPARTIDA): the holder
// lookup tells our sharing programs from foreign holders by it.
void marcar_compartida(int fd)
{
    struct flock f;
    std::memset(&f, 0, sizeof f);
    f.l_type = F_RDLCK;
    f.l_whence = SEEK_SET;
    f.l_start = DV_MARCA_COMPARTIDA;
    f.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &f);
}

bool alguien_espera(int fd)
{
    struct flock f;
    std::memset(&f, 0, sizeof f);
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = 0;
    f.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// One exclusive open of `disp`; its own lock file into `cerrojo` (see
// dv_serial_abrir()).
int abrir_exclusiva(const char *disp, const char *const *carpetas, char *cerrojo, size_t tam)
{
    const int fd = abrir(disp);
    if (fd < 0)
        return -1;

    // One program per line: no other program that has the device open or
    // a live UUCP lock file of it (a look at /proc that takes a few
    // milliseconds, before the lock: a program of ours that holds the lock
    // is not such a holder), then the lock that serial programs on this
    // system take, our own lock file, and the terminal's exclusive mode.
    // Another holder means the line is in use; nothing is touched then.
    if (dv_puerto_ajeno(disp, fd, carpetas) != 0)
        return fallar(fd, errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fallar(fd, errno == EWOULDBLOCK ? EBUSY : errno);
    if (dv_puerto_cerrojo(fd, carpetas, cerrojo, tam) != 0)
        return fallar(fd, errno);
    int causa = 0;
    if (ioctl(fd, TIOCEXCL) != 0)
        causa = errno;
    else if (ajustar(fd) != 0) {
        causa = errno;
        ioctl(fd, TIOCNXCL);  // a line left exclusive would refuse the next open
    }
    if (causa != 0) {
        dv_puerto_soltar(cerrojo);
        return fallar(fd, causa);
    }
    return fd;
}

}  // namespace

extern "C" int dv_serial_open(const char *disp)
{
    return abrir_exclusiva(disp, dv_carpetas_cerrojo, nullptr, 0);
}

extern "C" int dv_serial_cerrojo(int fd, long long fin_ns)
{
    bool marcada = false;
    int r = 0;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            r = -1;
            break;
        }
        if (dv_ahora_ns() >= fin_ns) {
            errno = EBUSY;
            r = -1;
            break;
        }
        if (!marcada) {
            marcar_espera(fd, true);
            marcada = true;
        }
        dormir(kReintentoNs, fin_ns);
    }
    if (marcada) {
        const int causa = errno;
        marcar_espera(fd, false);
        errno = causa;
    }
    return r;
}

extern "C" void dv_serial_soltar(int fd)
{
    flock(fd, LOCK_UN);
    // Another program waits: it tries every kReintentoNs, so a holder that
    // took the lock again at once would keep it out for as long as it has
    // requests.
    if (alguien_espera(fd))
        dv_dormir_hasta(dv_ahora_ns() + 2 * kReintentoNs);
}

extern "C" int dv_serial_abrir(const char *disp, int compartida, long long fin_ns,
                               const char *const *carpetas, char *cerrojo, size_t tam)
{
    if (compartida == 0) {
        for (;;) {
            const int fd = abrir_exclusiva(disp, carpetas, cerrojo, tam);
            if (fd >= 0 || errno != EBUSY || dv_ahora_ns() >= fin_ns)
                return fd;
            dormir(5 * kReintentoNs, fin_ns);
        }
    }
    // Shared: the set-up runs under the lock, so that its discards never
    // take the answer of another program's exchange in flight.  The mark
    // comes first: our other sharing programs must not take this open for
    // a foreign holder.
    const int fd = abrir(disp);
    if (fd < 0)
        return -1;
    marcar_compartida(fd);
    while (dv_puerto_ajeno(disp, fd, carpetas) != 0) {
        if (errno != EBUSY || dv_ahora_ns() >= fin_ns)
            return fallar(fd, errno);
        dormir(5 * kReintentoNs, fin_ns);
    }
    if (dv_serial_cerrojo(fd, fin_ns) != 0)
        return fallar(fd, errno);
    if (ajustar(fd) != 0)
        return fallar(fd, errno);
    dv_serial_soltar(fd);
    return fd;
}

extern "C" void dv_serial_enviar(int serial_fd, const char *trama, int tam)
{
    if (tam <= 0)
        return;
    // A signal that comes before any byte is taken makes the write fail
    // with nothing sent: it is made again, so that the request goes out.
    ssize_t escrito;
    do
        escrito = write(serial_fd, trama, static_cast<size_t>(tam));
    while (escrito < 0 && errno == EINTR);
}
