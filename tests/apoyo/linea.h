// Test support: a simulated board with the library's serial line open on it.
#pragma once

#include "darvel.h"
#include "placa_sim.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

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

// Bytes that the line holds unread, or -1.
inline int pendientes(int fd)
{
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) != 0)
        return -1;
    return n;
}

// Waits until the line holds at least `n` unread bytes; false on time-out.
inline bool esperar_pendientes(int fd, int n, std::chrono::milliseconds limite = 3000ms)
{
    const auto fin = Reloj::now() + limite;
    while (pendientes(fd) < n) {
        if (Reloj::now() > fin)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Makes the line report itself readable only once it holds `minimo` bytes,
// so that a byte can sit in its input while a service waits on it.
inline bool umbral_lectura(int fd, cc_t minimo)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    t.c_cc[VMIN] = minimo;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace prueba
