/**
 * @file dv-motor.h
 * @brief dv-motor: the service engine and the engine-backed calls.
 *
 * dvm_motor_init() binds the wire services of dv-tramas.h to an open
 * serial descriptor and starts one engine thread, the only thread that
 * then touches the line.  dvm_ping(), dvm_id(), dvm_store() and dvm_load()
 * hand their request to the engine, wait for their own answer and return
 * the wire service's result unchanged: DV_OK, DV_TIMEOUT or DV_ERROR.
 * Their outputs are written only on DV_OK; on any other result they keep
 * what the caller had in them (unlike dv_id() and dv_load(), which set
 * theirs to 0).
 *
 * The line after a failure is the wire service's (see dv-tramas.h): after
 * a time-out it has been discarded, after a wrong answer it has settled
 * and been discarded, so the next request starts clean.  The engine never
 * tries again and prints nothing for a failure.
 *
 * Threads: the four service calls may be made from any number of threads
 * at once.  Requests are served one at a time, in the order in which the
 * callers arrived, and each caller receives the answer to its own request;
 * a call waits for the exchange in progress and for the callers before it,
 * each exchange bounded in time by the wire service.  dvm_motor_init() may
 * also run while they do: a new descriptor is bound only between two
 * exchanges.  So may dv_serial_close() of the engine's line: it waits for
 * the exchange in course and for what is left of the time after a time-out,
 * then leaves the engine on no line, so that later calls fail at once.  While the engine runs, the program does not call the wire
 * services of dv-tramas.h itself, whose bytes would mix with the engine's
 * on the line.
 *
 * A call is no cancellation point: a thread cancelled inside it finishes
 * the call, and the cancel acts at its next cancellation point.  In a child
 * made by fork there is no engine: the calls return DV_ERROR at once until
 * the child calls dvm_motor_init(), which starts an engine of its own.
 *
 * Before the first dvm_motor_init() every service call returns DV_ERROR
 * at once and writes nothing.  The engine thread, once started, serves
 * requests until the process ends: there is no call that stops it.
 * Nothing is allocated; the records of a request live on its caller's
 * stack.
 *
 * @since 1.0.1
 */
#ifndef DV_MOTOR_H
#define DV_MOTOR_H

#include "dv-tramas.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Binds the wire services to @p fd and starts the engine thread.
 *
 * Call it once the line is open and before the first service call.  A
 * later call starts no further thread: it binds the new descriptor,
 * waiting until the exchange on the line (if any) is over, and the running
 * engine serves every later request on it.  If the thread cannot be
 * created, every service call returns DV_ERROR at once until a later call
 * starts it.  The descriptor is not checked: a -1 makes every service fail
 * with DV_ERROR (see dv_tramas_init()).
 *
 * @param[in] fd  descriptor of the open line (dv_serial_open()); it stays
 *                the caller's, to close when it is done.
 *
 * Thread safety: any thread, also while service calls run.
 * @since 1.0.1
 */
DV_API void dvm_motor_init(int fd);

/**
 * @brief PING through the engine.
 *
 * @retval DV_OK       the server answered.
 * @retval DV_TIMEOUT  no answer within 100 ms.
 * @retval DV_ERROR    a wrong answer, a failed line, or no engine running.
 *
 * Thread safety: any number of threads at once.
 * @since 1.0.1
 */
DV_API int dvm_ping(void);

/**
 * @brief ID through the engine: which server, microcontroller and board.
 *
 * @param[out] is   server type, written only on DV_OK.
 * @param[out] im   microcontroller, written only on DV_OK.
 * @param[out] ipv  board number (high nibble) and version (low nibble),
 *                  written only on DV_OK.
 * @retval DV_OK       the three codes are in @p is, @p im and @p ipv.
 * @retval DV_TIMEOUT  no answer within 100 ms; the three are left as they
 *                     were.
 * @retval DV_ERROR    a wrong or short answer, a failed line, or no engine
 *                     running; the three are left as they were.
 *
 * Thread safety: any number of threads at once.
 * @since 1.0.1
 */
DV_API int dvm_id(byte *is, byte *im, byte *ipv);

/**
 * @brief STORE through the engine: writes one byte of the board's memory.
 *
 * @param[in] dir    board memory address; its low 16 bits are sent.
 * @param[in] valor  value to write; its low 8 bits are sent.
 * @retval DV_OK       the board has stored the byte.
 * @retval DV_TIMEOUT  no answer within 100 ms.
 * @retval DV_ERROR    a wrong answer, a failed line, or no engine running.
 *
 * Thread safety: any number of threads at once.
 * @since 1.0.1
 */
DV_API int dvm_store(int dir, int valor);

/**
 * @brief LOAD through the engine: reads one byte of the board's memory.
 *
 * @param[in]  dir    board memory address; its low 16 bits are sent.
 * @param[out] valor  the byte read, taken as a signed 8-bit number
 *                    (-128 to 127; mask with 0xFF for 0 to 255), written
 *                    only on DV_OK.
 * @retval DV_OK       the value is in @p valor.
 * @retval DV_TIMEOUT  no answer within 100 ms; @p valor is left as it was.
 * @retval DV_ERROR    a wrong or short answer, a failed line, or no engine
 *                     running; @p valor is left as it was.
 *
 * Thread safety: any number of threads at once.
 * @since 1.0.1
 */
DV_API int dvm_load(int dir, int *valor);

#ifdef __cplusplus
}
#endif

#endif /* DV_MOTOR_H */
