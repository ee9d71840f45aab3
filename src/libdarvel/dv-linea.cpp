// Lines as objects: any number of boards in one program.
//
// Each line is a record of a fixed table.  Its calls take turns by ticket:
// a caller draws the next number and runs its own exchange when the number
// being served is its own, so the line's exchanges run one at a time and
// first come first served, and no thread is needed.  Waiting callers sleep
// on one of kTurnos condition variables, chosen by their number, so that a
// turn wakes the next caller and few others.
//
// Locking: tabla_mutex guards the table's `en_uso` flags; each line's own
// mutex guards its turn and its closing.  The exchange itself runs with no
// lock held: the turn makes its caller the only one on the line.
#include "dv-linea.h"

#include "dv-intercambio.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kTurnos = 16;
constexpr std::int64_t kNsPorMs = 1000000;
constexpr long long kConexionNs = 3000 * kNsPorMs;  // a TCP connect, at most
constexpr int kLimiteMaxMs = 60000;
constexpr unsigned kDireccionMax = 0xFFFF;

}  // namespace

struct dv_linea_s {
    pthread_mutex_t m;
    std::array<pthread_cond_t, kTurnos> turnos;  // caller with number t sleeps on t % kTurnos
    pthread_cond_t vacia;                        // a closing waits for its callers to leave
    dv_linea_estado_t estado;
    int compartida;
    int espera_ms;
    int latencia_puesta;  // this open set the driver's low-latency flag
    unsigned proximo;   // the next caller's number
    unsigned atendido;  // the number whose exchange may run
    int dentro;         // callers with a number: the one served and those waiting
    int cerrando;
    int en_uso;
    unsigned generacion;  // the process's generation when it was opened
};

namespace {

constexpr dv_linea_s linea_inicial()
{
    dv_linea_s l{};
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    l.m = m;
    for (auto &t : l.turnos)
        t = c;
    l.vacia = c;
    return l;
}

constexpr std::array<dv_linea_s, DV_LINEAS_MAX> tabla_inicial()
{
    std::array<dv_linea_s, DV_LINEAS_MAX> t{};
    for (auto &l : t)
        l = linea_inicial();
    return t;
}

pthread_mutex_t tabla_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit std::array<dv_linea_s, DV_LINEAS_MAX> tabla = tabla_inicial();

// Counts the forks that this process descends from: a line opened under
// another generation belongs to the parent.
unsigned generacion = 0;

// In a child made by fork only the forking thread lives on, and any lock
// may have been held by a thread that is gone.  Every record starts again;
// the lines in use stay marked so that they can be closed, and fail until
// then.
void reiniciar_en_hijo()
{
    const pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    tabla_mutex = m;
    ++generacion;
    for (auto &l : tabla) {
        l.m = m;
        for (auto &t : l.turnos)
            t = c;
        l.vacia = c;
        l.proximo = l.atendido = 0;
        l.dentro = 0;
        l.cerrando = 0;
    }
}

pthread_once_t atfork_una_vez = PTHREAD_ONCE_INIT;
void registrar_atfork() { pthread_atfork(nullptr, nullptr, reiniciar_en_hijo); }

// Holds off cancellation for the life of the object: a caller that died
// with a number would stop the line.
class SinCancelar {
public:
    SinCancelar() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previo_); }
    ~SinCancelar() { pthread_setcancelstate(previo_, nullptr); }
    SinCancelar(const SinCancelar &) = delete;
    SinCancelar &operator=(const SinCancelar &) = delete;

private:
    int previo_ = PTHREAD_CANCEL_ENABLE;
};

// Waits for the caller's turn on `l`.  0, or EBADF for a line that is
// closing or belongs to the parent process.
int tomar_turno(dv_linea_s *l)
{
    pthread_mutex_lock(&l->m);
    if (l->cerrando != 0 || l->generacion != generacion) {
        pthread_mutex_unlock(&l->m);
        return EBADF;
    }
    const unsigned numero = l->proximo++;
    ++l->dentro;
    while (l->atendido != numero && l->cerrando == 0)
        pthread_cond_wait(&l->turnos[numero % kTurnos], &l->m);
    if (l->atendido != numero) {
        // Closing: leave without a turn.
        if (--l->dentro == 0)
            pthread_cond_signal(&l->vacia);
        pthread_mutex_unlock(&l->m);
        return EBADF;
    }
    pthread_mutex_unlock(&l->m);
    return 0;
}

// Ends the caller's turn and wakes the next number.
void soltar_turno(dv_linea_s *l)
{
    pthread_mutex_lock(&l->m);
    ++l->atendido;
    if (--l->dentro > 0) {
        if (l->cerrando == 0)
            pthread_cond_broadcast(&l->turnos[l->atendido % kTurnos]);
    } else if (l->cerrando != 0) {
        pthread_cond_signal(&l->vacia);
    }
    pthread_mutex_unlock(&l->m);
}

long long fin_de_espera(int espera_ms)
{
    return dv_ahora_ns() + static_cast<long long>(espera_ms) * kNsPorMs;
}

// One exchange of `s` on `l` in its turn; a shared line takes its lock for
// the exchange.
int servir(dv_linea_t *l, dv_servicio_t s, unsigned dir, unsigned valor,
           byte respuesta[DV_RESPUESTA_MAX])
{
    if (l == nullptr) {
        errno = EINVAL;
        return DV_ERROR;
    }
    const SinCancelar sin_cancelar;
    const int turno = tomar_turno(l);
    if (turno != 0) {
        errno = turno;
        return DV_ERROR;
    }
    int r;
    if (l->compartida != 0 && dv_serial_cerrojo(l->estado.fd, fin_de_espera(l->espera_ms)) != 0) {
        r = DV_ERROR;
    } else {
        r = dv_intercambio(&l->estado, s, dir, valor, respuesta);
        if (l->compartida != 0) {
            // A late answer must not meet another program's exchange: the
            // window after a time-out passes under the lock.
            const int causa = errno;
            dv_intercambio_asentar(&l->estado);
            flock(l->estado.fd, LOCK_UN);
            errno = causa;
        }
    }
    const int causa = errno;
    soltar_turno(l);
    errno = causa;
    return r;
}

// --- Opening.

dv_linea_s *tomar_registro()
{
    pthread_mutex_lock(&tabla_mutex);
    dv_linea_s *libre = nullptr;
    for (auto &l : tabla)
        if (l.en_uso == 0) {
            l.en_uso = 1;
            libre = &l;
            break;
        }
    pthread_mutex_unlock(&tabla_mutex);
    return libre;
}

void dejar_registro(dv_linea_s *l)
{
    pthread_mutex_lock(&l->m);
    l->estado = {-1, 0, 0, 0, 0};
    l->proximo = l->atendido = 0;
    l->dentro = 0;
    l->cerrando = 0;
    l->latencia_puesta = 0;
    pthread_mutex_unlock(&l->m);
    pthread_mutex_lock(&tabla_mutex);
    l->en_uso = 0;
    pthread_mutex_unlock(&tabla_mutex);
}

constexpr char kPrefijoTcp[] = "tcp://";

// Splits "HOST:PORT" (HOST may be "[v6]") into its two parts, within
// `host` and `puerto` of the given sizes.  False when it is not that.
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
    std::memcpy(host, desde, n);
    host[n] = '\0';
    std::memcpy(puerto, p, np + 1);
    return true;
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

// Connects to "HOST:PORT".  The socket, or -1 with errno.
int conectar(const char *destino)
{
    char host[256];
    char puerto[16];
    if (!partir_destino(destino, host, sizeof host, puerto, sizeof puerto)) {
        errno = EINVAL;
        return -1;
    }
    struct addrinfo pista;
    std::memset(&pista, 0, sizeof pista);
    pista.ai_family = AF_UNSPEC;
    pista.ai_socktype = SOCK_STREAM;
    struct addrinfo *direcciones = nullptr;
    const int g = getaddrinfo(host, puerto, &pista, &direcciones);
    if (g != 0) {
        errno = g == EAI_SYSTEM ? errno : (g == EAI_NONAME ? ENOENT : EINVAL);
        return -1;
    }
    const long long fin = dv_ahora_ns() + kConexionNs;
    int fd = -1;
    int causa = ECONNREFUSED;
    for (const struct addrinfo *a = direcciones; a != nullptr && fd < 0; a = a->ai_next) {
        fd = conectar_a(a, fin);
        if (fd < 0)
            causa = errno;
    }
    freeaddrinfo(direcciones);
    if (fd < 0)
        errno = causa;
    return fd;
}

// Asks the driver to hand received bytes on at once (a USB adapter holds
// them for its latency timer otherwise, 16 ms on some).  True when this
// call set the flag; a driver without it (a pseudo-terminal) is left alone.
bool poner_latencia_baja(int fd)
{
    struct serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0)
        return false;
    ss.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

void quitar_latencia_baja(int fd)
{
    struct serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
}

}  // namespace

extern "C" dv_linea_t *dv_linea_abrir(const char *ruta, int banderas, int espera_ms)
{
    if (ruta == nullptr || *ruta == '\0' || (banderas & ~(DV_COMPARTIDA | DV_LATENCIA_NORMAL)) != 0 ||
        espera_ms < 0) {
        errno = EINVAL;
        return nullptr;
    }
    pthread_once(&atfork_una_vez, registrar_atfork);
    dv_linea_s *l = tomar_registro();
    if (l == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    const bool tcp = std::strncmp(ruta, kPrefijoTcp, sizeof kPrefijoTcp - 1) == 0;
    const int compartida = (banderas & DV_COMPARTIDA) != 0 && !tcp ? 1 : 0;
    const int fd = tcp ? conectar(ruta + sizeof kPrefijoTcp - 1)
                       : dv_serial_abrir(ruta, compartida, fin_de_espera(espera_ms));
    if (fd < 0) {
        const int causa = errno;
        dejar_registro(l);
        errno = causa;
        return nullptr;
    }
    const bool latencia = !tcp && (banderas & DV_LATENCIA_NORMAL) == 0 && poner_latencia_baja(fd);
    pthread_mutex_lock(&l->m);
    l->latencia_puesta = latencia ? 1 : 0;
    l->estado = dv_linea_estado(fd);
    l->estado.socket = tcp ? 1 : 0;
    l->compartida = compartida;
    l->espera_ms = espera_ms;
    l->generacion = generacion;
    pthread_mutex_unlock(&l->m);
    return l;
}

extern "C" void dv_linea_cerrar(dv_linea_t *l)
{
    if (l == nullptr)
        return;
    const SinCancelar sin_cancelar;
    pthread_mutex_lock(&l->m);
    l->cerrando = 1;
    for (auto &t : l->turnos)
        pthread_cond_broadcast(&t);
    while (l->dentro > 0)
        pthread_cond_wait(&l->vacia, &l->m);
    const int fd = l->estado.fd;
    // A line of the parent process, closed in a child made by fork, shares
    // the terminal with the parent's: its modes are the parent's to keep.
    const bool propia = l->generacion == generacion;
    const bool exclusiva = propia && l->estado.socket == 0 && l->compartida == 0;
    const bool latencia = propia && l->latencia_puesta != 0;
    pthread_mutex_unlock(&l->m);
    if (fd >= 0) {
        if (latencia)
            quitar_latencia_baja(fd);
        // A terminal left exclusive would refuse the next open by anyone
        // but root while another descriptor keeps it open.
        if (exclusiva)
            ioctl(fd, TIOCNXCL);
        close(fd);
    }
    dejar_registro(l);
}

extern "C" int dv_linea_limites(dv_linea_t *l, int respuesta_ms, int pausa_ms)
{
    if (l == nullptr || respuesta_ms < 1 || respuesta_ms > kLimiteMaxMs || pausa_ms < 0 ||
        pausa_ms > kLimiteMaxMs) {
        errno = EINVAL;
        return DV_ERROR;
    }
    const SinCancelar sin_cancelar;
    const int turno = tomar_turno(l);
    if (turno != 0) {
        errno = turno;
        return DV_ERROR;
    }
    l->estado.limite_ns = static_cast<long long>(respuesta_ms) * kNsPorMs;
    l->estado.reposo_ns = static_cast<long long>(pausa_ms) * kNsPorMs;
    soltar_turno(l);
    return DV_OK;
}

extern "C" int dv_linea_ping(dv_linea_t *l)
{
    byte respuesta[DV_RESPUESTA_MAX];
    return servir(l, DV_SERVICIO_PING, 0, 0, respuesta);
}

extern "C" int dv_linea_id(dv_linea_t *l, byte *is, byte *im, byte *ipv)
{
    byte respuesta[DV_RESPUESTA_MAX];
    const int r = servir(l, DV_SERVICIO_ID, 0, 0, respuesta);
    if (r == DV_OK) {
        *is = respuesta[1];
        *im = respuesta[2];
        *ipv = respuesta[3];
    }
    return r;
}

extern "C" int dv_linea_store(dv_linea_t *l, unsigned dir, byte valor)
{
    if (dir > kDireccionMax) {
        errno = EINVAL;
        return DV_ERROR;
    }
    byte respuesta[DV_RESPUESTA_MAX];
    return servir(l, DV_SERVICIO_STORE, dir, valor, respuesta);
}

extern "C" int dv_linea_load(dv_linea_t *l, unsigned dir, byte *valor)
{
    if (dir > kDireccionMax) {
        errno = EINVAL;
        return DV_ERROR;
    }
    byte respuesta[DV_RESPUESTA_MAX];
    const int r = servir(l, DV_SERVICIO_LOAD, dir, 0, respuesta);
    if (r == DV_OK)
        *valor = respuesta[1];
    return r;
}
