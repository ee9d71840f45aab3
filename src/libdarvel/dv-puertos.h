/**
 * @file dv-puertos.h
 * @brief dv-puertos: the serial ports of the machine as programs see them;
 *        for now, who holds one.
 *
 * A serial line belongs to one program at a time, but the programs of this
 * system say so in three ways, and many in only one of them:
 *
 * - an exclusive flock() on the device (this library, terminal programs);
 * - a UUCP lock file in /run/lock or /var/lock holding the holder's process
 *   id, as ten ASCII columns and a line end or as a binary int, and named
 *   "LCK..NAME" or "LCK.MMM.mmm": NAME is the device's base name, or its
 *   whole path without a leading "/dev/" and with every '/' turned into
 *   '_' (the path as given and the device's real path, all four names are
 *   looked at); MMM and mmm are the device's major and minor numbers, three
 *   digits each.  A file whose process is gone is stale and means nothing;
 * - nothing at all: the program merely has the device open.
 *
 * The line calls (dv-linea.h) and dv_serial_open() refuse a line that is
 * held in any of these ways.  Open descriptors are found in /proc/PID/fd:
 * a process sees those of its own user only, unless it is root.  Not a
 * holder: this process itself; a program of this library that shares the
 * line (DV_COMPARTIDA; such a program marks its descriptor with an
 * open-file read lock for its life, or holds the line's flock for an
 * exchange); and, on a pseudo-terminal, a process that holds its master
 * side, which is the far end of the line and not a user of it.
 *
 * State: none.  Nothing is allocated.
 *
 * @since 1.2.0
 */
#ifndef DV_PUERTOS_H
#define DV_PUERTOS_H

#include "dv-api.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Who holds the serial device at @p ruta.
 *
 * Looks, in this order, for the process that holds the device's flock
 * (/proc/locks), for a UUCP lock file whose process lives, and for another
 * process that has the device open (see the top).  The first one found is
 * the holder.  Nothing is changed: a stale lock file is left where it is.
 *
 * @param[in]  ruta   the device's path, as it would be opened.
 * @param[out] pid    the holder's process id; 0 when there is no holder, or
 *                    when the holder cannot be told (a flock of a process
 *                    of another pid namespace).  May be NULL.
 * @param[out] orden  the holder's command name, as /proc/PID/comm gives it,
 *                    cut to @p tam - 1 bytes and ended by a NUL; "" when
 *                    there is no holder or its name cannot be read (the
 *                    process id is kept then).  May be NULL if @p tam is 0.
 * @param[in]  tam    the size of @p orden in bytes; 16 holds any name.
 * @return 1 when the device is held, 0 when nothing holds it as far as
 *         this process can see, -1 with errno when @p ruta cannot be
 *         looked at (EINVAL for a NULL @p ruta or a NULL @p orden with a
 *         size; the reason of stat() otherwise).  The outputs are written on
 *         0 and 1.
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_puerto_titular(const char *ruta, int *pid, char *orden, size_t tam);

#ifdef __cplusplus
}
#endif

#endif /* DV_PUERTOS_H */
