// The tool's commands: the table that the command line, its help and the
// several-device runner read.  Each command is one file of this folder,
// which gives its row (ping(), load(), ...); lista.cpp puts the rows in
// the order of the help.
#pragma once

#include "apertura.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace herramienta {

struct DefOrden {
    const char *nombre;
    const char *sintaxis;  // its line in --help, up to the explanation
    const char *ayuda;
    std::function<void(CLI::App &)> opciones;  // its options and arguments, into its record
    std::function<int(Orden &)> correr;
    bool con_dispositivo = true;  // false: it opens no device (ports)
};

// A command's row from its options record R, the function that sets its
// options and arguments into one, and its run.
template <typename R>
DefOrden definir(const char *nombre, const char *sintaxis, const char *ayuda,
                 void (*opciones)(CLI::App &, R &), int (*correr)(Orden &, const R &),
                 bool con_dispositivo = true)
{
    auto r = std::make_shared<R>();
    return {nombre, sintaxis, ayuda, [r, opciones](CLI::App &s) { opciones(s, *r); },
            [r, correr](Orden &o) { return correr(o, *r); }, con_dispositivo};
}

// Every command, in the order of the help.
std::vector<DefOrden> ordenes();

}  // namespace herramienta
