// cliente-mt-basico: tries a board's server through the service engine with
// PING and ID only, beside a connection monitor that turns a spinner while
// the board answers.  Keys: 1 PING, 2 ID, Esc end.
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
    nullptr,
    nullptr,
    0,
    0,
};

int main() { return cliente_mt_main(); }
