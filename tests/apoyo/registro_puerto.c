/* Prints dv_puerto_t as the C compiler lays it out, a line per field,
 * "NAME OFFSET SIZE", then "sizeof SIZE": what a binding's own copy of the
 * record (Python's ctypes Structure) is checked against. */
#include "dv-puertos.h"

#include <stdio.h>

#define CAMPO(c) printf("%s %zu %zu\n", #c, offsetof(dv_puerto_t, c), sizeof(((dv_puerto_t *)0)->c))

int main(void)
{
    CAMPO(tam);
    CAMPO(nombre);
    CAMPO(dispositivo);
    CAMPO(por_id);
    CAMPO(n_por_id);
    CAMPO(por_ruta);
    CAMPO(hay);
    CAMPO(driver);
    CAMPO(vid);
    CAMPO(pid);
    CAMPO(serie);
    CAMPO(fabricante);
    CAMPO(producto);
    CAMPO(ubicacion);
    CAMPO(interfaz);
    CAMPO(latencia_ms);
    CAMPO(titular_pid);
    CAMPO(titular_orden);
    CAMPO(cortado);
    printf("sizeof %zu\n", sizeof(dv_puerto_t));
    return 0;
}
