// The tool's files: an input file read whole, and load -o's output put
// in place atomically.
#include "ficheros.h"

#include "mensajes.h"
#include "salida.h"
#include "senales.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace herramienta {

using mensajes::texto;

std::string leer_entrada(const std::string &nombre, std::size_t limite)
{
    const int fd = open(nombre.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(errno)));
    struct Cerrar {
        int fd;
        ~Cerrar() { close(fd); }
    } cerrar{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(errno)));
    if (S_ISDIR(st.st_mode))
        terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(EISDIR)));
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limite)
        terminar(kFicheroMal, texto(mensajes::kGrande, nombre.c_str(), limite));
    std::string s;
    char buf[65536];
    for (;;) {
        revisar();
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(errno)));
        if (n == 0)
            break;
        if (s.size() + static_cast<std::size_t>(n) > limite)
            terminar(kFicheroMal, texto(mensajes::kGrande, nombre.c_str(), limite));
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

Destino::Destino(std::string ruta) : ruta_(std::move(ruta))
{
    struct stat st;
    const bool existe = stat(ruta_.c_str(), &st) == 0;
    if (existe && !S_ISREG(st.st_mode)) {
        fd_ = open(ruta_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0)
            fallar(ruta_);
        return;
    }
    // A symbolic link keeps pointing where it did: the file it names
    // is the one replaced.
    if (existe) {
        if (char *real = realpath(ruta_.c_str(), nullptr)) {
            colocar_en_ = real;
            std::free(real);
        }
    }
    if (colocar_en_.empty())
        colocar_en_ = ruta_;
    const auto barra = colocar_en_.rfind('/');
    const std::string carpeta = barra == std::string::npos ? "" : colocar_en_.substr(0, barra + 1);
    const std::string nombre = barra == std::string::npos ? colocar_en_ : colocar_en_.substr(barra + 1);
    temporal_ = carpeta + "." + nombre + ".XXXXXX";
    fd_ = mkostemp(temporal_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        const int e = errno;
        temporal_.clear();
        errno = e;
        fallar(ruta_);
    }
    // The mode of the file it replaces, else what a new file gets.
    mode_t modo;
    if (existe) {
        modo = st.st_mode & 07777;
    } else {
        const mode_t mascara = umask(0);
        umask(mascara);
        modo = 0666 & ~mascara;
    }
    fchmod(fd_, modo);
}

Destino::~Destino()
{
    if (fd_ >= 0)
        close(fd_);
    if (!temporal_.empty())
        unlink(temporal_.c_str());
}

// Writes `s` and puts the file in its place; a failure ends the run.
void Destino::completar(const std::string &s)
{
    for (std::size_t hecho = 0; hecho < s.size();) {
        const ssize_t n = write(fd_, s.data() + hecho, s.size() - hecho);
        if (n < 0 && errno == EINTR) {
            revisar();
            continue;
        }
        if (n < 0)
            fallar(ruta_);
        hecho += static_cast<std::size_t>(n);
    }
    if (!temporal_.empty() && fsync(fd_) != 0)
        fallar(ruta_);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        fallar(ruta_);
    revisar();
    if (!temporal_.empty()) {
        if (rename(temporal_.c_str(), colocar_en_.c_str()) != 0)
            fallar(ruta_);
        temporal_.clear();
    }
}

void Destino::fallar(const std::string &ruta)
{
    terminar(kDispositivo, texto(mensajes::kSalidaMal, ruta.c_str(), std::strerror(errno)));
}
}  // namespace herramienta
