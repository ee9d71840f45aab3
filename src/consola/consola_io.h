/*
 * consola_io: the console of an interactive client in key-at-a-time mode.
 *
 * consola_io_open saves the settings of standard input and turns off line
 * editing and echo, so that each key reaches the program at once and is not
 * shown; consola_io_close puts the saved settings back.  Everything else
 * about the terminal stays as the user had it.  While the mode is in force,
 * the interrupt, quit, hang-up and termination signals put the saved settings
 * back before they end the program.  The module also offers a 10 ms poll of
 * standard input and a blocking one-byte read built on it.
 *
 * Calling order: consola_io_open once, first; consola_io_kbhit and
 * consola_io_getch from one thread at a time; consola_io_close once, at the
 * end.
 */
#ifndef CONSOLA_IO_H
#define CONSOLA_IO_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Saves the settings of standard input, then clears ICANON and ECHO and sets
 * VMIN to 1.  Returns 0 when the mode is in force, -1 after a failure, which
 * has been reported on standard error with perror and the prefix
 * "Error en tcgetattr" (nothing changed, nothing saved) or
 * "Error en tcsetattr" (the settings as read are saved).
 */
int consola_io_open(void);

/*
 * Applies the saved settings to standard input at once.  A failure is
 * reported with the prefix "Error en tcsetattr"; nothing is returned.
 */
void consola_io_close(void);

/*
 * Polls standard input for at most 10 ms.  Returns 1 when a read would not
 * wait (a byte is there, or the input has ended), 0 when 10 ms passed
 * without that, -1 when the poll failed.
 */
int consola_io_kbhit(void);

/*
 * Waits for the next byte of standard input and returns it as a signed
 * 8-bit character (bytes 0x80 to 0xFF come back as -128 to -1).  When the
 * read yields no byte (end of input, or a failed read) it returns 27, the
 * Esc key, so that a key loop ends as on Esc.
 */
signed char consola_io_getch(void);

#ifdef __cplusplus
}
#endif

#endif /* CONSOLA_IO_H */
