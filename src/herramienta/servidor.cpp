// The board server's loop: listening sockets, clients, their turns on the line.
#include "servidor.h"

#include "dv-intercambio.h"
#include "dv-protocolo-red.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <system_error>

namespace servidor {

namespace {

using Reloj = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// How long a client may take to send its line after the greeting.
constexpr auto kSaludoMax = std::chrono::seconds(10);
// A refused connection: how long its last bytes are given to leave before
// it is closed, and how many such may linger at once.
constexpr auto kDespedidaMax = std::chrono::seconds(2);
constexpr std::size_t kDespedidasMax = 16;
// Request bytes read ahead of their turn: a few requests' worth.  The
// rest wait in the kernel's buffer, and so the client's window.
constexpr std::size_t kEntradaMax = 64;

constexpr std::size_t kLargoCliente = sizeof DV_RED_CLIENTE - 1;

std::string texto_direccion(const sockaddr_storage &a)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned puerto = 0;
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        puerto = ntohs(v4.sin_port);
        return std::string(host) + ":" + std::to_string(puerto);
    }
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    puerto = ntohs(v6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(puerto);
}

// Whether the address `a` is in one of `redes` (an IPv4 address mapped in
// IPv6 counts as the IPv4 one).
bool permitida(const sockaddr_storage &a, const std::vector<Red> &redes)
{
    if (redes.empty())
        return true;
    bool v6 = false;
    const std::uint8_t *bytes = nullptr;
    if (a.ss_family == AF_INET) {
        bytes = reinterpret_cast<const std::uint8_t *>(&reinterpret_cast<const sockaddr_in &>(a).sin_addr);
    } else {
        const auto *d = reinterpret_cast<const std::uint8_t *>(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr);
        static constexpr std::uint8_t kMapeada[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(d, kMapeada, sizeof kMapeada) == 0) {
            bytes = d + 12;
        } else {
            bytes = d;
            v6 = true;
        }
    }
    for (const Red &r : redes) {
        if (r.v6 != v6)
            continue;
        int bits = r.bits;
        bool dentro = true;
        for (int i = 0; bits > 0 && dentro; ++i, bits -= 8) {
            const std::uint8_t mascara = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
            dentro = (bytes[i] & mascara) == (r.dir[static_cast<std::size_t>(i)] & mascara);
        }
        if (dentro)
            return true;
    }
    return false;
}

std::string hora_utc()
{
    const auto ahora = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(ahora);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ahora.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char s[80];
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return s;
}

struct Cliente {
    enum class Fase { saludo, activo, despedida };
    int fd = -1;
    std::string quien;
    Fase fase = Fase::saludo;
    std::size_t visto = 0;  // bytes of the client's line seen so far
    std::uint8_t entrada[kEntradaMax];
    std::size_t n = 0;       // bytes in `entrada`
    std::string salida;      // not yet sent
    Reloj::time_point ultimo;
    Reloj::time_point hasta;  // despedida: when it is closed anyway
    bool cerrado_escritura = false;
    bool en_cola = false;
    bool muerto = false;
    std::string porque;       // why it ended
    // The batch in course: requests of it still to come, and whether a
    // failure has stopped it.
    unsigned lote_quedan = 0;
    bool lote_parar = false;
    bool lote_parado = false;
    unsigned long peticiones = 0;
};

class Bucle {
public:
    Bucle(dv_linea_t *l, const std::string &disp, const std::vector<int> &escuchas, const Config &c)
        : linea_(l), disp_(disp), escuchas_(escuchas), c_(c)
    {
    }

    void correr()
    {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({c_.parar_fd, POLLIN, 0});
            for (int e : escuchas_)
                fds.push_back({e, POLLIN, 0});
            std::vector<Cliente *> orden;
            for (auto &cl : clientes_) {
                short ev = 0;
                if (cl.n < kEntradaMax)
                    ev |= POLLIN;
                if (!cl.salida.empty())
                    ev |= POLLOUT;
                fds.push_back({cl.fd, ev, 0});
                orden.push_back(&cl);
            }
            const int r = poll(fds.data(), fds.size(), cola_.empty() ? espera_ms() : 0);
            if (r < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "poll");
            if (r > 0 && (fds[0].revents & POLLIN) != 0)
                break;
            if (r > 0) {
                for (std::size_t i = 0; i < escuchas_.size(); ++i)
                    if (fds[1 + i].revents != 0)
                        aceptar(escuchas_[i]);
                for (std::size_t i = 0; i < orden.size(); ++i) {
                    const short rev = fds[1 + escuchas_.size() + i].revents;
                    if ((rev & (POLLIN | POLLHUP | POLLERR)) != 0)
                        leer(*orden[i]);
                    if ((rev & POLLOUT) != 0)
                        escribir(*orden[i]);
                }
            }
            servir_uno();
            vencer();
            quitar_muertos();
        }
        for (auto &cl : clientes_)
            if (!cl.muerto)
                terminar(cl, "el servidor se para");
        quitar_muertos();
    }

private:
    // Until the next deadline of a client (idle, greeting, farewell), in ms.
    int espera_ms() const
    {
        auto proximo = Reloj::time_point::max();
        for (const auto &cl : clientes_)
            proximo = std::min(proximo, plazo(cl));
        if (proximo == Reloj::time_point::max())
            return -1;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(proximo - Reloj::now()).count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
    }

    Reloj::time_point plazo(const Cliente &cl) const
    {
        switch (cl.fase) {
        case Cliente::Fase::saludo:
            return cl.ultimo + kSaludoMax;
        case Cliente::Fase::despedida:
            return cl.hasta;
        case Cliente::Fase::activo:
            break;
        }
        if (c_.ocioso_s <= 0 || cl.en_cola)
            return Reloj::time_point::max();
        return cl.ultimo + std::chrono::duration_cast<Reloj::duration>(std::chrono::duration<double>(c_.ocioso_s));
    }

    void vencer()
    {
        const auto ahora = Reloj::now();
        for (auto &cl : clientes_) {
            if (cl.muerto || plazo(cl) > ahora)
                continue;
            if (cl.fase == Cliente::Fase::despedida)
                cerrar(cl);
            else if (cl.fase == Cliente::Fase::saludo)
                rechazar(cl, DV_RED_POR_PROTOCOLO, "no se presentó");
            else
                terminar(cl, "ociosa");
        }
    }

    void anotar(const Cliente &cl, const char *que, const std::string &porque)
    {
        if (c_.registro == nullptr)
            return;
        json j = {{"client", cl.quien}, {"device", disp_}, {"what", que}};
        if (!porque.empty())
            j["why"] = porque;
        if (std::string(que) == "fin")
            j["requests"] = cl.peticiones;
        c_.registro->anotar(std::move(j));
    }

    std::size_t activos() const
    {
        std::size_t n = 0;
        for (const auto &cl : clientes_)
            n += !cl.muerto && cl.fase != Cliente::Fase::despedida;
        return n;
    }

    std::size_t despidiendo() const { return clientes_.size() - activos(); }

    void aceptar(int escucha)
    {
        for (;;) {
            sockaddr_storage a{};
            socklen_t largo = sizeof a;
            const int fd = accept4(escucha, reinterpret_cast<sockaddr *>(&a), &largo, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;  // EAGAIN, or a connection that went before it was taken
            const int si = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferSocket, sizeof kBufferSocket);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferSocket, sizeof kBufferSocket);
            Cliente &cl = clientes_.emplace_back();
            cl.fd = fd;
            cl.quien = texto_direccion(a);
            cl.ultimo = Reloj::now();
            cl.salida = DV_RED_SALUDO;
            if (!permitida(a, c_.permitidas)) {
                rechazar(cl, DV_RED_POR_DIRECCION, "dirección no permitida");
            } else if (activos() > static_cast<std::size_t>(c_.max_clientes)) {
                rechazar(cl, DV_RED_POR_LLENO, "demasiados clientes");
            }
            escribir(cl);
        }
    }

    // Refuses the connection: the status and its reason go out, then it is
    // closed once they have left (or after kDespedidaMax).  Nothing more of
    // what it sends is read as a request.
    void rechazar(Cliente &cl, char motivo, const char *porque)
    {
        quitar_de_cola(cl);
        cl.salida.push_back(DV_RED_RECHAZO);
        cl.salida.push_back(motivo);
        cl.fase = Cliente::Fase::despedida;
        cl.hasta = Reloj::now() + kDespedidaMax;
        cl.n = 0;
        anotar(cl, "rechazo", porque);
        if (despidiendo() > kDespedidasMax)
            cerrar(cl);
    }

    // Ends an accepted connection.
    void terminar(Cliente &cl, const std::string &porque)
    {
        if (cl.fase == Cliente::Fase::activo)
            anotar(cl, "fin", porque);
        cerrar(cl);
    }

    void cerrar(Cliente &cl)
    {
        if (cl.muerto)
            return;
        quitar_de_cola(cl);
        close(cl.fd);
        cl.fd = -1;
        cl.muerto = true;
    }

    void quitar_de_cola(Cliente &cl)
    {
        if (!cl.en_cola)
            return;
        cola_.erase(std::remove(cola_.begin(), cola_.end(), &cl), cola_.end());
        cl.en_cola = false;
    }

    void quitar_muertos()
    {
        clientes_.remove_if([](const Cliente &cl) { return cl.muerto; });
    }

    void leer(Cliente &cl)
    {
        if (cl.muerto)
            return;
        std::uint8_t tirar[256];
        const bool despedida = cl.fase == Cliente::Fase::despedida;
        std::uint8_t *destino = despedida ? tirar : cl.entrada + cl.n;
        const std::size_t cabe = despedida ? sizeof tirar : kEntradaMax - cl.n;
        if (cabe == 0)
            return;
        const ssize_t r = recv(cl.fd, destino, cabe, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (r <= 0) {
            if (despedida)
                cerrar(cl);
            else
                terminar(cl, r == 0 ? "cerrada por el cliente" : std::strerror(errno));
            return;
        }
        if (despedida)
            return;
        cl.n += static_cast<std::size_t>(r);
        cl.ultimo = Reloj::now();
        examinar(cl);
    }

    void escribir(Cliente &cl)
    {
        if (cl.muerto)
            return;
        while (!cl.salida.empty()) {
            const ssize_t r = send(cl.fd, cl.salida.data(), cl.salida.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno == EAGAIN)
                break;
            if (r < 0) {
                terminar(cl, std::strerror(errno));
                return;
            }
            cl.salida.erase(0, static_cast<std::size_t>(r));
        }
        if (cl.salida.size() > kSalidaMax) {
            terminar(cl, "no lee lo que se le envía");
            return;
        }
        if (cl.fase == Cliente::Fase::despedida && cl.salida.empty() && !cl.cerrado_escritura) {
            shutdown(cl.fd, SHUT_WR);
            cl.cerrado_escritura = true;
        }
    }

    void consumir(Cliente &cl, std::size_t k)
    {
        std::memmove(cl.entrada, cl.entrada + k, cl.n - k);
        cl.n -= k;
    }

    // The client's bytes: its line, then requests.  A complete request puts
    // it in the queue (once); requests of a stopped batch are answered at
    // once; anything else is refused.
    void examinar(Cliente &cl)
    {
        if (cl.muerto)
            return;
        if (cl.fase == Cliente::Fase::saludo) {
            std::size_t i = 0;
            while (i < cl.n && cl.visto < kLargoCliente) {
                if (cl.entrada[i] != static_cast<std::uint8_t>(DV_RED_CLIENTE[cl.visto])) {
                    rechazar(cl, DV_RED_POR_PROTOCOLO, "no es un cliente darvel");
                    escribir(cl);
                    return;
                }
                ++i;
                ++cl.visto;
            }
            consumir(cl, i);
            if (cl.visto < kLargoCliente)
                return;
            cl.fase = Cliente::Fase::activo;
            cl.salida.push_back(DV_RED_OK);
            anotar(cl, "conexion", "");
            escribir(cl);
        }
        while (!cl.muerto && cl.fase == Cliente::Fase::activo && !cl.en_cola && cl.n > 0) {
            const std::uint8_t b = cl.entrada[0];
            if (b == DV_RED_LOTE) {
                if (cl.n < DV_RED_LOTE_LARGO)
                    return;
                const unsigned cuantas = cl.entrada[1] | (cl.entrada[2] << 8);
                if (cl.lote_quedan > 0 || cuantas == 0 || (cl.entrada[3] & ~DV_RED_LOTE_PARAR) != 0) {
                    rechazar(cl, DV_RED_POR_PROTOCOLO, "lote mal formado");
                    escribir(cl);
                    return;
                }
                cl.lote_quedan = cuantas;
                cl.lote_parar = (cl.entrada[3] & DV_RED_LOTE_PARAR) != 0;
                cl.lote_parado = false;
                consumir(cl, DV_RED_LOTE_LARGO);
                continue;
            }
            const int s = servicio_de(b);
            if (s < 0) {
                rechazar(cl, DV_RED_POR_PROTOCOLO, "petición desconocida");
                escribir(cl);
                return;
            }
            const auto largo = static_cast<std::size_t>(dv_protocolo[s].largo_peticion);
            if (cl.n < largo)
                return;
            if (cl.lote_parado) {
                // The rest of a stopped batch: no turn on the line.
                consumir(cl, largo);
                cl.salida.push_back(DV_RED_NO_HECHA);
                fin_de_peticion(cl, false);
                escribir(cl);
                continue;
            }
            cl.en_cola = true;
            cola_.push_back(&cl);
        }
    }

    static int servicio_de(std::uint8_t letra) { return dv_protocolo_servicio(letra); }

    // One request of `cl` has its status: the batch goes on or stops.
    void fin_de_peticion(Cliente &cl, bool fallida)
    {
        ++cl.peticiones;
        if (cl.lote_quedan == 0)
            return;
        --cl.lote_quedan;
        if (cl.lote_quedan == 0)
            cl.lote_parado = false;
        else if (fallida && cl.lote_parar)
            cl.lote_parado = true;
    }

    // The request at the head of the queue: one exchange on the line.
    void servir_uno()
    {
        if (cola_.empty())
            return;
        Cliente &cl = *cola_.front();
        cola_.pop_front();
        cl.en_cola = false;
        const auto s = static_cast<dv_servicio_t>(servicio_de(cl.entrada[0]));
        const unsigned dir = dv_protocolo_dir(s, cl.entrada);
        const unsigned valor = dv_protocolo_valor(s, cl.entrada);  // as wide as the service's
        consumir(cl, static_cast<std::size_t>(dv_protocolo[s].largo_peticion));
        bool fallida = true;
        if (c_.solo_lectura && dv_protocolo[s].escribe != 0) {
            cl.salida.push_back(DV_RED_RECHAZO);
            cl.salida.push_back(DV_RED_POR_SOLO_LECTURA);
            anotar(cl, "rechazo", std::string(dv_protocolo[s].nombre) + " en un servidor de sólo lectura");
        } else {
            fallida = intercambio(s, dir, valor, cl.salida) != DV_OK;
        }
        fin_de_peticion(cl, fallida);
        cl.ultimo = Reloj::now();
        escribir(cl);
        examinar(cl);
    }

    // Runs the exchange and puts its status (and answer) behind `salida`.
    int intercambio(dv_servicio_t s, unsigned dir, unsigned valor, std::string &salida)
    {
        const dv_protocolo_t &p = dv_protocolo[s];
        byte r[DV_RESPUESTA_MAX] = {static_cast<byte>(p.letra_respuesta), 0, 0, 0};
        // The line call's outputs go where the answer holds them.
        auto salida_k = [&](int k) { return &r[p.salidas[k].en_respuesta]; };
        int res = DV_ERROR;
        switch (s) {
        case DV_SERVICIO_PING:
            res = dv_linea_ping(linea_);
            break;
        case DV_SERVICIO_ID:
            res = dv_linea_id(linea_, salida_k(0), salida_k(1), salida_k(2));
            break;
        case DV_SERVICIO_LOAD:
            res = dv_linea_load(linea_, dir, salida_k(0));
            break;
        case DV_SERVICIO_STORE:
            res = dv_linea_store(linea_, dir, static_cast<byte>(valor));
            break;
        case DV_SERVICIOS:
            break;
        }
        const int causa = errno;
        if (res == DV_OK) {
            salida.push_back(DV_RED_OK);
            salida.append(reinterpret_cast<const char *>(r), static_cast<std::size_t>(p.largo_respuesta));
        } else if (res == DV_TIMEOUT) {
            salida.push_back(DV_RED_TIEMPO);
        } else if (causa == EBADMSG) {
            const int b = dv_linea_respuesta_erronea(linea_);
            if (b >= 0) {
                salida.push_back(DV_RED_ERRONEA);
                salida.push_back(static_cast<char>(b));
            } else {
                salida.push_back(DV_RED_CORTA);
            }
        } else {
            salida.push_back(DV_RED_FALLO_LINEA);
            salida.push_back(static_cast<char>(causa > 0 && causa < 256 ? causa : EIO));
        }
        return res;
    }

    dv_linea_t *linea_;
    std::string disp_;
    std::vector<int> escuchas_;
    const Config &c_;
    std::list<Cliente> clientes_;
    std::deque<Cliente *> cola_;
};

}  // namespace

std::optional<Escucha> escucha(const std::string &s)
{
    Escucha e{"127.0.0.1", s};
    if (!s.empty() && s[0] == '[') {
        const auto fin = s.find("]:");
        if (fin == std::string::npos)
            return std::nullopt;
        e.host = s.substr(1, fin - 1);
        e.puerto = s.substr(fin + 2);
    } else if (const auto p = s.rfind(':'); p != std::string::npos) {
        e.host = s.substr(0, p);
        e.puerto = s.substr(p + 1);
        if (e.host.find(':') != std::string::npos)
            return std::nullopt;  // an IPv6 address goes in brackets
    }
    if (e.host.empty() || e.puerto.empty() || e.puerto.size() > 5 ||
        !std::all_of(e.puerto.begin(), e.puerto.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(e.puerto) > 65535)
        return std::nullopt;
    return e;
}

std::optional<Red> red(const std::string &s)
{
    Red r;
    const auto barra = s.find('/');
    const std::string dir = s.substr(0, barra);
    if (inet_pton(AF_INET, dir.c_str(), r.dir.data()) == 1) {
        r.bits = 32;
    } else if (inet_pton(AF_INET6, dir.c_str(), r.dir.data()) == 1) {
        r.v6 = true;
        r.bits = 128;
    } else {
        return std::nullopt;
    }
    if (barra != std::string::npos) {
        const std::string bits = s.substr(barra + 1);
        if (bits.empty() || bits.size() > 3 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const int b = std::stoi(bits);
        if (b > r.bits)
            return std::nullopt;
        r.bits = b;
    }
    return r;
}

void Registro::anotar(nlohmann::ordered_json j)
{
    if (f_ == nullptr)
        return;
    json linea = {{"time", hora_utc()}};
    for (const auto &[k, v] : j.items())
        linea[k] = v;
    const std::string s = linea.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> l(m_);
    std::fwrite(s.data(), 1, s.size(), f_);
    std::fflush(f_);
}

std::vector<int> escuchar(const Escucha &e)
{
    addrinfo pista{};
    pista.ai_family = AF_UNSPEC;
    pista.ai_socktype = SOCK_STREAM;
    pista.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *dirs = nullptr;
    const int g = getaddrinfo(e.host.c_str(), e.puerto.c_str(), &pista, &dirs);
    if (g != 0)
        throw std::system_error(g == EAI_SYSTEM ? errno : ENOENT, std::generic_category(), e.host);
    std::vector<int> fds;
    int causa = 0;
    for (const addrinfo *a = dirs; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            causa = errno;
            continue;
        }
        const int si = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
        if (a->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &si, sizeof si);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
            causa = errno;
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    freeaddrinfo(dirs);
    if (fds.empty())
        throw std::system_error(causa ? causa : EADDRNOTAVAIL, std::generic_category(), e.host);
    return fds;
}

std::string direccion_local(int fd)
{
    sockaddr_storage a{};
    socklen_t largo = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &largo) != 0)
        return "?";
    return texto_direccion(a);
}

void servir(dv_linea_t *linea, const std::string &dispositivo, const std::vector<int> &escuchas,
            const Config &c)
{
    Bucle(linea, dispositivo, escuchas, c).correr();
    for (int fd : escuchas)
        close(fd);
}

}  // namespace servidor
