// Running programs for the tool's tests.
#include "ejecutar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ejecutar {

namespace {

// Reads errno at the moment it is called, so it has to come straight after the call that failed,
// before anything else can change errno.
[[noreturn]] void fallar(const char *que)
{
    throw std::system_error(errno, std::generic_category(), que);
}

// A descriptor closed at the end of its scope.
struct Fd {
    // -1 means nothing is held. cerrar() puts it back to -1, so closing early and then leaving the
    // scope does not close a number that may by then belong to another descriptor.
    int fd = -1;
    ~Fd() { cerrar(); }
    void cerrar()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// The argument vector of exec: the program's name, then `args`.
struct Argv {
    Argv(const std::string &programa, const std::vector<std::string> &args) : textos{programa}
    {
        // All texts go in before the first pointer is taken: growing the vector later could move
        // the strings and leave the pointers dangling.
        textos.insert(textos.end(), args.begin(), args.end());
        for (auto &t : textos)
            punteros.push_back(t.data());
        // exec finds the end of the arguments by this null pointer.
        punteros.push_back(nullptr);
    }
    std::vector<std::string> textos;
    std::vector<char *> punteros;
};

}  // namespace

// Forks the program with its three standard streams redirected, then collects both outputs in one
// poll loop, so that a program filling one of them is not stuck while the other is being read. The
// loop ends when both streams have ended or the time is up; only then is the process waited for.
Resultado correr(const std::string &programa, const std::vector<std::string> &args,
                 const Opciones &o)
{
    int p_sal[2], p_err[2], p_ent[2];
    // Close-on-exec keeps the original descriptors out of the program; the copies made by dup2 do
    // not inherit the flag. Otherwise the program would hold the write end of its own input and
    // never see it end.
    if (pipe2(p_sal, O_CLOEXEC) != 0 || pipe2(p_err, O_CLOEXEC) != 0 || pipe2(p_ent, O_CLOEXEC) != 0)
        fallar("pipe2");
    Fd sal{p_sal[0]}, sal_w{p_sal[1]}, err{p_err[0]}, err_w{p_err[1]}, ent{p_ent[0]}, ent_w{p_ent[1]};
    Fd maestro, esclavo;
    if (o.errores_en_terminal) {
        maestro.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (maestro.fd < 0 || grantpt(maestro.fd) != 0 || unlockpt(maestro.fd) != 0)
            fallar("posix_openpt");
        esclavo.fd = open(ptsname(maestro.fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (esclavo.fd < 0)
            fallar("open pts");
        termios t;
        tcgetattr(esclavo.fd, &t);
        // Without output processing the terminal passes "\n" through as it is instead of turning
        // it into "\r\n", so the collected errors are the bytes the program wrote.
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(esclavo.fd, TCSANOW, &t);
        if (o.columnas) {
            winsize w{};
            w.ws_row = 24;
            w.ws_col = o.columnas;
            ioctl(esclavo.fd, TIOCSWINSZ, &w);
        }
    }
    Argv argv(programa, args);

    const pid_t pid = fork();
    if (pid < 0)
        fallar("fork");
    if (pid == 0) {
        dup2(ent.fd, STDIN_FILENO);
        dup2(sal_w.fd, STDOUT_FILENO);
        dup2(o.errores_en_terminal ? esclavo.fd : err_w.fd, STDERR_FILENO);
        // An ignored signal stays ignored across exec, so the default action is restored here in
        // case the test process ignores SIGPIPE.
        if (o.una_linea)
            signal(SIGPIPE, SIG_DFL);
        for (const auto &[k, v] : o.entorno) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        execv(programa.c_str(), argv.punteros.data());
        // Reached only if execv failed; the caller then sees exit status 127. _exit leaves without
        // running the exit handlers or flushing the buffers copied from the test process.
        _exit(127);
    }
    // The parent must give up its copies of the child's ends: while one writer is still open here,
    // the reads below would never report the end of the output.
    sal_w.cerrar();
    err_w.cerrar();
    ent.cerrar();
    esclavo.cerrar();
    if (!o.entrada.empty() &&
        write(ent_w.fd, o.entrada.data(), o.entrada.size()) != static_cast<ssize_t>(o.entrada.size()))
        fallar("write");
    // Gives the program end of file after `entrada`, or at once when that is empty.
    ent_w.cerrar();
    if (o.al_arrancar)
        o.al_arrancar(pid);

    Resultado r;
    const int fd_err = o.errores_en_terminal ? maestro.fd : err.fd;
    const auto hasta = std::chrono::steady_clock::now() + o.limite;
    bool abierta_sal = true, abierta_err = true;
    while (abierta_sal || abierta_err) {
        // Worked out anew in each round, so the limit covers the whole run and not each wait for
        // output.
        const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(
            hasta - std::chrono::steady_clock::now());
        if (falta.count() <= 0) {
            // The wait after the loop then reports estado -1 and senal SIGKILL, with whatever
            // output had come so far.
            kill(pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors and gives them no events, so a finished stream keeps its
        // place: index 0 is the output, 1 the errors.
        pollfd pf[2] = {{abierta_sal ? sal.fd : -1, POLLIN, 0}, {abierta_err ? fd_err : -1, POLLIN, 0}};
        if (poll(pf, 2, static_cast<int>(falta.count())) < 0) {
            if (errno == EINTR)
                continue;
            fallar("poll");
        }
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN, since a hang-up without data must also lead to
            // the read that finds the end.
            if (!pf[i].revents)
                continue;
            const ssize_t n = read(pf[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? abierta_sal : abierta_err) = false;  // a pty gives EIO at the end
                continue;
            }
            (i == 0 ? r.salida : r.errores).append(buf, static_cast<std::size_t>(n));
            if (i == 0 && o.una_linea && r.salida.find('\n') != std::string::npos) {
                // Cuts what came behind the first line in the same read: "ab\ncd" becomes "ab\n".
                // Closing the read end then makes a later write by the program raise SIGPIPE,
                // while its errors are still collected.
                r.salida.erase(r.salida.find('\n') + 1);
                sal.cerrar();
                abierta_sal = false;
            }
        }
    }
    int estado = 0;
    while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives estado 3 and senal 0; death by SIGTERM gives estado -1 and senal 15.
    r.estado = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
    r.senal = WIFSIGNALED(estado) ? WTERMSIG(estado) : 0;
    return r;
}

// Returns as soon as the fork is done, without waiting for the program to be ready. A failed exec
// does not throw here: the child just ends with status 127.
Proceso::Proceso(const std::string &programa, const std::vector<std::string> &args,
                 const std::string &registro)
{
    Argv argv(programa, args);
    pid_ = fork();
    if (pid_ < 0)
        fallar("fork");
    if (pid_ == 0) {
        const int fd = open(registro.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int nulo = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // Both streams share one open file and thus one write position, so they do not
            // overwrite each other in the log.
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        if (nulo >= 0)
            dup2(nulo, STDIN_FILENO);
        execvp(programa.c_str(), argv.punteros.data());
        _exit(127);
    }
}

Proceso::~Proceso()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {  // 2 s, then it is killed
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool Proceso::vivo() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

// For example, "/dev/pts/3" in "/tmp/x" gives "/tmp/x/LCK..pts_3".
std::string fichero_cerrojo(const std::string &carpeta, std::string dispositivo)
{
    if (dispositivo.rfind("/dev/", 0) == 0)
        dispositivo.erase(0, 5);
    for (auto &c : dispositivo)
        if (c == '/')
            c = '_';
    return carpeta + "/LCK.." + dispositivo;
}

bool hay_programa(const std::string &programa)
{
    // `command -v` is built into the shell, hence the shell line. The name goes in unquoted, so it
    // must be a plain word.
    return sistema("command -v " + programa + " >/dev/null 2>&1") == 0;
}

Carpeta::Carpeta()
{
    std::string plantilla = (std::filesystem::temp_directory_path() / "darvel-prueba-XXXXXX").string();
    // mkdtemp creates the folder and writes its unique name over the six X in place.
    if (!mkdtemp(plantilla.data()))
        fallar("mkdtemp");
    ruta_ = plantilla;
}

Carpeta::~Carpeta()
{
    // With an error code remove_all reports failures there instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(ruta_, ec);
}

std::vector<std::uint8_t> al_azar(std::size_t n, unsigned semilla)
{
    // The standard fixes this generator's sequence for a given seed, so the bytes are also the
    // same with other libraries. Each draw gives one byte, its low 8 bits.
    std::mt19937 g(semilla);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<std::uint8_t>(g());
    return v;
}

std::string como_texto(const std::vector<std::uint8_t> &v) { return {v.begin(), v.end()}; }

// A final line end adds no empty line: "a\nb" and "a\nb\n" both give two lines, and empty text
// gives none.
std::vector<std::string> lineas(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string leer_fichero(const std::string &ruta)
{
    std::ifstream f(ruta, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void escribir_fichero(const std::string &ruta, const std::string &contenido)
{
    std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
    f << contenido;
    if (!f)
        throw std::runtime_error("no se pudo escribir " + ruta);
}

int sistema(const std::string &orden)
{
    const int e = std::system(orden.c_str());
    // -1 stands for a shell that could not be started or was ended by a signal.
    return WIFEXITED(e) ? WEXITSTATUS(e) : -1;
}

// Binds to port 0, which lets the system choose a free port, and asks for its number. The socket
// is closed before returning, so nothing reserves the port until the caller's server takes it.
int puerto_libre()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof a;
    int puerto = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &largo) == 0)
        puerto = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return puerto;
}

namespace {

// Writes the configuration of one ser2net connection and gives its port.
int configurar_ser2net(const Carpeta &c, const std::string &dispositivo, bool sin_retraso,
                       bool rfc2217)
{
    const int puerto = puerto_libre();
    escribir_fichero(c / "ser2net.yaml",
                     "%YAML 1.1\n---\n"
                     "connection: &placa\n"
                     "  accepter: " + std::string(rfc2217 ? "telnet(rfc2217)," : "") +
                         "tcp(nodelay=true),127.0.0.1," + std::to_string(puerto) + "\n"
                     "  connector: serialdev," + dispositivo + ",9600n81,local\n"
                     "  options:\n"
                     "    kickolduser: true\n" +
                         std::string(sin_retraso ? "    chardelay: false\n" : ""));
    return puerto;
}

}  // namespace

// The members are initialised in the order they are declared, so the configuration file is written
// before the process that reads it starts. -n keeps ser2net in the foreground, so the process held
// by proceso_ is the server itself and ends with the object.
Ser2net::Ser2net(const Carpeta &c, const std::string &dispositivo, bool sin_retraso, bool rfc2217)
    : registro_(c / "ser2net.log"), puerto_(configurar_ser2net(c, dispositivo, sin_retraso, rfc2217)),
      proceso_("ser2net", {"-n", "-u", "-c", c / "ser2net.yaml", "-P", c / "ser2net.pid"}, registro_)
{
}

std::string Ser2net::registro() const { return leer_fichero(registro_); }

}  // namespace ejecutar
