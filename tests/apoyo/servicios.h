// The board's four services as the tests, the soak and the fuzz target see
// them: one order, their names, the request frames and the answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace servicios {

// In this order everywhere.
enum class Servicio { ping, id, store, load };
inline constexpr std::array<Servicio, 4> kTodos{Servicio::ping, Servicio::id, Servicio::store,
                                                Servicio::load};

inline const char *nombre(Servicio s)
{
    switch (s) {
    case Servicio::ping:
        return "PING";
    case Servicio::id:
        return "ID";
    case Servicio::store:
        return "STORE";
    case Servicio::load:
        return "LOAD";
    }
    return "?";
}

// The request frame: address low byte first, the low 8 bits of the value.
inline std::vector<std::uint8_t> trama(Servicio s, int dir = 0, int valor = 0)
{
    const auto lo = static_cast<std::uint8_t>(dir & 0xFF);
    const auto hi = static_cast<std::uint8_t>((dir >> 8) & 0xFF);
    switch (s) {
    case Servicio::ping:
        return {'P'};
    case Servicio::id:
        return {'I'};
    case Servicio::store:
        return {'S', lo, hi, static_cast<std::uint8_t>(valor & 0xFF)};
    case Servicio::load:
        return {'L', lo, hi};
    }
    return {};
}

// The first byte of the right answer, and the answer's length.
inline std::uint8_t letra(Servicio s)
{
    switch (s) {
    case Servicio::ping:
        return 'O';
    case Servicio::id:
        return 'I';
    case Servicio::store:
        return 'S';
    case Servicio::load:
        return 'L';
    }
    return 0;
}

inline std::size_t largo_respuesta(Servicio s)
{
    return s == Servicio::id ? 4 : s == Servicio::load ? 2 : 1;
}

// Whether `b` is the first byte of any right answer.
inline bool es_letra(int b) { return b == 'O' || b == 'I' || b == 'S' || b == 'L'; }

}  // namespace servicios
