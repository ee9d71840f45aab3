/*
 * dv-protocolo: the board's protocol, described once.
 *
 * Internal to the library (not installed); valid C and C++.  One row per
 * service, indexed by dv_servicio_t: its request (letter, length, where the
 * address and the value go), its answer (letter, length), which answer
 * bytes are its outputs and where each one goes in the engine's record
 * (dv_trama_t) and in a batch's request (dv_lote_op_t), and the engine's
 * request and answer codes.  The exchange, the engine, the wire services,
 * the line calls, the board server, the simulated board, the tests, the
 * soak and the fuzz target read it; none keeps a copy.
 *
 * A request is its letter, then (when the service takes them) the
 * address's low byte and high byte, then the value, low byte first (the
 * board's services so far take one byte of it).  An answer
 * is its letter, then its outputs' bytes.
 *
 * A new service: a name in dv_servicio_t before DV_SERVICIOS, its row here
 * (the checks below fail on a row that is missing or does not fit; its
 * engine codes DV_SIN_MOTOR: the engine's set is fixed, new services go to
 * the line calls; `escribe` if it changes the board's memory) and its line
 * call dv_linea_NAME in dv-linea.h (NAME: its row's name in lower case).
 * The compiler names the switches over dv_servicio_t that want it: the
 * simulated board's serving, the board server's and the line tests'
 * llamar_servicio().  Tests of every row name the rest: the tool's command
 * NAME (src/herramienta/ordenes/), Python's Board method NAME with its
 * prototype, and the exported call in the library's symbols.  The fixed
 * set's tests, soak and fuzz target do not change (servicios::kFijos).
 */
#ifndef DV_PROTOCOLO_H
#define DV_PROTOCOLO_H

#include "dv-linea.h"
#include "dv-tramas.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The services, in the order of the protocol table; a batch's request
 * codes (dv_lote_op_t::servicio) are these. */
typedef enum dv_servicio_e {
    DV_SERVICIO_PING,
    DV_SERVICIO_ID,
    DV_SERVICIO_LOAD,
    DV_SERVICIO_STORE,
    DV_SERVICIOS /* how many there are */
} dv_servicio_t;

/* The engine and the wire services serve the first rows, a fixed set (their
 * calls in dv-tramas.h and dv-motor.h do not grow); a later row is served
 * by the line calls only, and its peticion_motor is DV_SIN_MOTOR. */
#define DV_SERVICIOS_MOTOR 4
#define DV_SIN_MOTOR 0xFF

/* The longest request and answer of any service, the most outputs, and
 * the widest value (bytes) that a request carries. */
#define DV_PETICION_MAX 4
#define DV_RESPUESTA_MAX 4
#define DV_SALIDAS_MAX 3
#define DV_VALOR_MAX 2

/* How an output is kept in the engine's record. */
typedef enum dv_clase_e {
    DV_CLASE_BYTE,            /* a byte, as it came */
    DV_CLASE_ENTERO_CON_SIGNO /* an int, the byte taken as signed (-128 to 127) */
} dv_clase_t;

/* One output of a service: an answer byte and where it goes. */
typedef struct dv_salida_s {
    int en_respuesta; /* its byte in the answer (1 or later) */
    size_t en_trama;  /* its place in dv_trama_t (offsetof) */
    dv_clase_t clase; /* how it is kept there */
    size_t en_lote;   /* its place in dv_lote_op_t (offsetof, a byte: valor, is, im or
                         ipv), or DV_SIN_LOTE: the service is not taken in a batch */
} dv_salida_t;

#define DV_SIN_LOTE ((size_t)-1)

/* A fact of the protocol: the request and the answer of one service. */
typedef struct dv_protocolo_s {
    const char *nombre;   /* its name, as the tool and the logs say it */
    char letra;           /* first byte of the request */
    int largo_peticion;   /* bytes of the request */
    int en_dir;           /* request byte of the address's low byte (its high byte
                             follows); 0: the service takes no address */
    int en_valor;         /* request byte of the value's low byte; 0: the service takes none */
    int largo_valor;      /* bytes of the value (low byte first), 0 when none */
    byte letra_respuesta; /* first byte of a good answer */
    int largo_respuesta;  /* bytes of the whole answer */
    int n_salidas;        /* how many outputs, in `salidas` */
    dv_salida_t salidas[DV_SALIDAS_MAX];
    /* The engine. */
    byte peticion_motor;  /* its request code (DV_REQ_...), or DV_SIN_MOTOR */
    byte respuesta_motor; /* the answer code of its success (DV_RESP_...), or DV_SIN_MOTOR */
    size_t dir_en_trama;  /* where the engine's request holds the address (an int) */
    size_t valor_en_trama; /* where it holds the value (an int) */
    int escribe;          /* 1: it changes the board's memory (a read-only server refuses it) */
} dv_protocolo_t;

/* The protocol table, indexed by dv_servicio_t.  Defined here, a copy in
 * every file that includes it, so that the board server of the tool and the
 * simulated board (which see no internal symbol of the library) read the
 * same facts. */
#ifdef __cplusplus
#define DV_PROTOCOLO_TABLA static constexpr
#else
#define DV_PROTOCOLO_TABLA static const
#endif

#define DV_SALIDA_NINGUNA {0, 0, DV_CLASE_BYTE, 0}

DV_PROTOCOLO_TABLA dv_protocolo_t dv_protocolo[DV_SERVICIOS] = {
    /* PING */
    {"PING", 'P', 1, 0, 0, 0, 'O', 1, 0,
     {DV_SALIDA_NINGUNA, DV_SALIDA_NINGUNA, DV_SALIDA_NINGUNA},
     DV_REQ_PING, DV_RESP_PING, 0, 0, 0},
    /* ID: server type, microcontroller, board number and version */
    {"ID", 'I', 1, 0, 0, 0, 'I', 4, 3,
     {{1, offsetof(dv_trama_t, data.resp_id.is), DV_CLASE_BYTE, offsetof(dv_lote_op_t, is)},
      {2, offsetof(dv_trama_t, data.resp_id.im), DV_CLASE_BYTE, offsetof(dv_lote_op_t, im)},
      {3, offsetof(dv_trama_t, data.resp_id.ipv), DV_CLASE_BYTE, offsetof(dv_lote_op_t, ipv)}},
     DV_REQ_ID, DV_RESP_ID, 0, 0, 0},
    /* LOAD: the value read */
    {"LOAD", 'L', 3, 1, 0, 0, 'L', 2, 1,
     {{1, offsetof(dv_trama_t, data.resp_ld.valor), DV_CLASE_ENTERO_CON_SIGNO,
       offsetof(dv_lote_op_t, valor)},
      DV_SALIDA_NINGUNA, DV_SALIDA_NINGUNA},
     DV_REQ_LOAD, DV_RESP_LOAD, offsetof(dv_trama_t, data.req_ld.dir), 0, 0},
    /* STORE */
    {"STORE", 'S', 4, 1, 3, 1, 'S', 1, 0,
     {DV_SALIDA_NINGUNA, DV_SALIDA_NINGUNA, DV_SALIDA_NINGUNA},
     DV_REQ_STORE, DV_RESP_STORE, offsetof(dv_trama_t, data.req_st.dir),
     offsetof(dv_trama_t, data.req_st.valor), 1},
};

#ifdef __cplusplus
} /* extern "C" */

/* Every row fits the protocol's rules: its fields inside its request, its
 * outputs inside its answer, letters and codes its own. */
constexpr bool dv_protocolo_coherente()
{
    for (int s = 0; s < DV_SERVICIOS; ++s) {
        const dv_protocolo_t &p = dv_protocolo[s];
        if (p.nombre == nullptr || p.largo_peticion < 1 || p.largo_peticion > DV_PETICION_MAX ||
            p.largo_respuesta < 1 || p.largo_respuesta > DV_RESPUESTA_MAX ||
            p.n_salidas < 0 || p.n_salidas > DV_SALIDAS_MAX)
            return false;
        if (s < DV_SERVICIOS_MOTOR ? p.peticion_motor != s
                                   : p.peticion_motor != DV_SIN_MOTOR || p.respuesta_motor != DV_SIN_MOTOR)
            return false;
        if (p.largo_valor < 0 || p.largo_valor > DV_VALOR_MAX || (p.en_valor != 0) != (p.largo_valor != 0) ||
            p.largo_peticion != 1 + (p.en_dir != 0 ? 2 : 0) + p.largo_valor)
            return false;
        if ((p.en_dir != 0 && p.en_dir != 1) || (p.escribe != 0 && p.escribe != 1) ||
            (p.en_valor != 0 && p.en_valor != p.largo_peticion - p.largo_valor))
            return false;
        if (p.n_salidas != p.largo_respuesta - 1)
            return false;
        for (int k = 0; k < p.n_salidas; ++k) {
            const size_t lote = p.salidas[k].en_lote;
            if (p.salidas[k].en_respuesta != k + 1)
                return false;
            if (lote != DV_SIN_LOTE && lote != offsetof(dv_lote_op_t, valor) &&
                lote != offsetof(dv_lote_op_t, is) && lote != offsetof(dv_lote_op_t, im) &&
                lote != offsetof(dv_lote_op_t, ipv))
                return false;
            for (int j = 0; j < k; ++j)
                if (lote != DV_SIN_LOTE && p.salidas[j].en_lote == lote)
                    return false;
        }
        for (int t = 0; t < s; ++t)
            if (dv_protocolo[t].letra == p.letra ||
                (s < DV_SERVICIOS_MOTOR && dv_protocolo[t].respuesta_motor == p.respuesta_motor))
                return false;
    }
    return DV_SERVICIOS_MOTOR <= DV_SERVICIOS;
}
static_assert(dv_protocolo_coherente(), "every service's row fits the protocol");

#endif /* __cplusplus */

/* The service whose request letter is `letra`, or -1. */
static inline int dv_protocolo_servicio(int letra)
{
    for (int s = 0; s < DV_SERVICIOS; ++s)
        if ((unsigned char)dv_protocolo[s].letra == (unsigned)letra)
            return s;
    return -1;
}

/* Builds the request frame of `s` into `trama`: its letter, the low 16 bits
 * of `dir` (low byte first) and the low bytes of `valor` (as many as the
 * service takes, low byte first) where the service takes them; returns its
 * length. */
static inline int dv_protocolo_trama(dv_servicio_t s, unsigned dir, unsigned valor,
                                     char trama[DV_PETICION_MAX])
{
    const dv_protocolo_t *p = &dv_protocolo[s];
    trama[0] = p->letra;
    if (p->en_dir != 0) {
        trama[p->en_dir] = (char)(dir & 0xFF);
        trama[p->en_dir + 1] = (char)((dir >> 8) & 0xFF);
    }
    for (int k = 0; k < p->largo_valor; ++k)
        trama[p->en_valor + k] = (char)((valor >> (8 * k)) & 0xFF);
    return p->largo_peticion;
}

/* The address and the value of a whole request frame of `s` (0 where the
 * service takes none). */
static inline unsigned dv_protocolo_dir(dv_servicio_t s, const unsigned char *trama)
{
    const dv_protocolo_t *p = &dv_protocolo[s];
    return p->en_dir == 0 ? 0u : (unsigned)(trama[p->en_dir] | (trama[p->en_dir + 1] << 8));
}
static inline unsigned dv_protocolo_valor(dv_servicio_t s, const unsigned char *trama)
{
    const dv_protocolo_t *p = &dv_protocolo[s];
    unsigned v = 0;
    for (int k = 0; k < p->largo_valor; ++k)
        v |= (unsigned)trama[p->en_valor + k] << (8 * k);
    return v;
}

/* 1 when a batch (dv_linea_lote()) takes `s`: its outputs have their
 * places in dv_lote_op_t. */
static inline int dv_protocolo_en_lote(int s)
{
    if (s < 0 || s >= DV_SERVICIOS)
        return 0;
    for (int k = 0; k < dv_protocolo[s].n_salidas; ++k)
        if (dv_protocolo[s].salidas[k].en_lote == DV_SIN_LOTE)
            return 0;
    return 1;
}

/* Output `k` of `s` (0 first) in its good answer `respuesta`. */
static inline byte dv_protocolo_salida(dv_servicio_t s, int k, const byte *respuesta)
{
    return respuesta[dv_protocolo[s].salidas[k].en_respuesta];
}

#endif /* DV_PROTOCOLO_H */
