// id: the board's identity.
#include "ordenes.h"

#include "mensajes.h"
#include "puertos.h"
#include "salida.h"
#include "senales.h"

#include <string>

namespace herramienta {

namespace {

struct OpId {};

void opciones_id(CLI::App &, OpId &) {}

int orden_id(Orden &ord, const OpId &)
{
    auto &placa = ord.placa();
    enlace::Id id;
    const int r = placa.id(id);
    revisar();
    if (r != DV_OK)
        ord.fallo(r, mensajes::kOpId);
    char is[80], im[80], pl[80];
    dv_tramas_is_to_string(id.is, is);
    dv_tramas_im_to_string(id.im, im);
    dv_tramas_ipv_to_string(id.im, id.ipv, pl);
    const int version = id.ipv & 0x0F;
    if (ord.json())
        ord.json({{"is", id.is}, {"im", id.im}, {"ipv", id.ipv}, {"servidor", is}, {"micro", im},
                  {"placa", pl}, {"version", version}});
    else
        imprimir(puertos::linea_id({id.is, id.im, id.ipv}) + "\n");
    return kBien;
}

// Its synopsis and its entry in the man page (generar-manual).
constexpr Manual kManual = {
    .sinopsis = "",
    .entrada = R"(Prints the identification line, for example
.BR DV-GENERIC-68HC11E2-BRAMEL-1 .
JSON:
.BR {"is":32,"im":16,"ipv":17,"servidor":"GENERIC","micro":"68HC11E2","placa":"BRAMEL","version":1} .
)",
};

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden id()
{
    return definir("id", "id", mensajes::kAyudaId, kManual, opciones_id, orden_id);
}
}  // namespace orden

}  // namespace herramienta
