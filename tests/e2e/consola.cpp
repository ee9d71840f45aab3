// End-to-end harness: a client program on a driven pseudo-terminal.
#include "consola.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace e2e {

namespace {

[[noreturn]] void fallar(const char *que)
{
    throw std::system_error(errno, std::generic_category(), que);
}

bool es_marco(char c)
{
    return kMarcos.find(c) != std::string_view::npos;
}

// Writing to a pipe whose reader has gone must not end the test program.
void ignorar_sigpipe()
{
    static const bool hecho = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)hecho;
}

}  // namespace

Separado separar(std::string_view bruto)
{
    Separado s;
    for (std::size_t i = 0; i < bruto.size(); ++i) {
        if (i + 1 < bruto.size() && bruto[i + 1] == '\b' && es_marco(bruto[i])) {
            // Text before the frame: the last text byte must be a line end.
            if (!s.texto.empty() && s.texto.back() != '\n')
                s.marcos_a_principio_de_linea = false;
            s.marcos += bruto[i];
            ++i;
            continue;
        }
        s.texto += bruto[i];
    }
    return s;
}

bool ciclo_desde_el_principio(std::string_view marcos)
{
    for (std::size_t i = 0; i < marcos.size(); ++i)
        if (marcos[i] != kMarcos[i % kMarcos.size()])
            return false;
    return true;
}

std::string visible(std::string_view s)
{
    std::string r;
    for (unsigned char c : s) {
        if (c == '\n') {
            r += "\\n\n";
        } else if (c == '\\') {
            r += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            r += b;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

Programa::Programa(const std::string &ruta, Arranque arranque)
{
    ignorar_sigpipe();

    maestro_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (maestro_ < 0)
        fallar("posix_openpt");
    if (grantpt(maestro_) != 0 || unlockpt(maestro_) != 0)
        fallar("grantpt/unlockpt");
    char nombre[128];
    if (ptsname_r(maestro_, nombre, sizeof nombre) != 0)
        fallar("ptsname_r");

    // A person's terminal, except that output is not post-processed.  This
    // hold on the slave side lasts until the program has its own: a master
    // whose slave is closed reads as ended.
    const int propio = open(nombre, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (propio < 0)
        fallar("open slave");
    termios t;
    if (tcgetattr(propio, &t) != 0)
        fallar("tcgetattr");
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(propio, TCSANOW, &t) != 0 || tcgetattr(propio, &inicial_) != 0)
        fallar("tcsetattr");

    // Closed by the child's exec: tells when the program runs.
    int listo[2];
    if (pipe2(listo, O_CLOEXEC) != 0)
        fallar("pipe2");

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        fallar("pipe2");
    int ent[2] = {-1, -1};
    if (arranque.entrada_tubo) {
        if (pipe2(ent, O_CLOEXEC) != 0)
            fallar("pipe2");
        const std::string &e = arranque.entrada;
        if (!e.empty() && write(ent[1], e.data(), e.size()) != static_cast<ssize_t>(e.size()))
            fallar("write input");
    }

    pid_ = fork();
    if (pid_ < 0)
        fallar("fork");
    if (pid_ == 0) {
        // Child: a session of its own with the console as controlling
        // terminal, default signal handling, and no core files.
        setsid();
        const int esclavo = open(nombre, O_RDWR);
        if (esclavo < 0)
            _exit(126);
        ioctl(esclavo, TIOCSCTTY, 0);
        dup2(arranque.entrada_tubo ? ent[0] : esclavo, 0);
        dup2(esclavo, 1);
        dup2(err[1], 2);
        if (esclavo > 2)
            close(esclavo);
        sigset_t todas;
        sigemptyset(&todas);
        sigprocmask(SIG_SETMASK, &todas, nullptr);
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
            signal(s, SIG_DFL);
        rlimit sin_core{0, 0};
        setrlimit(RLIMIT_CORE, &sin_core);
        execl(ruta.c_str(), ruta.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(listo[1]);
    char nada;
    while (read(listo[0], &nada, 1) < 0 && errno == EINTR) {
    }
    close(listo[0]);
    close(propio);
    close(err[1]);
    errores_fd_ = err[0];
    if (arranque.entrada_tubo) {
        close(ent[0]);
        close(ent[1]);
    }
    lector_ = std::thread([this] { leer(); });
}

Programa::~Programa()
{
    if (!terminado_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    parar_lector();
    if (maestro_ >= 0)
        close(maestro_);
    if (errores_fd_ >= 0)
        close(errores_fd_);
}

void Programa::leer()
{
    for (;;) {
        pollfd fds[2];
        nfds_t n = 0;
        bool con_consola, con_errores;
        {
            std::lock_guard<std::mutex> l(m_);
            if (parar_)
                return;
            con_consola = !consola_cerrada_;
            con_errores = !errores_cerrados_;
        }
        int i_consola = -1, i_errores = -1;
        if (con_consola) {
            i_consola = static_cast<int>(n);
            fds[n++] = {maestro_, POLLIN, 0};
        }
        if (con_errores) {
            i_errores = static_cast<int>(n);
            fds[n++] = {errores_fd_, POLLIN, 0};
        }
        if (n == 0)
            return;
        if (poll(fds, n, 20) < 0 && errno != EINTR)
            return;
        char buf[4096];
        if (i_consola >= 0 && fds[i_consola].revents != 0) {
            const ssize_t r = read(maestro_, buf, sizeof buf);
            std::lock_guard<std::mutex> l(m_);
            if (r > 0)
                bruto_.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                consola_cerrada_ = true;  // EIO: the program's side is closed
            cv_.notify_all();
        }
        if (i_errores >= 0 && fds[i_errores].revents != 0) {
            const ssize_t r = read(errores_fd_, buf, sizeof buf);
            std::lock_guard<std::mutex> l(m_);
            if (r > 0)
                errores_.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                errores_cerrados_ = true;
            cv_.notify_all();
        }
    }
}

void Programa::parar_lector()
{
    {
        std::lock_guard<std::mutex> l(m_);
        parar_ = true;
    }
    if (lector_.joinable())
        lector_.join();
}

void Programa::teclear(std::string_view teclas)
{
    while (!teclas.empty()) {
        const ssize_t w = write(maestro_, teclas.data(), teclas.size());
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fallar("write console");
        }
        teclas.remove_prefix(static_cast<std::size_t>(w));
    }
}

bool Programa::esperar(const std::function<bool(const Separado &)> &cond, milliseconds limite)
{
    return esperar_hasta([&](const Separado &s) { return cond(s) ? Espera::listo : Espera::seguir; },
                         limite);
}

bool Programa::esperar_hasta(const std::function<Espera(const Separado &)> &cond, milliseconds limite)
{
    const auto fin = Reloj::now() + limite;
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        switch (cond(separar(bruto_))) {
        case Espera::listo:
            return true;
        case Espera::imposible:
            return false;
        case Espera::seguir:
            break;
        }
        if (consola_cerrada_ || Reloj::now() >= fin)
            return false;
        cv_.wait_until(l, std::min(fin, Reloj::now() + 50ms));
    }
}

bool Programa::esperar_texto(const std::string &esperado, milliseconds limite)
{
    return esperar_hasta(
        [&](const Separado &s) {
            const std::string &t = s.texto;
            const std::size_t n = std::min(t.size(), esperado.size());
            const std::size_t d = static_cast<std::size_t>(
                std::mismatch(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), esperado.begin()).first -
                t.begin());
            if (d == esperado.size())
                return Espera::listo;
            // A difference in the last byte may be a frame whose backspace
            // has not come yet.
            if (d < n && !(d + 1 == t.size() && es_marco(t[d])))
                return Espera::imposible;
            return Espera::seguir;
        },
        limite);
}

bool Programa::esperar_fin(milliseconds limite)
{
    const auto fin = Reloj::now() + limite;
    while (!terminado_) {
        int st;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            terminado_ = true;
            estado_ = st;
            break;
        }
        if (Reloj::now() >= fin)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    // The last output: both streams reach their end once the process is gone.
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_until(l, Reloj::now() + 5s, [&] {
        return (consola_cerrada_ || maestro_ < 0) && errores_cerrados_;
    });
}

std::string Programa::bruto() const
{
    std::lock_guard<std::mutex> l(m_);
    return bruto_;
}

Separado Programa::salida() const
{
    std::lock_guard<std::mutex> l(m_);
    return separar(bruto_);
}

std::string Programa::errores() const
{
    std::lock_guard<std::mutex> l(m_);
    return errores_;
}

termios Programa::ajustes() const
{
    termios t{};
    if (tcgetattr(maestro_, &t) != 0)
        fallar("tcgetattr console");
    return t;
}

void Programa::senal(int s)
{
    if (!terminado_)
        kill(pid_, s);
}

void Programa::colgar_consola()
{
    // The reader must let go of the descriptor before it is closed.
    parar_lector();
    close(maestro_);
    {
        std::lock_guard<std::mutex> l(m_);
        maestro_ = -1;
        consola_cerrada_ = true;
        parar_ = false;
    }
    lector_ = std::thread([this] { leer(); });
}

}  // namespace e2e
