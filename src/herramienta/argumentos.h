// The command line: the global options (into an Opciones record) and each
// command's (into the command's own record, from its row of the table),
// read by CLI11, wherever they are written (`darvel -d X load 0` and
// `darvel load 0 -d X`).  A wrong line ends the run with a usage error
// (64) that says in Spanish what is wrong.  --help shows the global
// options and a line for each command; CMD --help the command's options.
#pragma once

#include "opciones.h"
#include "ordenes/ordenes.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace herramienta {

class Argumentos {
public:
    // The line of the commands of `tabla` and the global options into `o`;
    // both must outlive it.
    Argumentos(const std::vector<DefOrden> &tabla, Opciones &o);

    // Reads the line; -d and --device (else $DARVEL_DEVICE, else the
    // build's default device) go into the options' dispositivos.  A help
    // that was asked for comes back, to be printed, and nothing is read.
    std::optional<std::string> leer(int argc, char **argv);

    // The command given; nullptr if none.
    const DefOrden *orden() const;

    // The given command's option `opcion` was given.
    bool dada(const char *opcion) const;

    // A device given twice (by the same name, or by two names of one
    // device node) would wait for itself: a usage error that names it.
    void sin_repetidos() const;

private:
    const std::vector<DefOrden> &tabla_;
    Opciones &o_;
    CLI::App app_;
    std::vector<CLI::App *> subs_;
    std::vector<std::string> cortas_, largas_;  // -d's and --device's values
};

}  // namespace herramienta
