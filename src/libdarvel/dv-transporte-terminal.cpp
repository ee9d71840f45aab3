// The terminal transport: a serial device, opened and set up by
// dv-serial.cpp, with its modem lines and its driver's latency.
#include "dv-intercambio.h"
#include "dv-linea.h"
#include "dv-serial.h"

#include <errno.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace {

// Asks the driver to hand received bytes on at once (a USB adapter holds
// them for its latency timer otherwise, 16 ms on some).  True when this
// open must put the flag back at its close: it set the flag, or another
// open of the line that set it (a shared one) is still there and may close
// first.  A driver without the flag (a pseudo-terminal) is left alone.
bool poner_latencia_baja(int fd)
{
    struct serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return false;
    dv_serial_turno_latencia(fd, 1);
    bool usa = false;
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        if ((ss.flags & ASYNC_LOW_LATENCY) == 0) {
            ss.flags |= ASYNC_LOW_LATENCY;
            usa = ioctl(fd, TIOCSSERIAL, &ss) == 0;
        } else {
            usa = dv_serial_latencia_ajena(fd) != 0;
        }
    }
    if (usa)
        dv_serial_usar_latencia(fd, 1);
    dv_serial_turno_latencia(fd, 0);
    return usa;
}

// Puts the flag back, unless another open of the line still uses it.
void quitar_latencia_baja(int fd)
{
    dv_serial_turno_latencia(fd, 1);
    dv_serial_usar_latencia(fd, 0);
    struct serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    if (dv_serial_latencia_ajena(fd) == 0 && ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &ss);
    }
    dv_serial_turno_latencia(fd, 0);
}

// Keeps DTR and RTS up when the line closes: a board that resets on DTR is
// not reset by the close (nor, then, by the next open, which finds them up).
void sin_hupcl(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) == 0 && (t.c_cflag & HUPCL) != 0) {
        t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(fd, TCSANOW, &t);
    }
}

int abrir(dv_linea_estado_t *l, const char *ruta, int banderas, long long fin_ns,
          const char *const *carpetas)
{
    const int compartida = (banderas & DV_COMPARTIDA) != 0 ? 1 : 0;
    // A line of its own also holds a lock file; a shared one none.
    const int fd = dv_serial_abrir(ruta, compartida, fin_ns, carpetas,
                                   compartida != 0 ? nullptr : l->cerrojo, sizeof l->cerrojo);
    if (fd < 0)
        return -1;
    if ((banderas & DV_SIN_REINICIO) != 0)
        sin_hupcl(fd);
    l->fd = fd;
    l->exclusiva = compartida == 0 ? 1 : 0;
    l->latencia_puesta = (banderas & DV_LATENCIA_NORMAL) == 0 && poner_latencia_baja(fd) ? 1 : 0;
    return 0;
}

// The request's outcome is not looked at: a lost request shows as a
// time-out.
int enviar(dv_linea_estado_t *l, const char *trama, int tam, long long)
{
    dv_serial_enviar(l->fd, trama, tam);
    return 0;
}

// One read, made again when a signal interrupts it.  A line that hung up
// (end of file, or EIO of a terminal whose other side is gone) gives EPIPE.
int leer(dv_linea_estado_t *l, byte *destino, int tam)
{
    ssize_t r;
    do
        r = read(l->fd, destino, static_cast<std::size_t>(tam));
    while (r < 0 && errno == EINTR);
    if (r == 0 || (r < 0 && errno == EIO)) {
        errno = EPIPE;
        return -1;
    }
    if (r < 0)
        return errno == EAGAIN ? 0 : -1;
    return static_cast<int>(r);
}

int cuantos(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0)
        return 0;
    return n;
}

int pendientes(dv_linea_estado_t *l) { return cuantos(l->fd) > 0 ? 1 : 0; }

// A terminal's bytes that came between the count and the flush are not
// counted.
int descartar_entrada(dv_linea_estado_t *l)
{
    // Looking costs less than a flush, and a quiet line has nothing.
    const int n = cuantos(l->fd);
    if (n > 0)
        tcflush(l->fd, TCIFLUSH);
    return n;
}

int descartar_todo(dv_linea_estado_t *l)
{
    const int n = cuantos(l->fd);
    tcflush(l->fd, TCIOFLUSH);
    return n;
}

int control(dv_linea_estado_t *l, int dtr, int rts)
{
    int subir = (dtr == 1 ? TIOCM_DTR : 0) | (rts == 1 ? TIOCM_RTS : 0);
    int bajar = (dtr == 0 ? TIOCM_DTR : 0) | (rts == 0 ? TIOCM_RTS : 0);
    if (subir != 0 && ioctl(l->fd, TIOCMBIS, &subir) != 0)
        return -1;
    if (bajar != 0 && ioctl(l->fd, TIOCMBIC, &bajar) != 0)
        return -1;
    return 0;
}

void cerrar(dv_linea_estado_t *l, int propia)
{
    // The lock file goes while the flock still keeps the line, so that the
    // next opener never finds the file of a line already let go.
    if (propia != 0 && l->exclusiva != 0)
        dv_puerto_soltar(l->cerrojo);
    if (propia != 0 && l->latencia_puesta != 0)
        quitar_latencia_baja(l->fd);
    // A terminal left exclusive would refuse the next open by anyone but
    // root while another descriptor keeps it open.
    if (propia != 0 && l->exclusiva != 0)
        ioctl(l->fd, TIOCNXCL);
    close(l->fd);
}

}  // namespace

extern "C" const dv_transporte_t dv_transporte_terminal = {
    "terminal", "", 1, abrir, enviar, leer, pendientes, descartar_entrada, descartar_todo,
    control, cerrar, nullptr, nullptr,
};
