/*
 * dv-transporte: how a line's bytes reach its board, one record of
 * functions per kind of line.
 *
 * Internal to the library (not installed).  A line's record
 * (dv_linea_estado_t, dv-intercambio.h) points at its transport; the
 * exchange calls the transport's functions and never asks which one it
 * has.  Each transport lives in its own file, which ends with its row:
 *   dv-transporte-terminal.cpp  a serial device (termios, flock)
 *   dv-transporte-tcp.cpp       "tcp://HOST:PORT", a raw TCP stream
 *   dv-transporte-rfc2217.cpp   "rfc2217://HOST:PORT", telnet with the
 *                               COM-PORT-OPTION (the port's settings, its
 *                               buffers and its control lines travel too)
 *   dv-transporte-darvel.cpp    "darvel://HOST:PORT", a board server: the
 *                               whole exchange runs there
 * and dv_linea_abrir() picks the row whose prefix starts the path.  A new
 * transport is one file and one row in dv_transportes.
 *
 * Every function runs only on the caller that is on the line (the line
 * calls serve one exchange at a time); none keeps any state but the line
 * record's.
 */
#ifndef DV_TRANSPORTE_H
#define DV_TRANSPORTE_H

#include "dv-linea.h"
#include "dv-tramas.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dv_linea_estado_s;

/* What a telnet stream has said so far, and what it owes the server. */
typedef struct dv_telnet_s {
    int fase;                /* of the command being read: data, after IAC, ... */
    byte verbo;              /* WILL, WONT, DO or DONT being read */
    byte sub[16];            /* a subnegotiation being read (its option first) */
    int largo_sub;
    unsigned nuestras;       /* options that we have said WILL to (bit per option of ours) */
    unsigned suyas;          /* options that we have said DO to */
    unsigned vistas;         /* COM-PORT answers received (bit per command) */
    unsigned long baudios;   /* the server's answers to the settings */
    byte datos, paridad, parada, control;
    byte modem;              /* the last NOTIFY-MODEMSTATE */
    int purgar;              /* PURGE-DATA owed ahead of the next request: 1, 2 or 3 */
} dv_telnet_t;

typedef struct dv_transporte_s {
    const char *nombre;  /* for messages */
    const char *prefijo; /* of the paths that it opens; "" takes any (a device path) */
    int compartible;     /* its lines may be shared with other programs (DV_COMPARTIDA) */

    /* Opens `destino` (the path less the prefix) into `l` (its fd and the
     * transport's part).  `banderas` are those of dv_linea_abrir(); a line
     * held by another program is waited for until the monotonic instant
     * `fin_ns`, its lock files looked for in `carpetas`
     * (dv_carpetas_cerrojo); a connection takes at most DV_CONEXION_MS.  0, or -1 with errno (and perhaps a
     * reason in dv_transporte_motivo()); nothing is left open then. */
    int (*abrir)(struct dv_linea_estado_s *l, const char *destino, int banderas, long long fin_ns,
                 const char *const *carpetas);
    /* Sends a request of `tam` bytes, and whatever the transport owes
     * ahead of it, by `fin_ns` at the latest.  0, or -1 with errno
     * (ETIMEDOUT: the line cannot be used any more; EPIPE: it is gone). */
    int (*enviar)(struct dv_linea_estado_s *l, const char *trama, int tam, long long fin_ns);
    /* One read of answer bytes, after the descriptor has been seen
     * readable: how many (1 to `tam`), 0 when none came (only the
     * transport's own traffic), -1 with errno (EPIPE: the line hung up). */
    int (*leer)(struct dv_linea_estado_s *l, byte *destino, int tam);
    /* Whether answer bytes are already there, unread: 1 or 0. */
    int (*pendientes)(struct dv_linea_estado_s *l);
    /* Drops what has been received and not yet read; how many answer bytes
     * that was (as far as it can tell). */
    int (*descartar_entrada)(struct dv_linea_estado_s *l);
    /* After a time-out or a wrong answer: drops both directions; how many
     * received answer bytes that was. */
    int (*descartar_todo)(struct dv_linea_estado_s *l);
    /* Sets DTR and RTS (1 up, 0 down, -1 as they are).  0, or -1 with errno. */
    int (*control)(struct dv_linea_estado_s *l, int dtr, int rts);
    /* Closes the line.  `propia`: it was opened by this process (not a
     * parent's before a fork), so the device's modes are ours to put back. */
    void (*cerrar)(struct dv_linea_estado_s *l, int propia);

    /* A transport whose exchanges run elsewhere (a board server) has these;
     * NULL for the others, whose exchanges dv_intercambio() runs on their
     * bytes.  One request of service `s` (a dv_servicio_t), as
     * dv_intercambio() takes and returns it; a batch, as dv_linea_lote(). */
    int (*intercambio)(struct dv_linea_estado_s *l, int s, unsigned dir, unsigned valor,
                       byte respuesta[4]);
    int (*lote)(struct dv_linea_estado_s *l, dv_lote_op_t *ops, size_t n, int parar);
} dv_transporte_t;

extern const dv_transporte_t dv_transporte_terminal;
extern const dv_transporte_t dv_transporte_tcp;
extern const dv_transporte_t dv_transporte_rfc2217;
extern const dv_transporte_t dv_transporte_darvel;

/* The transports, tried in order: the first whose prefix starts a path
 * opens it (the terminal, which takes any, is last). */
#define DV_TRANSPORTES 4
extern const dv_transporte_t *const dv_transportes[DV_TRANSPORTES];

/* Why the last failed open of the calling thread failed, in words ("" if
 * none was given); dv_transporte_motivo_poner() sets it, NULL clears it. */
const char *dv_transporte_motivo(void);
void dv_transporte_motivo_poner(const char *texto);

/* For the network transports (dv-transporte-tcp.cpp). */

/* How long a network open may take, the name's lookup included. */
#define DV_CONEXION_MS 3000

/* Connects to "HOST:PORT" (HOST a name, IPv4, or IPv6 in brackets; PORT 1
 * to 65535), the name's lookup included, by `fin_ns`.  The socket
 * (blocking, TCP_NODELAY, closed on exec), or -1 with errno: EINVAL (not
 * that shape), ENOENT (no such name), EAGAIN (the name cannot be looked up
 * for now), ETIMEDOUT, or the connection's own reason. */
int dv_tcp_conectar(const char *destino, long long fin_ns);

/* Sends all of `tam` bytes by `fin_ns`; a send that could not finish by
 * then leaves the stream cut in the middle of a frame: the line is marked
 * broken.  0, or -1 with errno (ETIMEDOUT, EPIPE). */
int dv_tcp_enviar(struct dv_linea_estado_s *l, const byte *bytes, int tam, long long fin_ns);

/* One read of the stream: bytes read, or -1 with errno (EPIPE: closed or
 * broken); 0 when nothing was there after all. */
int dv_tcp_leer(struct dv_linea_estado_s *l, byte *destino, int tam);

#ifdef __cplusplus
}
#endif

#endif /* DV_TRANSPORTE_H */
