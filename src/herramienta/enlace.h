// The board through libdarvelh's engine, with the tool's retries: a request
// that timed out or got a wrong answer is tried again, up to `reintentos`
// more times.  Results are the library's DV_OK, DV_TIMEOUT and DV_ERROR, of
// the last attempt.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace enlace {

struct Id {
    std::uint8_t is = 0, im = 0, ipv = 0;
};

// The process that holds the lock of an open line.
struct Dueno {
    pid_t pid = 0;
    std::string orden;  // its command name, as /proc/PID/comm gives it
};

// Who holds the flock of `dispositivo`, from /proc/locks and /proc/PID/comm;
// nothing when that cannot be told (no such entry, no /proc, a process of
// another namespace).
std::optional<Dueno> dueno(const std::string &dispositivo);

class Placa {
public:
    // Takes the line `fd` (from dv_serial_open) and starts the engine on it.
    Placa(int fd, int reintentos);
    // Clears the terminal's exclusive mode and closes the line.
    ~Placa();
    Placa(const Placa &) = delete;
    Placa &operator=(const Placa &) = delete;

    // Attempts made by the last request.
    int intentos() const { return intentos_; }

    // `ms`: the round trip of the answered attempt.
    int ping(double &ms);
    int id(Id &id);
    int load(std::uint32_t dir, std::uint8_t &valor);
    int store(std::uint32_t dir, std::uint8_t valor);

private:
    template <typename F>
    int con_reintentos(F llamada);

    int fd_ = -1;
    int reintentos_;
    int intentos_ = 0;
};

}  // namespace enlace
