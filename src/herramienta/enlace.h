// The board through libdarvelh's engine, with the tool's retries: a request
// that timed out or got a wrong answer is tried again, up to `reintentos`
// more times.  Results are the library's DV_OK, DV_TIMEOUT and DV_ERROR, of
// the last attempt.
#pragma once

#include <cstdint>
#include <string>

namespace enlace {

struct Id {
    std::uint8_t is = 0, im = 0, ipv = 0;
};

class Placa {
public:
    // Opens `dispositivo` and starts the engine on it; abierta() tells
    // whether that worked (errno holds the reason when not).
    Placa(const std::string &dispositivo, int reintentos);
    ~Placa();
    Placa(const Placa &) = delete;
    Placa &operator=(const Placa &) = delete;

    bool abierta() const { return fd_ >= 0; }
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
