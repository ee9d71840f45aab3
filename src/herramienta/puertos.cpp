// Serial ports from sysfs (the library's listing), their boards, device
// selectors, latency timer.
#include "puertos.h"

#include "darvelh.h"
#include "enlace.h"
#include "mensajes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace puertos {

namespace {

// A port's text in a form of dv_puerto_texto(), cut to `max` characters
// (0: whole).
std::string texto_de(const std::string &s, int forma, std::size_t max = 0, bool unicode = true)
{
    char corto[256];
    const int n = dv_puerto_texto(s.c_str(), forma, max, unicode ? 1 : 0, corto, sizeof corto);
    if (n < 0)
        return s;
    if (static_cast<std::size_t>(n) < sizeof corto)
        return corto;
    std::string r(static_cast<std::size_t>(n) + 1, '\0');
    dv_puerto_texto(s.c_str(), forma, max, unicode ? 1 : 0, r.data(), r.size());
    r.pop_back();
    return r;
}

// The text for the table: control characters escaped, U+FFFD for what is
// not UTF-8.
std::string visible(const std::string &s) { return texto_de(s, DV_TEXTO_TABLA); }

// UTF-8 text cut to `max` characters, its end marked with "…" (`unicode`)
// or "...".
std::string cortar(const std::string &s, std::size_t max, bool unicode)
{
    return texto_de(s, DV_TEXTO_TAL, max, unicode);
}

// The characters of UTF-8 text.
std::size_t caracteres(std::string_view s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The port as the tool holds it, from the library's record.
Puerto de_registro(const dv_puerto_t &r)
{
    Puerto p;
    p.registro = r;
    p.nombre = r.nombre;
    p.dispositivo = r.dispositivo;
    p.por_id.assign(r.por_id, r.por_id + r.n_por_id);
    if (r.por_ruta[0] != '\0')
        p.por_ruta = r.por_ruta;
    const auto si = [&](unsigned bit, const char *campo) {
        return (r.hay & bit) != 0 ? std::optional<std::string>(campo) : std::nullopt;
    };
    p.driver = si(DV_PUERTO_DRIVER, r.driver);
    if ((r.hay & DV_PUERTO_VID) != 0)
        p.vid = static_cast<std::uint16_t>(r.vid);
    if ((r.hay & DV_PUERTO_PID) != 0)
        p.pid = static_cast<std::uint16_t>(r.pid);
    p.serie = si(DV_PUERTO_SERIE, r.serie);
    p.fabricante = si(DV_PUERTO_FABRICANTE, r.fabricante);
    p.producto = si(DV_PUERTO_PRODUCTO, r.producto);
    p.ubicacion = si(DV_PUERTO_USB, r.ubicacion);
    if (r.interfaz >= 0)
        p.interfaz = r.interfaz;
    if (r.latencia_ms >= 0)
        p.latencia_ms = r.latencia_ms;
    if (r.titular_pid > 0) {
        p.ocupante_pid = r.titular_pid;
        if (r.titular_orden[0] != '\0')
            p.ocupante_orden = r.titular_orden;
    }
    return p;
}

// The records of the ports now present.
std::vector<dv_puerto_t> registros(const Raices &r)
{
    std::vector<dv_puerto_t> v(16);
    for (;;) {
        v[0].tam = sizeof(dv_puerto_t);
        std::size_t total = 0;
        const int n = dv_puertos_listar(r.sysfs.c_str(), r.dev.c_str(), v.data(), v.size(), &total);
        if (n < 0)
            return {};
        if (total <= v.size()) {
            v.resize(static_cast<std::size_t>(n));
            return v;
        }
        v.resize(total);
    }
}

void ocupante(Puerto &p)
{
    const auto d = enlace::dueno(p.dispositivo);
    if (d) {
        p.ocupante_pid = d->pid;
        if (!d->orden.empty())
            p.ocupante_orden = d->orden;
    }
}

std::string hex4(std::uint16_t v)
{
    char s[8];
    std::snprintf(s, sizeof s, "%04x", v);
    return s;
}

template <typename F>
std::vector<Puerto> filtrar(const std::vector<Puerto> &ps, F cumple)
{
    std::vector<Puerto> v;
    for (const auto &p : ps)
        if (cumple(p))
            v.push_back(p);
    return v;
}

Resolucion de_candidatos(std::vector<Puerto> todos, std::vector<Puerto> candidatos)
{
    Resolucion r;
    if (candidatos.size() == 1) {
        r.tipo = Resolucion::Tipo::uno;
        r.ruta = candidatos.front().dispositivo;
        r.puerto = std::move(candidatos.front());
    } else if (candidatos.empty()) {
        r.tipo = Resolucion::Tipo::ninguno;
        r.puertos = std::move(todos);
    } else {
        r.tipo = Resolucion::Tipo::varios;
        r.candidatos = std::move(candidatos);
    }
    return r;
}

Resolucion mal(const std::string &selector)
{
    Resolucion r;
    r.tipo = Resolucion::Tipo::mal;
    char motivo[512];
    dv_selector_motivo(selector.c_str(), motivo, sizeof motivo);
    r.motivo = motivo;
    return r;
}

}  // namespace

Raices raices()
{
    Raices r;
    if (const char *s = std::getenv("DARVEL_SYSFS"); s && *s)
        r.sysfs = s;
    if (const char *d = std::getenv("DARVEL_DEV"); d && *d)
        r.dev = d;
    return r;
}

std::string linea_id(Codigos c)
{
    char linea[64];
    dv_placa_identificacion(c.is, c.im, c.ipv, linea, sizeof linea);
    return linea;
}

std::vector<Puerto> listar(const Raices &r)
{
    std::vector<Puerto> ps;
    for (const auto &registro : registros(r))
        ps.push_back(de_registro(registro));
    return ps;
}

void sondear(std::vector<Puerto> &ps, int respuesta_ms)
{
    std::vector<std::jthread> hilos;
    hilos.reserve(ps.size());
    for (auto &p : ps) {
        p.sondeado = true;
        p.codigos.reset();
        if (p.ocupante_pid)
            continue;  // held: never touched
        hilos.emplace_back([&p, respuesta_ms] {
            dv_linea_t *l = dv_linea_abrir(p.dispositivo.c_str(), 0, 0);
            if (l == nullptr) {
                if (errno == EBUSY)
                    ocupante(p);
                return;
            }
            // No settle after a wrong answer: the line is closed right after.
            Codigos c;
            if (dv_linea_limites(l, respuesta_ms, 0) == DV_OK &&
                dv_linea_id(l, &c.is, &c.im, &c.ipv) == DV_OK)
                p.codigos = c;
            dv_linea_cerrar(l);
        });
    }
}

std::optional<std::string> placa(const Puerto &p)
{
    if (!p.codigos)
        return std::nullopt;
    return linea_id(*p.codigos);
}

std::string texto(const std::vector<Puerto> &ps, bool unicode)
{
    const auto o = [](const std::optional<std::string> &s) {
        return s && !s->empty() ? visible(*s) : std::string("-");
    };
    std::vector<std::vector<std::string>> filas;
    for (const auto &p : ps) {
        std::vector<std::string> f;
        f.push_back(p.dispositivo);
        f.push_back(o(p.driver));
        f.push_back(p.vid && p.pid ? hex4(*p.vid) + ":" + hex4(*p.pid) : "-");
        f.push_back(o(p.serie));
        f.push_back(o(p.ubicacion));
        f.push_back(p.interfaz ? std::to_string(*p.interfaz) : "-");
        f.push_back(p.latencia_ms ? std::to_string(*p.latencia_ms) + "ms" : "-");
        f.push_back(p.ocupante_pid ? std::to_string(*p.ocupante_pid) + "(" +
                                         p.ocupante_orden.value_or("?") + ")"
                                   : "-");
        if (p.sondeado)
            f.push_back(o(placa(p)));
        std::string nombre;
        for (const auto *s : {&p.fabricante, &p.producto})
            if (*s && !(*s)->empty())
                nombre += (nombre.empty() ? "" : " ") + visible(**s);
        f.push_back(nombre.empty() ? "-" : nombre);
        // Every field but the device is cut where it is long.
        for (std::size_t i = 1; i < f.size(); ++i)
            f[i] = cortar(f[i], i + 1 < f.size() ? kCampoMax : kNombreMax, unicode);
        filas.push_back(std::move(f));
    }
    // The probed rows have one column more; the last column is never padded.
    std::vector<std::size_t> ancho;
    for (const auto &f : filas) {
        ancho.resize(std::max(ancho.size(), f.size()));
        for (std::size_t i = 0; i + 1 < f.size(); ++i)
            ancho[i] = std::max(ancho[i], caracteres(f[i]));
    }
    std::string s;
    for (const auto &f : filas) {
        for (std::size_t i = 0; i < f.size(); ++i) {
            s += f[i];
            if (i + 1 < f.size())
                s += std::string(ancho[i] - caracteres(f[i]) + 2, ' ');
        }
        s += '\n';
    }
    return s;
}

nlohmann::json json(const std::vector<Puerto> &ps)
{
    using nlohmann::json;
    const auto o = [](const auto &v) -> json { return v ? json(*v) : json(nullptr); };
    const auto t = [](const std::optional<std::string> &v) -> json {
        return v ? json(texto_de(*v, DV_TEXTO_JSON)) : json(nullptr);
    };
    json a = json::array();
    for (const auto &p : ps) {
        json j = {
            {"device", p.dispositivo},
            {"by_id", p.por_id},
            {"by_path", o(p.por_ruta)},
            {"driver", o(p.driver)},
            {"vid", p.vid ? json(hex4(*p.vid)) : json(nullptr)},
            {"pid", p.pid ? json(hex4(*p.pid)) : json(nullptr)},
            {"serial", t(p.serie)},
            {"manufacturer", t(p.fabricante)},
            {"product", t(p.producto)},
            {"location", o(p.ubicacion)},
            {"interface", o(p.interfaz)},
            {"latency_ms", o(p.latencia_ms)},
            {"holder_pid", o(p.ocupante_pid)},
            {"holder_command", o(p.ocupante_orden)},
        };
        // The bytes themselves where the text had to replace some.
        for (const auto &[clave, v] : {std::pair{"serial_hex", &p.serie}, std::pair{"manufacturer_hex", &p.fabricante},
                                      std::pair{"product_hex", &p.producto}})
            if (*v)
                if (const std::string hex = texto_de(**v, DV_TEXTO_HEX); !hex.empty())
                    j[clave] = hex;
        if (p.sondeado) {
            j["board"] = o(placa(p));
            j["codes"] = p.codigos ? json::array({p.codigos->is, p.codigos->im, p.codigos->ipv})
                                   : json(nullptr);
        }
        a.push_back(std::move(j));
    }
    return a;
}

std::string resumen(std::size_t n)
{
    return mensajes::texto(mensajes::kPuertos, n);
}

bool es_selector(const std::string &t)
{
    dv_selector_t s;
    return dv_selector_leer(t.c_str(), &s) != DV_SELECTOR_RUTA;
}

Resolucion resolver(const std::string &selector, const Raices &r, int respuesta_ms)
{
    dv_selector_t s;
    const int tipo = dv_selector_leer(selector.c_str(), &s);
    if (tipo == DV_SELECTOR_RUTA) {
        Resolucion ruta;
        ruta.ruta = selector;
        return ruta;
    }
    if (tipo < 0)
        return mal(selector);
    auto ps = listar(r);
    if (tipo == DV_SELECTOR_PLACA)
        sondear(ps, respuesta_ms);
    auto c = filtrar(ps, [&](const Puerto &p) {
        const auto id = placa(p);
        return dv_puerto_cumple(&p.registro, &s, id ? id->c_str() : nullptr) == 1;
    });
    return de_candidatos(std::move(ps), std::move(c));
}

std::optional<Identidad> identidad(const Puerto &p)
{
    const int clave = dv_puerto_clave(&p.registro);
    if (clave == DV_CLAVE_NINGUNA)
        return std::nullopt;
    Identidad id;
    id.vid = p.vid.value_or(0);
    id.pid = p.pid.value_or(0);
    if (clave == DV_CLAVE_SERIE)
        id.serie = p.serie;
    id.ubicacion = p.ubicacion.value_or("");
    id.interfaz = p.interfaz;
    id.registro = p.registro;
    return id;
}

Resolucion buscar(const Identidad &id, const Raices &r)
{
    auto ps = listar(r);
    auto c = filtrar(ps, [&](const Puerto &p) { return dv_puerto_mismo(&id.registro, &p.registro) == 1; });
    return de_candidatos(std::move(ps), std::move(c));
}

Latencia::Latencia()
{
    dv_latencia_bajar(&l_, "", nullptr, 0);  // no device: nothing to put back
}

Latencia Latencia::bajar(const std::string &dispositivo, const Raices &r, bool compartida)
{
    Latencia l;
    dv_latencia_bajar(&l.l_, dispositivo.c_str(), r.sysfs.c_str(), compartida ? 1 : 0);
    return l;
}

Latencia::Latencia(Latencia &&o) noexcept : l_(o.l_) { o.l_.pendiente_ = 0; }

Latencia &Latencia::operator=(Latencia &&o) noexcept
{
    if (this != &o) {
        restaurar();
        l_ = o.l_;
        o.l_.pendiente_ = 0;
    }
    return *this;
}

Latencia::~Latencia() { restaurar(); }

void Latencia::restaurar() { dv_latencia_restaurar(&l_); }

std::string Latencia::aviso() const
{
    char s[1024];
    dv_latencia_aviso(&l_, s, sizeof s);
    return s;
}

std::string aviso(const Latencia &l) { return l.aviso(); }

}  // namespace puertos
