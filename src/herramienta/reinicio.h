// A board's reset through its control lines: the sequence of --reset
// ("D0|R1|W0.1|D1|R0|W0.5": DTR or RTS down or up, a wait in seconds),
// read and then run on an open line.
#pragma once

#include "darvelh.h"

#include <optional>
#include <string>
#include <vector>

namespace reinicio {

struct Paso {
    enum class Tipo { dtr, rts, espera };
    Tipo tipo = Tipo::espera;
    int nivel = 0;        // dtr, rts: 0 down, 1 up
    double segundos = 0;  // espera
};

// The steps of `texto`, or nothing with `malo` set to the step that is not
// one (the whole text when it is empty).
std::optional<std::vector<Paso>> leer(const std::string &texto, std::string &malo);

// Runs `pasos` on `l`: DV_OK, or DV_ERROR with errno of the step that failed.
int ejecutar(dv_linea_t *l, const std::vector<Paso> &pasos);

}  // namespace reinicio
