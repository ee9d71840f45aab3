/*
 * animatxt: a turning bar in one character cell of the console.
 *
 * Each print draws the next of four frames (\ | / -) and steps the cursor
 * back onto it, so that successive prints redraw the same cell and any
 * later output starts there.  One thread at a time.
 */
#ifndef ANIMATXT_H
#define ANIMATXT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Resets the position: the next frame is the vertical bar. */
void animatxt_barra_init(void);

/* Advances the position and returns the frame there; prints nothing. */
char animatxt_barra(void);

/*
 * Advances the position and prints the frame followed by one backspace on
 * standard output (two bytes, no line end), then flushes standard output.
 */
void animatxt_barra_print(void);

#ifdef __cplusplus
}
#endif

#endif /* ANIMATXT_H */
