// Canonical hex dump.
#include "volcado.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace volcado {

std::string canonico(std::uint32_t dir, std::span<const std::uint8_t> datos)
{
    constexpr std::size_t kLinea = 16;
    std::string s;
    char buf[16];
    bool en_estrella = false;
    for (std::size_t i = 0; i < datos.size(); i += kLinea) {
        const std::size_t n = std::min(kLinea, datos.size() - i);
        if (n == kLinea && i >= kLinea &&
            std::memcmp(datos.data() + i, datos.data() + i - kLinea, kLinea) == 0) {
            if (!en_estrella)
                s += "*\n";
            en_estrella = true;
            continue;
        }
        en_estrella = false;
        std::snprintf(buf, sizeof buf, "%08x  ", static_cast<unsigned>(dir + i));
        s += buf;
        for (std::size_t k = 0; k < kLinea; ++k) {
            if (k == 8)
                s += ' ';
            if (k < n) {
                std::snprintf(buf, sizeof buf, "%02x ", datos[i + k]);
                s += buf;
            } else {
                s += "   ";
            }
        }
        s += " |";
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t b = datos[i + k];
            s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        s += "|\n";
    }
    std::snprintf(buf, sizeof buf, "%08x\n", static_cast<unsigned>(dir + datos.size()));
    s += buf;
    return s;
}

}  // namespace volcado
