// store: bytes written into the board's memory, perhaps read back.
#include "ordenes.h"

#include "lotes.h"
#include "mensajes.h"
#include "opciones.h"
#include "registros.h"
#include "salida.h"

#include <cstdint>
#include <string>
#include <vector>

namespace herramienta {

using mensajes::texto;

namespace {

struct OpStore {
    std::uint32_t dir = 0;
    std::vector<std::uint32_t> bytes;
    bool verificar = false;
};

void opciones_store(CLI::App &s, OpStore &a)
{
    direccion(s, "DIR", a.dir)->required()->description("la primera dirección (0..0xFFFF)");
    s.add_option("BYTE", a.bytes, "los bytes, uno tras otro (0..255)")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(entero(0, 255, mensajes::kElByte, mensajes::kMalByte));
    s.add_flag("--verify", a.verificar, "y los relee para comprobarlos")->disable_flag_override();
}

int orden_store(Orden &ord, const OpStore &a)
{
    const std::uint32_t dir = a.dir;
    registros::Bloque b{dir, {}};
    for (const auto v : a.bytes)
        b.datos.push_back(static_cast<std::uint8_t>(v));
    rango(dir, static_cast<std::uint32_t>(b.datos.size()));
    const std::size_t n = b.datos.size();
    trabajo_de_hilo()->hecho = {{"addr", dir}, {"count", n}, {"written", 0}, {"verified", 0}};
    Avance barra(false, "", 0);
    escribir_placa(ord, dir, b.datos, barra, 0, n);
    if (a.verificar)
        comprobar(ord, b, barra, 0, n);
    if (ord.json())
        ord.json({{"addr", dir}, {"written", n}, {"verified", a.verificar}});
    ord.resumen(texto(mensajes::kResumenEscritos, n, dir, a.verificar ? mensajes::kYComprobados : ""));
    return kBien;
}

// Its synopsis and its entry in the man page (generar-manual).
constexpr Manual kManual = {
    .sinopsis = R"(.I ADDR BYTE
.RI [ BYTE ...]
.RB [ \-\-verify ]
)",
    .entrada = R"(Writes the bytes at
.IR ADDR ,
.IR ADDR "+1, ..."
With
.B \-\-verify
it then reads them back and fails on a difference.
JSON:
.BR {"addr":A,"written":N,"verified":true} .
)",
};

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden store()
{
    return definir("store", "store DIR BYTE... [--verify]", mensajes::kAyudaStore, kManual,
                   opciones_store, orden_store);
}
}  // namespace orden

}  // namespace herramienta
