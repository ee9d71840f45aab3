// The raw TCP transport, "tcp://HOST:PORT": the board's bytes as they are
// on a stream (a serial port served by a raw accepter), and the connection
// that the RFC 2217 transport builds on.
#include "dv-intercambio.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr long long kNsPorMs = 1000000;
constexpr long kPuertoMax = 65535;

// Splits "HOST:PORT" (HOST may be "[v6]") into its two parts, within
// `host` and `puerto` of the given sizes.  False when it is not that, or the
// port is not 1 to 65535.
bool partir_destino(const char *destino, char *host, std::size_t tam_host, char *puerto,
                    std::size_t tam_puerto)
{
    const char *fin_host;
    const char *desde = destino;
    if (*destino == '[') {
        fin_host = std::strchr(destino, ']');
        if (fin_host == nullptr || fin_host[1] != ':')
            return false;
        desde = destino + 1;
    } else {
        fin_host = std::strrchr(destino, ':');
        if (fin_host == nullptr)
            return false;
    }
    const std::size_t n = static_cast<std::size_t>(fin_host - desde);
    const char *p = fin_host + (*destino == '[' ? 2 : 1);
    const std::size_t np = std::strlen(p);
    if (n == 0 || n >= tam_host || np == 0 || np >= tam_puerto)
        return false;
    for (const char *c = p; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return false;
    const long numero = std::strtol(p, nullptr, 10);
    if (numero < 1 || numero > kPuertoMax)
        return false;
    std::memcpy(host, desde, n);
    host[n] = '\0';
    std::memcpy(puerto, p, np + 1);
    return true;
}

// --- Looking a name up within the open's bound.
//
// getaddrinfo() may take the resolver's own time-outs (seconds each), so a
// name is looked up in the background (getaddrinfo_a) and waited for until
// the open's end.  A lookup given up on may still be running; its record
// stays taken until it ends, and is taken back by a later lookup.

struct Consulta {
    struct gaicb cb;
    struct addrinfo pista;
    char host[256];
    char puerto[8];
    int estado;  // kLibre, kEnCurso, kAbandonada
};

constexpr int kLibre = 0;
constexpr int kEnCurso = 1;
constexpr int kAbandonada = 2;
constexpr int kConsultas = 8;

pthread_mutex_t consultas_m = PTHREAD_MUTEX_INITIALIZER;
Consulta consultas[kConsultas];

Consulta *tomar_consulta()
{
    pthread_mutex_lock(&consultas_m);
    Consulta *libre = nullptr;
    for (auto &c : consultas) {
        if (c.estado == kAbandonada && gai_error(&c.cb) != EAI_INPROGRESS) {
            if (c.cb.ar_result != nullptr)
                freeaddrinfo(c.cb.ar_result);
            c.estado = kLibre;
        }
        if (c.estado == kLibre && libre == nullptr) {
            c.estado = kEnCurso;
            libre = &c;
        }
    }
    pthread_mutex_unlock(&consultas_m);
    return libre;
}

void soltar_consulta(Consulta *c, int estado)
{
    pthread_mutex_lock(&consultas_m);
    c->estado = estado;
    pthread_mutex_unlock(&consultas_m);
}

// errno for a failed lookup's code.
int causa_de(int g)
{
    switch (g) {
    case EAI_NONAME:
    case EAI_NODATA:
        return ENOENT;
    case EAI_AGAIN:
        return EAGAIN;
    case EAI_MEMORY:
        return ENOMEM;
    case EAI_SYSTEM:
        return errno != 0 ? errno : EIO;
    default:
        return EINVAL;
    }
}

// The addresses of `host`:`puerto`, by `fin` (monotonic ns), into `*res`
// (for freeaddrinfo).  0, or -1 with errno.
int resolver(const char *host, const char *puerto, long long fin, struct addrinfo **res)
{
    struct addrinfo pista;
    std::memset(&pista, 0, sizeof pista);
    pista.ai_family = AF_UNSPEC;
    pista.ai_socktype = SOCK_STREAM;
    // An address needs no lookup.
    pista.ai_flags = AI_NUMERICHOST;
    int g = getaddrinfo(host, puerto, &pista, res);
    if (g != EAI_NONAME) {
        if (g == 0)
            return 0;
        errno = causa_de(g);
        return -1;
    }
    pista.ai_flags = 0;
    Consulta *c = tomar_consulta();
    if (c == nullptr) {
        errno = EAGAIN;  // too many lookups already given up on
        return -1;
    }
    std::memset(&c->cb, 0, sizeof c->cb);
    c->pista = pista;
    std::strcpy(c->host, host);
    std::strcpy(c->puerto, puerto);
    c->cb.ar_name = c->host;
    c->cb.ar_service = c->puerto;
    c->cb.ar_request = &c->pista;
    struct gaicb *lista[1] = {&c->cb};
    g = getaddrinfo_a(GAI_NOWAIT, lista, 1, nullptr);
    if (g != 0) {
        soltar_consulta(c, kLibre);
        errno = causa_de(g);
        return -1;
    }
    for (;;) {
        g = gai_error(&c->cb);
        if (g != EAI_INPROGRESS)
            break;
        const long long queda = fin - dv_ahora_ns();
        if (queda <= 0)
            break;
        struct timespec t = {static_cast<time_t>(queda / 1000000000),
                             static_cast<long>(queda % 1000000000)};
        gai_suspend(lista, 1, &t);
    }
    if (g == EAI_INPROGRESS) {
        soltar_consulta(c, gai_cancel(&c->cb) == EAI_CANCELED ? kLibre : kAbandonada);
        errno = ETIMEDOUT;
        return -1;
    }
    *res = c->cb.ar_result;
    c->cb.ar_result = nullptr;
    soltar_consulta(c, kLibre);
    if (g != 0) {
        errno = causa_de(g);
        return -1;
    }
    return 0;
}

// Connects to one address within `fin` (monotonic ns).  The socket, or -1.
int conectar_a(const struct addrinfo *a, long long fin)
{
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          a->ai_protocol);
    if (fd < 0)
        return -1;
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
        for (;;) {
            const long long queda = fin - dv_ahora_ns();
            if (queda <= 0) {
                errno = ETIMEDOUT;
                break;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            const int e = poll(&p, 1, static_cast<int>(queda / kNsPorMs) + 1);
            if (e < 0 && errno == EINTR)
                continue;
            if (e <= 0) {
                if (e == 0)
                    errno = ETIMEDOUT;
                break;
            }
            int error = 0;
            socklen_t largo = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &largo);
            if (error == 0)
                r = 0;
            else
                errno = error;
            break;
        }
    }
    if (r != 0) {
        const int causa = errno;
        close(fd);
        errno = causa;
        return -1;
    }
    const int si = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
    const int banderas = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, banderas & ~O_NONBLOCK);
    return fd;
}

// Waits until `fd` is readable or `fin`: 1, 0 at the time-out.
bool legible_antes_de(int fd, long long fin)
{
    for (;;) {
        const long long queda = fin - dv_ahora_ns();
        struct pollfd p = {fd, POLLIN, 0};
        const int e = poll(&p, 1, queda <= 0 ? 0 : static_cast<int>(queda / kNsPorMs) + 1);
        if (e < 0 && errno == EINTR)
            continue;
        return e > 0;
    }
}

constexpr byte kIac = 255;
constexpr byte kWill = 251;
constexpr byte kDont = 254;

// Whether the stream opens with a telnet option's negotiation.
bool habla_telnet(int fd)
{
    byte b[2];
    const ssize_t n = recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
    return n >= 1 && b[0] == kIac && (n < 2 || (b[1] >= kWill && b[1] <= kDont));
}

constexpr char kHablaTelnet[] =
    "el servidor habla telnet (un puerto RFC 2217): úsese rfc2217://HOST:PUERTO en lugar de tcp://";

// A telnet server speaks first: it offers its options as soon as it has
// accepted.  The open waits for that a little longer than the connection
// took (twice its round trip, and 10 ms for the server to get to it).
int abrir(dv_linea_estado_t *l, const char *destino, int, long long, const char *const *)
{
    const long long antes = dv_ahora_ns();
    const long long fin_ns = antes + DV_CONEXION_MS * kNsPorMs;
    const int fd = dv_tcp_conectar(destino, fin_ns);
    if (fd < 0)
        return -1;
    const long long ahora = dv_ahora_ns();
    long long hasta = ahora + 2 * (ahora - antes) + 10 * kNsPorMs;
    if (hasta > fin_ns)
        hasta = fin_ns;
    if (legible_antes_de(fd, hasta) && habla_telnet(fd)) {
        close(fd);
        dv_transporte_motivo_poner(kHablaTelnet);
        errno = EPROTO;
        return -1;
    }
    l->fd = fd;
    dv_linea_estado_red(l);
    return 0;
}

int enviar(dv_linea_estado_t *l, const char *trama, int tam, long long fin_ns)
{
    return dv_tcp_enviar(l, reinterpret_cast<const byte *>(trama), tam, fin_ns);
}

int leer(dv_linea_estado_t *l, byte *destino, int tam) { return dv_tcp_leer(l, destino, tam); }

int pendientes(dv_linea_estado_t *l)
{
    int n = 0;
    return ioctl(l->fd, FIONREAD, &n) == 0 && n > 0 ? 1 : 0;
}

// What the stream has delivered so far.  Bytes that came before the first
// request and open with a telnet negotiation (a server slow to speak at the
// open) make the line unusable: they would be taken for the board's.
int descartar_entrada(dv_linea_estado_t *l)
{
    if (l->estrenada == 0 && habla_telnet(l->fd)) {
        l->roto = EPROTO;
        dv_transporte_motivo_poner(kHablaTelnet);
    }
    byte basura[256];
    int n = 0;
    for (ssize_t r; (r = recv(l->fd, basura, sizeof basura, MSG_DONTWAIT)) > 0;)
        n += static_cast<int>(r);
    return n;
}

int control(dv_linea_estado_t *, int, int)
{
    errno = EINVAL;  // a raw stream carries no control lines
    return -1;
}

void cerrar(dv_linea_estado_t *l, int) { close(l->fd); }

}  // namespace

extern "C" int dv_tcp_conectar(const char *destino, long long fin_ns)
{
    char host[256];
    char puerto[8];
    if (!partir_destino(destino, host, sizeof host, puerto, sizeof puerto)) {
        errno = EINVAL;
        return -1;
    }
    struct addrinfo *direcciones = nullptr;
    if (resolver(host, puerto, fin_ns, &direcciones) != 0)
        return -1;
    int fd = -1;
    int causa = ECONNREFUSED;
    for (const struct addrinfo *a = direcciones; a != nullptr && fd < 0; a = a->ai_next) {
        fd = conectar_a(a, fin_ns);
        if (fd < 0)
            causa = errno;
    }
    freeaddrinfo(direcciones);
    if (fd < 0)
        errno = causa;
    return fd;
}

extern "C" int dv_tcp_enviar(dv_linea_estado_t *l, const byte *bytes, int tam, long long fin_ns)
{
    if (l->roto != 0) {
        errno = l->roto == EPROTO ? EPROTO : EPIPE;
        return -1;
    }
    l->estrenada = 1;
    int hecho = 0;
    while (hecho < tam) {
        const ssize_t r = send(l->fd, bytes + hecho, static_cast<std::size_t>(tam - hecho),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            hecho += static_cast<int>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer does not read: wait for room, until the limit.
            const long long queda = fin_ns - dv_ahora_ns();
            if (queda <= 0) {
                l->roto = EPIPE;
                errno = ETIMEDOUT;
                return -1;
            }
            struct pollfd p = {l->fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(queda / kNsPorMs) + 1);
            continue;
        }
        if (errno == ECONNRESET || errno == ENOTCONN)
            errno = EPIPE;
        return -1;
    }
    return 0;
}

extern "C" int dv_tcp_leer(dv_linea_estado_t *l, byte *destino, int tam)
{
    if (l->roto != 0) {
        errno = l->roto == EPROTO ? EPROTO : EPIPE;
        return -1;
    }
    ssize_t r;
    do
        r = read(l->fd, destino, static_cast<std::size_t>(tam));
    while (r < 0 && errno == EINTR);
    if (r == 0 || (r < 0 && (errno == ECONNRESET || errno == EPIPE))) {
        errno = EPIPE;
        return -1;
    }
    if (r < 0)
        // Readable a moment ago and nothing now: a read with a time-out of
        // its own, or another reader of the socket.  Not a failure.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<int>(r);
}

extern "C" const dv_transporte_t dv_transporte_tcp = {
    "tcp", "tcp://", 0, abrir, enviar, leer, pendientes, descartar_entrada, descartar_entrada,
    control, cerrar, nullptr, nullptr,
};
