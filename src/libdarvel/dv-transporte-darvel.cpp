// The client of a board server: darvel://HOST:PORT.
#include "dv-transporte-darvel.h"

#include "dv-protocolo-red.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr long long kNsPorMs = 1000000;
constexpr long long kNsPorS = 1000000000;

static_assert(DV_RED_ESTADO_MAX == 1 + DV_RESPUESTA_MAX, "a status holds the longest answer");

// What has come from the server and is not yet taken: statuses come several
// at a time when requests are in flight.
struct Lector {
    byte buf[512];
    std::size_t ini = 0, fin = 0;
    int roto = 0;  // the connection was shut down: nothing more comes on it
};

// Waits until `fd` is readable or the monotonic instant `fin_ns`; a signal
// does not end the wait.  1 readable, 0 time-out, -1 failure.
int esperar(int fd, long long fin_ns)
{
    for (;;) {
        long long queda = fin_ns - dv_ahora_ns();
        if (queda < 0)
            queda = 0;
        struct timespec t;
        t.tv_sec = static_cast<time_t>(queda / kNsPorS);
        t.tv_nsec = static_cast<long>(queda % kNsPorS);
        struct pollfd p = {fd, POLLIN, 0};
        const int r = ppoll(&p, 1, &t, nullptr);
        if (r >= 0)
            return r > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

// Takes `n` bytes into `destino`, waiting until `fin_ns`.  1, 0 on time-out,
// -1 with errno (EPIPE: the connection closed).
int tomar(int fd, Lector &lec, byte *destino, std::size_t n, long long fin_ns)
{
    while (lec.fin - lec.ini < n) {
        if (lec.ini > 0) {
            std::memmove(lec.buf, lec.buf + lec.ini, lec.fin - lec.ini);
            lec.fin -= lec.ini;
            lec.ini = 0;
        }
        const int e = esperar(fd, fin_ns);
        if (e <= 0)
            return e;
        const ssize_t r = recv(fd, lec.buf + lec.fin, sizeof lec.buf - lec.fin, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0) {
            if (r == 0 || errno == ECONNRESET)
                errno = EPIPE;
            return -1;
        }
        lec.fin += static_cast<std::size_t>(r);
    }
    std::memcpy(destino, lec.buf + lec.ini, n);
    lec.ini += n;
    return 1;
}

// Sends all of `datos`, raising no SIGPIPE.  0, or -1 with errno (EPIPE:
// the connection is closed).
int enviar(int fd, const void *datos, std::size_t n)
{
    const char *p = static_cast<const char *>(datos);
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            if (errno == ECONNRESET || errno == ENOTCONN)
                errno = EPIPE;
            return -1;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return 0;
}

// The connection is no longer to be trusted (a status never came, or one
// that breaks the protocol): it is shut down, and every later request on it
// fails with EPIPE.
int romper(int fd, Lector &lec, int r, int causa)
{
    shutdown(fd, SHUT_RDWR);
    lec.roto = 1;
    errno = causa;
    return r;
}

// The monotonic instant until which a status is waited for on `l`.
long long plazo(const dv_linea_estado_t *l)
{
    return dv_ahora_ns() + 2 * l->limite_ns + l->reposo_ns +
           static_cast<long long>(DV_RED_HOLGURA_MS) * kNsPorMs;
}

int por_rechazo(byte motivo)
{
    switch (motivo) {
    case DV_RED_POR_SOLO_LECTURA:
    case DV_RED_POR_DIRECCION:
        return EACCES;
    case DV_RED_POR_LLENO:
        return EBUSY;
    default:
        return EPROTO;
    }
}

// A status or its bytes did not come whole (`e`, as tomar() gives it): a
// time-out of the network, or a closed connection.
int sin_estado(int fd, Lector &lec, int e)
{
    if (e == 0)
        return romper(fd, lec, DV_TIMEOUT, ETIMEDOUT);
    lec.roto = 1;
    return DV_ERROR;
}

// Reads the status of one request of service `s`: its result, with errno
// set and l->erroneo written; the answer in `respuesta` on DV_OK.
int leer_estado(dv_linea_estado_t *l, Lector &lec, dv_servicio_t s, byte respuesta[DV_RESPUESTA_MAX])
{
    l->erroneo = -1;
    const long long fin = plazo(l);
    byte estado = 0;
    int e = tomar(l->fd, lec, &estado, 1, fin);
    if (e <= 0)
        return sin_estado(l->fd, lec, e);
    const dv_protocolo_t &p = dv_protocolo[s];
    switch (estado) {
    case DV_RED_OK:
        e = tomar(l->fd, lec, respuesta, static_cast<std::size_t>(p.largo_respuesta), fin);
        if (e <= 0)
            return sin_estado(l->fd, lec, e);
        if (respuesta[0] != p.letra_respuesta)
            return romper(l->fd, lec, DV_ERROR, EPROTO);
        return DV_OK;
    case DV_RED_TIEMPO:
        errno = ETIMEDOUT;
        return DV_TIMEOUT;
    case DV_RED_CORTA:
        errno = EBADMSG;
        return DV_ERROR;
    case DV_RED_NO_HECHA:
        errno = ECANCELED;
        return DV_ERROR;
    case DV_RED_ERRONEA:
    case DV_RED_RECHAZO:
    case DV_RED_FALLO_LINEA:
        break;
    default:
        return romper(l->fd, lec, DV_ERROR, EPROTO);
    }
    byte b = 0;
    e = tomar(l->fd, lec, &b, 1, fin);
    if (e <= 0)
        return sin_estado(l->fd, lec, e);
    if (estado == DV_RED_ERRONEA) {
        l->erroneo = b;
        errno = EBADMSG;
    } else if (estado == DV_RED_RECHAZO) {
        // A request refused as not ours ends the connection at the server.
        if (b == DV_RED_POR_PROTOCOLO)
            return romper(l->fd, lec, DV_ERROR, EPROTO);
        errno = por_rechazo(b);
    } else {
        errno = b != 0 ? b : EIO;
    }
    return DV_ERROR;
}

// Writes the result `r` (errno its cause) and the answer of op `o`.
void anotar(dv_lote_op_t *o, int r, const byte respuesta[DV_RESPUESTA_MAX], int erroneo)
{
    o->r = r;
    o->causa = r == DV_OK ? 0 : (r == DV_TIMEOUT ? ETIMEDOUT : errno);
    o->erroneo = erroneo;
    if (r != DV_OK)
        return;
    dv_intercambio_a_lote(static_cast<dv_servicio_t>(o->servicio), respuesta, o);
}

void no_hecha(dv_lote_op_t *o, int causa)
{
    o->r = DV_ERROR;
    o->causa = causa;
    o->erroneo = -1;
}

int trama_de(const dv_lote_op_t &o, char *destino)
{
    return dv_intercambio_trama(static_cast<dv_servicio_t>(o.servicio), o.dir, o.valor, destino);
}

}  // namespace

extern "C" int dv_darvel_saludar(int fd, long long fin_ns)
{
    Lector lec;
    constexpr std::size_t kSaludo = sizeof DV_RED_SALUDO - 1;
    byte saludo[kSaludo];
    // The greeting is taken a byte at a time: a peer that is not ours is
    // known by its first wrong byte, whatever it sends after.  A server
    // greets at once: a peer that says nothing (a board served raw, which
    // waits to be asked) is not one.
    for (std::size_t i = 0; i < kSaludo; ++i) {
        const int e = tomar(fd, lec, saludo + i, 1, fin_ns);
        if (e == 0) {
            errno = EPROTO;
            return -1;
        }
        if (e < 0)
            return -1;
        if (saludo[i] != static_cast<byte>(DV_RED_SALUDO[i])) {
            errno = EPROTO;
            return -1;
        }
    }
    if (enviar(fd, DV_RED_CLIENTE, sizeof DV_RED_CLIENTE - 1) != 0)
        return -1;
    byte veredicto[2];
    int e = tomar(fd, lec, veredicto, 1, fin_ns);
    if (e > 0 && veredicto[0] == DV_RED_RECHAZO)
        e = tomar(fd, lec, veredicto + 1, 1, fin_ns);
    if (e == 0)
        errno = ETIMEDOUT;
    if (e <= 0)
        return -1;
    if (veredicto[0] == DV_RED_OK)
        return 0;
    errno = veredicto[0] == DV_RED_RECHAZO ? por_rechazo(veredicto[1]) : EPROTO;
    return -1;
}

extern "C" int dv_darvel_intercambio(dv_linea_estado_t *l, dv_servicio_t s, unsigned dir,
                                     unsigned valor, byte respuesta[DV_RESPUESTA_MAX])
{
    l->erroneo = -1;
    if (l->fd < 0) {
        errno = EBADF;
        return DV_ERROR;
    }
    char trama[DV_PETICION_MAX];
    if (enviar(l->fd, trama, static_cast<std::size_t>(dv_intercambio_trama(s, dir, valor, trama))) != 0)
        return DV_ERROR;
    Lector lec;
    return leer_estado(l, lec, s, respuesta);
}

extern "C" int dv_darvel_lote(dv_linea_estado_t *l, dv_lote_op_t *ops, size_t n, int parar)
{
    int primero = DV_OK, causa_primera = 0;
    auto fallo = [&](int r, int causa) {
        if (primero == DV_OK) {
            primero = r;
            causa_primera = causa;
        }
    };
    Lector lec;
    std::size_t hechas = 0;
    int roto = 0;  // errno of a connection that failed: the rest fail with it
    while (hechas < n) {
        if (roto != 0 || (parar != 0 && primero != DV_OK)) {
            no_hecha(&ops[hechas], roto != 0 && parar == 0 ? roto : ECANCELED);
            fallo(DV_ERROR, ops[hechas].causa);
            ++hechas;
            continue;
        }
        // One chunk of the batch: its header, then its requests with a
        // window of them in flight, each status read in order.
        const std::size_t desde = hechas;
        const std::size_t tam = n - desde < DV_RED_LOTE_MAX ? n - desde : DV_RED_LOTE_MAX;
        const std::size_t hasta = desde + tam;
        char salida[DV_RED_LOTE_LARGO + DV_PETICION_MAX * DV_RED_VENTANA];
        std::size_t largo = 0;
        salida[largo++] = DV_RED_LOTE;
        salida[largo++] = static_cast<char>(tam & 0xFF);
        salida[largo++] = static_cast<char>(tam >> 8);
        salida[largo++] = static_cast<char>(parar != 0 ? DV_RED_LOTE_PARAR : 0);
        std::size_t enviadas = desde;
        for (; hechas < hasta; ++hechas) {
            while (enviadas < hasta && enviadas - hechas < DV_RED_VENTANA)
                largo += static_cast<std::size_t>(trama_de(ops[enviadas++], salida + largo));
            if (largo > 0 && enviar(l->fd, salida, largo) != 0) {
                roto = errno;
                break;
            }
            largo = 0;
            byte respuesta[DV_RESPUESTA_MAX];
            const int r = leer_estado(l, lec, static_cast<dv_servicio_t>(ops[hechas].servicio), respuesta);
            anotar(&ops[hechas], r, respuesta, l->erroneo);
            if (r != DV_OK)
                fallo(r, ops[hechas].causa);
            if (lec.roto != 0) {
                roto = ops[hechas].causa;
                ++hechas;
                break;
            }
        }
    }
    errno = causa_primera;
    return primero;
}

namespace {

// The greeting follows the connection, both within the open's bound.
int abrir_darvel(dv_linea_estado_t *l, const char *destino, int, long long, const char *const *)
{
    const long long fin = dv_ahora_ns() + static_cast<long long>(DV_CONEXION_MS) * 1000000;
    const int fd = dv_tcp_conectar(destino, fin);
    if (fd < 0)
        return -1;
    if (dv_darvel_saludar(fd, fin) != 0) {
        const int causa = errno;
        close(fd);
        errno = causa;
        return -1;
    }
    l->fd = fd;
    return 0;
}

// The exchange runs at the server: the line's own byte functions are never
// called on this transport; they do what a raw stream would.
int enviar_darvel(dv_linea_estado_t *l, const char *trama, int tam, long long fin_ns)
{
    return dv_tcp_enviar(l, reinterpret_cast<const byte *>(trama), tam, fin_ns);
}

int leer_darvel(dv_linea_estado_t *l, byte *destino, int tam) { return dv_tcp_leer(l, destino, tam); }

int nada_pendiente(dv_linea_estado_t *) { return 0; }

int no_descartar(dv_linea_estado_t *) { return 0; }

int sin_control(dv_linea_estado_t *, int, int)
{
    errno = EINVAL;  // the server keeps its line's control lines
    return -1;
}

void cerrar_darvel(dv_linea_estado_t *l, int) { close(l->fd); }

int intercambio_darvel(dv_linea_estado_t *l, int s, unsigned dir, unsigned valor,
                       byte respuesta[DV_RESPUESTA_MAX])
{
    return dv_darvel_intercambio(l, static_cast<dv_servicio_t>(s), dir, valor, respuesta);
}

}  // namespace

extern "C" const dv_transporte_t dv_transporte_darvel = {
    "darvel", "darvel://", 0, abrir_darvel, enviar_darvel, leer_darvel, nada_pendiente,
    no_descartar, no_descartar, sin_control, cerrar_darvel, intercambio_darvel, dv_darvel_lote,
};
