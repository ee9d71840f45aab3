// Opening the board's line for a command, and opening it again: the
// device as given (a path, tcp://HOST:PORT, darvel://, a selector), the
// waits for a device that is not there yet or is in use, --reset, the
// latency timer, the shared line's turn, the reconnect after a hang-up,
// and the words and status of a failed request.
#pragma once

#include "enlace.h"
#include "opciones.h"
#include "progreso.h"
#include "puertos.h"
#include "salida.h"

#include "darvelh.h"

#include <cstddef>
#include <optional>
#include <string>

namespace herramienta {

// One command's run on one device.
class Orden {
public:
    Orden(const Opciones &o, std::string disp);

    // Opens the device (a path, tcp://HOST:PORT or a selector).  A device
    // that is not there yet (no such path, no port that the selector
    // names) and a line in use by another program are tried again until
    // --wait has passed; then it is status 74, or 75 naming that program.
    enlace::Placa &placa();

    // The answer limit of a probe (--timeout, else the library's).
    int limite_sondeo() const { return o_.limite_ms ? o_.limite_ms : 100; }

    // Ends the run for a failed request; `parcial` (if any) tells how far it got.
    [[noreturn]] void fallo(int r, const std::string &op, const std::string &parcial = {});

    // Why the request `op` failed with `r`, and the status that it gives.
    std::string motivo(int r, const std::string &op, int &estado) const;

    void resumen(const std::string &s) const;

    bool barra(std::size_t total) const;

    bool json() const { return en_json; }
    void json(const herramienta::json &j) const { emitir(j); }

    // A line to a board server: the network between, the exchange at the board.
    bool remota() const { return ruta_.rfind("darvel://", 0) == 0; }

    // The line is to be used as it is, not through placa()'s requests
    // (serve): a shared line's wait for its turn is then the library's own,
    // whole, at every exchange.  Before placa().
    void sin_tramos() { tramos_ = false; }

    const Opciones &o_;

private:
    // How long the open waits for a line in use, in seconds: --wait.  A
    // shared line waits for its turn so long at each request too, and at
    // least a second: another program's exchange takes a few milliseconds.
    double espera_turno() const;

    // The line to `disp` with the options' mode and settings; nothing, with
    // errno, if it does not open.  A shared line's waits for its turn are
    // the library's in slices of kTramoMs, which the tool makes as long as
    // espera_turno() (placa(), al_faltar_turno()): a signal ends them at
    // once.  Without tramos_, the library waits so long itself.  The
    // settings are filled once, at the first open (the line's own, with
    // the options that are settings of the line), and every later open (a
    // reconnection) gets the same.
    dv_linea_t *abrir(const std::string &disp);

    // Notices of waits on a terminal only, and not with -q.
    bool avisos() const { return !o_.silencio && progreso::es_terminal(); }

    void avisar_ausente(bool &avisado) const;

    // The device that a selector names, or the end of the run: none (74,
    // with the list of ports), several (64, each with its -d) or a
    // malformed selector (64).
    std::string resuelto(const puertos::Resolucion &r);

    // The FTDI latency timer at 1 ms while the line is open, unless
    // --latencia-normal (with --shared, until the last shared run ends); a
    // timer that cannot be written is said once.
    void bajar_latencia();

    // The line hung up in a request: waits up to --reconnect for the same
    // device (the same path; for a selector, the same adapter under
    // whatever name it comes back) and opens it again, with its own timer
    // lowered.  On a terminal it says once that the line was lost and once
    // that it is back.
    dv_linea_t *reconectar();

    static constexpr int kTurnoMs = 1000;
    static constexpr int kTramoMs = 50;
    bool tramos_ = true;

    static std::string ocupado(const std::string &disp);

    int reintentos_;
    double espera_;
    std::string disp_;  // as given: a path or a selector
    std::string ruta_;  // what was opened
    std::optional<puertos::Puerto> puerto_;  // a selector's port
    std::optional<puertos::Latencia> latencia_;
    bool latencia_avisada_ = false;
    std::optional<dv_linea_ajustes_t> ajustes_;  // the line's settings, from the first open
    std::optional<enlace::Placa> placa_;
};


}  // namespace herramienta
