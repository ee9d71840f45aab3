// cliente-mt-memoria: tries a board's server through the service engine,
// with a connection monitor that turns a spinner while the board answers.
// Keys: space menu, 1 PING, 2 ID, 3 LOAD at 0x1000, 4 STORE 255 at 0x1000,
// 5 STORE 0 at 0x1000, Esc end.
#include "cliente_comun.h"
#include "cliente_mt.h"
#include "darvelh.h"

#ifndef DARVEL_DISPOSITIVO
#define DARVEL_DISPOSITIVO "/dev/ttyS0"
#endif

extern "C" const cliente_variante_t cliente_variante = {
    DARVEL_DISPOSITIVO,
    "Cliente de prueba para servidor Nulo\n",
    "Conexi\xF3n NO establecida\n\n",
    dvm_ping,
    dvm_id,
    dvm_store,
    dvm_load,
    0x1000,
    1,
};

int main() { return cliente_mt_main(); }
