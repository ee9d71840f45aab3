/**
 * @file dv-puertos.h
 * @brief dv-puertos: the serial ports of the machine as programs see them:
 *        who holds one, its FTDI latency timer, and the words of the
 *        reasons that the line calls give.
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

/**
 * @brief The words of a reason that a call of this library gave in errno.
 *
 * The library's own reasons of a failed exchange, in Spanish and UTF-8:
 * EBADMSG "respuesta inesperada" (a wrong or short answer), EPIPE "la línea
 * se cerró (¿se desconectó el adaptador?)", EBADF "la línea se abrió antes
 * de fork() y no sirve en este proceso", ETIMEDOUT "la placa no responde";
 * any other value gives the system's text, strerror()'s, in the language
 * of the locale.  A caller that names the request puts it behind the words
 * ("... a PING", "... en PING").
 *
 * @param[in] errno_valor  an errno value.
 * @return the text, never NULL; it is not to be freed or changed, and lives
 *         as long as the library (the system's text: until the next call
 *         of strerror() in the same thread).
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API const char *dv_razon(int errno_valor);

/**
 * @name The FTDI latency timer
 *
 * An FTDI adapter holds what it receives for up to its latency timer (16 ms
 * by default) before it passes it on: every answer comes that much later.
 * The timer is SYSFS/dev/char/MAJOR:MINOR/device/latency_timer of the
 * device's node; dv_latencia_bajar() lowers it to 1 ms and
 * dv_latencia_restaurar() puts it back, through the descriptor that lowered
 * it, kept open: on the device that it was set on, or, once that device is
 * gone (its number may by then be another adapter's), on none.
 *
 * Shared runs (@p compartida) on one port keep it low for as long as any
 * of them is there, and the last to end puts back what it was before the
 * first lowered it: each holds an open-file read lock on the byte
 * DV_MARCAS_LATENCIA + N of the device, N being that value (0 to 255), and
 * reads or changes the timer and the marks only under an open-file write
 * lock on the byte DV_MARCAS_LATENCIA + 256.  (The line calls' own marks
 * are on the device's first bytes.)  The darvel tool and the Python
 * package use these calls, so their runs share the marks.
 * @{
 */

/** The first byte of the shared runs' marks on a device. */
#define DV_MARCAS_LATENCIA (1L << 20)

/** The udev rule shipped with the library that sets the timer to 1 ms. */
#define DV_REGLA_UDEV "99-darvel-ftdi-latencia.rules"

/** What dv_latencia_bajar() found. */
enum {
    DV_LATENCIA_SIN = 0,    /**< the device has none (not FTDI, a pseudo-terminal) */
    DV_LATENCIA_BAJA = 1,   /**< it was 1 ms (or less) already: nothing done */
    DV_LATENCIA_BAJADA = 2, /**< it was above and is now 1 ms (or another shared run has it low) */
    DV_LATENCIA_FIJA = 3    /**< it is above 1 ms and could not be written */
};

/**
 * @brief A latency timer lowered by dv_latencia_bajar(), held by the caller.
 *
 * The caller's memory; the fields whose names end in '_' are the library's.
 */
typedef struct dv_latencia {
    int estado;              /**< DV_LATENCIA_SIN, _BAJA, _BAJADA or _FIJA */
    int antes_ms;            /**< what it was before it was lowered (0 for _SIN) */
    int error;               /**< DV_LATENCIA_FIJA: the errno of the write */
    char temporizador[512];  /**< the timer's path ("" for _SIN) */
    int pendiente_;          /**< lowered and not yet put back */
    int marcas_;             /**< shared: the device, open for its mark, or -1 */
    int fd_;                 /**< pending: the timer, open for writing, or -1 */
} dv_latencia_t;

/**
 * @brief Lowers the latency timer of the device at @p dispositivo to 1 ms.
 *
 * @param[out] l            filled in; dv_latencia_restaurar() takes it
 *                          back (always call it, whatever the state).
 * @param[in]  dispositivo  the device's path.
 * @param[in]  sysfs        the root of sysfs ("/sys"); NULL for "/sys".
 * @param[in]  compartida   non-zero for a shared run (see above); the
 *                          device is opened for the marks then (if it
 *                          cannot be, the run is as if alone).
 * @return l->estado, or -1 with errno EINVAL for a NULL @p l or
 *         @p dispositivo.  A device that is not a character device, or has
 *         no timer, gives DV_LATENCIA_SIN.
 *
 * Thread safety: any thread; one @p l at a time.
 * @since 1.2.0
 */
DV_API int dv_latencia_bajar(dv_latencia_t *l, const char *dispositivo, const char *sysfs,
                             int compartida);

/**
 * @brief Puts the timer back as dv_latencia_bajar() found it, once: for a
 *        shared run, only when no other shared run's mark is left.
 *
 * A failure has nobody to tell, and a timer left at 1 ms does no harm.
 * Closes what @p l holds; a second call (or one on an @p l of any other
 * state) does nothing.
 *
 * @param[in,out] l  from dv_latencia_bajar(); NULL does nothing.
 *
 * Thread safety: any thread; one @p l at a time.
 * @since 1.2.0
 */
DV_API void dv_latencia_restaurar(dv_latencia_t *l);

/**
 * @brief The warning for a DV_LATENCIA_FIJA timer, in Spanish and UTF-8,
 *        naming the timer and the udev rule that sets it.
 *
 * @param[in]  l      from dv_latencia_bajar().
 * @param[out] texto  the text, cut to @p tam - 1 bytes and NUL-ended; ""
 *                    for any other state.
 * @param[in]  tam    the size of @p texto; 1024 holds any warning.
 * @return the length of the whole text (as snprintf()), or -1 with errno
 *         EINVAL for a NULL @p l, or a NULL @p texto with a size.
 *
 * Thread safety: any thread.
 * @since 1.2.0
 */
DV_API int dv_latencia_aviso(const dv_latencia_t *l, char *texto, size_t tam);

/** @} */

/**
 * @name Device selectors
 *
 * A selector names a serial port by its adapter or its board instead of
 * its path:
 * - "usb:VID:PID" and "usb:VID:PID:SERIAL" (VID, PID: 1 to 4 hexadecimal
 *   digits; the serial number is all the rest, not empty);
 * - "serie:SERIAL", the adapter's serial number;
 * - "ubicacion:LOCATION", the adapter's place on the USB tree ("1-1.6");
 * - "placa:IDENTIFICATION", the free port whose board answers ID with that
 *   identification line ("DV-GENERIC-68HC11E2-BRAMEL-1").
 * Anything else is a path (or a network line) and is taken as it is.
 * @{
 */

/** What dv_selector_leer() found. */
enum {
    DV_SELECTOR_RUTA = 0,      /**< not a selector: a path */
    DV_SELECTOR_USB = 1,       /**< vid, pid, and valor: the serial number or NULL */
    DV_SELECTOR_SERIE = 2,     /**< valor: the serial number */
    DV_SELECTOR_UBICACION = 3, /**< valor: the location */
    DV_SELECTOR_PLACA = 4      /**< valor: the identification line */
};

/** A selector taken apart by dv_selector_leer(). */
typedef struct dv_selector {
    int tipo;           /**< DV_SELECTOR_RUTA, _USB, _SERIE, _UBICACION or _PLACA */
    unsigned vid, pid;  /**< DV_SELECTOR_USB: 0 to 0xFFFF */
    const char *valor;  /**< inside the text given, up to its end; NULL where there is none */
} dv_selector_t;

/**
 * @brief Takes a device selector apart.
 *
 * @param[in]  texto  the selector or path.
 * @param[out] s      what it is; valor points into @p texto.
 * @return s->tipo, or -1 with errno EINVAL for a NULL argument or a
 *         malformed selector (a known prefix with what follows it wrong).
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_selector_leer(const char *texto, dv_selector_t *s);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* DV_PUERTOS_H */
