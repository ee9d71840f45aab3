// The serial ports of the machine as sysfs shows them, the board behind
// each one (by asking it ID), the device selectors that name a port by its
// adapter or its board, and the FTDI latency timer.
//
// Which ports, and what is known of each: the library's dv_puertos_listar()
// (see dv-puertos.h), with SYSFS $DARVEL_SYSFS or /sys and DEV $DARVEL_DEV
// or /dev.  The table, the JSON and the probe are the tool's.
#pragma once

#include "dv-puertos.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace puertos {

// The roots of sysfs and of the device nodes.
struct Raices {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
};
// From DARVEL_SYSFS and DARVEL_DEV, where set and not empty.
Raices raices();

struct Codigos {
    std::uint8_t is = 0, im = 0, ipv = 0;
    bool operator==(const Codigos &) const = default;
};

// The identification line of a board, as `darvel id` prints it:
// "DV-GENERIC-68HC11E2-BRAMEL-1".
std::string linea_id(Codigos c);

struct Puerto {
    std::string nombre;       // "ttyUSB0"
    std::string dispositivo;  // DEV/NAME
    std::vector<std::string> por_id;     // DEV/serial/by-id links to it, sorted
    std::optional<std::string> por_ruta; // the DEV/serial/by-path link to it
    std::optional<std::string> driver;
    // USB only.
    std::optional<std::uint16_t> vid, pid;
    std::optional<std::string> serie, fabricante, producto, ubicacion;
    std::optional<int> interfaz;
    // FTDI: the latency timer, in ms.
    std::optional<int> latencia_ms;
    // The process that holds the port (its lock, a UUCP lock file, an open
    // descriptor), where it can be told; its command name where readable.
    std::optional<pid_t> ocupante_pid;
    std::optional<std::string> ocupante_orden;
    // After sondear(): whether it was probed, and what answered.
    bool sondeado = false;
    std::optional<Codigos> codigos;
    // The library's record, for its selectors and keys.
    dv_puerto_t registro{};
};

// The ports, in the natural order of their names (ttyS2 before ttyS10).
std::vector<Puerto> listar(const Raices &r = raices());

// Asks ID once of every port that nobody holds, all at once (a thread each):
// the port is opened with its lock and without waiting, given `respuesta_ms`
// as its answer limit, asked, and closed.  A held port is not touched (a
// holder found only at the open is filled in).  The whole takes about one
// answer limit.
void sondear(std::vector<Puerto> &ps, int respuesta_ms = 100);

// The identification line of a probed port's board, if it answered.
std::optional<std::string> placa(const Puerto &p);

// One line per port, columns aligned, "-" where nothing is known:
//   DEVICE DRIVER VID:PID SERIAL LOCATION INTERFACE LATENCY HOLDER
//   [BOARD (when probed)] MANUFACTURER PRODUCT
// The text is UTF-8: bytes that are not become U+FFFD, control characters
// are escaped (\t, \n, \r, \xHH; a backslash doubled), and every field but
// the device longer than kCampoMax characters (the last column: kNombreMax)
// is cut, its end marked with "…" (`unicode`) or "...".
std::string texto(const std::vector<Puerto> &ps, bool unicode = true);
inline constexpr std::size_t kCampoMax = 32, kNombreMax = 64;
// The JSON array of the ports; `board` and `codes` only for probed ones.
// serial, manufacturer and product are the text with U+FFFD for bytes that
// are not UTF-8; only then serial_hex, manufacturer_hex or product_hex
// hold the bytes as they are, in hexadecimal.
nlohmann::json json(const std::vector<Puerto> &ps);
// "N puertos", the line on standard error behind the listing.
std::string resumen(std::size_t n);

// Device selectors:
//   usb:VID:PID, usb:VID:PID:SERIAL   (VID, PID: 1 to 4 hexadecimal digits)
//   serie:SERIAL
//   ubicacion:LOCATION                (the adapter's location, "1-1.6")
//   placa:IDENTIFICATION              (the free port whose board answers
//                                      that identification line)
// Anything else is a path (or tcp://HOST:PORT) and is taken as it is.
bool es_selector(const std::string &texto);

struct Resolucion {
    enum class Tipo {
        uno,      // `ruta` is the device; `puerto` is its port for a selector
        ninguno,  // no port matches: `puertos` has them all (tool: exit 74)
        varios,   // `candidatos` match (tool: exit 64, each with its -d)
        mal,      // a malformed selector: `motivo` says why (tool: exit 64)
    };
    Tipo tipo = Tipo::uno;
    std::string ruta;
    std::optional<Puerto> puerto;
    std::vector<Puerto> candidatos;
    std::vector<Puerto> puertos;
    std::string motivo;
};
Resolucion resolver(const std::string &selector, const Raices &r = raices(),
                    int respuesta_ms = 100);

// What finds the same adapter again after it has been unplugged and comes
// back, maybe under another name (the library's dv_puerto_clave()): its
// serial number where it has one, else its location, with its interface.
// None for a port that is not USB: there the path itself is what comes back.
struct Identidad {
    std::uint16_t vid = 0, pid = 0;
    std::optional<std::string> serie;  // where it is found by it
    std::string ubicacion;
    std::optional<int> interfaz;
    dv_puerto_t registro{};  // the port as it was
};
std::optional<Identidad> identidad(const Puerto &p);
// The port of `id` among the ports now present: Tipo::uno, ninguno (not
// back yet) or varios.
Resolucion buscar(const Identidad &id, const Raices &r = raices());

// The FTDI latency timer of an open device, lowered to 1 ms for as long as
// this object lives and put back as it was at its end (or restaurar()):
// the library's dv_latencia_bajar() and dv_latencia_restaurar() (see
// dv-puertos.h: the timer, and the marks with which shared runs (--shared)
// on one port leave it to the last of them to put it back).
class Latencia {
public:
    enum class Estado {
        sin_temporizador = DV_LATENCIA_SIN,  // the device has none (not FTDI, a pseudo-terminal)
        bajo = DV_LATENCIA_BAJA,             // it was 1 ms (or less) already: nothing done
        bajado = DV_LATENCIA_BAJADA,         // it was above and is now 1 ms
        no_escribible = DV_LATENCIA_FIJA,    // it is above 1 ms and could not be written
    };

    // `compartida`: for a shared run.
    static Latencia bajar(const std::string &dispositivo, const Raices &r = raices(),
                          bool compartida = false);

    Latencia(Latencia &&o) noexcept;
    Latencia &operator=(Latencia &&o) noexcept;
    Latencia(const Latencia &) = delete;
    Latencia &operator=(const Latencia &) = delete;
    ~Latencia();

    Estado estado() const { return static_cast<Estado>(l_.estado); }
    std::string temporizador() const { return l_.temporizador; }
    int antes_ms() const { return l_.antes_ms; }   // what it showed before it was lowered
    int error() const { return l_.error; }         // no_escribible: the errno
    // Puts the old value back now (once; the end does nothing after it).
    void restaurar();
    // The warning for Estado::no_escribible (dv_latencia_aviso()).
    std::string aviso() const;

private:
    Latencia();
    dv_latencia_t l_;
};

// The warning for Estado::no_escribible, naming the timer and the udev rule
// that sets it (without "darvel: " and the line end).
std::string aviso(const Latencia &l);

// The udev rule shipped in contrib/udev/.
inline constexpr char kReglaUdev[] = DV_REGLA_UDEV;

}  // namespace puertos
