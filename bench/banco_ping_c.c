/*
 * banco-ping-c: the C side of the Python package's benchmark.
 *
 *   banco-ping-c DISPOSITIVO N
 *
 * Opens DISPOSITIVO as a line (dv_linea_abrir, as the Python package does),
 * makes 1000 warm-up calls and then N dv_linea_ping calls in a loop; prints
 * the nanoseconds per call of the loop and how many calls failed.
 */
#define _POSIX_C_SOURCE 200809L

#include "darvelh.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double ahora_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "uso: banco-ping-c DISPOSITIVO N\n");
        return 2;
    }
    const long n = strtol(argv[2], NULL, 10);
    if (n <= 0) {
        fprintf(stderr, "banco-ping-c: N debe ser mayor que 0\n");
        return 2;
    }
    dv_linea_t *l = dv_linea_abrir(argv[1], 0, 0);
    if (l == NULL) {
        perror(argv[1]);
        return 1;
    }
    long fallos = 0;
    for (int i = 0; i < 1000; ++i)
        fallos += dv_linea_ping(l) != DV_OK;
    const double t0 = ahora_ns();
    for (long i = 0; i < n; ++i)
        fallos += dv_linea_ping(l) != DV_OK;
    const double t1 = ahora_ns();
    printf("%.1f %ld\n", (t1 - t0) / (double)n, fallos);
    dv_linea_cerrar(l);
    return 0;
}
