// load: bytes of the board's memory, shown or into a file of a format.
#include "ordenes.h"

#include "ficheros.h"
#include "lotes.h"
#include "mensajes.h"
#include "opciones.h"
#include "registros.h"
#include "salida.h"
#include "senales.h"
#include "volcado.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace herramienta {

using mensajes::texto;

namespace {

struct OpLoad {
    std::uint32_t dir = 0;
    std::uint32_t n = 1;
    std::string salida;
    std::string formato;
};

void opciones_load(CLI::App &s, OpLoad &a)
{
    direccion(s, "DIR", a.dir)->required()->description("la primera dirección (0..0xFFFF)");
    s.add_option("N", a.n, "cuántos bytes (1)")->transform(
        entero(1, registros::kTamMemoria, mensajes::kLaCantidad, mensajes::kMalCuenta));
    s.add_option("-o", a.salida, "a FICH, que se sustituye entero al final")->option_text("FICH");
    s.add_option("-f", a.formato, "el formato de FICH (si no, por su nombre; bin)")
        ->option_text("FORMATO")
        ->transform(formato());
}

int orden_load(Orden &ord, const OpLoad &a)
{
    const std::uint32_t dir = a.dir;
    const std::uint32_t n = a.n;
    rango(dir, n);
    auto formato = registros::formato_de_texto(a.formato);
    trabajo_de_hilo()->hecho = {{"addr", dir}, {"count", n}, {"read", 0}};
    std::optional<Destino> destino;
    if (!a.salida.empty()) {
        if (!formato)
            formato = registros::formato_de_nombre(a.salida).value_or(registros::Formato::bin);
        trabajo_de_hilo()->hecho["file"] = a.salida;
        // Made before the board is read: a bad path costs no minutes.
        destino.emplace(a.salida);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto datos = leer_placa(ord, dir, n, mensajes::kLeyendo);
    if (destino) {
        destino->completar(registros::escribir(*formato, dir, datos));
        if (ord.json())
            ord.json({{"addr", dir}, {"count", n}, {"file", a.salida},
                      {"format", registros::nombre_formato(*formato)}});
        ord.resumen(texto(mensajes::kResumenGuardados, datos.size(), dir, a.salida.c_str(),
                          registros::nombre_formato(*formato)));
        return kBien;
    }
    if (ord.json())
        ord.json({{"addr", dir}, {"data", datos}});
    else if (n == 1)
        imprimir(texto("%02x\n", datos[0]));
    else
        imprimir(volcado::canonico(dir, datos));
    if (n > 1)
        ord.resumen(texto(mensajes::kResumenLeidos, datos.size(), dir, segundos_desde(t0)));
    return kBien;
}

// Its synopsis and its entry in the man page (generar-manual).
constexpr Manual kManual = {
    .sinopsis = R"(.I ADDR
.RI [ COUNT ]
.RB [ \-o
.IR FILE ]
.RB [ \-f
.BR @FORMATOS_BARRA@ ]
)",
    .entrada = R"(Reads
.I COUNT
bytes from
.I ADDR
(default 1).
One byte is printed as two lower-case hexadecimal digits.
More are printed as a canonical hex dump, line for line as
.B hexdump \-C \-s
.I ADDR
.B \-n
.I COUNT
prints the same bytes of a 64 KiB image of the board's memory.
.B \-o
.I FILE
writes the bytes to
.I FILE
instead, as
@FORMATOS_LISTA@: the format of
.BR \-f ,
else the one that the extension names
@FORMATOS_EXTENSIONES@
else
.BR bin .
The bytes go to a temporary file in
.IR FILE 's
folder, which takes
.IR FILE 's
place (and mode) only once the whole read has succeeded: when anything
fails (the device, the board, a signal) an existing
.I FILE
is left as it was.
JSON:
.BR {"addr":A,"data":[b0,b1,...]} ,
or with
.B \-o
.BR {"addr":A,"count":N,"file":F,"format":"s19"} .
)",
};

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden load()
{
    return definir("load", "load DIR [N] [-o FICH] [-f FORMATO]", mensajes::kAyudaLoad, kManual,
                   opciones_load, orden_load);
}
}  // namespace orden

}  // namespace herramienta
