/*
 * dv-transporte-darvel: the client side of darvel://HOST:PORT, a line to a
 * board server (`darvel serve`; its protocol is dv-protocolo-red.h).
 *
 * Internal to the library (not installed).  The line calls hand it the
 * whole request, because the exchange runs at the server: it sends the
 * board's request bytes and waits for the server's status, for at most
 * twice the line record's answer limit and its pause plus
 * DV_RED_HOLGURA_MS.  Past that wait the connection is shut down, so that
 * the late status is never read as a later request's; every later request
 * then fails with EPIPE, as on a connection that the server closed.
 *
 * Results as dv_intercambio(): DV_OK, DV_TIMEOUT (ETIMEDOUT: the server's
 * time-out, or the network's), DV_ERROR with EBADMSG (a wrong answer;
 * l->erroneo names its byte when there is one), EACCES (a STORE refused by
 * a read-only server), EPROTO (the server broke the protocol, or refused
 * the request as not ours), EPIPE (the connection closed), or the server
 * line's own errno.  Nothing is allocated.
 */
#ifndef DV_TRANSPORTE_DARVEL_H
#define DV_TRANSPORTE_DARVEL_H

#include "dv-intercambio.h"
#include "dv-linea.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The greeting on the connected stream `fd`, before the monotonic instant
 * `fin_ns`: reads the server's line, sends the client's, reads the
 * server's verdict.  0, or -1 with errno: EPROTO (not a board server of
 * this version: another greeting, or none by `fin_ns`), EACCES (an address that it does not take), EBUSY (it has
 * as many clients as it takes), ETIMEDOUT, EPIPE. */
int dv_darvel_saludar(int fd, long long fin_ns);

/* One request of service `s` on the connection of `l` (l->fd), its answer
 * in `respuesta` on DV_OK (byte 0 the answer letter). */
int dv_darvel_intercambio(dv_linea_estado_t *l, dv_servicio_t s, unsigned dir, unsigned valor,
                          byte respuesta[DV_RESPUESTA_MAX]);

/* The `n` requests of `ops` (checked by the caller) as a batch, with
 * DV_RED_VENTANA of them in flight; `parar`: stop at the first failure.
 * Every op's result and outputs are written; returns what dv_linea_lote()
 * returns.  l->erroneo is left as the last request's. */
int dv_darvel_lote(dv_linea_estado_t *l, dv_lote_op_t *ops, size_t n, int parar);

#ifdef __cplusplus
}
#endif

#endif /* DV_TRANSPORTE_DARVEL_H */
