// ping: the board answers, and how long it takes (-c times, -i apart).
#include "ordenes.h"

#include "mensajes.h"
#include "opciones.h"
#include "salida.h"
#include "senales.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace herramienta {

using mensajes::texto;

namespace {

struct OpPing {
    std::uint32_t veces = 1;
    double intervalo = 0;
};

void opciones_ping(CLI::App &s, OpPing &a)
{
    s.add_option("-c", a.veces, "cuántos PING (1)")
        ->option_text("N")
        ->transform(veces());
    s.add_option("-i", a.intervalo, "segundos entre ellos (0)")
        ->option_text("SEG")
        ->transform(segundos(mensajes::kElIntervalo));
}

int orden_ping(Orden &ord, const OpPing &a)
{
    const std::uint32_t n = a.veces;
    const double intervalo = a.intervalo;
    auto &placa = ord.placa();
    unsigned ok = 0, tiempo = 0, error = 0;
    std::vector<double> rtt;
    auto hecho = [&] {
        trabajo_de_hilo()->hecho = {{"sent", ok + tiempo + error}, {"ok", ok}, {"timeout", tiempo},
                         {"error", error}, {"rtt_ms", rtt}};
    };
    hecho();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i > 0)
            dormir(intervalo);
        revisar();
        double ms = 0;
        const int r = placa.ping(ms);
        revisar();  // a wait for a shared line's turn that it ended
        if (r == DV_OK) {
            ++ok;
            rtt.push_back(std::round(ms * 100) / 100);
        } else if (r == DV_TIMEOUT) {
            ++tiempo;
        } else {
            ++error;
            int estado;
            avisar(ord.motivo(r, mensajes::kOpPing, estado));
        }
        hecho();
        if (!ord.json()) {
            if (r == DV_OK)
                imprimir(texto("PING OK %.2f ms\n", ms));
            else
                imprimir(texto("PING %s\n", r == DV_TIMEOUT ? "TIMEOUT" : "ERROR"));
            volcar_salida();
        }
    }
    if (ord.json())
        ord.json({{"sent", n}, {"ok", ok}, {"timeout", tiempo}, {"error", error}, {"rtt_ms", rtt}});
    if (n > 1)
        ord.resumen(texto(mensajes::kResumenPing, n, ok, tiempo, error));
    return error ? kRespuestaMala : tiempo ? kSinRespuesta : kBien;
}

// Its synopsis and its entry in the man page (generar-manual).
constexpr Manual kManual = {
    .sinopsis = R"(.RB [ \-c
.IR N ]
.RB [ \-i
.IR SECONDS ]
)",
    .entrada = R"(Sends
.I N
PINGs (default 1),
.I SECONDS
apart (default 0), and prints one line for each:
.B PING OK 1.23 ms
(the round trip, two decimals),
.B PING TIMEOUT
or
.BR "PING ERROR" .
JSON:
.BR {"sent":N,"ok":K,"timeout":T,"error":E,"rtt_ms":[...]} ,
with the round trips of the answered PINGs.
The status is 2 if any PING got a wrong answer, else 1 if any timed out.
)",
};

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden ping()
{
    return definir("ping", "ping [-c N] [-i SEG]", mensajes::kAyudaPing, kManual, opciones_ping, orden_ping);
}
}  // namespace orden

}  // namespace herramienta
