// Who holds a serial line: its flock, UUCP lock files, open descriptors.
#include "dv-puertos.h"

#include "dv-intercambio.h"
#include "dv-tramas.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
const char *const dv_carpetas_cerrojo[] = {"/run/lock", "/var/lock", nullptr};
}

namespace {

// Closes a descriptor at the end of the scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The lines of a file open at `fd`, each without its end, read a buffer at
// a time.  A line longer than the buffer comes cut in pieces.
class Lineas {
public:
    explicit Lineas(int fd) : fd_(fd) {}

    // The next line, NUL-ended, valid until the next call; NULL at the end.
    const char *siguiente()
    {
        for (;;) {
            char *inicio = buf_ + ini_;
            char *fin = static_cast<char *>(std::memchr(inicio, '\n', fin_ - ini_));
            if (fin != nullptr) {
                *fin = '\0';
                ini_ = static_cast<std::size_t>(fin - buf_) + 1;
                return inicio;
            }
            if (acabado_ || (ini_ == 0 && fin_ == sizeof buf_ - 1)) {
                // The last line without its end, or a piece of a long one.
                if (ini_ == fin_)
                    return nullptr;
                buf_[fin_] = '\0';
                ini_ = fin_ = 0;
                return inicio;
            }
            std::memmove(buf_, inicio, fin_ - ini_);
            fin_ -= ini_;
            ini_ = 0;
            const ssize_t n = read(fd_, buf_ + fin_, sizeof buf_ - 1 - fin_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                acabado_ = true;
            else
                fin_ += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    char buf_[1024];
    std::size_t ini_ = 0, fin_ = 0;
    bool acabado_ = false;
};

// Calls `f(nombre)` for every entry of the directory open at `dir`, until
// it returns false.
template <typename F>
void por_entradas(int dir, F f)
{
    alignas(struct dirent64) char buf[4096];
    for (;;) {
        const ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n;) {
            const auto *e = reinterpret_cast<const struct dirent64 *>(buf + i);
            i += e->d_reclen;
            if (!f(e->d_name))
                return;
        }
    }
}

// The number that the whole of `s` writes in decimal, or -1.
long numero(const char *s)
{
    if (*s < '0' || *s > '9')
        return -1;
    long n = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (n > (LONG_MAX - 9) / 10)
            return -1;
        n = n * 10 + (*s - '0');
    }
    return *s == '\0' ? n : -1;
}

// Copies `s` into `d` of `tam` bytes; false (and `d` empty) if it does not fit.
bool copiar(char *d, std::size_t tam, const char *s)
{
    const std::size_t n = std::strlen(s);
    if (n >= tam) {
        if (tam > 0)
            d[0] = '\0';
        return false;
    }
    std::memcpy(d, s, n + 1);
    return true;
}

// The command name of process `pid` into `orden` (`tam` bytes): "" if it
// cannot be read.
void leer_orden(pid_t pid, char *orden, std::size_t tam)
{
    if (tam == 0)
        return;
    orden[0] = '\0';
    char ruta[40];
    std::snprintf(ruta, sizeof ruta, "/proc/%d/comm", static_cast<int>(pid));
    const Descriptor fd(open(ruta, O_RDONLY | O_CLOEXEC));
    if (fd.fd() < 0)
        return;
    ssize_t n;
    do
        n = read(fd.fd(), orden, tam - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return;
    orden[n] = '\0';
    if (char *fin = std::strchr(orden, '\n'))
        *fin = '\0';
}

// --- The flock, from /proc/locks.

// The process that holds the flock of the file `st`: 1 and its id (0 or
// less when it cannot be told), or 0 when nobody holds it.
//   "1: FLOCK  ADVISORY  WRITE 4321 00:1a:5 0 EOF"
// Waiters have "->" before the type; they hold nothing.
int titular_flock(const struct stat &st, pid_t *pid)
{
    const Descriptor fd(open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (fd.fd() < 0)
        return 0;
    Lineas lineas(fd.fd());
    while (const char *l = lineas.siguiente()) {
        char tipo[16];
        long quien = 0;
        unsigned mayor = 0, menor = 0;
        unsigned long long inodo = 0;
        if (std::sscanf(l, "%*d: %15s %*s %*s %ld %x:%x:%llu", tipo, &quien, &mayor, &menor,
                        &inodo) != 5 ||
            std::strcmp(tipo, "FLOCK") != 0)
            continue;
        if (mayor == major(st.st_dev) && menor == minor(st.st_dev) && inodo == st.st_ino) {
            *pid = static_cast<pid_t>(quien);
            return 1;
        }
    }
    return 0;
}

// --- UUCP lock files.

constexpr char kPrefijoDev[] = "/dev/";
constexpr int kNombres = 5;         // the names that one device's lock file may have
constexpr int kRutaCerrojo = 512;   // the longest lock file path looked at

// The names that a lock file of a device may have, each a whole path.
struct Cerrojos {
    char ruta[kNombres][kRutaCerrojo];
    int cuantos = 0;

    // Adds "CARPETA/LCK..NOMBRE" (or with `prefijo` instead of "LCK..")
    // unless it is there already or does not fit.
    void poner(const char *carpeta, const char *prefijo, const char *nombre)
    {
        if (cuantos == kNombres || *nombre == '\0')
            return;
        char *r = ruta[cuantos];
        const int n = std::snprintf(r, kRutaCerrojo, "%s/%s%s", carpeta, prefijo, nombre);
        if (n < 0 || n >= kRutaCerrojo)
            return;
        for (int i = 0; i < cuantos; ++i)
            if (std::strcmp(ruta[i], r) == 0)
                return;
        ++cuantos;
    }
};

// The base name of the path `p`.
const char *base(const char *p)
{
    const char *barra = std::strrchr(p, '/');
    return barra == nullptr ? p : barra + 1;
}

// The whole path `p` without a leading "/dev/" and with every '/' made '_',
// into `d` (PATH_MAX bytes).
void entero(const char *p, char *d)
{
    if (std::strncmp(p, kPrefijoDev, sizeof kPrefijoDev - 1) == 0)
        p += sizeof kPrefijoDev - 1;
    std::size_t i = 0;
    for (; p[i] != '\0' && i + 1 < PATH_MAX; ++i)
        d[i] = p[i] == '/' ? '_' : p[i];
    d[i] = '\0';
}

// The lock files that the device at `ruta`, whose real path is `real` and
// whose node is `st`, may have in `carpeta`.
void cerrojos_en(const char *carpeta, const char *ruta, const char *real, const struct stat &st,
                 Cerrojos &c)
{
    char nombre[PATH_MAX];
    c.cuantos = 0;
    const char *const rutas[] = {ruta, real};
    for (const char *p : rutas) {
        c.poner(carpeta, "LCK..", base(p));
        entero(p, nombre);
        c.poner(carpeta, "LCK..", nombre);
    }
    if (S_ISCHR(st.st_mode)) {
        std::snprintf(nombre, sizeof nombre, "%03u.%03u", major(st.st_rdev), minor(st.st_rdev));
        c.poner(carpeta, "LCK.", nombre);
    }
}

enum class Cerrojo {
    ninguno,   // no file, or a stale one
    vivo,      // a live process of another
    propio,    // this process's
    ilegible,  // no process id in it
};

// Whether the process `pid` began after `escrito` (when its lock file was
// last written), by more than the two clocks' play: its id is then another
// process's, given again after the writer ended.  False where it cannot be
// told.
bool empezo_despues(pid_t pid, const struct timespec &escrito)
{
    char ruta[64];
    std::snprintf(ruta, sizeof ruta, "/proc/%d/stat", static_cast<int>(pid));
    const Descriptor fd(open(ruta, O_RDONLY | O_CLOEXEC));
    if (fd.fd() < 0)
        return false;
    char buf[1024];
    ssize_t n;
    do
        n = read(fd.fd(), buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // "PID (COMMAND) STATE ...": the command may hold blanks and brackets;
    // the start, in clock ticks since the boot, is the 22nd field.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr)
        return false;
    int campo = 2;
    for (++p; *p != '\0' && campo < 22; ++p)
        if (*p == ' ')
            ++campo;
    char *fin;
    errno = 0;
    const unsigned long long tics = std::strtoull(p, &fin, 10);
    const long hz = sysconf(_SC_CLK_TCK);
    struct timespec ahora, desde_arranque;
    if (campo != 22 || fin == p || errno != 0 || hz <= 0 || clock_gettime(CLOCK_REALTIME, &ahora) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &desde_arranque) != 0)
        return false;
    const long long arranque = static_cast<long long>(ahora.tv_sec) - desde_arranque.tv_sec;
    const long long empezo = arranque + static_cast<long long>(tics / static_cast<unsigned long long>(hz));
    constexpr long long kHolguraS = 2;  // whole seconds on both sides, and the boot's own second
    return empezo > static_cast<long long>(escrito.tv_sec) + kHolguraS;
}

// What the lock file at `ruta` says; the live process's id in `pid`.  A
// stale file is removed if `quitar` (and where the folder lets it): one
// whose process has ended, or whose id now names a process that began after
// the file was written.
Cerrojo leer_cerrojo(const char *ruta, bool quitar, pid_t *pid)
{
    const Descriptor fd(open(ruta, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.fd() < 0)
        return errno == ENOENT ? Cerrojo::ninguno : Cerrojo::ilegible;
    char buf[32];
    ssize_t n;
    do
        n = read(fd.fd(), buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return Cerrojo::ilegible;
    bool texto = true;
    for (ssize_t i = 0; i < n; ++i)
        texto = texto && (buf[i] == ' ' || buf[i] == '\n' || (buf[i] >= '0' && buf[i] <= '9'));
    long quien = -1;
    if (!texto && n == sizeof(int)) {
        int binario;
        std::memcpy(&binario, buf, sizeof binario);
        quien = binario;
    } else if (texto) {
        buf[n] = '\0';
        char *p = buf;
        while (*p == ' ')
            ++p;
        char *fin = p;
        while (*fin >= '0' && *fin <= '9')
            ++fin;
        *fin = '\0';
        quien = numero(p);
    }
    if (quien <= 0 || quien > INT_MAX)
        return Cerrojo::ilegible;
    if (quien == getpid())
        return Cerrojo::propio;
    const bool vive = kill(static_cast<pid_t>(quien), 0) == 0 || errno == EPERM;
    struct stat st;
    if (vive && !(fstat(fd.fd(), &st) == 0 && empezo_despues(static_cast<pid_t>(quien), st.st_mtim))) {
        *pid = static_cast<pid_t>(quien);
        return Cerrojo::vivo;
    }
    if (quitar)
        unlink(ruta);
    return Cerrojo::ninguno;
}

// The real path of what `fd` has open into `real` (PATH_MAX bytes), or
// `ruta` itself when it cannot be read.
void ruta_real(int fd, const char *ruta, char *real)
{
    char enlace[40];
    std::snprintf(enlace, sizeof enlace, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(enlace, real, PATH_MAX - 1);
    if (n > 0 && real[0] == '/')
        real[n] = '\0';
    else
        copiar(real, PATH_MAX, ruta);
}

// A live process of another's lock file among the names of the device in
// `carpetas`: 1 and its id, or 0.  Stale files are removed if `quitar`.
int titular_cerrojo(const char *const *carpetas, const char *ruta, const char *real,
                    const struct stat &st, bool quitar, pid_t *pid)
{
    Cerrojos c;
    for (const char *const *carpeta = carpetas; *carpeta != nullptr; ++carpeta) {
        cerrojos_en(*carpeta, ruta, real, st, c);
        for (int i = 0; i < c.cuantos; ++i)
            if (leer_cerrojo(c.ruta[i], quitar, pid) == Cerrojo::vivo)
                return 1;
    }
    return 0;
}

// Takes the device's lock file in the first of `carpetas` where one can be
// made: written whole under a temporary name, then linked to its own, which
// only one of two programs can do.  Its path into `hecho` (`tam` bytes),
// "" when none could be made.  0, or -1 with EBUSY when a live process of
// another has it (`pid`).
int tomar_cerrojo(const char *const *carpetas, const char *real, char *hecho, std::size_t tam,
                  pid_t *pid)
{
    hecho[0] = '\0';
    char nombre[PATH_MAX];
    entero(real, nombre);
    for (const char *const *carpeta = carpetas; *carpeta != nullptr; ++carpeta) {
        char destino[kRutaCerrojo], temporal[kRutaCerrojo];
        const int nd = std::snprintf(destino, sizeof destino, "%s/LCK..%s", *carpeta, nombre);
        const int nt = std::snprintf(temporal, sizeof temporal, "%s/LTMP.%d.%d", *carpeta,
                                     static_cast<int>(getpid()), static_cast<int>(gettid()));
        if (nd < 0 || nd >= kRutaCerrojo || static_cast<std::size_t>(nd) >= tam || nt < 0 ||
            nt >= kRutaCerrojo)
            continue;
        const int fd = open(temporal, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            continue;  // not there, not writable: the next folder
        char texto[16];
        const int n = std::snprintf(texto, sizeof texto, "%10d\n", static_cast<int>(getpid()));
        const bool escrito = write(fd, texto, static_cast<std::size_t>(n)) == n;
        close(fd);
        int r = 0;
        for (int intento = 0; escrito && intento < 3; ++intento) {
            if (link(temporal, destino) == 0) {
                copiar(hecho, tam, destino);
                break;
            }
            if (errno != EEXIST)
                break;
            const Cerrojo c = leer_cerrojo(destino, true, pid);
            if (c == Cerrojo::vivo) {
                errno = EBUSY;
                r = -1;
                break;
            }
            if (c == Cerrojo::ilegible)
                break;  // not ours to remove
            if (c == Cerrojo::propio)
                unlink(destino);  // left by an earlier process with this id
        }
        unlink(temporal);
        return r;
    }
    return 0;
}

// --- Open descriptors, from /proc/PID/fd.

constexpr unsigned kMayorPtmx = 5, kMenorPtmx = 2;  // /dev/ptmx
constexpr unsigned kMayorPtsPrimero = 136, kMayorPtsUltimo = 143;  // pseudo-terminal slaves

// What the /proc/PID/fdinfo file `nombre` in `dir` tells of its descriptor.
struct Info {
    int indice_tty = -1;  // a pseudo-terminal master: its slave's number
    bool marcado = false;  // holds a flock or an open-file read lock
};

Info leer_info(int dir, const char *nombre)
{
    Info i;
    const Descriptor fd(openat(dir, nombre, O_RDONLY | O_CLOEXEC));
    if (fd.fd() < 0)
        return i;
    Lineas lineas(fd.fd());
    while (const char *l = lineas.siguiente()) {
        if (std::strncmp(l, "tty-index:", 10) == 0)
            i.indice_tty = static_cast<int>(numero(l + 10 + std::strspn(l + 10, " \t")));
        else if (std::strncmp(l, "lock:", 5) == 0 &&
                 (std::strstr(l, " FLOCK ") != nullptr ||
                  (std::strstr(l, " OFDLCK ") != nullptr && std::strstr(l, " READ ") != nullptr)))
            i.marcado = true;
    }
    return i;
}

// Whether process `pid` (its /proc entry `nombre`) has the device `rdev`
// open without being one of our programs that share it, nor the far end
// of its pseudo-terminal (`pty`: the slave's number, or -1).
bool usa_sin_marca(int proc, const char *nombre, dev_t rdev, int pty)
{
    char ruta[80];
    std::snprintf(ruta, sizeof ruta, "%s/fd", nombre);
    const Descriptor fds(openat(proc, ruta, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.fd() < 0)
        return false;
    bool tiene = false, exento = false;
    por_entradas(fds.fd(), [&](const char *fd) {
        // Pipes, sockets and the like ("pipe:[123]") are no device: only
        // a path is looked at.
        char destino[2];
        struct stat st;
        if (fd[0] == '.' || readlinkat(fds.fd(), fd, destino, sizeof destino) < 1 ||
            destino[0] != '/' || fstatat(fds.fd(), fd, &st, 0) != 0 || !S_ISCHR(st.st_mode))
            return true;
        const bool suyo = st.st_rdev == rdev;
        if (!suyo && (pty < 0 || st.st_rdev != makedev(kMayorPtmx, kMenorPtmx)))
            return true;
        char info[2 * NAME_MAX + 16];
        std::snprintf(info, sizeof info, "%s/fdinfo/%s", nombre, fd);
        const Info i = leer_info(proc, info);
        tiene = tiene || suyo;
        exento = suyo ? i.marcado : i.indice_tty == pty;
        return !exento;
    });
    return tiene && !exento;
}

// The slave number of a pseudo-terminal whose node is `st` and whose real
// path is `real` ("/dev/pts/N"), or -1 for another device.
int numero_pty(const struct stat &st, const char *real)
{
    const unsigned m = major(st.st_rdev);
    if (m < kMayorPtsPrimero || m > kMayorPtsUltimo)
        return -1;
    return static_cast<int>(numero(base(real)));
}

// How long a process that has just opened the line is given to mark it
// (a program of ours takes its flock or its mark right after its open).
constexpr long long kMarcaNs = 2000000;

// Another process that has the device `st` open (see dv-puertos.h): its id,
// or 0.
pid_t abierto_por_otro(const struct stat &st, const char *real)
{
    if (!S_ISCHR(st.st_mode))
        return 0;
    const Descriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.fd() < 0)
        return 0;
    const int pty = numero_pty(st, real);
    const pid_t yo = getpid();
    pid_t hallado = 0;
    char nombre[24] = "";
    por_entradas(proc.fd(), [&](const char *n) {
        const long pid = numero(n);
        if (pid <= 0 || pid == yo || !usa_sin_marca(proc.fd(), n, st.st_rdev, pty))
            return true;
        hallado = static_cast<pid_t>(pid);
        copiar(nombre, sizeof nombre, n);
        return false;
    });
    if (hallado == 0)
        return 0;
    dv_dormir_hasta(dv_ahora_ns() + kMarcaNs);
    return usa_sin_marca(proc.fd(), nombre, st.st_rdev, pty) ? hallado : 0;
}

}  // namespace

extern "C" int dv_puerto_ajeno(const char *ruta, int fd, const char *const *carpetas)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    char real[PATH_MAX];
    ruta_real(fd, ruta, real);
    pid_t pid = 0;
    // Only a terminal is a line: anything else fails its set-up with its
    // own reason (ENOTTY) whoever has it open.
    if (titular_cerrojo(carpetas, ruta, real, st, true, &pid) != 0 ||
        (isatty(fd) && abierto_por_otro(st, real) != 0)) {
        errno = EBUSY;
        return -1;
    }
    return 0;
}

extern "C" int dv_puerto_cerrojo(int fd, const char *const *carpetas, char *cerrojo, size_t tam)
{
    if (tam == 0)
        return 0;
    cerrojo[0] = '\0';
    if (!isatty(fd))
        return 0;
    char real[PATH_MAX];
    ruta_real(fd, "", real);
    if (real[0] == '\0')
        return 0;
    pid_t pid = 0;
    return tomar_cerrojo(carpetas, real, cerrojo, tam, &pid);
}

extern "C" void dv_puerto_soltar(const char *cerrojo)
{
    if (cerrojo == nullptr || *cerrojo == '\0')
        return;
    pid_t pid = 0;
    if (leer_cerrojo(cerrojo, false, &pid) == Cerrojo::propio)
        unlink(cerrojo);
}

extern "C" int dv_puerto_titular_en(const char *ruta, const char *const *carpetas, int *pid,
                                    char *orden, size_t tam)
{
    if (ruta == nullptr || (orden == nullptr && tam > 0)) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (stat(ruta, &st) != 0)
        return -1;
    if (pid != nullptr)
        *pid = 0;
    if (tam > 0)
        orden[0] = '\0';
    pid_t quien = 0;
    int r = titular_flock(st, &quien);
    if (r == 0) {
        char real[PATH_MAX];
        const Descriptor camino(open(ruta, O_PATH | O_CLOEXEC));
        if (camino.fd() >= 0)
            ruta_real(camino.fd(), ruta, real);
        else
            copiar(real, sizeof real, ruta);
        r = titular_cerrojo(carpetas, ruta, real, st, false, &quien);
        if (r == 0) {
            quien = abierto_por_otro(st, real);
            r = quien > 0 ? 1 : 0;
        }
    }
    if (r == 0 || quien <= 0)
        return r;
    if (pid != nullptr)
        *pid = static_cast<int>(quien);
    leer_orden(quien, orden, tam);
    return 1;
}

extern "C" int dv_puerto_titular(const char *ruta, int *pid, char *orden, size_t tam)
{
    return dv_puerto_titular_en(ruta, dv_carpetas_cerrojo, pid, orden, tam);
}

// ---- The words of a reason ----

extern "C" const char *dv_razon(int errno_valor)
{
    switch (errno_valor) {
    case EBADMSG:
        return "respuesta inesperada";
    case EPIPE:
        return "la línea se cerró (¿se desconectó el adaptador?)";
    case EBADF:
        return "la línea se abrió antes de fork() y no sirve en este proceso";
    case ETIMEDOUT:
        return "la placa no responde";
    default:
        return std::strerror(errno_valor);
    }
}

// ---- The FTDI latency timer ----

namespace {

constexpr int kValoresLatencia = 256;  // the marks' values: 0 to 255 ms
constexpr long kTurnoLatencia = DV_MARCAS_LATENCIA + kValoresLatencia;

// An open-file lock of `tipo` (F_UNLCK: none) on `largo` bytes of `fd` from
// `desde`; with `esperar`, after the conflicting locks of others have gone.
void bloquear(int fd, long desde, long largo, short tipo, bool esperar = false)
{
    struct flock f {};
    f.l_type = tipo;
    f.l_whence = SEEK_SET;
    f.l_start = desde;
    f.l_len = largo;
    while (fcntl(fd, esperar ? F_OFD_SETLKW : F_OFD_SETLK, &f) != 0 && esperar && errno == EINTR) {
    }
}

// The value of another run's mark on the device open on `fd`, or -1.
int marca_ajena(int fd)
{
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = DV_MARCAS_LATENCIA;
    f.l_len = kValoresLatencia;
    if (fcntl(fd, F_OFD_GETLK, &f) != 0 || f.l_type == F_UNLCK)
        return -1;
    return static_cast<int>(f.l_start - DV_MARCAS_LATENCIA);
}

// Under the turn of the device open on `fd` (none for -1), and only there.
class TurnoLatencia {
public:
    explicit TurnoLatencia(int fd) : fd_(fd)
    {
        if (fd_ >= 0)
            bloquear(fd_, kTurnoLatencia, 1, F_WRLCK, true);
    }
    ~TurnoLatencia()
    {
        if (fd_ >= 0)
            bloquear(fd_, kTurnoLatencia, 1, F_UNLCK);
    }
    TurnoLatencia(const TurnoLatencia &) = delete;
    TurnoLatencia &operator=(const TurnoLatencia &) = delete;

private:
    int fd_;
};

// The number in the sysfs attribute at `ruta` (decimal, blanks around it
// allowed), or -1.
int leer_numero(const char *ruta)
{
    const Descriptor d(open(ruta, O_RDONLY | O_CLOEXEC));
    if (d.fd() < 0)
        return -1;
    char s[32];
    ssize_t n;
    do
        n = read(d.fd(), s, sizeof s - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1;
    s[n] = '\0';
    const char *p = s;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((v = v * 10 + (*p - '0')) > 1000000)
            return -1;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    return *p == '\0' ? static_cast<int>(v) : -1;
}

// Writes `valor` into the open sysfs attribute `fd` from its start, as
// `echo VALOR > ATTRIBUTE` does (sysfs ignores the truncation): 0, or the
// errno (ENODEV once its device is gone).
int escribir_valor(int fd, int valor)
{
    if (ftruncate(fd, 0) != 0) {
        // sysfs may refuse it; the value is what counts
    }
    char s[16];
    const int largo = std::snprintf(s, sizeof s, "%d\n", valor);
    const ssize_t n = pwrite(fd, s, static_cast<size_t>(largo), 0);
    return n < 0 ? errno : n != largo ? EIO : 0;
}

// Writes the old value through l->fd_ and closes it.
void devolver(dv_latencia_t *l)
{
    if (l->fd_ < 0)
        return;
    escribir_valor(l->fd_, l->antes_ms);
    close(l->fd_);
    l->fd_ = -1;
}

}  // namespace

extern "C" int dv_latencia_bajar(dv_latencia_t *l, const char *dispositivo, const char *sysfs,
                                 int compartida)
{
    if (l == nullptr || dispositivo == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memset(l, 0, sizeof *l);
    l->estado = DV_LATENCIA_SIN;
    l->marcas_ = -1;
    l->fd_ = -1;
    struct stat st;
    if (stat(dispositivo, &st) != 0 || !S_ISCHR(st.st_mode))
        return l->estado;
    char t[sizeof l->temporizador];
    const int n = std::snprintf(t, sizeof t, "%s/dev/char/%u:%u/device/latency_timer",
                                sysfs != nullptr ? sysfs : "/sys", major(st.st_rdev),
                                minor(st.st_rdev));
    if (n < 0 || static_cast<size_t>(n) >= sizeof t || leer_numero(t) < 0)
        return l->estado;
    // Shared, and the device cannot be opened for the marks: as if alone.
    const int marcas = compartida != 0
                           ? open(dispositivo, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                           : -1;
    {
        const TurnoLatencia turno(marcas);
        const int v = leer_numero(t);
        if (v >= 0) {
            std::memcpy(l->temporizador, t, static_cast<size_t>(n) + 1);
            l->antes_ms = v;
            int antes = -1;
            if (v > 1) {
                const int fd = open(t, O_WRONLY | O_CLOEXEC);
                l->error = fd < 0 ? errno : escribir_valor(fd, 1);
                l->estado = l->error == 0 ? DV_LATENCIA_BAJADA : DV_LATENCIA_FIJA;
                l->pendiente_ = l->error == 0;
                if (l->pendiente_)
                    l->fd_ = fd;
                else if (fd >= 0)
                    close(fd);
            } else if (marcas >= 0 && (antes = marca_ajena(marcas)) >= 0) {
                // Another shared run lowered it and may end first.
                l->antes_ms = antes;
                l->estado = DV_LATENCIA_BAJADA;
                l->pendiente_ = 1;
                l->fd_ = open(t, O_WRONLY | O_CLOEXEC);
            } else {
                l->estado = DV_LATENCIA_BAJA;
            }
            if (l->pendiente_ && marcas >= 0 && l->antes_ms < kValoresLatencia) {
                bloquear(marcas, DV_MARCAS_LATENCIA + l->antes_ms, 1, F_RDLCK);
                l->marcas_ = marcas;
            }
        }
    }
    if (marcas >= 0 && l->marcas_ < 0)
        close(marcas);
    return l->estado;
}

extern "C" void dv_latencia_restaurar(dv_latencia_t *l)
{
    if (l == nullptr || !l->pendiente_)
        return;
    l->pendiente_ = 0;
    if (l->marcas_ < 0) {
        devolver(l);
        return;
    }
    {
        const TurnoLatencia turno(l->marcas_);
        bloquear(l->marcas_, DV_MARCAS_LATENCIA + l->antes_ms, 1, F_UNLCK);
        if (marca_ajena(l->marcas_) < 0)
            devolver(l);
    }
    close(l->marcas_);
    l->marcas_ = -1;
    if (l->fd_ >= 0) {
        close(l->fd_);
        l->fd_ = -1;
    }
}

extern "C" int dv_latencia_aviso(const dv_latencia_t *l, char *texto, size_t tam)
{
    if (l == nullptr || (texto == nullptr && tam > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (l->estado != DV_LATENCIA_FIJA) {
        if (tam > 0)
            texto[0] = '\0';
        return 0;
    }
    return std::snprintf(texto, tam,
                         "el temporizador de latencia %s está en %d ms y no se puede poner a 1 ms "
                         "(%s): cada respuesta llega hasta %d ms más tarde; la regla udev %s lo "
                         "pone a 1 ms",
                         l->temporizador, l->antes_ms, dv_razon(l->error), l->antes_ms,
                         DV_REGLA_UDEV);
}

// ---- Device selectors ----

namespace {

// The text after `prefijo` if `s` starts with it, or NULL.
const char *tras(const char *s, const char *prefijo)
{
    const size_t n = std::strlen(prefijo);
    return std::strncmp(s, prefijo, n) == 0 ? s + n : nullptr;
}

// 1 to 4 hexadecimal digits from `s` up to `fin` (not included), or -1.
long hex_corto(const char *s, const char *fin)
{
    if (fin - s < 1 || fin - s > 4)
        return -1;
    long v = 0;
    for (; s < fin; ++s) {
        const char c = *s;
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

int mal_selector()
{
    errno = EINVAL;
    return -1;
}

}  // namespace

extern "C" int dv_selector_leer(const char *texto, dv_selector_t *s)
{
    if (texto == nullptr || s == nullptr)
        return mal_selector();
    s->tipo = DV_SELECTOR_RUTA;
    s->vid = s->pid = 0;
    s->valor = nullptr;
    if (const char *resto = tras(texto, "usb:")) {
        // VID:PID or VID:PID:SERIAL; the serial number is all the rest.
        const char *c1 = std::strchr(resto, ':');
        if (c1 == nullptr)
            return mal_selector();
        const char *c2 = std::strchr(c1 + 1, ':');
        const long vid = hex_corto(resto, c1);
        const long pid = hex_corto(c1 + 1, c2 != nullptr ? c2 : c1 + 1 + std::strlen(c1 + 1));
        if (vid < 0 || pid < 0 || (c2 != nullptr && c2[1] == '\0'))
            return mal_selector();
        s->tipo = DV_SELECTOR_USB;
        s->vid = static_cast<unsigned>(vid);
        s->pid = static_cast<unsigned>(pid);
        s->valor = c2 != nullptr ? c2 + 1 : nullptr;
        return s->tipo;
    }
    const struct {
        const char *prefijo;
        int tipo;
    } otros[] = {{"serie:", DV_SELECTOR_SERIE},
                 {"ubicacion:", DV_SELECTOR_UBICACION},
                 {"placa:", DV_SELECTOR_PLACA}};
    for (const auto &o : otros) {
        if (const char *resto = tras(texto, o.prefijo)) {
            if (*resto == '\0')
                return mal_selector();
            s->tipo = o.tipo;
            s->valor = resto;
            return s->tipo;
        }
    }
    return s->tipo;
}

extern "C" int dv_selector_motivo(const char *texto, char *out, size_t tam)
{
    if (texto == nullptr || (out == nullptr && tam > 0)) {
        errno = EINVAL;
        return -1;
    }
    return std::snprintf(out, tam,
                         "selector mal escrito: %s (usb:VID:PID, usb:VID:PID:SERIE, serie:SERIE, "
                         "ubicacion:UBICACIÓN, placa:IDENTIFICACIÓN)",
                         texto);
}

extern "C" int dv_placa_identificacion(unsigned char is, unsigned char im, unsigned char ipv,
                                       char *out, size_t tam)
{
    if (out == nullptr && tam > 0) {
        errno = EINVAL;
        return -1;
    }
    char servidor[80], micro[80], placa[80];
    dv_tramas_is_to_string(is, servidor);
    dv_tramas_im_to_string(im, micro);
    dv_tramas_ipv_to_string(im, ipv, placa);
    return std::snprintf(out, tam, "DV-%s-%s-%s-%d", servidor, micro, placa, ipv & 0x0F);
}

// ---- The ports of the machine ----

namespace {

// `a` + "/" + `b` into `d` (PATH_MAX bytes); false if it does not fit.
bool unir(char *d, const char *a, const char *b)
{
    const int n = std::snprintf(d, PATH_MAX, "%s/%s", a, b);
    return n >= 0 && n < PATH_MAX;
}

// The real path of `ruta` (every link followed) into `real` (PATH_MAX
// bytes), as the kernel names what it opens; false if it cannot be opened.
bool canonica(const char *ruta, char *real)
{
    const Descriptor fd(open(ruta, O_PATH | O_CLOEXEC));
    if (fd.fd() < 0)
        return false;
    char enlace[40];
    std::snprintf(enlace, sizeof enlace, "/proc/self/fd/%d", fd.fd());
    const ssize_t n = readlink(enlace, real, PATH_MAX - 1);
    if (n <= 0 || real[0] != '/')
        return false;
    real[n] = '\0';
    return true;
}

// `d` without its last component ("/a/b" -> "/a", "/a" -> "/"); false
// when it is "/" already.
bool subir(char *d)
{
    char *barra = std::strrchr(d, '/');
    if (barra == nullptr || (barra == d && d[1] == '\0'))
        return false;
    barra[barra == d ? 1 : 0] = '\0';
    return true;
}

bool blanco(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first line of the attribute `nombre` in the directory `dir`, without
// its end and trailing blanks, into `s` (`tam` bytes; a longer one is cut
// at the start of a UTF-8 character).  0 when read, 1 when read and cut,
// -1 when it cannot be read.
int atributo(const char *dir, const char *nombre, char *s, std::size_t tam)
{
    char ruta[PATH_MAX];
    if (tam == 0 || !unir(ruta, dir, nombre))
        return -1;
    const Descriptor fd(open(ruta, O_RDONLY | O_CLOEXEC));
    if (fd.fd() < 0)
        return -1;
    char buf[4096];  // a sysfs attribute is at most a page
    ssize_t n;
    do
        n = read(fd.fd(), buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    std::size_t largo = std::strcspn(buf, "\n");
    while (largo > 0 && blanco(buf[largo - 1]))
        --largo;
    int cortado = 0;
    if (largo >= tam) {
        largo = tam - 1;
        while (largo > 0 && (static_cast<unsigned char>(buf[largo]) & 0xC0) == 0x80)
            --largo;
        cortado = 1;
    }
    std::memcpy(s, buf, largo);
    s[largo] = '\0';
    return cortado;
}

// The value of a digit in `base` (10 or 16), or -1.
int cifra(char c, int base)
{
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    return d < base ? d : -1;
}

// The attribute as a non-negative number in `base`, its whole text after
// leading blanks, up to INT_MAX; -1 if it is none.
int atributo_numero(const char *dir, const char *nombre, int base)
{
    char s[64];
    if (atributo(dir, nombre, s, sizeof s) != 0)
        return -1;
    const char *p = s;
    while (blanco(*p))
        ++p;
    if (*p == '\0')
        return -1;
    long v = 0;
    for (; *p != '\0'; ++p) {
        const int d = cifra(*p, base);
        if (d < 0 || (v = v * base + d) > INT_MAX)
            return -1;
    }
    return static_cast<int>(v);
}

// Whether `dir`/`nombre` exists (links followed).
bool existe(const char *dir, const char *nombre)
{
    char ruta[PATH_MAX];
    struct stat st;
    return unir(ruta, dir, nombre) && stat(ruta, &st) == 0;
}

// The base name of what the link `dir`/`nombre` leads to, into `s` (`tam`
// bytes); false if it is no link.
bool destino_de(const char *dir, const char *nombre, char *s, std::size_t tam)
{
    char ruta[PATH_MAX], destino[PATH_MAX];
    if (!unir(ruta, dir, nombre))
        return false;
    const ssize_t n = readlink(ruta, destino, sizeof destino - 1);
    if (n <= 0)
        return false;
    destino[n] = '\0';
    return copiar(s, tam, base(destino));
}

// Names in natural order: the runs of digits compare as numbers (without
// their leading zeros, a longer run is a bigger number), anything else
// byte by byte.  Negative, 0 or positive as strcmp().
int natural(const char *a, const char *b)
{
    const auto digito = [](char c) { return c >= '0' && c <= '9'; };
    while (*a != '\0' && *b != '\0') {
        if (digito(*a) && digito(*b)) {
            const char *fa = a, *fb = b;
            while (digito(*fa))
                ++fa;
            while (digito(*fb))
                ++fb;
            while (a + 1 < fa && *a == '0')
                ++a;
            while (b + 1 < fb && *b == '0')
                ++b;
            if (fa - a != fb - b)
                return fa - a < fb - b ? -1 : 1;
            const int c = std::strncmp(a, b, static_cast<std::size_t>(fa - a));
            if (c != 0)
                return c;
            a = fa;
            b = fb;
        } else {
            if (*a != *b)
                return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
            ++a;
            ++b;
        }
    }
    return *a == '\0' ? (*b == '\0' ? 0 : -1) : 1;
}

// The device that a tty's `device` link leads to (its real path `d`,
// changed in place), as hardware: since Linux 6.5 a serial core port's
// link leads to a port device and its controller (bus serial-base), made
// by the kernel under the UART's own device; the hardware is the first
// one above them.
void hardware(char *d)
{
    char bus[DV_PUERTO_CORTO];
    while (destino_de(d, "subsystem", bus, sizeof bus) && std::strcmp(bus, "serial-base") == 0 &&
           subir(d)) {
    }
}

// What a tty NAME of SYSFS/class/tty is, if it is a port: its device's
// real path and its hardware's driver.
struct Clase {
    char dispositivo[PATH_MAX];
    char driver[DV_PUERTO_CORTO];
    bool con_driver;
};

bool es_puerto(const char *clases, const char *nombre, Clase &c)
{
    char clase[PATH_MAX], enlace[PATH_MAX];
    if (!unir(clase, clases, nombre) || !unir(enlace, clase, "device") ||
        !canonica(enlace, c.dispositivo))
        return false;  // virtual: no hardware
    char hw[PATH_MAX];
    copiar(hw, sizeof hw, c.dispositivo);
    hardware(hw);
    c.con_driver = destino_de(hw, "driver", c.driver, sizeof c.driver);
    if (!c.con_driver)
        c.driver[0] = '\0';
    // A platform UART that the 8250 driver registered with nothing behind it.
    return !(c.con_driver && std::strcmp(c.driver, "serial8250") == 0 &&
             atributo_numero(clase, "type", 10) <= 0);
}

// Copies `s` into the field `d` of `tam` bytes, cut at the start of a UTF-8
// character; false when cut.
bool poner(char *d, std::size_t tam, const char *s)
{
    if (copiar(d, tam, s))
        return true;
    std::size_t largo = tam - 1;
    while (largo > 0 && (static_cast<unsigned char>(s[largo]) & 0xC0) == 0x80)
        --largo;
    std::memcpy(d, s, largo);
    d[largo] = '\0';
    return false;
}

// The links of the folder `carpeta` that lead to the file `st`, in byte
// order: the first `max` of them into `v` (how many, the result), how many
// there are into `total`; `cortado` set when a path was cut.
int enlaces_a(const char *carpeta, const struct stat &st, char (*v)[DV_PUERTO_RUTA], int max,
              int &total, bool &cortado)
{
    const Descriptor dir(open(carpeta, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() < 0)
        return 0;
    int puestos = 0;
    total = 0;
    por_entradas(dir.fd(), [&](const char *n) {
        struct stat otro;
        char ruta[PATH_MAX];
        if (n[0] == '.' || !unir(ruta, carpeta, n) || stat(ruta, &otro) != 0 ||
            otro.st_dev != st.st_dev || otro.st_ino != st.st_ino)
            return true;
        ++total;
        int i = puestos;
        while (i > 0 && std::strcmp(v[i - 1], ruta) > 0)
            --i;
        if (i == max)
            return true;
        const int ultimo = puestos < max ? puestos : max - 1;
        std::memmove(v[i + 1], v[i], static_cast<std::size_t>(ultimo - i) * sizeof v[0]);
        cortado = !poner(v[i], sizeof v[i], ruta) || cortado;
        puestos = ultimo + 1;
        return true;
    });
    return puestos;
}

// The USB facts of a port whose device's real path is `dispositivo`: the
// interface and the adapter above it, below the real SYSFS `raiz`.
void usb(const char *dispositivo, const char *raiz, dv_puerto_t &p)
{
    char d[PATH_MAX], interfaz[PATH_MAX] = "";
    copiar(d, sizeof d, dispositivo);
    bool adaptador = false;
    do {
        if (std::strcmp(d, raiz) == 0)
            break;
        if (interfaz[0] == '\0' && existe(d, "bInterfaceNumber"))
            copiar(interfaz, sizeof interfaz, d);
        if (existe(d, "idVendor")) {
            adaptador = true;
            break;
        }
    } while (subir(d) && std::strcmp(d, "/") != 0);
    if (!adaptador)
        return;
    p.hay |= DV_PUERTO_USB;
    if ((p.vid = atributo_numero(d, "idVendor", 16)) >= 0 && p.vid <= 0xFFFF)
        p.hay |= DV_PUERTO_VID;
    else
        p.vid = -1;
    if ((p.pid = atributo_numero(d, "idProduct", 16)) >= 0 && p.pid <= 0xFFFF)
        p.hay |= DV_PUERTO_PID;
    else
        p.pid = -1;
    const struct {
        const char *nombre;
        char *campo;
        unsigned bit;
    } cadenas[] = {{"serial", p.serie, DV_PUERTO_SERIE},
                   {"manufacturer", p.fabricante, DV_PUERTO_FABRICANTE},
                   {"product", p.producto, DV_PUERTO_PRODUCTO}};
    for (const auto &c : cadenas) {
        const int r = atributo(d, c.nombre, c.campo, DV_PUERTO_CADENA);
        if (r >= 0)
            p.hay |= c.bit;
        p.cortado = p.cortado || r > 0;
    }
    p.cortado = !poner(p.ubicacion, sizeof p.ubicacion, base(d)) || p.cortado;
    if (interfaz[0] != '\0')
        p.interfaz = atributo_numero(interfaz, "bInterfaceNumber", 16);
}

// Fills the port whose name p.nombre is already there.
void llenar(const char *clases, const char *raiz, const char *dev, dv_puerto_t &p)
{
    char nombre[DV_PUERTO_CORTO];
    std::memcpy(nombre, p.nombre, sizeof nombre);
    std::memset(&p, 0, sizeof p);
    p.tam = sizeof p;
    std::memcpy(p.nombre, nombre, sizeof nombre);
    p.vid = p.pid = p.interfaz = p.latencia_ms = -1;
    Clase c;
    if (!es_puerto(clases, p.nombre, c))
        return;  // gone since it was counted: its name alone
    if (c.con_driver) {
        p.hay |= DV_PUERTO_DRIVER;
        std::memcpy(p.driver, c.driver, sizeof p.driver);
    }
    char ruta[PATH_MAX];
    p.cortado = !unir(ruta, dev, p.nombre) || !poner(p.dispositivo, sizeof p.dispositivo, ruta);
    struct stat st;
    if (stat(p.dispositivo, &st) == 0) {
        bool cortado = false;
        int por_id = 0, por_ruta = 0;
        char carpeta[PATH_MAX];
        if (unir(carpeta, dev, "serial/by-id"))
            p.n_por_id = enlaces_a(carpeta, st, p.por_id, DV_PUERTO_POR_ID, por_id, cortado);
        if (unir(carpeta, dev, "serial/by-path"))
            enlaces_a(carpeta, st, &p.por_ruta, 1, por_ruta, cortado);
        p.cortado = p.cortado || cortado || por_id > DV_PUERTO_POR_ID;
        dv_puerto_titular(p.dispositivo, &p.titular_pid, p.titular_orden, sizeof p.titular_orden);
        if (p.titular_pid <= 0) {
            p.titular_pid = 0;
            p.titular_orden[0] = '\0';
        }
    }
    usb(c.dispositivo, raiz, p);
    p.latencia_ms = atributo_numero(c.dispositivo, "latency_timer", 10);
}

}  // namespace

static_assert(DV_PUERTO_TAM_MIN <= sizeof(dv_puerto_t));

extern "C" int dv_puertos_listar(const char *sysfs, const char *dev, dv_puerto_t *ps, size_t n,
                                 size_t *total)
{
    if (n > 0 && (ps == nullptr || ps[0].tam < DV_PUERTO_TAM_MIN)) {
        errno = EINVAL;
        return -1;
    }
    if (total != nullptr)
        *total = 0;
    sysfs = sysfs != nullptr ? sysfs : "/sys";
    dev = dev != nullptr ? dev : "/dev";
    const std::size_t paso = n > 0 ? ps[0].tam : sizeof(dv_puerto_t);
    char *const base_ps = reinterpret_cast<char *>(ps);
    const auto en = [&](std::size_t i) { return reinterpret_cast<dv_puerto_t *>(base_ps + i * paso); };
    char clases[PATH_MAX], raiz[PATH_MAX];
    if (!unir(clases, sysfs, "class/tty"))
        return 0;
    if (!canonica(sysfs, raiz))
        copiar(raiz, sizeof raiz, sysfs);
    const Descriptor dir(open(clases, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() < 0)
        return 0;
    // The names first, the first n of them kept in order in ps; then the
    // facts of those alone.
    std::size_t cuantos = 0, puestos = 0;
    por_entradas(dir.fd(), [&](const char *nombre) {
        Clase c;
        if (nombre[0] == '.' || std::strlen(nombre) >= DV_PUERTO_CORTO || !es_puerto(clases, nombre, c))
            return true;
        ++cuantos;
        std::size_t i = puestos;
        while (i > 0 && natural(en(i - 1)->nombre, nombre) > 0)
            --i;
        if (i == n)
            return true;
        const std::size_t ultimo = puestos < n ? puestos : n - 1;
        for (std::size_t j = ultimo; j > i; --j)
            std::memcpy(en(j)->nombre, en(j - 1)->nombre, sizeof en(j)->nombre);
        std::memcpy(en(i)->nombre, nombre, std::strlen(nombre) + 1);
        puestos = ultimo + 1;
        return true;
    });
    for (std::size_t i = 0; i < puestos; ++i) {
        dv_puerto_t p;
        std::memcpy(p.nombre, en(i)->nombre, sizeof p.nombre);
        llenar(clases, raiz, dev, p);
        std::memcpy(en(i), &p, paso < sizeof p ? paso : sizeof p);
        en(i)->tam = paso;
    }
    if (total != nullptr)
        *total = cuantos;
    return static_cast<int>(puestos);
}

// ---- A port's text ----

namespace {

constexpr char kReemplazo[] = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 sequence at s[i] (of `n` bytes): its length and code point, or,
// when it is ill-formed, the length of its maximal subpart (at least 1)
// and `bien` false.
std::size_t secuencia(const char *s, std::size_t n, std::size_t i, unsigned &cp, bool &bien)
{
    const auto b = static_cast<unsigned char>(s[i]);
    bien = b < 0x80;
    cp = b;
    if (bien)
        return 1;
    std::size_t largo;
    unsigned char bajo = 0x80, alto = 0xBF;
    unsigned v;
    if (b >= 0xC2 && b <= 0xDF) {
        largo = 2;
        v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        largo = 3;
        v = b & 0x0F;
        bajo = b == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        alto = b == 0xED ? 0x9F : 0xBF;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        largo = 4;
        v = b & 0x07;
        bajo = b == 0xF0 ? 0x90 : 0x80;
        alto = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 1;
    }
    std::size_t k = 1;
    for (; k < largo && i + k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < bajo || c > alto)
            break;
        v = v << 6 | (c & 0x3F);
        bajo = 0x80;
        alto = 0xBF;
    }
    if (k < largo)
        return k;
    cp = v;
    bien = true;
    return largo;
}

// Calls `f(trozo, largo)` for each piece of the result of `forma` on the
// `n` bytes of `s`, in order.
template <typename F>
void por_trozos(const char *s, std::size_t n, int forma, F f)
{
    static constexpr char kHex[] = "0123456789abcdef";
    if (forma == DV_TEXTO_TAL) {
        f(s, n);
        return;
    }
    if (forma == DV_TEXTO_HEX) {
        for (std::size_t i = 0; i < n;) {
            unsigned cp;
            bool bien;
            i += secuencia(s, n, i, cp, bien);
            if (!bien) {
                for (std::size_t j = 0; j < n; ++j) {
                    const auto b = static_cast<unsigned char>(s[j]);
                    const char h[2] = {kHex[b >> 4], kHex[b & 0x0F]};
                    f(h, 2);
                }
                return;
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n;) {
        unsigned cp;
        bool bien;
        const std::size_t largo = secuencia(s, n, i, cp, bien);
        if (!bien) {
            f(kReemplazo, sizeof kReemplazo - 1);
        } else if (forma != DV_TEXTO_TABLA) {
            f(s + i, largo);
        } else if (cp == '\\') {
            f("\\\\", 2);
        } else if (cp == '\t') {
            f("\\t", 2);
        } else if (cp == '\n') {
            f("\\n", 2);
        } else if (cp == '\r') {
            f("\\r", 2);
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            const char e[4] = {'\\', 'x', kHex[cp >> 4], kHex[cp & 0x0F]};
            f(e, 4);
        } else {
            f(s + i, largo);
        }
        i += largo;
    }
}

bool inicio_de_caracter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

extern "C" int dv_puerto_texto(const char *bytes, int forma, size_t max_car, int unicode, char *out,
                               size_t tam)
{
    if (bytes == nullptr || forma < DV_TEXTO_JSON || forma > DV_TEXTO_HEX ||
        (out == nullptr && tam > 0)) {
        errno = EINVAL;
        return -1;
    }
    const std::size_t n = std::strlen(bytes);
    // The characters of the whole result, for the cut.
    std::size_t caracteres = 0;
    por_trozos(bytes, n, forma, [&](const char *t, std::size_t l) {
        for (std::size_t i = 0; i < l; ++i)
            caracteres += inicio_de_caracter(t[i]);
    });
    const char *const marca = unicode != 0 ? "\xE2\x80\xA6" : "...";  // U+2026 "…"
    const std::size_t car_marca = unicode != 0 ? 1 : 3;
    const bool cortar = max_car > 0 && caracteres > max_car;
    const std::size_t quedan = !cortar ? caracteres : max_car > car_marca ? max_car - car_marca : 0;
    std::size_t largo = 0, vistos = 0;
    const auto echar = [&](char c) {
        if (largo + 1 < tam)
            out[largo] = c;
        ++largo;
    };
    bool lleno = false;
    por_trozos(bytes, n, forma, [&](const char *t, std::size_t l) {
        for (std::size_t i = 0; i < l && !lleno; ++i) {
            if (inicio_de_caracter(t[i]) && vistos++ == quedan) {
                lleno = true;
                break;
            }
            echar(t[i]);
        }
    });
    if (cortar)
        for (const char *m = marca; *m != '\0'; ++m)
            echar(*m);
    if (tam > 0)
        out[largo < tam ? largo : tam - 1] = '\0';
    return largo > INT_MAX ? INT_MAX : static_cast<int>(largo);
}

// ---- Selectors and keys on the ports ----

namespace {

bool hay(const dv_puerto_t *p, unsigned bit) { return (p->hay & bit) != 0; }

// Whether the port has the text `campo` (its bit) and it is `valor`.
bool igual(const dv_puerto_t *p, unsigned bit, const char *campo, const char *valor)
{
    return hay(p, bit) && valor != nullptr && std::strcmp(campo, valor) == 0;
}

}  // namespace

extern "C" int dv_puerto_cumple(const dv_puerto_t *p, const dv_selector_t *s, const char *placa)
{
    if (p == nullptr || s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    switch (s->tipo) {
    case DV_SELECTOR_USB:
        return hay(p, DV_PUERTO_VID) && hay(p, DV_PUERTO_PID) &&
               static_cast<unsigned>(p->vid) == s->vid && static_cast<unsigned>(p->pid) == s->pid &&
               (s->valor == nullptr || igual(p, DV_PUERTO_SERIE, p->serie, s->valor));
    case DV_SELECTOR_SERIE:
        return igual(p, DV_PUERTO_SERIE, p->serie, s->valor);
    case DV_SELECTOR_UBICACION:
        return igual(p, DV_PUERTO_USB, p->ubicacion, s->valor);
    case DV_SELECTOR_PLACA:
        return placa != nullptr && s->valor != nullptr && std::strcmp(placa, s->valor) == 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

extern "C" int dv_puerto_clave(const dv_puerto_t *p)
{
    if (p == nullptr || !hay(p, DV_PUERTO_USB) || !hay(p, DV_PUERTO_VID) || !hay(p, DV_PUERTO_PID))
        return DV_CLAVE_NINGUNA;
    return hay(p, DV_PUERTO_SERIE) && p->serie[0] != '\0' ? DV_CLAVE_SERIE : DV_CLAVE_UBICACION;
}

extern "C" int dv_puerto_mismo(const dv_puerto_t *antes, const dv_puerto_t *ahora)
{
    const int clave = dv_puerto_clave(antes);
    if (clave == DV_CLAVE_NINGUNA || ahora == nullptr || !hay(ahora, DV_PUERTO_VID) ||
        !hay(ahora, DV_PUERTO_PID) || ahora->vid != antes->vid || ahora->pid != antes->pid ||
        ahora->interfaz != antes->interfaz)
        return 0;
    return clave == DV_CLAVE_SERIE ? igual(ahora, DV_PUERTO_SERIE, ahora->serie, antes->serie)
                                   : igual(ahora, DV_PUERTO_USB, ahora->ubicacion, antes->ubicacion);
}
