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

// Its synopsis and its entry in the man page (generar-manual).
constexpr Manual kManual = {
    .sinopsis = R"(.RB [ \-\-probe ]
)",
    .entrada = R"(Lists the serial ports that sysfs shows (platform UARTs with no UART
behind them left out), one line each: device, driver, USB VID:PID, serial
number, location, interface, FTDI latency timer, the process that holds
the port, and with
.B \-\-probe
the identification line of the board behind it (every free port is asked
ID once, all at once; a held port is not touched), then the adapter's
name; a last line on standard error says how many ports.
A platform UART is listed only when the driver found a UART there (its
.B type
is not 0), with the sysfs layout of Linux 6.5 and later (ports under
.BR serial\-base )
as with the older one; the driver shown is the UART's own.
The adapter's strings are shown as text: bytes that are not UTF\-8 as
U+FFFD (\(lq?\(rq outside a UTF\-8 locale), control characters escaped as
.BR \et ,
.BR \en ,
.B \er
or
.BI \ex HH
(and a backslash as
.BR \e\e ),
and a field longer than 32 characters (the name: 64) cut, its end marked
with \(lq\[u2026]\(rq (\(lq...\(rq outside a UTF\-8 locale).
JSON: an array of objects with
.BR device ,
.BR by_id ,
.BR by_path ,
.BR driver ,
.BR vid ,
.BR pid ,
.BR serial ,
.BR manufacturer ,
.BR product ,
.BR location ,
.BR interface ,
.BR latency_ms ,
.BR holder_pid ,
.B holder_command
(null where not known) and, with
.BR \-\-probe ,
.B board
and
.BR codes .
.BR serial ,
.B manufacturer
and
.B product
are the whole text, with U+FFFD for bytes that are not UTF\-8 (control
characters are JSON's own escapes); only when there were such bytes,
.BR serial_hex ,
.B manufacturer_hex
or
.B product_hex
beside it holds the bytes as the adapter gave them, in lower\-case
hexadecimal.
)",
};

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden ports()
{
    return definir("ports", "ports [--probe]", mensajes::kAyudaPorts, kManual,
                   opciones_ports, orden_ports, false);
}
}  // namespace orden

}  // namespace herramienta
