// Texts for people.
#include "mensajes.h"

#include <cstdarg>
#include <cstdio>

namespace mensajes {

const char *fallo(registros::Fallo f)
{
    using registros::Fallo;
    switch (f) {
    case Fallo::caracter:
        return "car\xE1" "cter que no cabe en un registro";
    case Fallo::impar:
        return "n\xFAmero impar de cifras hexadecimales";
    case Fallo::corto:
        return "registro demasiado corto para su tipo";
    case Fallo::longitud:
        return "la longitud del registro no cuadra";
    case Fallo::suma:
        return "suma de comprobaci\xF3n incorrecta";
    case Fallo::tipo:
        return "tipo de registro desconocido";
    case Fallo::direccion:
        return "datos m\xE1s all\xE1 de la direcci\xF3n 0xFFFF";
    case Fallo::repetida:
        return "direcci\xF3n repetida";
    case Fallo::cuenta:
        return "el recuento de registros no cuadra";
    case Fallo::tras_fin:
        return "registros tras el registro final";
    case Fallo::sin_fin:
        return "falta el registro final";
    case Fallo::sin_datos:
        return "el fichero no tiene datos";
    case Fallo::no_cabe:
        return "no cabe en la memoria de la placa desde esa direcci\xF3n";
    }
    return "fichero incorrecto";
}

std::string texto(const char *formato, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, formato);
    std::vsnprintf(buf, sizeof buf, formato, ap);
    va_end(ap);
    return buf;
}

void error(const std::string &s) { std::fprintf(stderr, "darvel: %s\n", s.c_str()); }

}  // namespace mensajes
