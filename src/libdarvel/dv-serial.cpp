// Serial line set-up, frame output and close.
#include "dv-serial.h"

#include "dv-intercambio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The engine's release of its line, once the program has started one.
constinit std::atomic<void (*)(int)> soltar_motor{nullptr};

// Marks that the programs on one line leave for each other: open-file locks
// on single bytes of the device, which conflict between open files as the
// line's lock does and go with the open file (at its close, or when its
// process dies).
//   byte 0, read:  a program waits for a shared line's lock, so that the
//                  holder gives way;
//   byte 1, read:  a program waits to open the line for itself: shared
//                  programs that come to the lock after it hold off until
//                  it is in (or gives up);
//   byte 2, read:  this open uses a low latency that one of the line's
//                  opens set, and the last of them to close puts it back;
//   byte 3, write: an open or a close is reading or changing the latency
//                  and the marks of byte 2;
//   byte 4, read:  this open file is a shared line's, for its life.
// The holder lookup (dv-puertos.cpp) takes a descriptor with a read mark
// (or the flock) for one of our programs, not for a foreign holder.
constexpr off_t kEsperaCompartida = 0;
constexpr off_t kEsperaExclusiva = 1;
constexpr off_t kUsaLatencia = 2;
constexpr off_t kTurnoLatencia = 3;
constexpr off_t kCompartida = 4;

// Puts (F_RDLCK, F_WRLCK) or takes off (F_UNLCK) the mark at `byte`;
// with `esperar`, waits for the marks of others that conflict with it.
void marcar(int fd, off_t byte, short tipo, bool esperar = false)
{
    struct flock f;
    std::memset(&f, 0, sizeof f);
    f.l_type = tipo;
    f.l_whence = SEEK_SET;
    f.l_start = byte;
    f.l_len = 1;
    while (fcntl(fd, esperar ? F_OFD_SETLKW : F_OFD_SETLK, &f) != 0 && esperar && errno == EINTR) {
    }
}

// Another open file has a mark at `byte`.
bool marcado(int fd, off_t byte)
{
    struct flock f;
    std::memset(&f, 0, sizeof f);
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = byte;
    f.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// Takes the mark at `byte` off and closes `fd`; errno stays.
void desmarcar_y_cerrar(int fd, off_t byte)
{
    const int causa = errno;
    marcar(fd, byte, F_UNLCK);
    close(fd);
    errno = causa;
}

// Opens `disp` as abrir() does; a terminal that another open made exclusive
// refuses that with EBUSY (but to root), and is tried again until `fin_ns`.
int abrir_a_tiempo(const char *disp, long long fin_ns)
{
    for (;;) {
        const int fd = abrir(disp);
        if (fd >= 0 || errno != EBUSY || dv_ahora_ns() >= fin_ns)
            return fd;
        dormir(5 * kReintentoNs, fin_ns);
    }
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
    // A program that waits to open the line for itself came first: the
    // lock is left to it for as long as it waits.
    bool ceder = marcado(fd, kEsperaExclusiva);
    bool marcada = false;
    int r = 0;
    for (;;) {
        if (!ceder) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK) {
                r = -1;
                break;
            }
        }
        if (dv_ahora_ns() >= fin_ns) {
            errno = EBUSY;
            r = -1;
            break;
        }
        if (!marcada) {
            marcar(fd, kEsperaCompartida, F_RDLCK);
            marcada = true;
        }
        dormir(kReintentoNs, fin_ns);
        ceder = ceder && marcado(fd, kEsperaExclusiva);
    }
    if (marcada) {
        const int causa = errno;
        marcar(fd, kEsperaCompartida, F_UNLCK);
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
    if (marcado(fd, kEsperaCompartida))
        dv_dormir_hasta(dv_ahora_ns() + 2 * kReintentoNs);
}

extern "C" int dv_serial_abrir(const char *disp, int compartida, long long fin_ns,
                               const char *const *carpetas, char *cerrojo, size_t tam)
{
    if (compartida == 0) {
        // While it waits, an open file of its own marks the wait, so that
        // shared programs let it in between their exchanges.
        int marca = -1;
        for (;;) {
            const int fd = abrir_exclusiva(disp, carpetas, cerrojo, tam);
            if (fd >= 0 || errno != EBUSY || dv_ahora_ns() >= fin_ns) {
                if (marca >= 0)
                    desmarcar_y_cerrar(marca, kEsperaExclusiva);
                return fd;
            }
            if (marca < 0) {
                marca = abrir(disp);
                if (marca >= 0)
                    marcar(marca, kEsperaExclusiva, F_RDLCK);
            }
            dormir(5 * kReintentoNs, fin_ns);
        }
    }
    // Shared: the set-up runs under the lock, so that its discards never
    // take the answer of another program's exchange in flight.  A program
    // that has the line for itself may have made the terminal exclusive:
    // the open itself is refused then, and waited for as the lock is.  The
    // shared mark comes first: our other sharing programs must not take
    // this open for a foreign holder; one of those is waited for too.
    const int fd = abrir_a_tiempo(disp, fin_ns);
    if (fd < 0)
        return -1;
    marcar(fd, kCompartida, F_RDLCK);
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

extern "C" void dv_serial_turno_latencia(int fd, int tomar)
{
    marcar(fd, kTurnoLatencia, tomar != 0 ? F_WRLCK : F_UNLCK, true);
}

extern "C" int dv_serial_latencia_ajena(int fd) { return marcado(fd, kUsaLatencia) ? 1 : 0; }

extern "C" void dv_serial_usar_latencia(int fd, int usa)
{
    marcar(fd, kUsaLatencia, usa != 0 ? F_RDLCK : F_UNLCK);
}

extern "C" void dv_serial_con_motor(void (*soltar)(int fd)) { soltar_motor.store(soltar); }

extern "C" int dv_serial_close(int serial_fd)
{
    if (void (*soltar)(int) = soltar_motor.load())
        soltar(serial_fd);
    dv_tramas_soltar(serial_fd);
    // A terminal left exclusive would refuse the next open by anyone but
    // root while another descriptor keeps it open.
    ioctl(serial_fd, TIOCNXCL);
    return close(serial_fd);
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
