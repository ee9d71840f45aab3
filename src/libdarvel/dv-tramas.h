/*
 * dv-tramas: the board's four wire services and the identification names.
 *
 * Each service is one complete exchange on the calling thread: one request
 * frame goes out, the first answer byte is awaited for at most 100 ms and the
 * answer is recognised by that byte alone.  A failed exchange leaves the line
 * clean: after a time-out pending input and output are discarded at once,
 * after a wrong answer the line settles for 500 ms and is then discarded.
 * The services take no lock: one exchange at a time is the caller's duty.
 * A signal neither shortens nor fails an exchange.
 *
 * Results of every service: DV_OK (1) success, DV_TIMEOUT (0) time-out,
 * DV_ERROR (-1) error.
 *
 * Also declares `byte` and the request and answer record of the service
 * engine (dv-motor).
 */
#ifndef DV_TRAMAS_H
#define DV_TRAMAS_H

#include "dv-api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char byte;

/* Results of every service, wire or engine-backed. */
#define DV_OK 1       /* the answer was the one the service expects */
#define DV_TIMEOUT 0  /* no answer byte within 100 ms */
#define DV_ERROR -1   /* a wrong answer, or the line failed */

/* Request codes of the engine's record (field `it` of a request). */
#define DV_REQ_PING 0
#define DV_REQ_ID 1
#define DV_REQ_LOAD 2
#define DV_REQ_STORE 3

/* Answer codes (field `it` of an answer). */
#define DV_RESP_PING 0x10
#define DV_RESP_ID 0x11
#define DV_RESP_LOAD 2
#define DV_RESP_STORE 3
#define DV_RESP_FAIL 0xFF

/* Answer to ID: server type, microcontroller, board number and version. */
typedef struct dv_trama_data_rid_s {
    byte is;
    byte im;
    byte ipv;
} dv_trama_data_rid_t;

/* STORE request: address and value. */
typedef struct dv_trama_data_st_s {
    int dir;
    int valor;
} dv_trama_data_st_t;

/* LOAD request: address. */
typedef struct dv_trama_data_ld_s {
    int dir;
} dv_trama_data_ld_t;

/* Answer to LOAD: the value read, the board's byte taken as signed. */
typedef struct dv_trama_data_rld_s {
    int valor;
} dv_trama_data_rld_t;

/*
 * Request and answer record of the service engine.  `it` is the request or
 * answer code, `status` the service result in an answer (0 in a request),
 * and only the member of `data` that `it` names has a meaning.
 */
typedef struct dv_trama_s {
    byte it;
    int status;
    union {
        dv_trama_data_rid_t resp_id;
        dv_trama_data_st_t req_st;
        dv_trama_data_ld_t req_ld;
        dv_trama_data_rld_t resp_ld;
    } data;
} dv_trama_t;

/*
 * Binds the wire services to the serial descriptor `fd` (as returned by
 * dv_serial_open, -1 included).  May be called again to bind another one.
 * A descriptor below 0 makes every service fail at once with -1.
 */
DV_API void dv_tramas_init(int fd);

/* PING: sends 'P', expects 'O'.  Returns 1, 0 or -1. */
DV_API int dv_ping(void);

/*
 * ID: sends 'I', expects 'I' and three codes.  Returns 1, 0 or -1.
 * Writes on every call: the codes on 1, zero in all three on 0 and -1.
 */
DV_API int dv_id(byte *is, byte *im, byte *ipv);

/*
 * STORE: writes bits 0-7 of `valor` at address `dir` (low 16 bits, low byte
 * first); sends 'S', dir low, dir high, value and expects 'S'.
 * Returns 1, 0 or -1.
 */
DV_API int dv_store(int dir, int valor);

/*
 * LOAD: reads the byte at address `dir`; sends 'L', dir low, dir high and
 * expects 'L' and the value.  Returns 1, 0 or -1.  Writes `*valor` on every
 * call: the byte as a signed 8-bit number (-128..127) on 1, 0 otherwise.
 */
DV_API int dv_load(int dir, int *valor);

/*
 * Names of the identification codes.  Each call copies one terminated name
 * of at most 8 characters to the start of `cad`, which must hold at least
 * 9 bytes.  Unknown codes give "XXXX" (server type, microcontroller) or
 * "XXX" (board).
 */
DV_API void dv_tramas_is_to_string(byte is, char *cad);
DV_API void dv_tramas_im_to_string(byte im, char *cad);
/* Board name from the microcontroller code `im` and the board byte `ipv`. */
DV_API void dv_tramas_ipv_to_string(byte im, byte ipv, char *cad);

#ifdef __cplusplus
}
#endif

#endif /* DV_TRAMAS_H */
