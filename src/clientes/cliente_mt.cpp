// Threaded console client: keyboard thread, connection monitor, program flow.
#include "cliente_mt.h"

#include "animatxt.h"
#include "cliente_comun.h"
#include "consola_io.h"
#include "darvelh.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr useconds_t kPausaMonitorUs = 100000;

void *hilo_teclado(void *)
{
    leer_teclado();
    return nullptr;
}

void *hilo_monitor(void *)
{
    check_conexion();
    return nullptr;
}

// The steps after the key loop, in their order; gives back `estado`.
int terminar(int serial_fd, int estado)
{
    consola_io_close();
    // The monitor goes on pinging.  The close first waits for the exchange
    // under way, if any, so that none is on the descriptor when it goes, and
    // for a late answer after a time-out; it leaves the engine on no line, so
    // later requests fail at once and print nothing.
    dv_serial_close(serial_fd);
    // The monitor may be drawing a frame that it saw succeed just before.
    // Holding the stream's lock from here to the exit keeps a frame whole:
    // the flush at exit does not lock, and would otherwise write a frame's
    // character without the backspace behind it.
    flockfile(stdout);
    printf("\n");
    return estado;
}

void avisar_hilo(const char *cual, int error)
{
    fprintf(stderr, "Error en pthread_create (%s): %s\n", cual, strerror(error));
}

}  // namespace

extern "C" void leer_teclado(void)
{
    signed char tecla;
    print_menu();
    for (;;) {
        char c;
        if (fread(&c, 1, 1, stdin) != 1)
            return;
        tecla = static_cast<signed char>(c);
        if (cliente_atender_tecla(tecla))
            return;
    }
}

extern "C" void check_conexion(void)
{
    int status;
    animatxt_barra_init();
    for (;;) {
        status = dvm_ping();
        if (status == DV_OK)
            animatxt_barra_print();
        usleep(kPausaMonitorUs);
    }
}

extern "C" int cliente_mt_main(void)
{
    pthread_t tarea1, tarea2;
    int serial_fd;
    int error;

    consola_io_open();
    serial_fd = dv_serial_open(cliente_variante.dispositivo);
    dvm_motor_init(serial_fd);
    inicio();

    error = pthread_create(&tarea1, nullptr, hilo_teclado, nullptr);
    if (error != 0) {
        avisar_hilo("teclado", error);
        return terminar(serial_fd, 1);
    }
    error = pthread_create(&tarea2, nullptr, hilo_monitor, nullptr);
    if (error != 0) {
        avisar_hilo("monitor", error);
        return terminar(serial_fd, 1);
    }
    pthread_join(tarea1, nullptr);
    return terminar(serial_fd, 0);
}
