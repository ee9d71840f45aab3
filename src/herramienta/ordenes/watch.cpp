// watch: one address of the board, a line at each change, until Ctrl-C.
#include "ordenes.h"

#include "mensajes.h"
#include "opciones.h"
#include "salida.h"
#include "senales.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

namespace herramienta {

using mensajes::texto;

namespace {

struct OpWatch {
    std::uint32_t dir = 0;
    std::uint32_t veces = 0;  // 0: until Ctrl-C
    double intervalo = 0.1;
};

void opciones_watch(CLI::App &s, OpWatch &a)
{
    direccion(s, "DIR", a.dir)->required()->description("la dirección que se mira (0..0xFFFF)");
    s.add_option("-i", a.intervalo, "segundos entre lecturas (0.1)")
        ->option_text("SEG")
        ->transform(segundos(mensajes::kElIntervalo));
    s.add_option("-c", a.veces, "acaba tras N cambios (si no, con Ctrl-C)")
        ->option_text("N")
        ->transform(veces());
}

int orden_watch(Orden &ord, const OpWatch &a)
{
    const std::uint32_t dir = a.dir;
    const std::uint32_t max_cambios = a.veces;
    const double intervalo = a.intervalo;
    json lineas = json::array();
    trabajo_de_hilo()->hecho = {{"addr", dir}, {"changes", lineas}};
    cierre_es_fin = true;
    auto &placa = ord.placa();

    // Ctrl-C ends it well: looked at before every request and in the wait
    // between them (dormir() leaves no gap where one is lost).  So does a
    // reader that goes away (| head -1): seen in the wait, or as EPIPE.
    std::optional<std::uint8_t> anterior;
    std::uint32_t cambios = 0;
    for (;;) {
        if (senal_recibida == SIGINT)
            break;
        revisar();
        std::uint8_t v = 0;
        const int r = placa.load(dir, v);
        if (senal_recibida == SIGINT)
            break;
        revisar();
        if (r != DV_OK)
            ord.fallo(r, texto(mensajes::kOpLoad, dir));
        if (!anterior || *anterior != v) {
            if (anterior)
                ++cambios;
            anterior = v;
            const auto ahora = std::chrono::system_clock::now();
            const time_t t = std::chrono::system_clock::to_time_t(ahora);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                ahora.time_since_epoch()).count() % 1000;
            tm local;
            localtime_r(&t, &local);
            char hora[16];
            std::snprintf(hora, sizeof hora, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                          local.tm_sec, static_cast<int>(ms));
            if (ord.json()) {
                lineas.push_back({{"time", hora}, {"value", v}});
                trabajo_de_hilo()->hecho["changes"] = lineas;
            } else {
                imprimir(texto("%s %04x %02x\n", hora, static_cast<unsigned>(dir), v));
                if (!salida_abierta())
                    break;
            }
            if (max_cambios && cambios >= max_cambios)
                break;
        }
        if (dormir(intervalo, STDOUT_FILENO))
            break;
    }
    if (senal_recibida == SIGINT)
        senal_recibida = 0;  // the way to end it: status 0
    if (ord.json())
        ord.json({{"addr", dir}, {"changes", lineas}});
    return kBien;
}

// Its synopsis and its entry in the man page (generar-manual).
constexpr Manual kManual = {
    .sinopsis = R"(.I ADDR
.RB [ \-i
.IR SECONDS ]
.RB [ \-c
.IR N ]
)",
    .entrada = R"(LOADs
.I ADDR
every
.I SECONDS
(default 0.1) and prints a line
.B HH:MM:SS.mmm ADDR VALUE
(local time; address and value in hexadecimal, as
.B 14:03:07.250 1000 7f\c
) at the start and whenever the value changes.
.B \-c
.I N
ends it after
.I N
changes; Ctrl-C ends it with status 0, and so does a reader of its
output that goes away (as
.B "| head \-1"
does): it sees that between its requests.
JSON, when it ends:
.BR {"addr":A,"changes":[{"time":"HH:MM:SS.mmm","value":V},...]} .
)",
};

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden watch()
{
    return definir("watch", "watch DIR [-i SEG] [-c N]", mensajes::kAyudaWatch, kManual,
                   opciones_watch, orden_watch);
}
}  // namespace orden

}  // namespace herramienta
