/**
 * @file dv-linea.h
 * @brief dv-linea: a line to one board as an object, any number of them in
 *        one program.
 *
 * A ::dv_linea_t is one open line to one board, a serial device or a board
 * served over the network (a raw TCP stream, or telnet with the RFC 2217
 * COM-PORT-OPTION), with its own limits.  Each call is one exchange of the
 * board's protocol on that line, exactly as the wire services of
 * dv-tramas.h run it: the request goes out, the first answer byte is awaited
 * for at most the line's answer limit and the rest of the answer for as
 * long again; a wrong answer lets the line settle for its pause and then
 * discards it; after a time-out the next exchange first lets one more limit
 * pass (on a network line a whole second) and discards what came, so that
 * a late answer never passes for the next request's; bytes behind an answer
 * (an echoing line) make it wrong.  A board that serves its requests in
 * order may answer later still: until the answers owed to the requests that
 * timed out have come, an exchange that gets its answer waits that long
 * again for a second one, which makes the first another request's (a wrong
 * answer).  A line that had no time-out never waits so.
 *
 * Results: DV_OK, DV_TIMEOUT (errno ETIMEDOUT) or DV_ERROR, with errno:
 * - EBADMSG: a wrong or short answer (the line has settled and been
 *   discarded; dv_linea_respuesta_erronea() gives a wrong first byte);
 * - EPIPE: the line hung up or the connection closed (also part way through
 *   an answer);
 * - EBUSY: a shared line whose lock was not had within its wait;
 * - EINVAL: a bad argument (nothing was sent);
 * - EPROTO: the server of a network line does not speak as its kind should
 *   (a raw TCP line that meets telnet, or the reverse);
 * - EBADF: the line is closing or closed, or was opened before a fork();
 * - or the platform's own reason.
 * Outputs are written only on DV_OK.
 *
 * Threads: any number of threads may call on one line; its exchanges run
 * one at a time, in the order in which the calls came.  Calls on different
 * lines never wait for each other.  There is no thread per line: each
 * caller runs its own exchange when its turn comes.  A signal neither
 * shortens nor fails a call; cancellation is held off for the whole call
 * (a pending cancel acts at the caller's next cancellation point).  In a
 * child made by fork() every line of the parent fails at once with EBADF
 * and may only be closed; the child opens its own.
 *
 * Nothing is allocated: lines are records of a fixed table of
 * DV_LINEAS_MAX.
 *
 * @since 1.1.0
 */
#ifndef DV_LINEA_H
#define DV_LINEA_H

#include "dv-api.h"
#include "dv-tramas.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * An open line to one board.  Opaque: the value names a record of the
 * line table and the open that gave it, and is never NULL; it is not an
 * address to follow.  Kept past dv_linea_cerrar(), it names no line, even
 * once a later open has taken the same record: calls on it fail with
 * EBADF, dv_linea_respuesta_erronea() gives -1 and dv_linea_cerrar() does
 * nothing.  (Where pointers have 32 bits, that holds until the same record
 * has been opened some four million times since.)
 * @since 1.1.0 (a closed line's value is harmless since 1.2.0)
 */
typedef struct dv_linea_s dv_linea_t;

/**
 * Flag of dv_linea_abrir(): the line is shared with other programs.  Its
 * lock is taken for each exchange (and for the open's own set-up) instead
 * of for the line's life, and the terminal is not made exclusive.  Shared
 * programs then take turns exchange by exchange; one that opened the line
 * for itself keeps every shared one out until it closes.  One that waits to
 * open it for itself is let in before the exchanges that come after it
 * (since 1.2.0).  A shared line takes no UUCP lock file, but refuses a line
 * that another program holds, and marks its descriptor for its life so that
 * other programs of this library do not take it for such a holder
 * (dv-puertos.h; since 1.2.0).  @since 1.1.0
 */
#define DV_COMPARTIDA 1

/**
 * Flag of dv_linea_abrir(): leave the port's latency as it is.  Without it
 * a serial port whose driver has the low-latency flag (a USB adapter's, for
 * one) gets it for the line's life, so that received bytes are handed on at
 * once instead of after the adapter's latency timer; the flag is put back
 * as it was at dv_linea_cerrar(), and with several lines on one port (shared
 * ones, in one program or in several) at the close of the last of them that
 * got it (since 1.2.0).  A pseudo-terminal has no such flag and is left
 * alone.  @since 1.1.0
 */
#define DV_LATENCIA_NORMAL 2

/**
 * Flag of dv_linea_abrir(): leave the control lines alone.  The line does
 * not move DTR or RTS at the open, and the terminal's HUPCL is cleared, so
 * that closing does not drop them either: a board that resets when DTR
 * drops is reset at most by the first open after it was plugged in (the
 * system raises both lines at a terminal's first open).  Without it the
 * line behaves as it always has.  @since 1.2.0
 */
#define DV_SIN_REINICIO 8

/** How many lines may be open at once in one process.  @since 1.1.0 */
#define DV_LINEAS_MAX 1024

/**
 * @brief Opens a line to one board.
 *
 * @param[in] ruta      a serial device path, opened and set up as
 *                      dv_serial_open() does (its lock included, and its
 *                      refusal of a line that another program holds in any
 *                      way: see dv-puertos.h); a line of its own (without
 *                      DV_COMPARTIDA) also holds a UUCP lock file,
 *                      /run/lock/LCK..NAME (NAME: the device's real path
 *                      without "/dev/", '/' made '_'), until
 *                      dv_linea_cerrar(), where that folder can be written
 *                      (else none, and no error); a process that ends
 *                      without closing the line leaves the file, stale
 *                      once the process is gone: the next open of the
 *                      line, by this library or any other program that
 *                      honours lock files, removes it; or
 *                      "tcp://HOST:PORT" for a raw TCP stream to a board
 *                      (a serial port served over the network as it is;
 *                      a server that opens with telnet negotiation fails
 *                      with EPROTO); "rfc2217://HOST:PORT" for a port
 *                      served by telnet with the COM-PORT-OPTION (RFC
 *                      2217, ser2net's "telnet(rfc2217)" accepter): the
 *                      open sets the remote port to 9600 baud 8N1 without
 *                      flow control and purges its buffers, and fails
 *                      with EPROTO when the server answers other settings
 *                      (or none; one that does not answer the flow
 *                      control is taken); the data's 0xFF bytes are
 *                      doubled and undoubled, the server's commands never
 *                      pass for answer bytes, and every discard of the
 *                      line purges the server's buffer of the same
 *                      direction too; or "darvel://HOST:PORT" for a board
 *                      server (`darvel serve`), which runs each exchange
 *                      next to the board with its own limits.  HOST may be
 *                      a name, an IPv4 address or an IPv6 one in brackets;
 *                      PORT is 1 to 65535.  Connecting, the lookup of HOST
 *                      (and a server's greeting) included, takes at most
 *                      3 s.  A raw TCP or RFC 2217 stream keeps no byte
 *                      timing and may hold an answer back: such a line
 *                      stays unsettled for a second after a time-out, and
 *                      an answer that may be the start of its request's
 *                      echo waits for the rest of one as long as the
 *                      line's answers have been seen to spread (the whole
 *                      limit until one has come right on it).
 * @param[in] banderas  0, or DV_COMPARTIDA, DV_LATENCIA_NORMAL and
 *                      DV_SIN_REINICIO or'd (DV_COMPARTIDA and
 *                      DV_LATENCIA_NORMAL mean nothing to a network line).
 * @param[in] espera_ms how long to wait, in milliseconds, for a line that
 *                      another program holds (in any of those ways): at
 *                      the open, and with
 *                      DV_COMPARTIDA at each exchange (0: not at all).
 * @return the line, with the default limits (100 ms answer, 500 ms pause),
 *         or NULL with errno: EBUSY (held elsewhere after @p espera_ms),
 *         EINVAL (a bad @p ruta or @p banderas), EMFILE (DV_LINEAS_MAX
 *         lines open), EPROTO (the server speaks otherwise, see @p ruta),
 *         ENOENT (no such device, or no such host name), EAGAIN (the host
 *         name cannot be looked up for now), ETIMEDOUT, or the open's or
 *         the connection's own reason; for darvel:// also EPROTO (the peer
 *         is not a board server of this version: another greeting, or none
 *         within the 3 s), EACCES (the server does not take this address)
 *         and EBUSY (it has as many clients as it takes).
 *         dv_linea_motivo() then says more when there is more to say.
 *
 * On a darvel:// line, DV_COMPARTIDA and DV_LATENCIA_NORMAL are the
 * server's to choose and are ignored here; dv_linea_limites() sets the
 * client's wait for each answer (the server's own limits are the board's):
 * twice the answer limit and the pause, plus 3 s for the network.  Past it
 * the call gives DV_TIMEOUT (ETIMEDOUT) and the connection is closed, so
 * that a late answer never passes for a later request's: every later call
 * fails with EPIPE.  A request that the server refuses fails with EACCES (a
 * STORE on a read-only server) or EPROTO; a failure of the server's own
 * line gives its errno (EPIPE: the board's line hung up).
 *
 * Thread safety: any thread, any time.
 * @since 1.1.0
 */
DV_API dv_linea_t *dv_linea_abrir(const char *ruta, int banderas, int espera_ms);

/**
 * @brief Closes the line @p l.
 *
 * Calls waiting for their turn on it end with DV_ERROR and EBADF; the call
 * whose exchange is on the line finishes it first.  When a request timed
 * out a moment ago, its answer may still be on its way: a line opened
 * without DV_COMPARTIDA lets what is left of the time after that time-out
 * pass (at most one answer limit; a second on a network line) and discards
 * what came, still holding the line, so that the late answer cannot meet
 * whoever opens the line next.  Then the descriptor is closed (the lock
 * with it); calls on @p l fail with EBADF from then on.  NULL, a line
 * already closed and one that another thread is closing are ignored.
 *
 * Thread safety: any thread, any time.
 * @since 1.1.0
 */
DV_API void dv_linea_cerrar(dv_linea_t *l);

/**
 * @brief Sets the limits of the line @p l for its next exchanges.
 *
 * @param[in] l             the line.
 * @param[in] respuesta_ms  answer limit, 1 to 60000 ms: for the first
 *                          answer byte, and as long again for the rest.
 * @param[in] pausa_ms      the settle after a wrong answer, 0 to 60000 ms.
 * @retval DV_OK     the limits are set.
 * @retval DV_ERROR  a limit out of range (EINVAL) or a closing line
 *                   (EBADF); nothing changed.
 *
 * The same as dv_linea_ajustar() with a record that covers these two
 * fields (the shared wait is left as it is).
 *
 * Thread safety: any thread; it takes its turn among the line's calls.
 * @since 1.1.0
 */
DV_API int dv_linea_limites(dv_linea_t *l, int respuesta_ms, int pausa_ms);

/**
 * A line's settings, as one record (dv_linea_ajustar(), dv_linea_ajustes()).
 * The caller sets @c tam to the size of the record it knows
 * (`sizeof(dv_linea_ajustes_t)` of its own header): the library reads and
 * writes only the fields that @c tam covers, so a program built against an
 * older, shorter record keeps working when fields are added at its end, and
 * the fields that it does not know keep their values.  A new open starts
 * from the defaults given below.  @since 1.2.0
 */
typedef struct dv_linea_ajustes_s {
    size_t tam;        /**< the record's size as the caller knows it; set it first */
    int respuesta_ms;  /**< answer limit, 1 to 60000 ms: for the first answer byte, and as
                            long again for the rest (default 100) */
    int pausa_ms;      /**< the settle after a wrong answer, 0 to 60000 ms (default 500) */
    int espera_ms;     /**< a shared line's wait for its lock at each exchange, in ms,
                            0 or more (0: not at all; default: the open's @p espera_ms) */
    int reservado_;    /**< 0; any other value is refused (EINVAL).  It fills what would be
                            the record's end padding, where a caller's bytes are not set:
                            the next setting takes its place, and then the 0 that every
                            caller of this record gave is that setting's default */
    /* Later settings are added here, at the end, with no end padding after them. */
} dv_linea_ajustes_t;

/**
 * The smallest @c tam that dv_linea_ajustar() takes: the record up to
 * @c respuesta_ms.  @since 1.2.0
 */
#define DV_LINEA_AJUSTES_TAM_MIN (offsetof(dv_linea_ajustes_t, respuesta_ms) + sizeof(int))

/**
 * @brief Describes the fields of ::dv_linea_ajustes_t after @c tam, for a
 *        program that lays the record out itself (a binding from another
 *        language), so that its copy cannot fall behind this header.
 *
 * @param[in]  i              which field, from 0 (@c respuesta_ms) on, in
 *                            the record's order.
 * @param[out] desplazamiento the field's offset in the record; past the
 *                            last field, the record's whole size
 *                            (`sizeof(dv_linea_ajustes_t)`, its end
 *                            padding included).  NULL: not written.
 * @return the field's name as this header spells it (every one is an
 *         @c int), or NULL when @p i is past the last field.  The text is
 *         the library's and lasts as long as it is loaded.
 *
 * Thread safety: any thread, any time.
 * @since 1.2.0
 */
DV_API const char *dv_linea_ajustes_campo(size_t i, size_t *desplazamiento);

/**
 * @brief Sets the settings of the line @p l for its next exchanges.
 *
 * @param[in] l  the line.
 * @param[in] a  the settings; only the fields that @c a->tam covers are
 *               read, the others keep their values.
 * @retval DV_OK     the settings are set.
 * @retval DV_ERROR  EINVAL: @p l or @p a NULL, @c a->tam below
 *                   DV_LINEA_AJUSTES_TAM_MIN or above
 *                   `sizeof(dv_linea_ajustes_t)`, or a value out of its
 *                   range; EBADF: a closing line.  Nothing changed.
 *
 * Thread safety: any thread; it takes its turn among the line's calls.
 * @since 1.2.0
 */
DV_API int dv_linea_ajustar(dv_linea_t *l, const dv_linea_ajustes_t *a);

/**
 * @brief Reads the settings of the line @p l.
 *
 * @param[in]     l  the line.
 * @param[in,out] a  @c a->tam in, as for dv_linea_ajustar(); on DV_OK the
 *                   fields that it covers hold the line's settings (the
 *                   others are left alone).
 * @retval DV_OK     @p a holds them.
 * @retval DV_ERROR  EINVAL (as for dv_linea_ajustar()) or EBADF (a closing
 *                   line); @p a unchanged.
 *
 * Thread safety: any thread; it takes its turn among the line's calls.
 * @since 1.2.0
 */
DV_API int dv_linea_ajustes(dv_linea_t *l, dv_linea_ajustes_t *a);

/**
 * @brief PING on @p l: sends 'P', expects 'O'.
 * @return DV_OK, DV_TIMEOUT or DV_ERROR (see the top).
 * @since 1.1.0
 */
DV_API int dv_linea_ping(dv_linea_t *l);

/**
 * @brief ID on @p l: sends 'I', expects 'I' and three codes.
 * @param[out] is   server type, on DV_OK.
 * @param[out] im   microcontroller, on DV_OK.
 * @param[out] ipv  board number and version, on DV_OK.
 * @return DV_OK, DV_TIMEOUT or DV_ERROR (see the top).
 * @since 1.1.0
 */
DV_API int dv_linea_id(dv_linea_t *l, byte *is, byte *im, byte *ipv);

/**
 * @brief STORE on @p l: writes @p valor at @p dir of the board's memory.
 * @param[in] dir    address, 0 to 0xFFFF (above: DV_ERROR, EINVAL, nothing
 *                   sent).
 * @param[in] valor  the byte to write.
 * @return DV_OK, DV_TIMEOUT or DV_ERROR (see the top).
 * @since 1.1.0
 */
DV_API int dv_linea_store(dv_linea_t *l, unsigned dir, byte valor);

/**
 * @brief LOAD on @p l: reads the byte at @p dir of the board's memory.
 * @param[in]  dir    address, 0 to 0xFFFF (above: DV_ERROR, EINVAL,
 *                    nothing sent).
 * @param[out] valor  the byte read, 0 to 255, on DV_OK.
 * @return DV_OK, DV_TIMEOUT or DV_ERROR (see the top).
 * @since 1.1.0
 */
DV_API int dv_linea_load(dv_linea_t *l, unsigned dir, byte *valor);

/**
 * @brief What the board sent in place of the answer letter, for a message.
 *
 * @param[in] l  the line.
 * @return 0 to 255: the first answer byte of the last exchange that ended on
 *         @p l, when that exchange failed with EBADMSG because the byte was
 *         not the service's answer letter; -1 otherwise (the exchange
 *         succeeded, timed out, stopped short or had bytes behind its
 *         answer; no exchange yet; @p l is NULL or closing).
 *
 * With several threads on one line, the last exchange is that of any of
 * them.
 *
 * Thread safety: any thread, any time.
 * @since 1.1.0
 */
DV_API int dv_linea_respuesta_erronea(dv_linea_t *l);

/**
 * @brief Why the calling thread's last dv_linea_abrir() failed, in words.
 *
 * @return a message in Spanish for a user (for one, which setting an RFC
 *         2217 server answered otherwise, or that a tcp:// server speaks
 *         telnet and wants rfc2217://), or "" when errno says it all or the
 *         last open succeeded.  The text is the thread's own and lasts until
 *         its next dv_linea_abrir().
 *
 * Thread safety: any thread; each has its own.
 * @since 1.2.0
 */
DV_API const char *dv_linea_motivo(void);

/**
 * @brief Sets the control lines DTR and RTS of @p l.
 *
 * @param[in] l    the line.
 * @param[in] dtr  1 raises DTR, 0 drops it, -1 leaves it as it is.
 * @param[in] rts  the same for RTS.
 * @retval DV_OK     the lines are set: on a terminal, by the time of the
 *                   return; on an RFC 2217 line, the command is sent (a
 *                   server need not confirm it).
 * @retval DV_ERROR  with errno: EINVAL (a value out of range, or a tcp://
 *                   or darvel:// line, which carries no control lines),
 *                   ENOTTY (a
 *                   device without modem lines, a pseudo-terminal for
 *                   one), EBADF (a closing line), EPIPE, or the system's
 *                   reason.
 *
 * Thread safety: any thread; it takes its turn among the line's calls.
 * @since 1.2.0
 */
DV_API int dv_linea_control(dv_linea_t *l, int dtr, int rts);

/**
 * One request of a batch (dv_linea_lote()): its service and arguments in,
 * its result and outputs out.  @since 1.2.0
 */
typedef struct dv_lote_op_s {
    int servicio;   /**< in: DV_REQ_PING, DV_REQ_ID, DV_REQ_LOAD or DV_REQ_STORE */
    unsigned dir;   /**< in: LOAD and STORE, 0 to 0xFFFF */
    byte valor;     /**< in: STORE's value; out: LOAD's value, on DV_OK */
    byte is;        /**< out: ID's server type, on DV_OK */
    byte im;        /**< out: ID's microcontroller, on DV_OK */
    byte ipv;       /**< out: ID's board number and version, on DV_OK */
    int r;          /**< out: DV_OK, DV_TIMEOUT or DV_ERROR */
    int causa;      /**< out: 0 on DV_OK, else its errno (ECANCELED: not done) */
    int erroneo;    /**< out: as dv_linea_respuesta_erronea() for this request */
} dv_lote_op_t;

/**
 * Flag of dv_linea_lote(): the first request that fails stops the batch;
 * every later one is not done (DV_ERROR, ECANCELED).  @since 1.2.0
 */
#define DV_LOTE_PARAR 1

/**
 * @brief Runs @p n requests on @p l, in order, as one batch.
 *
 * Each request is the exchange of its own call (dv_linea_ping() and the
 * rest), with the same results; the batch takes one turn of the line, so
 * no other call of this process comes between its requests (a shared line
 * takes its lock for each request as usual).  On a darvel:// line the
 * requests go out up to 64 ahead of their answers, so that the network's
 * round trip is paid about once and the board's line stays busy.
 *
 * @param[in]     l         the line.
 * @param[in,out] ops       the requests, with their results on return.
 * @param[in]     n         how many (0: nothing is done, DV_OK).
 * @param[in]     banderas  0 or DV_LOTE_PARAR.
 * @return DV_OK when every request gave DV_OK; else the result of the first
 *         that did not, with its errno; DV_ERROR with EINVAL and nothing
 *         sent for a bad argument (a NULL, an unknown service, an address
 *         above 0xFFFF, a bad flag), or EBADF for a closing line (every
 *         request then has DV_ERROR and EBADF).
 *
 * Thread safety: as the other calls on @p l; @p ops is the caller's until
 * the call returns.
 * @since 1.2.0
 */
DV_API int dv_linea_lote(dv_linea_t *l, dv_lote_op_t *ops, size_t n, int banderas);

#ifdef __cplusplus
}
#endif

#endif /* DV_LINEA_H */
