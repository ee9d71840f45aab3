// ports: the serial ports, with their USB facts (--probe: which answer).
#include "ordenes.h"

#include "mensajes.h"
#include "puertos.h"
#include "salida.h"

namespace herramienta {

using mensajes::texto;

namespace {

struct OpPorts {
    bool sondear = false;
};

void opciones_ports(CLI::App &s, OpPorts &a)
{
    s.add_flag("--probe", a.sondear, "pide a cada uno la identificación de su placa")
        ->disable_flag_override();
}

int orden_ports(Orden &ord, const OpPorts &a)
{
    auto ps = puertos::listar();
    if (a.sondear)
        puertos::sondear(ps, ord.limite_sondeo());
    if (ord.json())
        ord.json(puertos::json(ps));
    else
        imprimir(mensajes::local(puertos::texto(ps, mensajes::es_utf8())));
    ord.resumen(puertos::resumen(ps.size()));
    return kBien;
}

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden ports()
{
    return definir("ports", "ports [--probe]", mensajes::kAyudaPorts, opciones_ports, orden_ports, false);
}
}  // namespace orden

}  // namespace herramienta
