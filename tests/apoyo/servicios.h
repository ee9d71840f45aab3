// The board's services as the tests, the soak and the fuzz target see them:
// one order, their names, the request frames and the answers, all read from
// the protocol's description (dv-protocolo.h).
#pragma once

#include "dv-protocolo.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace servicios {

// The fixed set of services that the wire services, the engine and their
// tests serve (the first DV_SERVICIOS_MOTOR rows of the protocol table): a
// later row is served by the line calls only and is not named here, so the
// switches over Servicio stay whole when the table grows.  The tests of
// every row go over the table itself (dv_servicio_t, DV_SERVICIOS).
enum class Servicio {
    ping = DV_SERVICIO_PING,
    id = DV_SERVICIO_ID,
    store = DV_SERVICIO_STORE,
    load = DV_SERVICIO_LOAD,
};

// Every service of the fixed set once, in this order everywhere (the tests'
// cycles over services step through it).
inline constexpr std::array<Servicio, DV_SERVICIOS_MOTOR> kFijos{Servicio::ping, Servicio::id,
                                                                 Servicio::store, Servicio::load};

constexpr bool cada_servicio_fijo_una_vez()
{
    for (int s = 0; s < DV_SERVICIOS_MOTOR; ++s) {
        int veces = 0;
        for (Servicio t : kFijos)
            veces += static_cast<int>(t) == s ? 1 : 0;
        if (veces != 1)
            return false;
    }
    return true;
}
static_assert(cada_servicio_fijo_una_vez(), "kFijos names every service of the fixed set once");

// The `k`-th service of the cycle, for any k >= 0.
inline constexpr Servicio ciclo(std::size_t k) { return kFijos[k % kFijos.size()]; }

// The place of `s` in the cycle: ciclo(indice(s)) == s.
inline constexpr std::size_t indice(Servicio s)
{
    std::size_t i = 0;
    while (i < kFijos.size() && kFijos[i] != s)
        ++i;
    return i;
}

inline const dv_protocolo_t &fila(Servicio s) { return dv_protocolo[static_cast<int>(s)]; }

inline const char *nombre(Servicio s) { return fila(s).nombre; }

// The request frame: address low byte first, the low 8 bits of the value.
inline std::vector<std::uint8_t> trama(Servicio s, int dir = 0, int valor = 0)
{
    char t[DV_PETICION_MAX] = {};
    const int n = dv_protocolo_trama(static_cast<dv_servicio_t>(s), static_cast<unsigned>(dir),
                                     static_cast<unsigned>(valor), t);
    return {t, t + n};
}

// The first byte of the right answer, and the answer's length.
inline std::uint8_t letra(Servicio s) { return fila(s).letra_respuesta; }

inline std::size_t largo_respuesta(Servicio s)
{
    return static_cast<std::size_t>(fila(s).largo_respuesta);
}

// The length of a request frame that starts with `b`, or 0 when no
// service's request starts so.
inline std::size_t largo_peticion(int b)
{
    const int s = dv_protocolo_servicio(b);
    return s < 0 ? 0 : static_cast<std::size_t>(dv_protocolo[s].largo_peticion);
}

// Whether `b` is the first byte of any right answer.
inline bool es_letra(int b)
{
    for (const auto &p : dv_protocolo)
        if (p.letra_respuesta == b)
            return true;
    return false;
}

}  // namespace servicios
