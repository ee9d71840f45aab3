// The canonical hex dump, line for line as `hexdump -C -s DIR -n N` prints
// the same bytes of a memory image: 16 bytes a line with addresses counted
// from `dir`, a full line equal to the one before squeezed into "*", and the
// end address on the last line.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace volcado {

std::string canonico(std::uint32_t dir, std::span<const std::uint8_t> datos);

}  // namespace volcado
