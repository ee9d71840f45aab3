/*
 * dv-serial: the serial line to the board.
 *
 * Opens the serial device, puts it into the one line setting that the board's
 * server speaks (9600 baud both ways, 8N1, raw, reads return as soon as one
 * byte is there) and writes request bytes to it.  Reading is done by the wire
 * services in dv-tramas.  The module keeps no state; the caller owns and
 * closes the descriptor.
 */
#ifndef DV_SERIAL_H
#define DV_SERIAL_H

#include "dv-api.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens the device at path `disp` read-write, not as controlling terminal,
 * discards pending input, then pending output, and applies the board's line
 * settings at once (every other setting off).
 * Returns the open descriptor (0 or more), or -1 when the device cannot be
 * opened or set up; no descriptor is left open on failure.
 */
DV_API int dv_serial_open(const char *disp);

/*
 * Writes the `tam` bytes at `trama` to `serial_fd` in one write, unchanged.
 * Neither waits for them to leave the line nor reports the outcome.
 */
DV_API void dv_serial_enviar(int serial_fd, const char *trama, int tam);

#ifdef __cplusplus
}
#endif

#endif /* DV_SERIAL_H */
