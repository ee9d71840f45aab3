// Simulated board on a pseudo-terminal pair.
#include "placa_sim.h"

#include "dv-protocolo.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace placa_sim {

namespace {

[[noreturn]] void fallar(const char *que)
{
    throw std::system_error(errno, std::generic_category(), que);
}

// A request's length by its first byte; an unknown byte is a frame on its own.
std::size_t largo_trama(std::uint8_t codigo)
{
    const int s = dv_protocolo_servicio(codigo);
    return s < 0 ? 1 : static_cast<std::size_t>(dv_protocolo[s].largo_peticion);
}

timespec a_timespec(Reloj::duration d)
{
    if (d < Reloj::duration::zero())
        d = Reloj::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

}  // namespace

Accion Accion::silencio()
{
    Accion a;
    a.tipo = Tipo::silencio;
    a.aplicar = false;
    return a;
}

Accion Accion::primer_byte(std::uint8_t b)
{
    Accion a;
    a.primero = b;
    a.aplicar = false;
    return a;
}

Accion Accion::tarde(microseconds retraso)
{
    Accion a;
    a.retraso = retraso;
    return a;
}

Accion Accion::ritmo_9600()
{
    Accion a;
    a.retraso = kByte9600;
    a.ritmo = kByte9600;
    return a;
}

Accion Accion::con_extra(std::vector<std::uint8_t> extra)
{
    Accion a;
    a.extra = std::move(extra);
    return a;
}

Accion Accion::larga(std::size_t total, std::uint8_t relleno)
{
    Accion a;
    a.total = total;
    a.relleno = relleno;
    return a;
}

Accion Accion::colgar()
{
    Accion a;
    a.tipo = Tipo::colgar;
    a.aplicar = false;
    return a;
}

Accion Accion::crudo(std::vector<std::uint8_t> bytes)
{
    Accion a;
    a.tipo = Tipo::crudo;
    a.bytes = std::move(bytes);
    a.aplicar = false;
    return a;
}

Placa::Placa(Config config) : config_(std::move(config))
{
    maestro_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (maestro_ < 0)
        fallar("posix_openpt");
    if (grantpt(maestro_) != 0 || unlockpt(maestro_) != 0)
        fallar("grantpt/unlockpt");
    char nombre[128];
    if (ptsname_r(maestro_, nombre, sizeof nombre) != 0)
        fallar("ptsname_r");
    esclavo_ = nombre;

    // The board's own hold on the slave side: the master never sees a
    // hang-up between the library's opens, and the line is raw from the start
    // (no echo of bytes sent before the library sets it up).
    esclavo_propio_ = open(esclavo_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (esclavo_propio_ < 0)
        fallar("open slave");
    termios t;
    if (tcgetattr(esclavo_propio_, &t) != 0)
        fallar("tcgetattr");
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(esclavo_propio_, TCSANOW, &t) != 0)
        fallar("tcsetattr");

    const int fl = fcntl(maestro_, F_GETFL);
    fcntl(maestro_, F_SETFL, fl | O_NONBLOCK);
    fcntl(maestro_, F_SETFD, FD_CLOEXEC);
    if (pipe2(aviso_, O_CLOEXEC | O_NONBLOCK) != 0)
        fallar("pipe2");

    if (!config_.enlace.empty())
        enlazar();
    if (config_.ritmo_9600)
        defecto_ = Accion::ritmo_9600();

    hilo_ = std::thread([this] { servir(); });
}

Placa::~Placa()
{
    {
        std::lock_guard<std::mutex> l(m_);
        parar_ = true;
    }
    despertar();
    if (hilo_.joinable())
        hilo_.join();
    cerrar_linea();
    close(aviso_[0]);
    close(aviso_[1]);
    desenlazar();
}

void Placa::enlazar()
{
    const std::string &ruta = config_.enlace;
    struct stat st;
    if (lstat(ruta.c_str(), &st) == 0) {
        cerrar_todo();
        if (!S_ISLNK(st.st_mode))
            throw std::runtime_error(ruta + " existe y no es un enlace simbolico: no se toca");
        throw std::runtime_error(ruta + " ya es un enlace simbolico que no es de esta placa: no se toca");
    }
    if (errno != ENOENT) {
        cerrar_todo();
        fallar("lstat");
    }

    // The link is made complete under a name of its own in the same folder,
    // then renamed into place without replacing anything: whatever took the
    // path in between is not ours to replace.
    const auto barra = ruta.rfind('/');
    const std::string carpeta = barra == std::string::npos ? "" : ruta.substr(0, barra + 1);
    const std::string nombre = barra == std::string::npos ? ruta : ruta.substr(barra + 1);
    std::string temporal;
    for (unsigned intento = 0;; ++intento) {
        temporal = carpeta + "." + nombre + "." + std::to_string(getpid()) + "." +
                   std::to_string(intento) + ".tmp";
        if (symlink(esclavo_.c_str(), temporal.c_str()) == 0)
            break;
        if (errno != EEXIST || intento == 100) {
            cerrar_todo();
            fallar("symlink");
        }
    }
    struct stat hecho;
    bool puesto = lstat(temporal.c_str(), &hecho) == 0 &&
                  renameat2(AT_FDCWD, temporal.c_str(), AT_FDCWD, ruta.c_str(), RENAME_NOREPLACE) == 0;
    if (!puesto && errno == EINVAL) {
        // A file system without that rename: a second name for the link
        // fails the same way on a taken path.
        puesto = link(temporal.c_str(), ruta.c_str()) == 0;
        if (puesto)
            unlink(temporal.c_str());
    }
    if (!puesto) {
        const int e = errno;
        unlink(temporal.c_str());
        cerrar_todo();
        if (e == EEXIST)
            throw std::runtime_error(ruta + " aparecio mientras se hacia el enlace: no se toca");
        errno = e;
        fallar("rename");
    }
    // A rename may change the link's change time: its identity is read at
    // its place, and only if it is still the inode that was made.
    if (lstat(ruta.c_str(), &st) != 0 || st.st_dev != hecho.st_dev || st.st_ino != hecho.st_ino) {
        cerrar_todo();
        throw std::runtime_error(ruta + " cambio mientras se hacia el enlace: no se toca");
    }
    enlace_hecho_ = true;
    enlace_ = st;
}

// Whether `ruta` is still the link that enlazar made: a link to the slave
// path with the same inode and the same change time (a file system may give
// a new file the number of one just removed).
bool Placa::es_nuestro_enlace() const
{
    struct stat st;
    if (lstat(config_.enlace.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
        st.st_dev != enlace_.st_dev || st.st_ino != enlace_.st_ino ||
        st.st_ctim.tv_sec != enlace_.st_ctim.tv_sec || st.st_ctim.tv_nsec != enlace_.st_ctim.tv_nsec)
        return false;
    char buf[256];
    const ssize_t n = readlink(config_.enlace.c_str(), buf, sizeof buf);
    return n >= 0 && esclavo_ == std::string(buf, static_cast<std::size_t>(n));
}

void Placa::desenlazar()
{
    if (!enlace_hecho_)
        return;
    enlace_hecho_ = false;
    if (es_nuestro_enlace())
        unlink(config_.enlace.c_str());
}

void Placa::cerrar_todo()
{
    cerrar_linea();
    for (int &fd : aviso_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

const std::string &Placa::ruta() const
{
    return config_.enlace.empty() ? esclavo_ : config_.enlace;
}

void Placa::encolar(Accion a)
{
    std::lock_guard<std::mutex> l(m_);
    cola_.push_back(std::move(a));
}

void Placa::guion(std::function<std::optional<Accion>(const Peticion &)> g)
{
    std::lock_guard<std::mutex> l(m_);
    guion_ = std::move(g);
}

void Placa::por_defecto(Accion a)
{
    std::lock_guard<std::mutex> l(m_);
    defecto_ = std::move(a);
}

void Placa::identidad(std::uint8_t is, std::uint8_t im, std::uint8_t ipv)
{
    std::lock_guard<std::mutex> l(m_);
    config_.is = is;
    config_.im = im;
    config_.ipv = ipv;
}

std::uint8_t Placa::leer(std::uint16_t dir) const
{
    std::lock_guard<std::mutex> l(m_);
    return memoria_[dir];
}

void Placa::escribir(std::uint16_t dir, std::uint8_t valor)
{
    std::lock_guard<std::mutex> l(m_);
    memoria_[dir] = valor;
}

std::vector<ByteRecibido> Placa::recibidos() const
{
    std::lock_guard<std::mutex> l(m_);
    return recibidos_;
}

std::vector<std::uint8_t> Placa::bytes_recibidos() const
{
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::uint8_t> v;
    v.reserve(recibidos_.size());
    for (const auto &b : recibidos_)
        v.push_back(b.valor);
    return v;
}

std::vector<Peticion> Placa::peticiones() const
{
    std::lock_guard<std::mutex> l(m_);
    return peticiones_;
}

std::size_t Placa::cuantas_peticiones() const
{
    std::lock_guard<std::mutex> l(m_);
    return cuantas_;
}

bool Placa::esperar_peticiones(std::size_t n, milliseconds limite) const
{
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limite, [&] { return cuantas_ >= n; });
}

void Placa::borrar_registro()
{
    std::lock_guard<std::mutex> l(m_);
    recibidos_.clear();
    peticiones_.clear();
    cuantas_ = 0;
}

void Placa::enviar(std::vector<std::uint8_t> bytes, microseconds retraso)
{
    {
        std::lock_guard<std::mutex> l(m_);
        Salida s{Reloj::now() + retraso, std::move(bytes), false};
        auto pos = std::upper_bound(salidas_.begin(), salidas_.end(), s.cuando,
                                    [](Reloj::time_point t, const Salida &o) { return t < o.cuando; });
        salidas_.insert(pos, std::move(s));
    }
    despertar();
}

void Placa::colgar()
{
    {
        std::lock_guard<std::mutex> l(m_);
        colgar_pedido_ = true;
    }
    despertar();
}

std::size_t Placa::por_enviar() const
{
    std::lock_guard<std::mutex> l(m_);
    std::size_t n = 0;
    for (const auto &s : salidas_)
        n += s.bytes.size();
    return n;
}

void Placa::reiniciar_por_dtr()
{
    {
        std::lock_guard<std::mutex> l(m_);
        if (!config_.reinicio_dtr)
            return;
        memoria_.fill(0);
        salidas_.clear();
        ocupada_hasta_ = {};
        sorda_hasta_ = Reloj::now() + kSordaTrasReinicio;
        ++reinicios_;
    }
    despertar();
}

std::size_t Placa::reinicios() const
{
    std::lock_guard<std::mutex> l(m_);
    return reinicios_;
}

bool Placa::colgada() const
{
    std::lock_guard<std::mutex> l(m_);
    return colgada_;
}

void Placa::despertar()
{
    const char c = 1;
    ssize_t r = write(aviso_[1], &c, 1);
    (void)r;
}

void Placa::cerrar_linea()
{
    if (maestro_ >= 0)
        close(maestro_);
    if (esclavo_propio_ >= 0)
        close(esclavo_propio_);
    maestro_ = -1;
    esclavo_propio_ = -1;
}

Accion Placa::decidir(const Peticion &p)
{
    std::function<std::optional<Accion>(const Peticion &)> g;
    {
        std::lock_guard<std::mutex> l(m_);
        if (!cola_.empty()) {
            Accion a = std::move(cola_.front());
            cola_.pop_front();
            return a;
        }
        g = guion_;
    }
    if (g) {
        if (auto a = g(p))
            return *a;
    }
    std::lock_guard<std::mutex> l(m_);
    return defecto_;
}

// A loopback plug: `n` bytes back as they came.
void Placa::devolver(const std::uint8_t *bytes, std::size_t n)
{
    Accion a = config_.ritmo_9600 ? Accion::ritmo_9600() : Accion::normal();
    programar(a, std::vector<std::uint8_t>(bytes, bytes + n));
}

void Placa::atender(const Peticion &p)
{
    Accion a = decidir(p);
    a.retraso += config_.retraso;
    if (config_.tarde_cada > 0 && (p.indice + 1) % config_.tarde_cada == 0)
        a.retraso += config_.tarde;
    if (config_.semiduplex) {
        // The request's own bytes first, as the line brings them back.
        const Accion ritmo = Accion::ritmo_9600();
        a.retraso = std::max(a.retraso, ritmo.retraso);
        a.ritmo = ritmo.ritmo;
    }
    std::vector<std::uint8_t> respuesta;
    switch (a.tipo) {
    case Accion::Tipo::silencio:
        if (config_.semiduplex)
            programar(a, p.trama);
        return;
    case Accion::Tipo::colgar:
        programar(a, {});
        return;
    case Accion::Tipo::crudo:
        respuesta = a.bytes;
        break;
    case Accion::Tipo::normal: {
        std::lock_guard<std::mutex> l(m_);
        if (p.servicio < 0)
            return;  // the server does not answer unknown bytes
        const dv_protocolo_t &d = dv_protocolo[p.servicio];
        respuesta = {d.letra_respuesta};
        switch (static_cast<dv_servicio_t>(p.servicio)) {
        case DV_SERVICIO_PING:
            break;
        case DV_SERVICIO_ID:
            respuesta.insert(respuesta.end(), {config_.is, config_.im, config_.ipv});
            break;
        case DV_SERVICIO_STORE:
            if (a.aplicar)
                memoria_[p.dir] = static_cast<std::uint8_t>(p.valor);
            break;
        case DV_SERVICIO_LOAD:
            respuesta.push_back(memoria_[p.dir]);
            break;
        case DV_SERVICIOS:
            return;
        }
        if (respuesta.size() != static_cast<std::size_t>(d.largo_respuesta))
            throw std::logic_error("the board's answer does not fit its service's row");
        if (a.primero)
            respuesta[0] = *a.primero;
        break;
    }
    }
    if (config_.semiduplex)
        respuesta.insert(respuesta.begin(), p.trama.begin(), p.trama.end());
    programar(a, std::move(respuesta));
}

void Placa::programar(const Accion &a, std::vector<std::uint8_t> respuesta)
{
    bool colgar = a.tipo == Accion::Tipo::colgar;
    respuesta.insert(respuesta.end(), a.extra.begin(), a.extra.end());
    if (respuesta.size() < a.total)
        respuesta.resize(a.total, a.relleno);
    if (a.colgar_tras >= 0) {
        respuesta.resize(std::min(respuesta.size(), static_cast<std::size_t>(a.colgar_tras)));
        colgar = true;
    }

    std::lock_guard<std::mutex> l(m_);
    auto t0 = Reloj::now() + a.retraso;
    const bool en_orden = config_.en_orden || config_.tarde_cada > 0;
    if (en_orden && ocupada_hasta_ > Reloj::now())
        t0 = std::max(t0, ocupada_hasta_ + a.retraso);
    std::vector<Salida> nuevas;
    if (a.ritmo.count() == 0 || respuesta.size() <= 1) {
        if (!respuesta.empty())
            nuevas.push_back({t0, respuesta, false});
    } else {
        for (std::size_t k = 0; k < respuesta.size(); ++k)
            nuevas.push_back({t0 + k * a.ritmo, {respuesta[k]}, false});
    }
    if (colgar) {
        const auto tc = (nuevas.empty() ? t0 : nuevas.back().cuando) + a.colgar_luego;
        nuevas.push_back({tc, {}, true});
    }
    if (!nuevas.empty())
        ocupada_hasta_ = nuevas.back().cuando;
    for (auto &s : nuevas) {
        auto pos = std::upper_bound(salidas_.begin(), salidas_.end(), s.cuando,
                                    [](Reloj::time_point t, const Salida &o) { return t < o.cuando; });
        salidas_.insert(pos, std::move(s));
    }
}

// The next due output, or none; a hang-up that was asked for happens here.
std::optional<Reloj::time_point> Placa::proxima_salida()
{
    std::lock_guard<std::mutex> l(m_);
    if (colgar_pedido_ && !colgada_) {
        cerrar_linea();
        colgada_ = true;
        salidas_.clear();
    }
    if (colgada_ || salidas_.empty())
        return std::nullopt;
    return salidas_.front().cuando;
}

// Reads what the line holds and serves every request that it completes.
void Placa::leer_peticiones(std::vector<Peticion> &completas)
{
    std::uint8_t buf[4096];
    const ssize_t r = read(maestro_, buf, sizeof buf);
    if (r <= 0)
        return;
    const auto ahora = Reloj::now();
    completas.clear();
    bool sorda = false;
    {
        std::lock_guard<std::mutex> l(m_);
        if (config_.registro)
            for (ssize_t i = 0; i < r; ++i)
                recibidos_.push_back({buf[i], ahora});
        if (reinicios_vistos_ != reinicios_) {
            reinicios_vistos_ = reinicios_;
            entrada_.clear();
        }
        sorda = ahora < sorda_hasta_;
    }
    if (sorda)
        return;  // restarting: what comes now is lost
    if (config_.eco)
        devolver(buf, static_cast<std::size_t>(r));
    for (ssize_t i = 0; i < r; ++i) {
        if (entrada_.empty())
            inicio_trama_ = ahora;
        entrada_.push_back(buf[i]);
        if (entrada_.size() == largo_trama(entrada_[0])) {
            completas.push_back(peticion_de(entrada_));
            entrada_.clear();
        }
    }
    for (const auto &p : completas) {
        {
            std::lock_guard<std::mutex> l(m_);
            ++cuantas_;
            if (config_.registro)
                peticiones_.push_back(p);
        }
        cv_.notify_all();
        if (!config_.eco)
            atender(p);
    }
}

// The request that the whole frame `trama` makes.
Peticion Placa::peticion_de(const std::vector<std::uint8_t> &trama)
{
    Peticion p;
    p.indice = indice_++;
    p.codigo = trama[0];
    p.servicio = dv_protocolo_servicio(p.codigo);
    p.trama = trama;
    if (p.servicio >= 0) {
        const auto s = static_cast<dv_servicio_t>(p.servicio);
        p.dir = static_cast<std::uint16_t>(dv_protocolo_dir(s, trama.data()));
        static_assert(sizeof p.valor >= DV_VALOR_MAX, "a request's value fits Peticion::valor");
        p.valor = static_cast<std::uint16_t>(dv_protocolo_valor(s, trama.data()));
    }
    p.cuando = inicio_trama_;
    return p;
}

// Sends whatever is due.  True when the line took less than it was given:
// the rest waits at the head of the queue until the line takes more.
bool Placa::enviar_debidas()
{
    for (;;) {
        Salida s;
        {
            std::lock_guard<std::mutex> l(m_);
            if (colgada_ || salidas_.empty() || salidas_.front().cuando > Reloj::now())
                return false;
            s = std::move(salidas_.front());
            salidas_.pop_front();
        }
        if (s.colgar) {
            std::lock_guard<std::mutex> l(m_);
            cerrar_linea();
            colgada_ = true;
            salidas_.clear();
            return false;
        }
        const ssize_t w = write(maestro_, s.bytes.data(), s.bytes.size());
        const std::size_t escritos = w > 0 ? static_cast<std::size_t>(w) : 0;
        if (escritos < s.bytes.size()) {
            s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(escritos));
            std::lock_guard<std::mutex> l(m_);
            salidas_.push_front(std::move(s));
            return true;
        }
    }
}

void Placa::servir()
{
    bool bloqueada = false;  // the line would not take more bytes
    std::vector<Peticion> completas;  // kept, so that its room is reused
    for (;;) {
        {
            std::lock_guard<std::mutex> l(m_);
            if (parar_)
                return;
        }
        const std::optional<Reloj::time_point> proxima = proxima_salida();

        pollfd fds[2];
        nfds_t n = 0;
        fds[n++] = {aviso_[0], POLLIN, 0};
        const bool con_linea = maestro_ >= 0;
        // While the line takes no more of the answers, no more requests are
        // read either: a client that writes and never reads fills the line's
        // own buffers and waits, instead of growing the board's queue.
        if (con_linea)
            fds[n++] = {maestro_, static_cast<short>(bloqueada ? POLLOUT : POLLIN), 0};
        timespec espera;
        timespec *limite = nullptr;
        if (proxima && !bloqueada) {
            espera = a_timespec(*proxima - Reloj::now());
            limite = &espera;
        }
        if (ppoll(fds, n, limite, nullptr) < 0 && errno != EINTR)
            return;

        if (fds[0].revents & POLLIN) {
            char basura[64];
            while (read(aviso_[0], basura, sizeof basura) > 0) {
            }
        }
        if (!con_linea)
            continue;
        if (fds[1].revents & POLLOUT)
            bloqueada = false;
        if (fds[1].revents & POLLIN)
            leer_peticiones(completas);
        else if (fds[1].revents & (POLLHUP | POLLERR))
            usleep(1000);  // not expected while the board holds the slave side; do not spin
        if (enviar_debidas())
            bloqueada = true;
    }
}

}  // namespace placa_sim
