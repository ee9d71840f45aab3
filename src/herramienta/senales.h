// The signals that end a run.
//
// SIGINT, SIGTERM and SIGHUP only set a flag, without SA_RESTART, and
// write a byte into a pipe that is never read: every job's wait watches the
// pipe, so that a signal taken by any thread, at any moment, ends every
// wait at once.  The work looks at the flag between requests and in its
// waits, cleans up (the bar, the temporary file, the line) and main() then
// ends by the same signal.  SIGPIPE is ignored: a reader that went away is
// an EPIPE of standard output, which ends the run the ordinary way.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

namespace herramienta {

// The signal that came (0: none).
extern volatile sig_atomic_t senal_recibida;
// The pipe that a signal writes into: [0] is readable once one came.
extern int tubo_senal[2];

// The handler: also what ends every wait from inside (serve's failures).
void al_recibir(int s);

void instalar_senales();

// Sleeps `s` seconds or until one of the signals comes, whichever is first;
// a signal that came before the call ends it at once (its byte is in the
// pipe).  With `salida` (a descriptor that is written to), it ends too when
// that one's reader has gone (a pipe or socket whose other end closed), and
// says so.
bool dormir(double s, int salida = -1);

double segundos_desde(std::chrono::steady_clock::time_point t0);

// Ends the run for a signal that came; `parcial` tells how far it got.
[[noreturn]] void interrumpir(const std::string &parcial = {});

// interrumpir() if a signal came.
void revisar(const std::string &parcial = {});

// Ends the process by `s` with its default action, as if never caught.
[[noreturn]] void morir_por(int s);

}  // namespace herramienta
