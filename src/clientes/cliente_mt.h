/*
 * cliente_mt: the flow of the threaded console clients.
 *
 * A keyboard thread serves the key menu through the service engine while a
 * connection-monitor thread pings the board over and over and turns the
 * spinner after each PING that is answered.  The program's variant
 * (cliente_comun) says which keys and texts apply.
 */
#ifndef CLIENTE_MT_H
#define CLIENTE_MT_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Body of the keyboard thread: prints the menu, then reads one byte at a
 * time from the standard input stream and acts on it, until Esc or until
 * the stream delivers nothing more (end of input or a read error).
 */
void leer_teclado(void);

/*
 * Body of the connection-monitor thread: resets the spinner, then for ever
 * one PING through the engine, a spinner step if it succeeded, 100 ms of
 * sleep.  Never returns.
 */
void check_conexion(void);

/*
 * The whole program: console into key-at-a-time mode, device open, engine
 * start, inicio, keyboard and monitor threads, wait for the keyboard thread;
 * then console restored, device closed and a final line end.
 * Returns the exit status: 0, or 1 when a thread could not be created (said
 * on standard error).  The monitor and the engine are still running when it
 * returns; returning from main ends them with the process.
 */
int cliente_mt_main(void);

#ifdef __cplusplus
}
#endif

#endif /* CLIENTE_MT_H */
