/*
 * dv-protocolo-red: the protocol between the board server (`darvel serve`)
 * and its client, the line transport darvel://HOST:PORT.
 *
 * Internal (not installed): the server of the tool and the client of the
 * library read its facts here, and nowhere else.  The exchange itself runs
 * at the server, next to the board, with the board's limits; the client
 * waits only for the network.
 *
 * A connection, in order:
 *   server: DV_RED_SALUDO, a line that names the protocol and its version;
 *   client: DV_RED_CLIENTE, its own line, before any request;
 *   server: DV_RED_OK (taken) or DV_RED_RECHAZO and its reason (then it
 *           closes).  Bytes that are not the client's line get
 *           DV_RED_RECHAZO, DV_RED_POR_PROTOCOLO at once; none of them
 *           reaches the board.
 * Then any number of requests, each the board's own request bytes (the
 * letter of dv_protocolo, then its address and value), and a batch header
 * (DV_RED_LOTE) before a batch.  The server runs them one at a time, in the
 * order sent, and answers each request with one status byte:
 *   DV_RED_OK           then the board's whole answer (its letter first);
 *   DV_RED_TIEMPO       the board did not answer within the server's limit;
 *   DV_RED_ERRONEA      then the wrong first byte that the board sent;
 *   DV_RED_CORTA        a wrong answer with no byte to name (it stopped
 *                       short, or bytes came behind it);
 *   DV_RED_RECHAZO      then its reason (DV_RED_POR_...): not run;
 *   DV_RED_FALLO_LINEA  then the server line's errno, one byte (EPIPE: the
 *                       board's line hung up; EBUSY: a shared line not had);
 *   DV_RED_NO_HECHA     a request of a stopped batch, skipped.
 * The statuses come in the order of the requests: no number is needed.  A
 * client that gives up waiting for a status closes its connection, so that
 * a late status is never taken for a later request's.
 */
#ifndef DV_PROTOCOLO_RED_H
#define DV_PROTOCOLO_RED_H

/* The server's greeting and the client's answer, each one line. */
#define DV_RED_SALUDO "DARVEL 1 servidor\n"
#define DV_RED_CLIENTE "DARVEL 1 cliente\n"

/* Status bytes. */
#define DV_RED_OK '+'
#define DV_RED_TIEMPO 'T'
#define DV_RED_ERRONEA 'W'
#define DV_RED_CORTA 'w'
#define DV_RED_RECHAZO 'R'
#define DV_RED_FALLO_LINEA 'E'
#define DV_RED_NO_HECHA 'N'

/* The reasons of DV_RED_RECHAZO, and the client's errno for each. */
#define DV_RED_POR_SOLO_LECTURA 'r' /* a STORE on a read-only server: EACCES */
#define DV_RED_POR_DIRECCION 'a'    /* an address that --allow leaves out: EACCES */
#define DV_RED_POR_LLENO 'm'        /* --max-clients reached: EBUSY */
#define DV_RED_POR_PROTOCOLO 'p'    /* not the client's line, or no request: EPROTO */

/* A batch header: DV_RED_LOTE, the count of requests that follow (1 to
 * DV_RED_LOTE_MAX, low byte first) and its flags.  With DV_RED_LOTE_PARAR
 * the first request that fails makes every later one of the batch
 * DV_RED_NO_HECHA.  The header itself gets no status. */
#define DV_RED_LOTE 'B'
#define DV_RED_LOTE_LARGO 4
#define DV_RED_LOTE_MAX 65535
#define DV_RED_LOTE_PARAR 1

/* Longest status with what follows it: OK and the longest answer. */
#define DV_RED_ESTADO_MAX 5

/* The client's wait for a status is the line's answer limit twice and its
 * pause (the longest exchange at the server) plus this allowance for the
 * network and the turn of other clients. */
#define DV_RED_HOLGURA_MS 3000

/* Requests that a client's batch keeps in flight. */
#define DV_RED_VENTANA 64

#endif /* DV_PROTOCOLO_RED_H */
