/**
 * @file darvelh.h
 * @brief darvelh: the threaded board-link library, the header of
 *        libdarvelh.  Includes dv-motor.h (and with it dv-tramas.h), then
 *        dv-serial.h.
 *
 * @mainpage libdarvel
 *
 * libdarvel drives a microcontroller board over a serial line.  The board
 * runs a small server that answers the services of its protocol, among them
 * PING (is it there), ID (server type, microcontroller, board and version),
 * LOAD and STORE of one byte of its memory; the line calls of dv-linea.h
 * serve every one.  The shared library libdarvelh holds all of it:
 *
 * - dv-serial.h: opens and sets up the serial device (9600 baud, 8N1, raw);
 * - dv-tramas.h: those four services as direct calls, one bounded exchange
 *   each on the calling thread, and the names of the identification codes;
 * - dv-motor.h: the service engine, one thread that runs the services for
 *   any number of calling threads, one at a time and in the order in which
 *   they came;
 * - darvelh.h (this header) for threaded programs, darvel.h for
 *   single-threaded ones; dv-version.h tells the version; dv-api.h marks
 *   the exported calls.
 *
 * A threaded program opens the line with dv_serial_open(), calls
 * dvm_motor_init() once with its descriptor and may then call dvm_ping(),
 * dvm_id(), dvm_store() and dvm_load() from any thread.  A single-threaded
 * program may instead bind the line with dv_tramas_init() and call
 * dv_ping(), dv_id(), dv_store() and dv_load() itself.
 *
 * Results: every service returns DV_OK (1) on success, DV_TIMEOUT (0) when
 * no answer came within 100 ms, DV_ERROR (-1) on a wrong or short answer
 * or a failed line.  Outputs go through pointer arguments: the direct
 * services write theirs on every call (zero on a failure), the engine's
 * only on DV_OK.  The library prints nothing, allocates nothing, has no
 * global constructors or destructors and needs no C++ runtime.
 *
 * The line after a failure: a time-out discards the line's pending bytes
 * at once, a wrong answer lets the line settle for 500 ms and then discards
 * them, so that the next exchange starts clean.  No call tries again.
 *
 * Threads: the engine's calls from any number of threads at once; the
 * direct services one exchange at a time (they take no lock); the naming
 * calls and dv_serial_open() anywhere.
 *
 * @since 1.0.1
 */
#ifndef DARVELH_H
#define DARVELH_H

#include "dv-motor.h"
#include "dv-serial.h"
#include "dv-linea.h"
#include "dv-puertos.h"

#endif /* DARVELH_H */
