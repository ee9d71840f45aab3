// The board on one line of libdarvelh (dv-linea.h), with the tool's
// retries: a request that timed out or got a wrong answer is tried again, up
// to `reintentos` more times; one that failed for another reason (the line
// hung up, a shared line not had in time) is not.  Results are the
// library's DV_OK, DV_TIMEOUT and DV_ERROR, of the last attempt, with its
// errno in causa().
#pragma once

#include "darvelh.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace enlace {

struct Id {
    std::uint8_t is = 0, im = 0, ipv = 0;
};

// The process that holds a line.
struct Dueno {
    pid_t pid = 0;
    std::string orden;  // its command name, as /proc/PID/comm gives it; "" if unreadable
};

// Who holds `dispositivo` (its flock, a UUCP lock file, an open descriptor:
// dv_puerto_titular()); nothing when that cannot be told (nobody, no /proc,
// a process of another namespace).
std::optional<Dueno> dueno(const std::string &dispositivo);

class Placa {
public:
    // Takes the open line `l` (from dv_linea_abrir), which it closes.
    Placa(dv_linea_t *l, int reintentos);
    ~Placa();
    Placa(const Placa &) = delete;
    Placa &operator=(const Placa &) = delete;

    // Attempts made by the last request.
    int intentos() const { return intentos_; }
    // The errno of the last failed attempt: ETIMEDOUT, EBADMSG, EPIPE,
    // EBUSY...
    int causa() const { return causa_; }
    // The byte that the board sent in place of the answer letter in the
    // last failed attempt, or -1 (its answer was short, had bytes behind it,
    // or it failed otherwise).
    int erroneo() const { return erroneo_; }

    // `ms`: the round trip of the answered attempt.
    int ping(double &ms);
    int id(Id &id);
    int load(std::uint32_t dir, std::uint8_t &valor);
    int store(std::uint32_t dir, std::uint8_t valor);
    // Any other request of the line calls, with the same retries: `llamada`
    // makes it on the line that it is given (another one after a
    // reconnection) and gives the call's result.
    int intentar(const std::function<int(dv_linea_t *)> &llamada);
    // The `n` requests of `ops` as batches of the line (dv_linea_lote): a
    // request that fails is tried again as the single calls do (its retries,
    // a line opened again), and the first that fails for good ends it.
    // `hechas`: how many, from the first, gave DV_OK.
    int lote(dv_lote_op_t *ops, std::size_t n, std::size_t &hechas);

    // The open line itself, for a caller that runs its own requests (the
    // board server), without the retries.
    dv_linea_t *linea() const { return linea_; }

    // Closes the line and goes on with `l` (a line opened again).
    void cambiar(dv_linea_t *l);
    // What to do when the line hangs up (EPIPE) in a request: `f` gives a
    // line opened again, on which the request is made once more (the
    // attempts are not counted again), or nullptr, and the request fails.
    void al_colgarse(std::function<dv_linea_t *()> f) { reconectar_ = std::move(f); }
    // What to do when a shared line's turn did not come within the line's
    // own wait (EBUSY): `f`, given when the request began, says whether to
    // ask again (not counted as another attempt).  So a long wait runs in
    // short ones, between which the caller can stop.
    void al_faltar_turno(std::function<bool(std::chrono::steady_clock::time_point)> f)
    {
        otra_vez_ = std::move(f);
    }

private:
    // `previo`: a first attempt already made (a batch's request), whose
    // result stands for the first call of `llamada`.
    template <typename F>
    int con_reintentos(F llamada, const dv_lote_op_t *previo = nullptr);
    // Notes why the attempt that gave `r` failed; reads errno first.  The
    // wrong byte is the line's last, or `erroneo` when given.
    void fallido(int r, std::optional<int> erroneo = std::nullopt);

    dv_linea_t *linea_ = nullptr;
    int reintentos_;
    int intentos_ = 0;
    int causa_ = 0;
    int erroneo_ = -1;
    std::function<dv_linea_t *()> reconectar_;
    std::function<bool(std::chrono::steady_clock::time_point)> otra_vez_;
};

// The size of the next batch of a long run: it follows the line's pace, so
// that each batch takes about `objetivo` seconds (the progress and a signal
// are looked at between batches).
class Tandas {
public:
    explicit Tandas(double objetivo) : objetivo_(objetivo) {}
    std::size_t tam() const { return tam_; }
    // The last batch of `n` requests took `s` seconds.
    void medida(std::size_t n, double s);

private:
    double objetivo_;
    std::size_t tam_ = 16;
};

}  // namespace enlace
