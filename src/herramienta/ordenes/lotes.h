// The long runs of load, store and upload: the board's memory read,
// written and checked in batches (dv_linea_lote), with progress, and
// signals looked at between batches.  A failure ends the run saying how
// far it got; what was done goes into the job's JSON (read, written,
// verified).
#pragma once

#include "apertura.h"
#include "registros.h"
#include "salida.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace herramienta {

// Reads `n` bytes from `dir`; a failure ends the run saying how many were read.
std::vector<std::uint8_t> leer_placa(Orden &ord, std::uint32_t dir, std::size_t n, const char *que);

// Writes `datos` from `dir`; `hechos` counts the bytes of the whole run
// written before, out of `total`.
void escribir_placa(Orden &ord, std::uint32_t dir, const std::vector<std::uint8_t> &datos,
                    Avance &barra, std::size_t hechos, std::size_t total);

// Reads the block back and ends the run on the first difference.
void comprobar(Orden &ord, const registros::Bloque &b, Avance &barra, std::size_t hechos,
               std::size_t total);

}  // namespace herramienta
