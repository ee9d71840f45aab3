// darvel: one command per board action, for scripts and pipelines.
//
//   darvel [OPTIONS] COMMAND [ARGS]     (darvel --help, darvel(1))
//
// Exit status: 0 success, 1 the board did not answer, 2 a wrong answer or
// a verify mismatch, 64 usage, 65 bad input file, 66 input file that cannot
// be read, 74 device that cannot be opened or output that cannot be
// written (for watch a reader that went away is its end: 0), 75 the line
// is in use by another program.  A signal that ends
// the run (Ctrl-C) ends it by that signal, after the cleaning up.
#include "apertura.h"
#include "argumentos.h"
#include "mensajes.h"
#include "opciones.h"
#include "ordenes/ordenes.h"
#include "progreso.h"
#include "salida.h"
#include "senales.h"

#include "dv-version.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace herramienta;
using mensajes::texto;

namespace {

// The command on every device at once, a thread each.  The status is the
// first failed device's, in the order given; a signal ends the run by it
// once every job has cleaned up.
int en_varios(const Opciones &o, const DefOrden &d)
{
    std::vector<Trabajo> ts(o.dispositivos.size());
    for (std::size_t i = 0; i < ts.size(); ++i) {
        ts[i].dispositivo = o.dispositivos[i];
        ts[i].varios = true;
    }
    if (!o.silencio && progreso::es_terminal())
        conjunta.barra.emplace(true, texto(mensajes::kPlacas, ts.size()), 0);
    {
        std::vector<std::jthread> hilos;
        for (auto &t : ts)
            hilos.emplace_back([&o, &d, &t] {
                trabajo_de_hilo() = &t;
                try {
                    Orden ord(o, t.dispositivo);
                    t.estado = d.correr(ord);
                } catch (const Fin &f) {
                    t.estado = f.estado;
                } catch (const Senal &s) {
                    t.senal = s.numero;
                } catch (const std::exception &e) {
                    avisar(texto(mensajes::kInterno, e.what()));
                    t.estado = 70;
                }
                if (!t.resto.empty())
                    imprimir("\n");
            });
    }
    if (conjunta.barra)
        conjunta.barra->terminar();
    int estado = kBien;
    for (const auto &t : ts) {
        std::fputs(t.errores.c_str(), stderr);
        if (estado == kBien)
            estado = t.estado;
    }
    if (en_json) {
        json a = json::array();
        for (const auto &t : ts)
            if (t.documento)
                a.push_back(*t.documento);
        imprimir(documento(a));
    }
    for (const auto &t : ts)
        if (t.senal)
            throw Senal{t.senal};
    return estado;
}

int ejecutar(int argc, char **argv)
{
    const auto tabla = ordenes();
    Opciones o;
    Argumentos linea(tabla, o);
    if (const auto ayuda = linea.leer(argc, argv)) {
        imprimir(*ayuda);
        return kBien;
    }
    if (o.version) {
        std::printf("darvel %s\n", DV_VERSION_STRING);
        return kBien;
    }
    const DefOrden *d = linea.orden();
    if (d == nullptr)
        uso(mensajes::kFaltaOrden);
    if (o.dispositivos.size() == 1 || !d->con_dispositivo) {
        principal_.dispositivo = o.dispositivos.front();
        Orden ord(o, principal_.dispositivo);
        return d->correr(ord);
    }
    // One file cannot take the bytes of several boards.
    if (linea.dada("-o"))
        uso(mensajes::kSalidaVarios);
    linea.sin_repetidos();
    return en_varios(o, *d);
}

}  // namespace

int main(int argc, char **argv)
{
    mensajes::iniciar_locale();
    instalar_senales();
    int estado;
    try {
        estado = ejecutar(argc, argv);
        if (senal_recibida)
            interrumpir();
    } catch (const Fin &f) {
        estado = f.estado;
    } catch (const Senal &s) {
        morir_por(s.numero);
    } catch (const std::bad_alloc &) {
        mensajes::error(texto(mensajes::kInterno, std::strerror(ENOMEM)));
        estado = 70;
    } catch (const std::exception &e) {
        mensajes::error(texto(mensajes::kInterno, e.what()));
        estado = 70;
    } catch (...) {
        mensajes::error(texto(mensajes::kInterno, "?"));
        estado = 70;
    }
    estado = cerrar_salida(estado);
    if (senal_recibida)
        morir_por(senal_recibida);
    return estado;
}
