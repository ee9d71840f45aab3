// cliente-directo: tries a board's server by hand, calling the wire services
// directly on one thread.  Keys: space menu, 1 PING, 2 ID, 3 LOAD at 6,
// 4 STORE 255 at 6, 5 STORE 0 at 6, Esc end.
#include "cliente_comun.h"
#include "consola_io.h"
#include "darvel.h"

#include <stdio.h>
#include <unistd.h>

#ifndef DARVEL_DISPOSITIVO
#define DARVEL_DISPOSITIVO "/dev/ttyS0"
#endif

extern "C" const cliente_variante_t cliente_variante = {
    DARVEL_DISPOSITIVO,
    "Cliente de prueba para servidores Nulo y Generico\n",
    "Conexi\xF3n NO establecida\n",
    dv_ping,
    dv_id,
    dv_store,
    dv_load,
    6,
    1,
};

namespace {

// The key loop: the menu, then keys until Esc (or the end of input, which
// consola_io_getch reports as Esc).
void menu()
{
    signed char tecla;
    print_menu();
    do {
        tecla = consola_io_getch();
    } while (!cliente_atender_tecla(tecla));
}

}  // namespace

int main()
{
    int serial_fd;
    consola_io_open();
    serial_fd = dv_serial_open(cliente_variante.dispositivo);
    dv_tramas_init(serial_fd);
    inicio();
    menu();
    consola_io_close();
    dv_serial_close(serial_fd);
    printf("\n");
    return 0;
}
