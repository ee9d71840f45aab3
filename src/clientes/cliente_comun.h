/*
 * cliente_comun: what the three console clients have in common.
 *
 * The four result printers (ping, id, store, load), the menu text, the
 * start-up routine inicio and the action of each key.  What differs from one
 * client to another (the services that the printers call, the banner, the
 * failure line of inicio, the memory actions and their test address, the
 * device) is the client's `cliente_variante`, which each program defines.
 */
#ifndef CLIENTE_COMUN_H
#define CLIENTE_COMUN_H

#include "dv-tramas.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cliente_variante_s {
    /* Serial device that the program opens. */
    const char *dispositivo;
    /* Banner and failure line of inicio, printed as they stand. */
    const char *banner;
    const char *linea_fallo;
    /* Services behind the printers: results 1, 0 or -1. */
    int (*srv_ping)(void);
    int (*srv_id)(byte *is, byte *im, byte *ipv);
    /* LOAD and STORE, or both null in a client without memory actions. */
    int (*srv_store)(int dir, int valor);
    int (*srv_load)(int dir, int *valor);
    /* Address of LOAD and of both STOREs. */
    int dir_prueba;
    /* Nonzero when the space key prints the menu again. */
    int espacio_menu;
} cliente_variante_t;

/* This program's variant; defined by each client program. */
extern const cliente_variante_t cliente_variante;

/* Runs PING and prints "PING OK", "[TIMEOUT]" or "[ERROR]". */
void ping(void);

/*
 * Runs ID and prints the identification line "DV-type-micro-board-version",
 * or "[TIMEOUT]" / "[ERROR]".  Returns the service result (1, 0 or -1).
 */
int id(void);

/* Runs STORE of `valor` at `dir` and prints "Store OK" or the error line. */
void store(int dir, int valor);

/* Runs LOAD at `dir` and prints the byte in hexadecimal or the error line. */
void load(int dir);

/* Prints the menu of keys (without the memory lines when there are none). */
void print_menu(void);

/*
 * Prints the banner and tries up to three times to identify the board,
 * stopping at the first success; then prints whether the connection was
 * made.
 */
void inicio(void);

/*
 * Acts on one key as the program's key table says: space, '1' to '5'; every
 * other byte does nothing.  Returns 1 when the key was Esc (27), the end of
 * the key loop, and 0 otherwise.
 */
int cliente_atender_tecla(signed char tecla);

#ifdef __cplusplus
}
#endif

#endif /* CLIENTE_COMUN_H */
