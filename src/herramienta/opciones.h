// The global options' record, and the checks of the command line's values.
//
// CLI11 reads the line.  Every number, device and format is checked by a
// validator that says in Spanish what is wrong; CLI11's own errors are
// turned into Spanish ones by the command line's reader (argumentos.h).
#pragma once

#include "reinicio.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace herramienta {

struct Opciones {
    std::vector<std::string> dispositivos;  // -d and --device, in the order given
    int reintentos = 2;
    double espera = 0;
    bool silencio = false;
    bool version = false;
    int limite_ms = 0;  // --timeout: the line's answer limit; 0 the library's
    bool compartida = false;
    double reconectar = 0;  // --reconnect
    bool latencia_normal = false;
    std::vector<reinicio::Paso> reinicio;  // --reset, run after the first open
    bool sin_reinicio = false;             // --no-reset
};

// A validator from `f`, which gives the reason for a value that it refuses
// (empty: taken, perhaps rewritten).
CLI::Validator validador(std::function<std::string(std::string &)> f);

// An integer as numeros::entero() reads it, from `min` to `max`; it reaches
// CLI11 written in decimal.  `fuera` is the message for one out of range.
CLI::Validator entero(std::uint32_t min, std::uint32_t max, const char *que, const char *fuera);

// A count of times (-c): 1 and up.
CLI::Validator veces();

// A number of seconds (`que` names it in the message).
CLI::Validator segundos(const char *que);

// A format's name.
CLI::Validator formato();

// A device path that is not empty (`nombre`: the option).
CLI::Validator dispositivo(const char *nombre);

// A board address 0..0xFFFF, as the option or argument `nombre`.
CLI::Option *direccion(CLI::App &a, const char *nombre, std::uint32_t &dir);

// A usage error unless `n` bytes from `dir` are in the board's memory.
void rango(std::uint32_t dir, std::uint32_t n);

}  // namespace herramienta
