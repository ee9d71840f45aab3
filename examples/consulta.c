/*
 * consulta: asks a board what it is and reads (or writes) one byte of its
 * memory, through libdarvelh's engine.
 *
 *   consulta [DEVICE [ADDRESS [VALUE]]]
 *
 * DEVICE defaults to /dev/ttyS0.  With ADDRESS (e.g. 0x1000) it reads the
 * byte there; with VALUE as well it first writes VALUE there.  Ends with 0
 * when every request succeeded.
 *
 * Build against an installed libdarvelh:
 *   cc -std=c99 consulta.c $(pkg-config --cflags --libs darvelh) -o consulta
 * or with the CMakeLists.txt beside this file.
 */
#include <darvelh.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* What a service result means, for the printed line. */
static const char *resultado(int r)
{
    switch (r) {
    case DV_OK:
        return "bien";
    case DV_TIMEOUT:
        return "sin respuesta en 100 ms";
    default:
        return "error";
    }
}

static int identificar(void)
{
    byte is = 0, im = 0, ipv = 0;
    char servidor[9], micro[9], placa[9];
    int r = dvm_id(&is, &im, &ipv);

    if (r != DV_OK) {
        printf("ID: %s\n", resultado(r));
        return r;
    }
    dv_tramas_is_to_string(is, servidor);
    dv_tramas_im_to_string(im, micro);
    dv_tramas_ipv_to_string(im, ipv, placa);
    printf("ID: servidor %s, micro %s, placa %s version %d\n",
           servidor, micro, placa, ipv & 0x0F);
    return r;
}

int main(int argc, char **argv)
{
    const char *disp = argc > 1 ? argv[1] : "/dev/ttyS0";
    int fallos = 0;
    int r, fd;

    fd = dv_serial_open(disp);
    if (fd < 0) {
        perror(disp);
        return 1;
    }
    /* One engine for the whole program; any thread may now make requests. */
    dvm_motor_init(fd);

    r = dvm_ping();
    printf("PING: %s\n", resultado(r));
    fallos += r != DV_OK;

    fallos += identificar() != DV_OK;

    if (argc > 2) {
        int dir = (int)strtol(argv[2], NULL, 0);
        int valor = 0;

        if (argc > 3) {
            r = dvm_store(dir, (int)strtol(argv[3], NULL, 0));
            printf("STORE 0x%04x: %s\n", dir, resultado(r));
            fallos += r != DV_OK;
        }
        r = dvm_load(dir, &valor);
        if (r == DV_OK)
            printf("LOAD 0x%04x: 0x%02x\n", dir, valor & 0xFF);  /* valor is signed */
        else
            printf("LOAD 0x%04x: %s\n", dir, resultado(r));
        fallos += r != DV_OK;
    }

    /* The engine ends with the process; the line is ours to close. */
    close(fd);
    return fallos == 0 ? 0 : 1;
}
