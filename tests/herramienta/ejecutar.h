// Test support: runs a program to its end and collects what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ejecutar {

struct Opciones {
    // Variables set (or, with an empty value, removed) in its environment.
    std::vector<std::pair<std::string, std::string>> entorno;
    bool errores_en_terminal = false;  // standard error on a fresh pseudo-terminal
    unsigned short columnas = 0;       // that terminal's width, if not 0
    std::string entrada;               // its standard input
    std::chrono::milliseconds limite{60000};  // killed after this
    std::function<void(pid_t)> al_arrancar;   // called with its process id
    // Its standard output is read up to the first line end and then closed,
    // as `| head -1` does (and SIGPIPE has its default action in it).
    bool una_linea = false;
};

struct Resultado {
    int estado = -1;  // exit status; -1 when it did not exit by itself
    int senal = 0;    // the signal that ended it, if one did
    std::string salida;
    std::string errores;
};

Resultado correr(const std::string &programa, const std::vector<std::string> &args,
                 const Opciones &o = {});

// A program running beside the test, its output going to `registro`; it
// is terminated (and, if it lingers, killed) and waited for at the end.
class Proceso {
public:
    Proceso(const std::string &programa, const std::vector<std::string> &args,
            const std::string &registro);
    ~Proceso();
    Proceso(const Proceso &) = delete;
    Proceso &operator=(const Proceso &) = delete;
    bool vivo();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Whether `programa` is found on PATH.
bool hay_programa(const std::string &programa);

// A scratch folder, removed with everything in it at the end.
class Carpeta {
public:
    Carpeta();
    ~Carpeta();
    Carpeta(const Carpeta &) = delete;
    Carpeta &operator=(const Carpeta &) = delete;
    const std::string &ruta() const { return ruta_; }
    std::string operator/(const std::string &nombre) const { return ruta_ + "/" + nombre; }

private:
    std::string ruta_;
};

// `n` bytes drawn from `semilla`, the same ones on every run.
std::vector<std::uint8_t> al_azar(std::size_t n, unsigned semilla);
std::string como_texto(const std::vector<std::uint8_t> &v);
// `s` cut into its lines, without their ends.
std::vector<std::string> lineas(const std::string &s);

std::string leer_fichero(const std::string &ruta);
void escribir_fichero(const std::string &ruta, const std::string &contenido);
// Runs a shell command line; its exit status.
int sistema(const std::string &orden);

// The UUCP lock file in `carpeta` that names `dispositivo` by its whole
// path, as the library names its own: CARPETA/LCK..PATH, PATH without
// "/dev/" and with each '/' as '_'.
std::string fichero_cerrojo(const std::string &carpeta, std::string dispositivo);

// A TCP port on 127.0.0.1 that was free a moment ago, or -1.
int puerto_libre();

// Debian's ser2net serving the serial device `dispositivo` on a free port of
// 127.0.0.1, with its configuration and log in `carpeta`, its accepter with
// nodelay as the README's recipe; `sin_retraso` turns its forwarding delay
// off (chardelay: false); `rfc2217` makes its accepter telnet(rfc2217)
// instead of raw TCP.  It runs for the life of the object.
class Ser2net {
public:
    Ser2net(const Carpeta &carpeta, const std::string &dispositivo, bool sin_retraso,
            bool rfc2217 = false);
    int puerto() const { return puerto_; }
    std::string registro() const;

private:
    std::string registro_;
    int puerto_;
    Proceso proceso_;
};

}  // namespace ejecutar
