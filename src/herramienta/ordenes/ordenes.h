// The tool's commands: the table that the command line, its help, the
// several-device runner and the man page's generator read.  Each command is
// one file of this folder, which gives its row (ping(), load(), ...), its
// man text too; lista.cpp puts the rows in the order of the help and of the
// man page.
#pragma once

#include "apertura.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace herramienta {

// A command's text in the man page, roff, as lines that each end in a
// newline; the page's @NAME@ (the formats' lists) may stand in it.
struct Manual {
    const char *sinopsis;  // its arguments and options after ".B darvel NAME"; "" none
    const char *entrada;   // what it does, its entry of COMMANDS after ".B NAME"
};

struct DefOrden {
    const char *nombre;
    const char *sintaxis;  // its line in --help, up to the explanation
    const char *ayuda;
    Manual manual;
    std::function<void(CLI::App &)> opciones;  // its options and arguments, into its record
    std::function<int(Orden &)> correr;
    bool con_dispositivo = true;  // false: it opens no device (ports)
};

// A command's row from its name, its line and text in --help, its text in
// the man page, its options record R, the function that sets its options
// and arguments into one, and its run.
template <typename R>
DefOrden definir(const char *nombre, const char *sintaxis, const char *ayuda, Manual manual,
                 void (*opciones)(CLI::App &, R &), int (*correr)(Orden &, const R &),
                 bool con_dispositivo = true)
{
    auto r = std::make_shared<R>();
    return {nombre, sintaxis, ayuda, manual, [r, opciones](CLI::App &s) { opciones(s, *r); },
            [r, correr](Orden &o) { return correr(o, *r); }, con_dispositivo};
}

// Every command, in the order of the help.
std::vector<DefOrden> ordenes();

}  // namespace herramienta
