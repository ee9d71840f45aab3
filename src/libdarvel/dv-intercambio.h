/*
 * dv-intercambio: one exchange of the board's protocol on a line record.
 *
 * Internal to the library (not installed).  The protocol's facts are in
 * dv-protocolo.h; the wire services, the engine and the line calls all run their
 * exchanges through dv_intercambio() on a record of their own.
 *
 * An exchange: what a time-out left on its way is let arrive and discarded
 * first (the line is "unsettled" until its quiet period, one more answer
 * limit or a network's second, has passed since that time-out returned);
 * what arrived since the last exchange is discarded; the frame goes out; the
 * first answer byte is awaited for at most the answer limit and the rest of
 * the answer for as long again.  An answer with another first byte, one
 * that stops short, or one followed by bytes that are already there once it
 * has been read (a line that echoes what it is sent) is a wrong answer: the
 * line settles and is discarded.
 *
 * Late answers.  A board that serves its requests in order answers a
 * request that timed out before the next one, however late: after a
 * time-out the line is "suspect" until the answer bytes owed to the requests
 * that timed out have all been discarded, or until an exchange got its
 * answer and no second one within the quiet period.  A second one means the
 * first was owed to an earlier request: a wrong answer.  A line that had no
 * time-out never waits for a second answer.
 *
 * Echoes.  An answer that could be the start of its own request's echo (a
 * LOAD whose value is the address's low byte; a STORE; an ID whose second
 * byte is the letter I, the echo of its request followed by the answer), and
 * that came as slowly as an echo at the line's speed would (a STORE: sooner
 * than a board could answer), waits for the rest of such an echo first: as
 * long as this line's answers have been seen to spread (twice the largest
 * gap between the bytes of one answer, at least three byte times, at most
 * the answer limit).  A line that keeps no byte timing (a network) waits so
 * for every answer shaped like its echo, and for the whole limit until one
 * answer has come right on it.
 * A signal neither shortens nor fails any wait.
 */
#ifndef DV_INTERCAMBIO_H
#define DV_INTERCAMBIO_H

#include "dv-protocolo.h"
#include "dv-tramas.h"
#include "dv-transporte.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The default limits, in milliseconds. */
#define DV_LIMITE_RESPUESTA_MS 100
#define DV_PAUSA_MS 500

/* The room that a line keeps for the path of its own lock file. */
#define DV_CERROJO_MAX 128

/* One line as the exchange sees it. */
typedef struct dv_linea_estado_s {
    int fd;                       /* the open line, or below 0 for none */
    const dv_transporte_t *transporte; /* how its bytes travel (the terminal's when set up by
                                          dv_linea_estado) */
    long long limite_ns;          /* answer limit: first byte, then the rest */
    long long reposo_ns;          /* settle after a wrong answer */
    long long inquieta_hasta_ns;  /* after a time-out: until when a late answer may come; 0 none */
    int erroneo;                  /* the last exchange's first answer byte when it was not the
                                     answer letter, else -1 */
    /* What kind of line it is, set at open. */
    long long quieto_ns;          /* after a time-out the line stays unsettled this long, or the
                                     answer limit when that is longer */
    long long ritmo_ns;           /* a byte's time on a line that keeps it (a terminal at 9600
                                     baud), by which an answer is judged to have come as slowly
                                     as an echo; 0: the line keeps no byte timing (a network) */
    int sin_medir;                /* 1: no answer has come right yet on a line whose spread is
                                     not known at open (a network) */
    /* What its exchanges have seen. */
    long long dispersion_ns;      /* the largest gap seen between the bytes of one answer */
    int sospechosa;               /* a time-out may have left answers owed */
    long long debidos;            /* answer bytes owed since the line was last in step: those of
                                     the requests sent, less those read or discarded; below 0
                                     when more came than was owed */
    /* The transport's own part. */
    int roto;                     /* a stream that cannot be used any more: the errno of its
                                     calls (a send cut in the middle of a frame: EPIPE) */
    int estrenada;                /* a stream: a request has gone out on it */
    int exclusiva;                /* terminal: made exclusive by the open */
    int latencia_puesta;          /* terminal: the open set the driver's low-latency flag */
    char cerrojo[DV_CERROJO_MAX]; /* terminal: a line of its own's lock file, or "" */
    dv_telnet_t telnet;           /* rfc2217: the telnet stream's state */
} dv_linea_estado_t;

/* A record that holds no line (the static records of the library start so;
 * its transport is set by dv_linea_estado() or by the open): every field 0
 * but those named here, so that a new field cannot be left out. */
#ifdef __cplusplus
}
constexpr dv_linea_estado_t dv_linea_estado_ninguna()
{
    dv_linea_estado_t l{};
    l.fd = -1;
    l.erroneo = -1;
    return l;
}
extern "C" {
#define DV_LINEA_ESTADO_NINGUNA dv_linea_estado_ninguna()
#endif

/* A record for the terminal `fd` with the default limits (a build may
 * shorten them), at the board's 9600 baud. */
dv_linea_estado_t dv_linea_estado(int fd);

/* Makes `l` a network line's record: a late answer may come a second late,
 * and the line keeps no byte timing (its bytes come as the network brings
 * them), so an answer shaped like its echo is judged by the spread measured
 * on the line alone. */
void dv_linea_estado_red(dv_linea_estado_t *l);

/*
 * Runs one exchange of service `s` on `l`.  `dir` and `valor` are taken by
 * LOAD and STORE (their low 16 and 8 bits).  On DV_OK the answer's bytes
 * are in `respuesta` (byte 0 is the answer letter); otherwise `respuesta`
 * holds nothing of meaning.  Returns DV_OK, DV_TIMEOUT (errno ETIMEDOUT) or
 * DV_ERROR with errno EBADMSG (a wrong or short answer, after the settle
 * and the discard; l->erroneo holds the first byte when that was wrong),
 * EPIPE (the line hung up, also after a short or wrong answer, before its
 * settle ended), EBADF (no line) or the platform's reason of a
 * failed wait.  A request that could not be sent within the answer limit
 * (a stream whose peer does not read) is a time-out too.
 */
int dv_intercambio(dv_linea_estado_t *l, dv_servicio_t s, unsigned dir, unsigned valor,
                   byte respuesta[DV_RESPUESTA_MAX]);

/* Builds the request frame of `s` (its `dir` and `valor` as dv_intercambio()
 * takes them) into `trama`; returns its length, dv_protocolo[s].largo_peticion. */
int dv_intercambio_trama(dv_servicio_t s, unsigned dir, unsigned valor, char trama[DV_PETICION_MAX]);

/* Copies the outputs of `s` from its good answer `respuesta` into the
 * engine's record `trama` (where dv_protocolo says). */
void dv_intercambio_a_trama(dv_servicio_t s, const byte respuesta[DV_RESPUESTA_MAX], dv_trama_t *trama);

/* Copies the outputs of `s` from its good answer `respuesta` into the
 * batch's request `o`. */
void dv_intercambio_a_lote(dv_servicio_t s, const byte respuesta[DV_RESPUESTA_MAX], dv_lote_op_t *o);

/* Lets what is left of an unsettled line's window pass and discards what
 * came meanwhile, so that a late answer cannot meet the next exchange
 * whoever makes it (a shared line does this before it lets its lock go, a
 * line being closed before its descriptor goes). */
void dv_intercambio_asentar(dv_linea_estado_t *l);

/* For dv_serial_close(): when `fd` is the line bound to the wire services
 * (dv-tramas.cpp), what is left of its unsettled window passes and the line
 * is unbound, so that a later call fails with EBADF instead of meeting
 * another file under the same number. */
void dv_tramas_soltar(int fd);

/* The engine's own such call, which waits for the exchange in course
 * first: dvm_motor_init() hands it to dv_serial_close(), so that a program
 * that never starts the engine links none of it. */
void dv_serial_con_motor(void (*soltar)(int fd));

/* Serial opens for the line calls (dv-serial.cpp).  `fin_ns` is the
 * monotonic instant (CLOCK_MONOTONIC, in nanoseconds) until which a line
 * held by another open file is waited for; past it, -1 with EBUSY. */

/* Opens `disp` as dv_serial_open() does; with `compartida` the lock is held
 * only for the set-up and the terminal is not made exclusive.  A holder of
 * the line that takes no flock (dv-puertos.h) is waited for as a flock is,
 * its lock files looked for in `carpetas` (dv_carpetas_cerrojo).  An
 * exclusive open takes the line's own lock file there, its path into
 * `cerrojo` (`tam` bytes; "" when none could be made), which the caller
 * removes with dv_puerto_soltar() before it closes the line; a NULL
 * `cerrojo` takes none. */
int dv_serial_abrir(const char *disp, int compartida, long long fin_ns,
                    const char *const *carpetas, char *cerrojo, size_t tam);

/* Takes the line's lock on `fd`: 0, or -1 with errno (EBUSY past `fin_ns`). */
int dv_serial_cerrojo(int fd, long long fin_ns);

/* Lets the line's lock on `fd` go; when another open file waits for it,
 * gives it the time to take it before this one tries again. */
void dv_serial_soltar(int fd);

/* The low latency that opens of one device share: the last of them to
 * close puts it back.  An open or a close reads and changes the latency
 * and the marks only between dv_serial_turno_latencia(fd, 1), which waits
 * for another open file's turn to end, and dv_serial_turno_latencia(fd, 0).
 * dv_serial_usar_latencia() marks (1) or unmarks (0) the open file `fd` as
 * one that uses a low latency that one of these opens set;
 * dv_serial_latencia_ajena() is 1 when another open file is so marked. */
void dv_serial_turno_latencia(int fd, int tomar);
void dv_serial_usar_latencia(int fd, int usa);
int dv_serial_latencia_ajena(int fd);

/* Holders of a line (dv-puertos.cpp). */

/* The folders of UUCP lock files on this system, NULL-ended. */
extern const char *const dv_carpetas_cerrojo[];

/* dv_puerto_titular() with the lock files looked for in `carpetas`. */
int dv_puerto_titular_en(const char *ruta, const char *const *carpetas, int *pid, char *orden,
                         size_t tam);

/* Refuses, with -1 and EBUSY, the line that `fd` has open at `ruta` when a
 * program holds it in a way that no flock shows: a live lock file of
 * another process in `carpetas` (stale ones are removed) or, on a terminal,
 * another process with the device open (dv-puertos.h).  0 otherwise. */
int dv_puerto_ajeno(const char *ruta, int fd, const char *const *carpetas);

/* Takes the lock file of the terminal that `fd` has open in the first of
 * `carpetas` where one can be made, its path into `cerrojo` (`tam` bytes;
 * "" when none could be made, or `fd` is no terminal).  0, or -1 with EBUSY
 * when a live process of another has it. */
int dv_puerto_cerrojo(int fd, const char *const *carpetas, char *cerrojo, size_t tam);

/* Removes the lock file at `cerrojo` if it is still this process's; "" and
 * NULL are ignored. */
void dv_puerto_soltar(const char *cerrojo);

/* dv_linea_abrir() with the lock files looked for, and an exclusive line's
 * own taken, in `carpetas` (dv-linea.cpp). */
struct dv_linea_s;
struct dv_linea_s *dv_linea_abrir_en(const char *ruta, int banderas, int espera_ms,
                                     const char *const *carpetas);

/* The monotonic clock, in nanoseconds. */
long long dv_ahora_ns(void);

/* Sleeps until the monotonic instant `fin_ns`; a signal does not cut it short. */
void dv_dormir_hasta(long long fin_ns);

#ifdef __cplusplus
}
#endif

#endif /* DV_INTERCAMBIO_H */
