// The tool's output: standard output, the messages for people, the JSON
// documents, the failures that end the run and the shared progress bar.
#include "salida.h"

#include "mensajes.h"
#include "senales.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace herramienta {

using mensajes::texto;

bool en_json = false;

Trabajo principal_;
Trabajo *&trabajo_de_hilo()
{
    thread_local Trabajo *trabajo = &principal_;
    return trabajo;
}

std::mutex salida_m;

// The first error of standard output (0: none yet).
static std::atomic<int> error_salida{0};

// Notes `e`, a failure of standard output; the first one noted.
static int fallo_salida(int e)
{
    int ninguno = 0;
    return error_salida.compare_exchange_strong(ninguno, e) ? e : ninguno;
}

// Standard output in one place: lines go through here.
void imprimir(const std::string &s)
{
    Trabajo &t = *trabajo_de_hilo();
    if (!t.varios) {
        if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size())
            fallo_salida(errno ? errno : EIO);
        return;
    }
    t.resto += s;
    std::string lineas;
    std::size_t desde = 0;
    for (std::size_t fin; (fin = t.resto.find('\n', desde)) != std::string::npos; desde = fin + 1)
        lineas += t.dispositivo + ": " + t.resto.substr(desde, fin + 1 - desde);
    t.resto.erase(0, desde);
    std::lock_guard<std::mutex> l(salida_m);
    if (std::fwrite(lineas.data(), 1, lineas.size(), stdout) != lineas.size())
        fallo_salida(errno ? errno : EIO);
}

std::string documento(const json &j)
{
    // File names need not be UTF-8: such bytes become U+FFFD, never an
    // exception.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The job's JSON document: printed, or kept with its "device" first.
void emitir(const json &j)
{
    Trabajo &t = *trabajo_de_hilo();
    if (!t.varios) {
        imprimir(documento(j));
        return;
    }
    json d = {{"device", t.dispositivo}};
    for (const auto &[k, v] : j.items())
        d[k] = v;
    t.documento = std::move(d);
}

// A message for people on standard error ("darvel: " and the text), or
// kept for the end behind the job's device.
void avisar(const std::string &s)
{
    Trabajo &t = *trabajo_de_hilo();
    if (!t.varios)
        mensajes::error(s);
    else
        t.errores += mensajes::local("darvel: " + t.dispositivo + ": " + s) + "\n";
}

// A line for people without "darvel: " (summaries, the usage line).
void anotar(const std::string &s)
{
    Trabajo &t = *trabajo_de_hilo();
    if (!t.varios)
        std::fprintf(stderr, "%s\n", mensajes::local(s).c_str());
    else
        t.errores += mensajes::local(t.dispositivo + ": " + s) + "\n";
}

void documento_de_fallo(int estado, const std::string &porque)
{
    if (!en_json)
        return;
    json j = {{"ok", false}, {"status", estado}, {"error", porque}};
    for (const auto &[k, v] : trabajo_de_hilo()->hecho.items())
        j[k] = v;
    emitir(j);
}

void terminar(int estado, const std::string &porque, const std::string &parcial)
{
    avisar(porque);
    if (!parcial.empty())
        avisar(parcial);
    documento_de_fallo(estado, porque);
    throw Fin{estado};
}

void uso(const std::string &porque)
{
    avisar(porque);
    if (trabajo_de_hilo()->varios)
        trabajo_de_hilo()->errores += mensajes::local(mensajes::kUso);
    else
        std::fputs(mensajes::local(mensajes::kUso).c_str(), stderr);
    documento_de_fallo(kUso, porque);
    throw Fin{kUso};
}

Conjunta conjunta;  // under salida_m

Avance::Avance(bool mostrar, const char *que, std::size_t total, std::size_t despues)
    : propia_(mostrar && !trabajo_de_hilo()->varios, que, total, despues)
{
    if (!trabajo_de_hilo()->varios)
        return;
    std::lock_guard<std::mutex> l(salida_m);
    compartida_ = conjunta.barra.has_value();
    if (compartida_) {
        const std::size_t ya = std::min(trabajo_de_hilo()->previsto, total);
        trabajo_de_hilo()->previsto = trabajo_de_hilo()->previsto - ya + despues;
        conjunta.total += total - ya + despues;
        conjunta.barra->ampliar(conjunta.total);
    }
}

void Avance::avanzar(std::size_t hechos)
{
    if (!compartida_) {
        propia_.avanzar(hechos);
        return;
    }
    std::lock_guard<std::mutex> l(salida_m);
    conjunta.hechos += hechos - ultimo_;
    ultimo_ = hechos;
    conjunta.barra->avanzar(conjunta.hechos);
}

void avisar_ya(const std::string &s)
{
    if (!trabajo_de_hilo()->varios) {
        mensajes::error(s);
        return;
    }
    std::lock_guard<std::mutex> l(salida_m);
    if (conjunta.barra)
        conjunta.barra->terminar();
    mensajes::error(trabajo_de_hilo()->dispositivo + ": " + s);
}

// Set by watch: an EPIPE of standard output is the end, not a failure.
std::atomic<bool> cierre_es_fin{false};
// The failure of standard output has been said (once is enough).
static std::atomic<bool> salida_avisada{false};

// Standard output sent on: 0, or the errno of its first failure.
int vaciar_salida()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fallo_salida(errno ? errno : EIO);
    return 0;
}

// Standard output after a line that a reader waits for (ping, watch): a
// failed write ends the run there.
void volcar_salida()
{
    if (const int e = vaciar_salida()) {
        revisar();
        salida_avisada = true;
        terminar(kDispositivo, texto(mensajes::kSalidaEstandar, std::strerror(e)));
    }
}

// volcar_salida(), for a command whose output may end when its reader goes
// away: false when it has.
bool salida_abierta()
{
    const int e = vaciar_salida();
    if (e == EPIPE && cierre_es_fin)
        return false;
    if (e)
        volcar_salida();
    return true;
}

// The run's end: standard output must have gone out whole (a full disk,
// /dev/full, a closed pipe's EPIPE), else the status is 74.
int cerrar_salida(int estado)
{
    if (const int e = vaciar_salida()) {
        if (salida_avisada)
            return estado;  // said, and its status given, where it failed
        if (!senal_recibida && !(e == EPIPE && cierre_es_fin)) {
            mensajes::error(texto(mensajes::kSalidaEstandar, std::strerror(e)));
            return kDispositivo;
        }
    }
    return estado;
}

}  // namespace herramienta
