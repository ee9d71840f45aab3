// Serial line set-up and frame output.
#include "dv-serial.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

extern "C" int dv_serial_open(const char *disp)
{
    const int fd = open(disp, O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;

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
        tcsetattr(fd, TCSANOW, &newtermios) != 0) {
        const int causa = errno;  // the failed step's reason, not close's
        close(fd);
        errno = causa;
        return -1;
    }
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
