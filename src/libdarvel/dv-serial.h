/**
 * @file dv-serial.h
 * @brief dv-serial: the serial line to the board.
 *
 * Opens the serial device that leads to the board, puts it into the one
 * line setting that the board's server speaks (9600 baud both ways, 8 data
 * bits, no parity, 1 stop bit, raw bytes with no processing of any kind,
 * reads that return as soon as one byte is there), writes request bytes to
 * it and closes it.  Reading the answers is done by the wire services of
 * dv-tramas.h.
 *
 * State: none.  The caller owns the descriptor that dv_serial_open()
 * returns and closes it when it is done, with dv_serial_close() (or the
 * platform's close, which does not wait for a late answer); the library
 * only keeps its number once it is bound (dv_tramas_init(),
 * dvm_motor_init()).
 *
 * After a failure: dv_serial_open() leaves no descriptor open; the device
 * may have had its pending bytes discarded, unless it was in use (EBUSY).  dv_serial_enviar() reports
 * nothing: a write that fails shows as a time-out or an error of the
 * service that sent it.
 *
 * Threads: both calls may run on any thread at any time.  Two writers on the
 * same line may mix their frames, so on a bound line only the wire
 * services (or the engine) should write.
 *
 * @since 1.0.1
 */
#ifndef DV_SERIAL_H
#define DV_SERIAL_H

#include "dv-api.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Opens and sets up the serial device at @p disp.
 *
 * Opens the device read-write, not as the controlling terminal, closed on
 * exec, and without waiting for a carrier; refuses a line that another
 * program holds without a flock (a live UUCP lock file of it, or another
 * process that has the terminal open: see dv-puertos.h); takes the line for
 * this open file (an exclusive flock(), the convention of serial programs
 * on this system, and the terminal's exclusive mode; no UUCP lock file,
 * since the library does not see the descriptor's close: the line calls of
 * dv-linea.h take one); discards its pending input,
 * then its pending output, and applies the board's line settings at once.
 * The settings are built from nothing: whatever the device was set to
 * before does not survive.  The descriptor returned is blocking.  The lock
 * ends with the descriptor: at close, at exit, or when the process dies.
 *
 * @param[in] disp  path of the serial device, e.g. "/dev/ttyS0".
 * @return the open descriptor (0 or more), or -1 when the device cannot be
 *         opened or set up.  On -1 no descriptor is left open and errno
 *         holds the reason of the step that failed: EBUSY when another
 *         open file holds the line's lock or another program holds the
 *         line (dv_puerto_titular() names it), in which case nothing of the
 *         line has been touched.
 *
 * Thread safety: may be called from any thread; the module keeps no state.
 * @since 1.0.1
 */
DV_API int dv_serial_open(const char *disp);

/**
 * @brief Writes @p tam bytes at @p trama to the line @p serial_fd.
 *
 * The bytes go out unchanged in one write.  The call neither waits for them
 * to leave the line nor reports the outcome, and a short write is not
 * completed.  Nothing is written when @p tam is 0 or less.
 *
 * @param[in] serial_fd  descriptor of the open line (dv_serial_open()).
 * @param[in] trama      the bytes to send.
 * @param[in] tam        how many bytes of @p trama to send.
 *
 * Thread safety: may be called from any thread; bytes written to the same
 * line by two threads at once may interleave.
 * @since 1.0.1
 */
DV_API void dv_serial_enviar(int serial_fd, const char *trama, int tam);

/**
 * @brief Closes the line @p serial_fd that dv_serial_open() opened.
 *
 * When the line is bound to the wire services or to the engine and a
 * request on it timed out a moment ago, its answer may still be on its
 * way: what is left of the unsettled time after that time-out (at most one
 * answer limit, 100 ms) passes first and what came meanwhile is discarded,
 * with the line still held, so that the late answer cannot meet the next
 * program that opens the line.  The line is then unbound (a later service
 * call on it fails with EBADF, see dv_tramas_init()), taken out of the
 * terminal's exclusive mode and closed, its lock with it.  Through the
 * engine, the exchange in course (if any) ends first.
 *
 * @param[in] serial_fd  descriptor of the open line.
 * @return 0, or -1 with errno as the platform's close gives it (EBADF for
 *         a descriptor that is not open).
 *
 * Thread safety: any thread; once per descriptor, and not while a wire
 * service runs on it on another thread (the engine-backed calls may run).
 * @since 1.2.0
 */
DV_API int dv_serial_close(int serial_fd);

#ifdef __cplusplus
}
#endif

#endif /* DV_SERIAL_H */
