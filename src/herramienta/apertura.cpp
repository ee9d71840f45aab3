// Opening the board's line for a command, and opening it again.
#include "apertura.h"

#include "mensajes.h"
#include "reinicio.h"
#include "senales.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace herramienta {

using mensajes::texto;

Orden::Orden(const Opciones &o, std::string disp)
    : o_(o), reintentos_(o.reintentos), espera_(o.espera), disp_(std::move(disp))
{
}

// Opens the device (a path, tcp://HOST:PORT or a selector).  A device
// that is not there yet (no such path, no port that the selector
// names) and a line in use by another program are tried again until
// --wait has passed; then it is status 74, or 75 naming that program.
enlace::Placa &Orden::placa()
{
    if (placa_)
        return *placa_;
    const double espera = espera_turno();
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(espera);
    bool avisado = false, ausente = false;
    for (;;) {
        revisar();
        std::string ruta = disp_;
        const auto ahora = std::chrono::steady_clock::now();
        const double queda = std::chrono::duration<double>(hasta - ahora).count();
        if (puertos::es_selector(disp_)) {
            auto r = puertos::resolver(disp_, puertos::raices(), limite_sondeo());
            if (r.tipo == puertos::Resolucion::Tipo::ninguno && queda > 0) {
                avisar_ausente(ausente);
                dormir(std::min(0.1, queda));
                continue;
            }
            ruta = resuelto(r);
        }
        if (dv_linea_t *l = abrir(ruta)) {
            ruta_ = ruta;
            if (!o_.reinicio.empty() && reinicio::ejecutar(l, o_.reinicio) != DV_OK) {
                const int e = errno;
                dv_linea_cerrar(l);
                terminar(kDispositivo, texto(mensajes::kReinicio, ruta.c_str(), std::strerror(e)));
            }
            placa_.emplace(l, reintentos_);
            bajar_latencia();
            if (o_.reconectar > 0)
                placa_->al_colgarse([this] { return reconectar(); });
            if (o_.compartida)
                placa_->al_faltar_turno([espera](std::chrono::steady_clock::time_point desde) {
                    return !senal_recibida && segundos_desde(desde) < espera;
                });
            return *placa_;
        }
        const int e = errno;
        if (e == ENOENT && queda > 0) {
            avisar_ausente(ausente);
            dormir(std::min(0.05, queda));
            continue;
        }
        if (e != EBUSY) {
            const std::string motivo = dv_linea_motivo();
            terminar(kDispositivo, texto(mensajes::kDispositivo, ruta.c_str(),
                                         motivo.empty() ? std::strerror(e) : motivo.c_str()));
        }
        if (queda <= 0)
            terminar(kOcupado, ocupado(ruta));
        if (!avisado && avisos()) {
            avisar_ya(ocupado(ruta) + "; " + texto(mensajes::kEsperando, espera));
            avisado = true;
        }
        dormir(std::min(0.01, queda));
    }
}

// Ends the run for a failed request; `parcial` (if any) tells how far it got.
void Orden::fallo(int r, const std::string &op, const std::string &parcial)
{
    int estado = 0;
    const std::string porque = motivo(r, op, estado);
    terminar(estado, porque, parcial);
}

// Why the request `op` failed with `r`, and the status that it gives.
std::string Orden::motivo(int r, const std::string &op, int &estado) const
{
    const int n = placa_->intentos();
    const char *s = n == 1 ? "" : "s";
    estado = kRespuestaMala;
    if (r == DV_TIMEOUT) {
        estado = kSinRespuesta;
        return texto(mensajes::kSinRespuesta, dv_razon(ETIMEDOUT), op.c_str(), n, s);
    }
    switch (placa_->causa()) {
    case EBADMSG:
        if (placa_->erroneo() >= 0)
            return texto(mensajes::kRespuestaInesperadaByte, dv_razon(EBADMSG), placa_->erroneo(),
                         op.c_str(), n, s);
        return texto(mensajes::kRespuestaInesperada, dv_razon(EBADMSG), op.c_str(), n, s);
    case EPIPE:
        estado = kDispositivo;
        return texto(mensajes::kLineaCerrada, dv_razon(EPIPE), op.c_str());
    case EBUSY:
        estado = kOcupado;
        return ocupado(ruta_);
    default:
        return texto(mensajes::kErrorLinea, op.c_str(), dv_razon(placa_->causa()));
    }
}

void Orden::resumen(const std::string &s) const
{
    // No word of success for output that did not go out whole.
    volcar_salida();
    if (!o_.silencio)
        anotar(s);
}

bool Orden::barra(std::size_t total) const
{
    return !o_.silencio && total > 0 && progreso::es_terminal();
}

// How long the open waits for a line in use, in seconds: --wait.  A
// shared line waits for its turn so long at each request too, and at
// least a second: another program's exchange takes a few milliseconds.
double Orden::espera_turno() const
{
    return o_.compartida ? std::max(kTurnoMs / 1000.0, espera_) : espera_;
}

namespace {

// The options that are settings of the line, each written into the line's
// own record `a` (the fields that no option gives keep the library's
// defaults): every option that the line takes is here.
void ajustes_de(const Opciones &o, dv_linea_ajustes_t &a)
{
    if (o.limite_ms)
        a.respuesta_ms = o.limite_ms;
}

}  // namespace

// The settings are filled once, at the first open (the line's own, with
// the options': ajustes_de()), and every later open (a reconnection) gets
// the same.
dv_linea_t *Orden::abrir(const std::string &disp)
{
    const int banderas = (o_.compartida ? DV_COMPARTIDA : 0) | (o_.latencia_normal ? DV_LATENCIA_NORMAL : 0) |
                         (o_.sin_reinicio ? DV_SIN_REINICIO : 0);
    const int espera_ms =
        !o_.compartida ? 0 : tramos_ ? kTramoMs : static_cast<int>(espera_turno() * 1000);
    dv_linea_t *l = dv_linea_abrir(disp.c_str(), banderas, espera_ms);
    if (l != nullptr && !ajustes_) {
        dv_linea_ajustes_t a{};
        a.tam = sizeof a;
        if (dv_linea_ajustes(l, &a) == DV_OK) {
            ajustes_de(o_, a);
            ajustes_ = a;
        }
    }
    if (l != nullptr && (!ajustes_ || dv_linea_ajustar(l, &*ajustes_) != DV_OK)) {
        const int e = errno;
        dv_linea_cerrar(l);
        errno = e;
        return nullptr;
    }
    return l;
}

void Orden::avisar_ausente(bool &avisado) const
{
    if (!avisado && avisos())
        avisar_ya(texto(mensajes::kEsperandoQueAparezca, espera_, disp_.c_str()));
    avisado = true;
}

// The device that a selector names, or the end of the run: none (74,
// with the list of ports), several (64, each with its -d) or a
// malformed selector (64).
std::string Orden::resuelto(const puertos::Resolucion &r)
{
    using Tipo = puertos::Resolucion::Tipo;
    switch (r.tipo) {
    case Tipo::uno:
        puerto_ = r.puerto;
        return r.ruta;
    case Tipo::ninguno: {
        const std::string porque = texto(mensajes::kSelectorNinguno, disp_.c_str());
        avisar(porque);
        std::string lista = puertos::texto(r.puertos, mensajes::es_utf8());
        if (!lista.empty() && lista.back() == '\n')
            lista.pop_back();
        if (!lista.empty())
            anotar(lista);
        documento_de_fallo(kDispositivo, porque);
        throw Fin{kDispositivo};
    }
    case Tipo::varios: {
        const std::string porque = texto(mensajes::kSelectorVarios, disp_.c_str(), r.candidatos.size());
        avisar(porque);
        for (const auto &c : r.candidatos)
            anotar("  -d " + c.dispositivo);
        documento_de_fallo(kUso, porque);
        throw Fin{kUso};
    }
    case Tipo::mal:
        break;
    }
    uso(r.motivo);
}

// The FTDI latency timer at 1 ms while the line is open, unless
// --latencia-normal (with --shared, until the last shared run ends); a
// timer that cannot be written is said once.
void Orden::bajar_latencia()
{
    latencia_.reset();
    if (o_.latencia_normal || ruta_.find("://") != std::string::npos)
        return;
    latencia_.emplace(puertos::Latencia::bajar(ruta_, puertos::raices(), o_.compartida));
    if (latencia_->estado() == puertos::Latencia::Estado::no_escribible && !latencia_avisada_) {
        avisar_ya(puertos::aviso(*latencia_));
        latencia_avisada_ = true;
    }
}

// The line hung up in a request: waits up to --reconnect for the same
// device (the same path; for a selector, the same adapter under
// whatever name it comes back) and opens it again, with its own timer
// lowered.  On a terminal it says once that the line was lost and once
// that it is back.
dv_linea_t *Orden::reconectar()
{
    // The timer goes back now, on the device that it was lowered on (if
    // that is still there): the number of the one that went may soon
    // be another adapter's.
    latencia_.reset();
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(o_.reconectar);
    if (avisos())
        avisar_ya(texto(mensajes::kLineaPerdida, ruta_.c_str(), o_.reconectar));
    const auto id = puerto_ ? puertos::identidad(*puerto_) : std::nullopt;
    while (!senal_recibida && std::chrono::steady_clock::now() < hasta) {
        std::string ruta = ruta_;
        if (id) {
            const auto r = puertos::buscar(*id);
            if (r.tipo != puertos::Resolucion::Tipo::uno) {
                dormir(0.1);
                continue;
            }
            ruta = r.ruta;
        }
        if (dv_linea_t *l = abrir(ruta)) {
            ruta_ = ruta;
            bajar_latencia();
            if (avisos())
                avisar_ya(texto(mensajes::kLineaVuelta, ruta_.c_str()));
            return l;
        }
        dormir(0.1);
    }
    return nullptr;
}

std::string Orden::ocupado(const std::string &disp)
{
    if (const auto d = enlace::dueno(disp))
        return d->orden.empty()
                   ? texto(mensajes::kOcupadoSinOrden, disp.c_str(), static_cast<long>(d->pid))
                   : texto(mensajes::kOcupado, disp.c_str(), static_cast<long>(d->pid),
                           d->orden.c_str());
    return texto(mensajes::kOcupadoSinQuien, disp.c_str());
}

}  // namespace herramienta
