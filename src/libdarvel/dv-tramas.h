/**
 * @file dv-tramas.h
 * @brief dv-tramas: the board's four wire services and the identification
 *        names.
 *
 * Each service (dv_ping(), dv_id(), dv_store(), dv_load()) is one complete
 * exchange on the calling thread: one request frame goes out on the line
 * bound by dv_tramas_init(), the first answer byte is awaited for at most
 * 100 ms, and the answer is recognised by that byte; the rest of the
 * answer, if it has more bytes, is awaited for at most 100 ms more.  Bytes
 * behind the answer that are already there once it has been read (a line
 * that echoes what it is sent, or anything else that no board answering
 * this request sends) make it a wrong answer.  A signal neither shortens
 * nor fails an exchange.
 *
 * Results of every service, wire or engine-backed:
 * - DV_OK (1): the answer was the one the service expects;
 * - DV_TIMEOUT (0): no answer byte came within 100 ms;
 * - DV_ERROR (-1): a wrong first byte, an answer that stopped short, no
 *   line bound, or the line itself failed (a hang-up, a closed descriptor,
 *   a wait that failed).
 *
 * Outputs: the wire services write theirs on every call, the answer's bytes
 * on DV_OK and zero otherwise.
 *
 * The line between exchanges: before each request, whatever arrived since
 * the last exchange is discarded.  After a time-out pending input and
 * output are discarded at once and the call returns; an answer may still
 * be on its way, so the next exchange first lets what is left of one more
 * 100 ms pass since that time-out returned (a later call waits nothing)
 * and discards what came meanwhile: a late answer is never taken for the
 * next request's.  A board that serves its requests in order may answer
 * later still, and then every answer behind the late one comes behind it:
 * until the answers owed to the requests that timed out have come, an
 * exchange that got its answer waits 100 ms more for a second one, which
 * makes the first an earlier request's (a wrong answer).  An answer that
 * may be the start of its request's echo (on a line that echoes what it is
 * sent, or a two-wire line that brings the echo before the answer) and
 * came as slowly as an echo would waits a few byte times for the rest of
 * one.  After a wrong or short answer the line is left to settle for
 * 500 ms and is then discarded.  When the line itself failed nothing is
 * discarded.  No service tries again; that is the caller's decision.
 * dv_serial_close() lets what is left of the 100 ms after a time-out pass
 * before it closes the line.
 *
 * errno after a failure: ETIMEDOUT on DV_TIMEOUT; on DV_ERROR EBADMSG (a
 * wrong or short answer), EPIPE (the line hung up), EBADF (no line bound)
 * or the platform's reason.
 *
 * Threads: the services take no lock, so one exchange at a time on the
 * line is the caller's duty (a threaded program uses the engine-backed
 * calls of dv-motor.h instead, and then does not call these services
 * itself).  The naming calls keep no state and may run on any thread at
 * any time.  Nothing is allocated and nothing is printed.
 *
 * Also declares ::byte and the request and answer record ::dv_trama_t of
 * the service engine (dv-motor.h); no call of the library takes it.
 *
 * A fixed set: these services, the engine's (dv-motor.h) and the serial
 * calls (dv-serial.h), the fifteen calls of the first interface, and
 * ::dv_trama_t with its codes do not grow.  A new service of the board goes
 * to the line calls (dv-linea.h) only.
 *
 * @since 1.0.1
 */
#ifndef DV_TRAMAS_H
#define DV_TRAMAS_H

#include "dv-api.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Unsigned 8-bit byte: identification codes and record codes. */
typedef unsigned char byte;

/**
 * @name Results of every service, wire or engine-backed
 * @{
 */
/** The answer was the one the service expects.  @since 1.1.0 */
#define DV_OK 1
/** No answer byte within 100 ms.  @since 1.1.0 */
#define DV_TIMEOUT 0
/** A wrong or short answer, or the line failed.  @since 1.1.0 */
#define DV_ERROR -1
/** @} */

/**
 * @name Request codes of the engine's record (field dv_trama_s::it)
 * @{
 */
#define DV_REQ_PING 0  /**< PING */
#define DV_REQ_ID 1    /**< ID */
#define DV_REQ_LOAD 2  /**< LOAD */
#define DV_REQ_STORE 3 /**< STORE */
/** @} */

/**
 * @name Answer codes of the engine's record (field dv_trama_s::it)
 * @{
 */
#define DV_RESP_PING 0x10  /**< PING answered */
#define DV_RESP_ID 0x11    /**< ID answered, codes in dv_trama_s::data.resp_id */
#define DV_RESP_LOAD 2     /**< LOAD answered, value in dv_trama_s::data.resp_ld */
#define DV_RESP_STORE 3    /**< STORE answered */
#define DV_RESP_FAIL 0xFF  /**< time-out or error; dv_trama_s::status tells which */
/** @} */

/** Answer to ID: server type, microcontroller, board number and version. */
typedef struct dv_trama_data_rid_s {
    byte is;  /**< server type */
    byte im;  /**< microcontroller */
    byte ipv; /**< board number (high nibble) and board version (low nibble) */
} dv_trama_data_rid_t;

/** STORE request: address and value. */
typedef struct dv_trama_data_st_s {
    int dir;   /**< board memory address */
    int valor; /**< value to write */
} dv_trama_data_st_t;

/** LOAD request: address. */
typedef struct dv_trama_data_ld_s {
    int dir; /**< board memory address */
} dv_trama_data_ld_t;

/** Answer to LOAD: the value read, the board's byte taken as signed. */
typedef struct dv_trama_data_rld_s {
    int valor; /**< -128 to 127 */
} dv_trama_data_rld_t;

/**
 * Request and answer record of the service engine.  Only the member of
 * @ref data that @ref it names has a meaning.
 */
typedef struct dv_trama_s {
    byte it;    /**< request code (DV_REQ_...) or answer code (DV_RESP_...) */
    int status; /**< in an answer the service result; 0 in a request */
    /** The payload of the request or answer that @ref it names. */
    union {
        dv_trama_data_rid_t resp_id; /**< answer to ID */
        dv_trama_data_st_t req_st;   /**< STORE request */
        dv_trama_data_ld_t req_ld;   /**< LOAD request */
        dv_trama_data_rld_t resp_ld; /**< answer to LOAD */
    } data;
} dv_trama_t;

/**
 * @brief Binds the wire services to the serial descriptor @p fd.
 *
 * Call it before the first service.  It may be called again to bind
 * another descriptor.  A descriptor below 0 (the -1 of a failed
 * dv_serial_open()) makes every service fail at once with DV_ERROR,
 * sending nothing and waiting for nothing.
 *
 * @param[in] fd  descriptor of the open line, as dv_serial_open() returned
 *                it (-1 included).
 *
 * Thread safety: not while a service runs on another thread.
 * @since 1.0.1
 */
DV_API void dv_tramas_init(int fd);

/**
 * @brief PING: is the board's server there?  Sends 'P', expects 'O'.
 *
 * @retval DV_OK       the server answered.
 * @retval DV_TIMEOUT  no answer within 100 ms; the line has been discarded.
 * @retval DV_ERROR    a wrong answer (the line has settled and been
 *                     discarded) or a failed line.
 *
 * Thread safety: one exchange at a time on the line (see the top).
 * @since 1.0.1
 */
DV_API int dv_ping(void);

/**
 * @brief ID: which server, microcontroller and board.  Sends 'I', expects
 *        'I' and three codes.
 *
 * @param[out] is   server type (name: dv_tramas_is_to_string()).
 * @param[out] im   microcontroller (name: dv_tramas_im_to_string()).
 * @param[out] ipv  board number in the high nibble, board version in the
 *                  low nibble (name: dv_tramas_ipv_to_string()).
 * @retval DV_OK       the three codes are in @p is, @p im and @p ipv.
 * @retval DV_TIMEOUT  no answer within 100 ms; all three set to 0.
 * @retval DV_ERROR    a wrong or short answer, or a failed line; all three
 *                     set to 0.
 *
 * Thread safety: one exchange at a time on the line (see the top).
 * @since 1.0.1
 */
DV_API int dv_id(byte *is, byte *im, byte *ipv);

/**
 * @brief STORE: writes one byte of the board's memory.  Sends 'S', address
 *        low byte, address high byte and the value; expects 'S'.
 *
 * @param[in] dir    board memory address; its low 16 bits are sent.
 * @param[in] valor  value to write; its low 8 bits are sent.
 * @retval DV_OK       the board has stored the byte.
 * @retval DV_TIMEOUT  no answer within 100 ms.
 * @retval DV_ERROR    a wrong answer or a failed line.
 *
 * Thread safety: one exchange at a time on the line (see the top).
 * @since 1.0.1
 */
DV_API int dv_store(int dir, int valor);

/**
 * @brief LOAD: reads one byte of the board's memory.  Sends 'L', address
 *        low byte and address high byte; expects 'L' and the value.
 *
 * @param[in]  dir    board memory address; its low 16 bits are sent.
 * @param[out] valor  the byte read, taken as a signed 8-bit number
 *                    (-128 to 127; mask with 0xFF for 0 to 255).
 * @retval DV_OK       the value is in @p valor.
 * @retval DV_TIMEOUT  no answer within 100 ms; @p valor set to 0.
 * @retval DV_ERROR    a wrong or short answer, or a failed line; @p valor
 *                     set to 0.
 *
 * Thread safety: one exchange at a time on the line (see the top).
 * @since 1.0.1
 */
DV_API int dv_load(int dir, int *valor);

/**
 * @brief Name of the server type @p is.
 *
 * Known codes: 0x10 "NULL", 0x20 "GENERIC", 0x30 "TALOSK", 0x40 "QUIRB";
 * any other gives "XXXX".
 *
 * @param[in]  is   server-type code of an ID answer.
 * @param[out] cad  receives the terminated name (at most 8 characters:
 *                  the buffer must hold at least 9 bytes).
 *
 * Thread safety: any thread, any time.
 * @since 1.0.1
 */
DV_API void dv_tramas_is_to_string(byte is, char *cad);

/**
 * @brief Name of the microcontroller @p im.
 *
 * Known codes: 0x10 "68HC11E2", 0x20 "68HC08", 0x30 "P16F876"; any other
 * gives "XXXX".
 *
 * @param[in]  im   microcontroller code of an ID answer.
 * @param[out] cad  receives the terminated name (at most 8 characters:
 *                  the buffer must hold at least 9 bytes).
 *
 * Thread safety: any thread, any time.
 * @since 1.0.1
 */
DV_API void dv_tramas_im_to_string(byte im, char *cad);

/**
 * @brief Name of the board, from the microcontroller @p im and the board
 *        byte @p ipv.
 *
 * Board number 0 (high nibble of @p ipv) is "USER" whatever the
 * microcontroller.  Known boards: number 1 with microcontroller 0x10
 * "BRAMEL", with 0x20 "KESTOR", with 0x30 "VANTIO"; any other gives "XXX".
 * The version nibble plays no part.
 *
 * @param[in]  im   microcontroller code of an ID answer.
 * @param[in]  ipv  board byte of an ID answer.
 * @param[out] cad  receives the terminated name (at most 8 characters:
 *                  the buffer must hold at least 9 bytes).
 *
 * Thread safety: any thread, any time.
 * @since 1.0.1
 */
DV_API void dv_tramas_ipv_to_string(byte im, byte ipv, char *cad);

#ifdef __cplusplus
}
#endif

#endif /* DV_TRAMAS_H */
