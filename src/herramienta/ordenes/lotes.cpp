// The long runs of load, store and upload: the board's memory read,
// written and checked in batches.
#include "lotes.h"

#include "mensajes.h"
#include "senales.h"

#include <algorithm>
#include <chrono>

namespace herramienta {

using mensajes::texto;

namespace {

// The requests of a long run go as batches (dv_linea_lote): a batch of a
// few hundred milliseconds on a local line, of a few seconds through a
// board server, where each batch costs one more round trip of the network
// (its last answers come back while nothing new is in flight).  Progress
// and signals are looked at between batches.
enlace::Tandas tandas(const Orden &ord)
{
    return enlace::Tandas(ord.remota() ? 4.0 : 0.2);
}

std::vector<dv_lote_op_t> peticiones(int servicio, std::uint32_t dir, std::size_t n,
                                     const std::uint8_t *valores = nullptr)
{
    std::vector<dv_lote_op_t> ops(n);
    for (std::size_t i = 0; i < n; ++i) {
        ops[i] = {};
        ops[i].servicio = servicio;
        ops[i].dir = dir + static_cast<std::uint32_t>(i);
        ops[i].valor = valores ? valores[i] : 0;
        ops[i].r = DV_ERROR;
    }
    return ops;
}

// One batch of `ops` on the board; `hechas` of them, from the first, gave
// DV_OK.  Its duration goes into `t`.
int en_lote(Orden &ord, std::vector<dv_lote_op_t> &ops, enlace::Tandas &t, std::size_t &hechas)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int r = ord.placa().lote(ops.data(), ops.size(), hechas);
    t.medida(ops.size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return r;
}

}  // namespace

// Reads `n` bytes from `dir`; a failure ends the run saying how many were read.
std::vector<std::uint8_t> leer_placa(Orden &ord, std::uint32_t dir, std::size_t n, const char *que)
{
    ord.placa();
    std::vector<std::uint8_t> datos(n);
    Avance barra(ord.barra(n) && n > 64, que, n);
    auto t = tandas(ord);
    for (std::size_t i = 0; i < n;) {
        if (senal_recibida) {
            barra.terminar();
            trabajo_de_hilo()->hecho["read"] = i;
            interrumpir(texto(mensajes::kParcialLeidos, i, n));
        }
        auto ops = peticiones(DV_REQ_LOAD, dir + static_cast<std::uint32_t>(i), std::min(t.tam(), n - i));
        std::size_t hechas = 0;
        const int r = en_lote(ord, ops, t, hechas);
        for (std::size_t j = 0; j < hechas; ++j)
            datos[i + j] = ops[j].valor;
        if (r != DV_OK) {
            i += hechas;
            barra.terminar();
            trabajo_de_hilo()->hecho["read"] = i;
            revisar(texto(mensajes::kParcialLeidos, i, n));
            ord.fallo(r, texto(mensajes::kOpLoad, static_cast<unsigned>(dir + i)),
                      texto(mensajes::kParcialLeidos, i, n));
        }
        i += ops.size();
        barra.avanzar(i);
    }
    trabajo_de_hilo()->hecho["read"] = n;
    return datos;
}

// Writes `datos` from `dir`; `hechos` counts the bytes of the whole run
// written before, out of `total`.
void escribir_placa(Orden &ord, std::uint32_t dir, const std::vector<std::uint8_t> &datos,
                    Avance &barra, std::size_t hechos, std::size_t total)
{
    ord.placa();
    auto t = tandas(ord);
    for (std::size_t i = 0; i < datos.size();) {
        trabajo_de_hilo()->hecho["written"] = hechos + i;
        if (senal_recibida) {
            barra.terminar();
            interrumpir(texto(mensajes::kParcialEscritos, hechos + i, total));
        }
        auto ops = peticiones(DV_REQ_STORE, dir + static_cast<std::uint32_t>(i),
                              std::min(t.tam(), datos.size() - i), datos.data() + i);
        std::size_t hechas = 0;
        const int r = en_lote(ord, ops, t, hechas);
        if (r != DV_OK) {
            i += hechas;
            trabajo_de_hilo()->hecho["written"] = hechos + i;
            barra.terminar();
            revisar(texto(mensajes::kParcialEscritos, hechos + i, total));
            ord.fallo(r, texto(mensajes::kOpStore, static_cast<unsigned>(dir + i)),
                      texto(mensajes::kParcialEscritos, hechos + i, total));
        }
        i += ops.size();
        barra.avanzar(hechos + i);
    }
    trabajo_de_hilo()->hecho["written"] = hechos + datos.size();
}

// Reads the block back and ends the run on the first difference.
void comprobar(Orden &ord, const registros::Bloque &b, Avance &barra, std::size_t hechos,
               std::size_t total)
{
    ord.placa();
    auto t = tandas(ord);
    for (std::size_t i = 0; i < b.datos.size();) {
        trabajo_de_hilo()->hecho["verified"] = hechos + i;
        if (senal_recibida) {
            barra.terminar();
            interrumpir(texto(mensajes::kParcialComprobados, total, hechos + i, total));
        }
        auto ops = peticiones(DV_REQ_LOAD, b.dir + static_cast<std::uint32_t>(i),
                              std::min(t.tam(), b.datos.size() - i));
        std::size_t hechas = 0;
        const int r = en_lote(ord, ops, t, hechas);
        for (std::size_t j = 0; j < hechas; ++j) {
            const auto d = b.dir + static_cast<std::uint32_t>(i + j);
            if (ops[j].valor != b.datos[i + j]) {
                trabajo_de_hilo()->hecho["verified"] = hechos + i + j;
                barra.terminar();
                terminar(kRespuestaMala, texto(mensajes::kDiferencia, static_cast<unsigned>(d),
                                               b.datos[i + j], ops[j].valor));
            }
        }
        if (r != DV_OK) {
            i += hechas;
            trabajo_de_hilo()->hecho["verified"] = hechos + i;
            const std::string parcial = texto(mensajes::kParcialComprobados, total, hechos + i, total);
            barra.terminar();
            revisar(parcial);
            ord.fallo(r, texto(mensajes::kOpLoad, static_cast<unsigned>(b.dir + i)), parcial);
        }
        i += ops.size();
        barra.avanzar(hechos + i);
    }
    trabajo_de_hilo()->hecho["verified"] = hechos + b.datos.size();
}

}  // namespace herramienta
