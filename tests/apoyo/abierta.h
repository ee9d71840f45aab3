// Test support: a line of the line calls that closes at the end of the scope.
#pragma once

#include "dv-linea.h"

namespace prueba {

struct Abierta {
    explicit Abierta(dv_linea_t *linea) : l(linea) {}
    ~Abierta() { dv_linea_cerrar(l); }
    Abierta(const Abierta &) = delete;
    Abierta &operator=(const Abierta &) = delete;
    dv_linea_t *l;
};

}  // namespace prueba
