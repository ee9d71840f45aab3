// Turning bar: four frames drawn in place.
#include "animatxt.h"

#include <stdio.h>

namespace {

const char barra[4] = {'\\', '|', '/', '-'};

// Index into barra of the frame returned last.
int i_barra = 0;

}  // namespace

extern "C" void animatxt_barra_init(void) { i_barra = 0; }

extern "C" char animatxt_barra(void)
{
    i_barra = (i_barra + 1) % 4;
    return barra[i_barra];
}

extern "C" void animatxt_barra_print(void)
{
    const char c = animatxt_barra();
    printf("%c\b", c);
    fflush(stdout);
}
