/**
 * @file dv-puertos.h
 * @brief dv-puertos: the serial ports of the machine as programs see them:
 *        the listing of them with their USB facts, the device selectors
 *        that name one, who holds one, its FTDI latency timer, and the
 *        words of the reasons that the line calls give.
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
 *   digits each.  A file whose process is gone is stale and means nothing,
 *   and so is one whose id names a process that began after the file was
 *   written (the id was given again after its writer ended);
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
 * @name The ports of the machine
 *
 * Which ports: every entry of SYSFS/class/tty that has a `device` link (the
 * virtual terminals and the pseudo-terminals have none), except the
 * platform UARTs that have nothing behind them: a port whose device's
 * driver is serial8250 and whose `type` attribute (the UART type that the
 * driver found) is 0 or cannot be read.  The 8250 driver registers a fixed
 * number of ports whatever the machine has; a port of it with a real UART
 * shows its type and is kept, as is every port of any other driver.  The
 * device is the hardware: from Linux 6.5 the link leads to the serial
 * core's port device, under its controller (both on the bus serial-base),
 * under the UART's own device, whose driver it is.
 *
 * A port NAME is the device DEV/NAME; its DEV/serial/by-id and by-path
 * links are those that lead to the same file.  For a USB port the
 * interface is the nearest directory above the port's device (or that
 * device itself) with a bInterfaceNumber, and the adapter the nearest one
 * with an idVendor (below SYSFS); the adapter's directory name is its
 * location ("1-1.6").  An attribute is its first line without its end and
 * trailing blanks.
 *
 * The order is the natural order of the names: runs of digits compare as
 * numbers (ttyS2 before ttyS10), anything else byte by byte.
 * @{
 */

/** The size of a path field of dv_puerto_t (device, by-id, by-path). */
#define DV_PUERTO_RUTA 512
/** The size of a USB string field (serial, manufacturer, product): a USB
 *  string is at most 126 UTF-16 units, 378 bytes as UTF-8. */
#define DV_PUERTO_CADENA 384
/** The size of a short field: the tty's name, the driver, the location,
 *  the holder's command. */
#define DV_PUERTO_CORTO 64
/** How many by-id links a dv_puerto_t holds. */
#define DV_PUERTO_POR_ID 4

/** dv_puerto_t.hay: the facts that the port has. */
enum {
    DV_PUERTO_DRIVER = 1 << 0,      /**< driver */
    DV_PUERTO_USB = 1 << 1,         /**< on a USB adapter: ubicacion, interfaz */
    DV_PUERTO_VID = 1 << 2,         /**< vid */
    DV_PUERTO_PID = 1 << 3,         /**< pid */
    DV_PUERTO_SERIE = 1 << 4,       /**< serie (an attribute, maybe empty) */
    DV_PUERTO_FABRICANTE = 1 << 5,  /**< fabricante */
    DV_PUERTO_PRODUCTO = 1 << 6     /**< producto */
};

/**
 * @brief One serial port, as dv_puertos_listar() found it.
 *
 * The caller's memory.  Every text is NUL-ended; one too long for its
 * field is cut to the field's size - 1 bytes, at the start of the UTF-8
 * character that would not fit whole, and `cortado` says so; a path cut so
 * names nothing.  A field that the port has not is "" (texts), -1 (numbers)
 * or 0 (titular_pid); `hay` tells an empty text from none.
 */
typedef struct dv_puerto {
    size_t tam;                                     /**< sizeof(dv_puerto_t); see dv_puertos_listar() */
    char nombre[DV_PUERTO_CORTO];                   /**< "ttyUSB0" */
    char dispositivo[DV_PUERTO_RUTA];               /**< DEV/NAME */
    char por_id[DV_PUERTO_POR_ID][DV_PUERTO_RUTA];  /**< the by-id links to it, in byte order */
    int n_por_id;                                   /**< how many of por_id are there */
    char por_ruta[DV_PUERTO_RUTA];                  /**< the first by-path link to it, or "" */
    unsigned hay;                                   /**< DV_PUERTO_DRIVER, _USB, ... */
    char driver[DV_PUERTO_CORTO];                   /**< "ftdi_sio" */
    int vid, pid;                                   /**< 0 to 0xFFFF */
    char serie[DV_PUERTO_CADENA];                   /**< the bytes as the adapter gave them */
    char fabricante[DV_PUERTO_CADENA];              /**< the bytes as the adapter gave them */
    char producto[DV_PUERTO_CADENA];                /**< the bytes as the adapter gave them */
    char ubicacion[DV_PUERTO_CORTO];                /**< "1-1.6" */
    int interfaz;                                   /**< its bInterfaceNumber, or -1 */
    int latencia_ms;                                /**< FTDI: its latency timer, or -1 */
    int titular_pid;                                /**< who holds it (dv_puerto_titular()), or 0 */
    char titular_orden[DV_PUERTO_CORTO];            /**< the holder's command, or "" */
    int cortado;                                    /**< non-zero: a text was cut, or by-id links left out */
} dv_puerto_t;

/**
 * The smallest ps[0].tam that dv_puertos_listar() takes: the record as this
 * library's first release of it had it, up to @c cortado.  A field added to
 * the record later is written (and read by the calls that take a port) only
 * where the caller's @c tam covers it, so a caller built against this
 * header keeps working with a later library.  @since 1.2.0
 */
#define DV_PUERTO_TAM_MIN (offsetof(dv_puerto_t, cortado) + sizeof(int))

/**
 * @brief The serial ports of the machine (see above), in natural order.
 *
 * @param[in]  sysfs  the root of sysfs; NULL for "/sys".
 * @param[in]  dev    the folder of the device nodes; NULL for "/dev".
 * @param[out] ps     room for @p n ports: the first @p n in natural order
 *                    are written there.  Before the call the caller sets
 *                    ps[0].tam to sizeof(dv_puerto_t) (the elements are
 *                    that many bytes apart; a later, longer record of a
 *                    caller built against a newer header is filled as far
 *                    as this library knows it).  May be NULL if @p n is 0.
 * @param[in]  n      how many ports @p ps has room for.
 * @param[out] total  how many ports there are, written or not; may be NULL.
 *                    A caller whose @p n was short calls again with room
 *                    for that many (ports come and go between two calls).
 * @return how many ports were written (at most @p n), or -1 with errno
 *         EINVAL for a NULL @p ps with an @p n, or a ps[0].tam below
 *         DV_PUERTO_TAM_MIN.  A SYSFS without class/tty has no ports.
 *
 * Looking up each holder reads /proc (see dv_puerto_titular()), which
 * takes a little while on a busy machine.
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_puertos_listar(const char *sysfs, const char *dev, dv_puerto_t *ps, size_t n,
                             size_t *total);

/** The forms of dv_puerto_texto(). */
enum {
    DV_TEXTO_JSON = 0,   /**< UTF-8: each ill-formed sequence (maximal subpart) as U+FFFD */
    DV_TEXTO_TABLA = 1,  /**< as DV_TEXTO_JSON, then a backslash doubled, a tab, a line end
                              or a carriage return as \\t, \\n or \\r, any other control
                              character (C0, DEL, C1) as \\xHH */
    DV_TEXTO_TAL = 2,    /**< as it is (taken as UTF-8, for the cut) */
    DV_TEXTO_HEX = 3     /**< "" for UTF-8 bytes; else every byte in lower-case hexadecimal */
};

/**
 * @brief A port's text (a USB string, a table's field) for people or JSON.
 *
 * USB strings come from the adapter: they need not be UTF-8 and may hold
 * control characters.  JSON shows DV_TEXTO_JSON and, only where that is not
 * empty, DV_TEXTO_HEX beside it; a table shows DV_TEXTO_TABLA, its fields
 * cut to a width.
 *
 * @param[in]  bytes    the text, NUL-ended.
 * @param[in]  forma    DV_TEXTO_JSON, _TABLA, _TAL or _HEX.
 * @param[in]  max_car  0 for the whole; else a result longer than this many
 *                      characters is cut to that many, the last of them the
 *                      mark of the cut.
 * @param[in]  unicode  the mark: "…" (U+2026) if non-zero, else "...".
 * @param[out] out      the result, cut to @p tam - 1 bytes and NUL-ended.
 *                      May be NULL if @p tam is 0.
 * @param[in]  tam      the size of @p out.
 * @return the length in bytes of the whole result (as snprintf()), or -1
 *         with errno EINVAL for a NULL @p bytes, an unknown @p forma, or a
 *         NULL @p out with a size.
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_puerto_texto(const char *bytes, int forma, size_t max_car, int unicode, char *out,
                           size_t tam);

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

/**
 * @brief The reason for a malformed selector, in Spanish and UTF-8:
 *        "selector mal escrito: TEXTO (usb:VID:PID, ...)", naming the forms.
 *
 * @param[in]  texto  the selector as given.
 * @param[out] out    the text, cut to @p tam - 1 bytes and NUL-ended.
 * @param[in]  tam    the size of @p out.
 * @return the length of the whole text (as snprintf()), or -1 with errno
 *         EINVAL for a NULL @p texto, or a NULL @p out with a size.
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_selector_motivo(const char *texto, char *out, size_t tam);

/**
 * @brief The identification line of a board, as a "placa:" selector names
 *        it and the darvel tool's id prints it: "DV-SERVER-MICRO-BOARD-V"
 *        ("DV-GENERIC-68HC11E2-BRAMEL-1"), the names of dv-tramas.h's
 *        *_to_string() calls and V the low four bits of @p ipv.
 *
 * @param[in]  is, im, ipv  the codes that ID answered (dv_linea_id()).
 * @param[out] out          the text, cut to @p tam - 1 bytes and NUL-ended.
 * @param[in]  tam          the size of @p out; 64 holds any line.
 * @return the length of the whole text (as snprintf()), or -1 with errno
 *         EINVAL for a NULL @p out with a size.
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_placa_identificacion(unsigned char is, unsigned char im, unsigned char ipv,
                                   char *out, size_t tam);

/**
 * @brief Whether the port @p p is one that the selector @p s names.
 *
 * usb: its VID and PID (and its serial number, byte for byte, where the
 * selector has one); serie: its serial number; ubicacion: its location;
 * placa: @p placa, the identification line of the board behind it.  The
 * board is the caller's to ask (the line calls' dv_linea_id(), on a port
 * that nobody holds): this call opens nothing.
 *
 * @param[in] p      from dv_puertos_listar().
 * @param[in] s      from dv_selector_leer(), not DV_SELECTOR_RUTA.
 * @param[in] placa  for DV_SELECTOR_PLACA: the identification line of the
 *                   port's board, or NULL where none answered or it was not
 *                   asked.  Not read for the other kinds.
 * @return 1 if it is, 0 if not, or -1 with errno EINVAL for a NULL @p p or
 *         @p s, or an @p s of no selector.
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_puerto_cumple(const dv_puerto_t *p, const dv_selector_t *s, const char *placa);

/** What dv_puerto_clave() finds the port's adapter by. */
enum {
    DV_CLAVE_NINGUNA = 0,   /**< not on USB: there the path itself comes back */
    DV_CLAVE_SERIE = 1,     /**< VID, PID, serial number and interface */
    DV_CLAVE_UBICACION = 2  /**< VID, PID, location and interface (no serial number) */
};

/**
 * @brief What finds the same adapter again after it has been unplugged and
 *        comes back, maybe under another name: its serial number where it
 *        has one (with its interface: one serial number covers every port
 *        of a multi-port adapter), else its location and interface.
 *
 * @param[in] p  from dv_puertos_listar().
 * @return DV_CLAVE_SERIE, _UBICACION or _NINGUNA (also for a NULL @p p).
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_puerto_clave(const dv_puerto_t *p);

/**
 * @brief Whether @p ahora is the port of the adapter that @p antes was on:
 *        whether it has the key of @p antes (see dv_puerto_clave()).
 *
 * @param[in] antes  the port as it was, from dv_puertos_listar().
 * @param[in] ahora  a port listed now.
 * @return 1 if it is, 0 if not (also when @p antes has no key, or for a
 *         NULL argument).  The caller counts: two ports may have one key.
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API int dv_puerto_mismo(const dv_puerto_t *antes, const dv_puerto_t *ahora);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* DV_PUERTOS_H */
