/*
 * dv-motor: the service engine and the engine-backed calls.
 *
 * dvm_motor_init binds the wire services to an open serial descriptor and
 * starts one engine thread, the only thread that then touches the line.
 * dvm_ping, dvm_id, dvm_store and dvm_load may be called from any number of
 * threads at once: each hands its request to the engine, waits for its own
 * answer and returns the wire service's result (1 success, 0 time-out,
 * -1 error).  Requests are served one at a time, in the order in which the
 * callers arrived.  Outputs are written only when the result is 1.
 *
 * A call is no cancellation point: a thread cancelled inside it finishes
 * the call, and the cancel acts at its next cancellation point.  In a child
 * made by fork there is no engine: the calls return -1 at once until the
 * child calls dvm_motor_init, which starts an engine of its own.
 */
#ifndef DV_MOTOR_H
#define DV_MOTOR_H

#include "dv-tramas.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Binds the wire services to `fd` (from dv_serial_open) and starts the
 * engine thread.  Call it before any service call.
 * A later call starts no further thread: it binds the new descriptor,
 * waiting until the exchange on the line (if any) is over, and the running
 * engine serves every later request on it.  If the thread cannot be
 * created, every service call returns -1 at once until a later call starts
 * it.
 */
DV_API void dvm_motor_init(int fd);

/* PING through the engine.  Returns 1, 0 or -1. */
DV_API int dvm_ping(void);

/*
 * ID through the engine.  Returns 1, 0 or -1; on 1 writes the server type,
 * microcontroller and board-and-version codes, otherwise leaves them as
 * they were.
 */
DV_API int dvm_id(byte *is, byte *im, byte *ipv);

/* STORE of `valor` at `dir` through the engine.  Returns 1, 0 or -1. */
DV_API int dvm_store(int dir, int valor);

/*
 * LOAD of `dir` through the engine.  Returns 1, 0 or -1; on 1 writes the
 * value (the board's byte taken as signed) to `*valor`, otherwise leaves it
 * as it was.
 */
DV_API int dvm_load(int dir, int *valor);

#ifdef __cplusplus
}
#endif

#endif /* DV_MOTOR_H */
