// Test support: a simulated board with the library's serial line open on it.
#pragma once

#include "darvel.h"
#include "placa_sim.h"

#include <unistd.h>

#include <chrono>
#include <memory>

namespace prueba {

using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A board on a pseudo-terminal and the descriptor that dv_serial_open gave
// for it; the descriptor is closed and the board stopped at the end.
struct Linea {
    explicit Linea(placa_sim::Config config = {})
        : placa(std::make_unique<placa_sim::Placa>(std::move(config))),
          fd(dv_serial_open(placa->ruta().c_str()))
    {
    }
    ~Linea()
    {
        if (fd >= 0)
            close(fd);
    }
    Linea(const Linea &) = delete;
    Linea &operator=(const Linea &) = delete;

    std::unique_ptr<placa_sim::Placa> placa;
    int fd;
};

// Milliseconds from `desde` to now.
inline double ms_desde(Reloj::time_point desde)
{
    return std::chrono::duration<double, std::milli>(Reloj::now() - desde).count();
}

inline double ms_entre(Reloj::time_point a, Reloj::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace prueba
