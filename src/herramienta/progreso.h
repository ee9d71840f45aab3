// A progress bar for long work, drawn on standard error when that is a
// terminal: bytes done and total, rate and time left.  Inactive bars print
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace progreso {

class Barra {
public:
    // `activa` says whether to draw at all; `que` names the work.  The
    // time left counts `despues` more units at the same rate: the work that
    // follows this bar's (a verify's reads after the writing).
    Barra(bool activa, std::string que, std::size_t total, std::size_t despues = 0);
    ~Barra();
    Barra(const Barra &) = delete;
    Barra &operator=(const Barra &) = delete;

    // `hechos` bytes of the total are done.
    void avanzar(std::size_t hechos);
    // Takes the bar off the terminal (it comes back at the next avanzar()).
    void terminar();
    // The total grows to `total` (work added on the way).
    void ampliar(std::size_t total) { total_ = total; }

private:
    void dibujar(std::size_t hechos);

    using Reloj = std::chrono::steady_clock;
    bool activa_;
    std::string que_;
    std::size_t total_;
    std::size_t despues_;
    Reloj::time_point inicio_;
    Reloj::time_point ultimo_{};
    bool dibujada_ = false;
};

// Whether standard error is a terminal.
bool es_terminal();

}  // namespace progreso
