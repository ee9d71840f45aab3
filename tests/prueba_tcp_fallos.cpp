// Faults of a raw TCP line: a peer that stops reading, a read that finds
// nothing after all, a name that cannot be looked up for now or whose
// lookup never ends.  They are brought about by this program's
// own `read`, `send` and name lookups in front of the C library's: for one
// chosen descriptor, and for names under ".prueba".
#include "abierta.h"
#include "darvelh.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> fd_vacio{-1};  // reads of it find nothing (EAGAIN)
std::atomic<int> fd_lleno{-1};  // sends to it find no room

constexpr char kAhoraNo[] = "ahora-no.prueba";  // EAI_AGAIN
constexpr char kTarda[] = "tarda.prueba";       // a lookup that never ends
constexpr auto kTardaMax = std::chrono::seconds(6);

bool es(const char *nombre, const char *de) { return nombre != nullptr && std::strcmp(nombre, de) == 0; }

template <typename F>
F siguiente(const char *nombre)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, nombre));
}

}  // namespace

extern "C" ssize_t read(int fd, void *destino, size_t tam)
{
    if (fd == fd_vacio.load()) {
        errno = EAGAIN;
        return -1;
    }
    return syscall(SYS_read, fd, destino, tam);
}

extern "C" ssize_t send(int fd, const void *bytes, size_t tam, int banderas)
{
    if (fd == fd_lleno.load()) {
        if ((banderas & MSG_DONTWAIT) != 0) {
            errno = EAGAIN;
            return -1;
        }
        while (fd == fd_lleno.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return syscall(SYS_sendto, fd, bytes, tam, banderas, nullptr, 0);
}

extern "C" int getaddrinfo(const char *host, const char *servicio, const struct addrinfo *pista,
                           struct addrinfo **res)
{
    if (es(host, kAhoraNo) || es(host, kTarda)) {
        if (pista != nullptr && (pista->ai_flags & AI_NUMERICHOST) != 0)
            return EAI_NONAME;
        if (es(host, kTarda))
            std::this_thread::sleep_for(kTardaMax);
        return EAI_AGAIN;
    }
    using F = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    return siguiente<F>("getaddrinfo")(host, servicio, pista, res);
}

// A lookup under ".prueba" is not given to the C library: it has ended
// with EAI_AGAIN, or never ends.
extern "C" int getaddrinfo_a(int modo, struct gaicb **lista, int n, struct sigevent *aviso)
{
    if (n == 1 && (es(lista[0]->ar_name, kAhoraNo) || es(lista[0]->ar_name, kTarda))) {
        lista[0]->ar_result = nullptr;
        return 0;
    }
    using F = int (*)(int, struct gaicb **, int, struct sigevent *);
    return siguiente<F>("getaddrinfo_a")(modo, lista, n, aviso);
}

extern "C" int gai_error(struct gaicb *c)
{
    if (es(c->ar_name, kAhoraNo))
        return EAI_AGAIN;
    if (es(c->ar_name, kTarda))
        return EAI_INPROGRESS;
    using F = int (*)(struct gaicb *);
    return siguiente<F>("gai_error")(c);
}

extern "C" int gai_suspend(const struct gaicb *const lista[], int n, const struct timespec *limite)
{
    if (n == 1 && (es(lista[0]->ar_name, kAhoraNo) || es(lista[0]->ar_name, kTarda))) {
        if (es(lista[0]->ar_name, kTarda) && limite != nullptr)
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
                std::chrono::seconds(limite->tv_sec) + std::chrono::nanoseconds(limite->tv_nsec),
                kTardaMax));
        return es(lista[0]->ar_name, kTarda) ? EAI_AGAIN : 0;
    }
    using F = int (*)(const struct gaicb *const[], int, const struct timespec *);
    return siguiente<F>("gai_suspend")(lista, n, limite);
}

extern "C" int gai_cancel(struct gaicb *c)
{
    if (es(c->ar_name, kTarda))
        return EAI_CANCELED;
    using F = int (*)(struct gaicb *);
    return siguiente<F>("gai_cancel")(c);
}

namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

using prueba::Abierta;

// A listening socket on 127.0.0.1 whose one connection is accepted and
// then left alone (nothing read, nothing sent unless the test says).
struct Oyente {
    Oyente()
    {
        escucha = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small receive buffer, inherited by the accepted socket.
        const int poco = 4096;
        setsockopt(escucha, SOL_SOCKET, SO_RCVBUF, &poco, sizeof poco);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t largo = sizeof a;
        if (bind(escucha, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(escucha, reinterpret_cast<sockaddr *>(&a), &largo) == 0 && listen(escucha, 1) == 0)
            puerto = ntohs(a.sin_port);
    }
    ~Oyente()
    {
        if (conexion >= 0)
            close(conexion);
        close(escucha);
    }
    Oyente(const Oyente &) = delete;
    Oyente &operator=(const Oyente &) = delete;
    int aceptar()
    {
        pollfd p{escucha, POLLIN, 0};
        if (poll(&p, 1, 3000) == 1)
            conexion = accept(escucha, nullptr, nullptr);
        return conexion;
    }
    std::string ruta() const { return "tcp://127.0.0.1:" + std::to_string(puerto); }
    int escucha = -1;
    int conexion = -1;
    int puerto = -1;
};

// The descriptor of this process's socket connected to 127.0.0.1:`puerto`
// (the library's), or -1.
int socket_hacia(int puerto)
{
    DIR *d = opendir("/proc/self/fd");
    int encontrado = -1;
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in a{};
        socklen_t largo = sizeof a;
        if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr *>(&a), &largo) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == puerto)
            encontrado = fd;
    }
    if (d != nullptr)
        closedir(d);
    return encontrado;
}

// A peer that stops reading: a send waits no longer than the answer limit,
// and then the connection is done with.  The socket's buffer is full for
// this program's `send` (a blocking one waits until the test lets it go, a
// few seconds at most, so that nothing hangs).
TEST(TcpFallos, UnEnvioQueNoCabeTerminaEnElLimiteYLaConexionQuedaInservible)
{
    Oyente o;
    Abierta l(dv_linea_abrir(o.ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    ASSERT_GE(o.aceptar(), 0);
    const int fd = socket_hacia(o.puerto);
    ASSERT_GE(fd, 0);
    fd_lleno = fd;
    ASSERT_EQ(dv_linea_limites(l.l, 100, 0), DV_OK);

    std::atomic<bool> hecho{false};
    std::thread vigia([&] {
        const auto tope = Reloj::now() + 4s;
        while (!hecho && Reloj::now() < tope)
            std::this_thread::sleep_for(10ms);
        if (!hecho)
            fd_lleno = -1;
    });
    const auto antes = Reloj::now();
    errno = 0;
    const int r = dv_linea_store(l.l, 0x1000, 0x55);
    const int causa = errno;
    hecho = true;
    vigia.join();
    fd_lleno = -1;
    EXPECT_EQ(r, DV_TIMEOUT);
    EXPECT_EQ(causa, ETIMEDOUT);
    EXPECT_LT(Reloj::now() - antes, 3s);
    errno = 0;
    EXPECT_EQ(dv_linea_ping(l.l), DV_ERROR);
    EXPECT_EQ(errno, EPIPE);
}

// Readable, and then the read finds nothing: the wait goes on to the limit
// and ends as a time-out, not as a failure of the line.
TEST(TcpFallos, UnaLecturaQueNoEncuentraNadaEsUnaEsperaAgotada)
{
    Oyente o;
    Abierta l(dv_linea_abrir(o.ruta().c_str(), 0, 0));
    ASSERT_NE(l.l, nullptr);
    ASSERT_GE(o.aceptar(), 0);
    const int fd = socket_hacia(o.puerto);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dv_linea_limites(l.l, 50, 0), DV_OK);
    std::thread responder([&] {
        char b[8];
        pollfd p{o.conexion, POLLIN, 0};
        if (poll(&p, 1, 3000) == 1 && ::recv(o.conexion, b, sizeof b, 0) > 0)
            (void)!send(o.conexion, "O", 1, MSG_NOSIGNAL);
    });
    fd_vacio = fd;
    errno = 0;
    const int r = dv_linea_ping(l.l);
    const int causa = errno;
    fd_vacio = -1;
    responder.join();
    EXPECT_EQ(r, DV_TIMEOUT);
    EXPECT_EQ(causa, ETIMEDOUT);
}

TEST(TcpFallos, UnNombreQueNoSePuedeBuscarAhoraDaEagainYUnaBusquedaSinFinCabeEnLaApertura)
{
    errno = 0;
    EXPECT_EQ(dv_linea_abrir("tcp://ahora-no.prueba:2217", 0, 0), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    const auto antes = Reloj::now();
    errno = 0;
    EXPECT_EQ(dv_linea_abrir("tcp://tarda.prueba:2217", 0, 0), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(Reloj::now() - antes, 5s);
}

}  // namespace
