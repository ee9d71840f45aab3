// Serial line set-up and frame output.
#include "dv-serial.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace {

// Ends a failed open: the descriptor goes, the failed step's reason stays.
int fallar(int fd, int causa)
{
    close(fd);
    errno = causa;
    return -1;
}

}  // namespace

extern "C" int dv_serial_open(const char *disp)
{
    // Not blocking while it opens: a port whose carrier line is down would
    // otherwise hold the open until the carrier comes, and CLOCAL is not set
    // yet.  The descriptor is made blocking again once the settings are in.
    const int fd = open(disp, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;

    // One program per line: the lock that serial programs on this system
    // take, then the terminal's exclusive mode.  Another holder of the lock
    // means the line is in use; nothing is touched then.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fallar(fd, errno == EWOULDBLOCK ? EBUSY : errno);
    if (ioctl(fd, TIOCEXCL) != 0)
        return fallar(fd, errno);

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
        return fallar(fd, errno);

    const int banderas = fcntl(fd, F_GETFL);
    if (banderas < 0 || fcntl(fd, F_SETFL, banderas & ~O_NONBLOCK) != 0)
        return fallar(fd, errno);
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
