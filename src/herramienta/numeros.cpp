// Number parsing for the command line.
#include "numeros.h"

#include <charconv>
#include <cmath>

namespace numeros {

std::optional<std::uint32_t> entero(std::string_view texto, std::uint32_t min, std::uint32_t max)
{
    int base = 10;
    if (texto.size() > 2 && texto[0] == '0' && (texto[1] == 'x' || texto[1] == 'X')) {
        base = 16;
        texto.remove_prefix(2);
    }
    if (texto.empty() || texto[0] == '+' || texto[0] == '-')
        return std::nullopt;
    std::uint64_t v = 0;
    const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), v, base);
    if (ec != std::errc{} || fin != texto.data() + texto.size() || v < min || v > max)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

bool es_entero(std::string_view texto)
{
    bool hex = false;
    if (texto.size() > 2 && texto[0] == '0' && (texto[1] == 'x' || texto[1] == 'X')) {
        hex = true;
        texto.remove_prefix(2);
    }
    if (texto.empty())
        return false;
    for (char c : texto) {
        const bool cifra = c >= '0' && c <= '9';
        const bool letra = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!cifra && !(hex && letra))
            return false;
    }
    return true;
}

bool son_segundos(std::string_view texto)
{
    bool cifra = false;
    int puntos = 0;
    for (char c : texto) {
        if (c == '.')
            ++puntos;
        else if (c >= '0' && c <= '9')
            cifra = true;
        else
            return false;
    }
    return cifra && puntos <= 1;
}

std::optional<double> segundos(std::string_view texto, double max)
{
    if (texto.empty() || texto[0] == '+' || texto[0] == '-')
        return std::nullopt;
    for (char c : texto)
        if ((c < '0' || c > '9') && c != '.')
            return std::nullopt;
    double v = 0;
    const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), v,
                                           std::chars_format::fixed);
    if (ec != std::errc{} || fin != texto.data() + texto.size() || !std::isfinite(v) || v > max)
        return std::nullopt;
    return v;
}

}  // namespace numeros
