/*
 * A user of the installed libdarvelh, written in plain C99.
 *
 * Without an argument it checks what needs no board: the names and the
 * engine-backed calls made before any engine runs (result -1, outputs kept).
 * With the path of a board's serial device it then runs the four services
 * of the wire calls (PING, ID, LOAD, STORE) on it as a line object, and then
 * through the engine.  Prints "bien" and ends with 0 when every
 * check holds.
 */
#include <darvelh.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

static int fallos = 0;

static void comprobar(int cierto, const char *que)
{
    if (!cierto) {
        printf("falla: %s\n", que);
        fallos++;
    }
}

static void sin_motor(void)
{
    char cad[80];
    byte is = 1, im = 2, ipv = 3;
    int valor = 77;

    dv_tramas_is_to_string(0x30, cad);
    comprobar(strcmp(cad, "TALOSK") == 0, "nombre del servidor");
    dv_tramas_im_to_string(0x10, cad);
    comprobar(strcmp(cad, "68HC11E2") == 0, "nombre del micro");
    dv_tramas_ipv_to_string(0x20, 0x13, cad);
    comprobar(strcmp(cad, "KESTOR") == 0, "nombre de la placa");
    dv_tramas_ipv_to_string(0x20, 0x23, cad);
    comprobar(strcmp(cad, "XXX") == 0, "placa desconocida");

    comprobar(dvm_ping() == -1, "ping sin motor");
    comprobar(dvm_id(&is, &im, &ipv) == -1, "id sin motor");
    comprobar(is == 1 && im == 2 && ipv == 3, "id sin motor no toca la salida");
    comprobar(dvm_load(0x10, &valor) == -1, "load sin motor");
    comprobar(valor == 77, "load sin motor no toca la salida");
    comprobar(dvm_store(0x10, 5) == -1, "store sin motor");
}

static void con_linea(const char *disp)
{
    byte is = 0, im = 0, ipv = 0, v = 0;
    dv_linea_t *l = dv_linea_abrir(disp, 0, 0);

    comprobar(l != NULL, "abrir la linea como objeto");
    if (l == NULL)
        return;
    comprobar(dv_linea_abrir(disp, 0, 0) == NULL && errno == EBUSY, "la linea en uso da EBUSY");
    comprobar(dv_linea_limites(l, 200, 100) == DV_OK, "limites de la linea");
    comprobar(dv_linea_ping(l) == DV_OK, "ping de la linea");
    comprobar(dv_linea_id(l, &is, &im, &ipv) == DV_OK && ipv == 0x11, "id de la linea");
    comprobar(dv_linea_store(l, 0x0103, 0xCD) == DV_OK, "store de la linea");
    comprobar(dv_linea_load(l, 0x0103, &v) == DV_OK && v == 0xCD, "load de la linea");
    comprobar(dv_linea_load(l, 0x10000, &v) == DV_ERROR && errno == EINVAL, "direccion fuera");
    comprobar(dv_linea_respuesta_erronea(l) == -1, "ninguna respuesta erronea");
    dv_linea_cerrar(l);
}

static void con_placa(const char *disp)
{
    byte is = 0, im = 0, ipv = 0;
    int valor = 0;
    int fd = dv_serial_open(disp);

    comprobar(fd >= 0, "abrir la linea");
    dvm_motor_init(fd);
    comprobar(dvm_ping() == 1, "ping");
    comprobar(dvm_id(&is, &im, &ipv) == 1, "id");
    comprobar(is == 0x20 && im == 0x10 && ipv == 0x11, "codigos de id");
    comprobar(dvm_store(0x0102, 0xAB) == 1, "store");
    comprobar(dvm_load(0x0102, &valor) == 1, "load");
    comprobar(valor == (int)(signed char)0xAB, "valor de load con signo");
}

int main(int argc, char **argv)
{
    sin_motor();
    if (argc > 1) {
        con_linea(argv[1]);
        con_placa(argv[1]);
    }
    if (fallos == 0)
        printf("bien\n");
    return fallos == 0 ? 0 : 1;
}
