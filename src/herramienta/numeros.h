// Numbers on the command line: decimal or 0x hexadecimal integers, and
// seconds as decimal fractions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace numeros {

// An integer from `min` to `max`, in decimal or with a 0x/0X prefix in
// hexadecimal; nothing else in the text (no sign, no blanks).
std::optional<std::uint32_t> entero(std::string_view texto, std::uint32_t min, std::uint32_t max);

// Whether `texto` is written as entero() reads numbers, whatever its value:
// the difference between "not a number" and "out of range".
bool es_entero(std::string_view texto);

// Seconds, 0 or more and at most `max`: "1", "0.25", ".5".
std::optional<double> segundos(std::string_view texto, double max);
// Whether `texto` is written as segundos() reads them, whatever its value.
bool son_segundos(std::string_view texto);

}  // namespace numeros
