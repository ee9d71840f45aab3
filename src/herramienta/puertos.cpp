// Serial ports from sysfs, their boards, device selectors, latency timer.
#include "puertos.h"

#include "darvelh.h"
#include "enlace.h"
#include "mensajes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace puertos {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute without its line end and trailing
// blanks (sysfs pads some values); nothing if it cannot be read.
std::optional<std::string> atributo(const fs::path &p)
{
    std::ifstream in(p);
    std::string s;
    if (!in || !std::getline(in, s))
        return std::nullopt;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// A non-negative number in base `base`, the whole text after leading blanks.
std::optional<long> numero(std::string_view s, int base)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    long v = 0;
    const auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc{} || fin != s.data() + s.size() || s.empty() || v < 0)
        return std::nullopt;
    return v;
}

std::optional<long> atributo_numero(const fs::path &p, int base)
{
    const auto s = atributo(p);
    return s ? numero(*s, base) : std::nullopt;
}

// The name of the directory a driver link leads to.
std::optional<std::string> driver_de(const fs::path &dir)
{
    std::error_code ec;
    const auto destino = fs::read_symlink(dir / "driver", ec);
    if (ec)
        return std::nullopt;
    return destino.filename().string();
}

// Names in natural order: the runs of digits compare as numbers.
bool natural(const std::string &a, const std::string &b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t fi = i, fj = j;
            while (fi < a.size() && std::isdigit(static_cast<unsigned char>(a[fi])))
                ++fi;
            while (fj < b.size() && std::isdigit(static_cast<unsigned char>(b[fj])))
                ++fj;
            const auto na = std::string_view(a).substr(i, fi - i);
            const auto nb = std::string_view(b).substr(j, fj - j);
            // Without leading zeros, a longer run is a bigger number.
            const auto sa = na.substr(std::min(na.find_first_not_of('0'), na.size()));
            const auto sb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
            if (sa.size() != sb.size())
                return sa.size() < sb.size();
            if (sa != sb)
                return sa < sb;
            i = fi;
            j = fj;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// A platform UART that the 8250 driver registered with nothing behind it.
bool uart_vacia(const fs::path &clase, const std::optional<std::string> &driver)
{
    if (driver != "serial8250")
        return false;
    const auto tipo = atributo_numero(clase / "type", 10);
    return !tipo || *tipo == 0;
}

// The device that a tty's `device` link leads to, as hardware: since Linux
// 6.5 a serial core port's link leads to a port device and its controller
// (bus serial-base), made by the kernel under the UART's own device; the
// hardware (its driver: serial8250, serial...) is the first one above them.
fs::path hardware(fs::path d)
{
    for (;;) {
        std::error_code ec;
        const auto bus = fs::read_symlink(d / "subsystem", ec);
        if (ec || bus.filename() != "serial-base" || !d.has_parent_path() || d == d.parent_path())
            return d;
        d = d.parent_path();
    }
}

// ---- Text from sysfs for people and for JSON ----
//
// USB strings come from the adapter: they need not be UTF-8 and may hold
// control characters.  JSON gets the text with every ill-formed sequence as
// U+FFFD (one for each maximal subpart, as Unicode recommends) and, only
// when there was one, the raw bytes in hexadecimal beside it; the table
// gets that text with its control characters escaped, and long fields cut.

constexpr std::string_view kReemplazo = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 sequence at s[i]: its length and code point, or, when it is
// ill-formed, the length of its maximal subpart (at least 1) and `bien`
// false.
std::size_t secuencia(std::string_view s, std::size_t i, char32_t &cp, bool &bien)
{
    const auto b = static_cast<unsigned char>(s[i]);
    bien = b < 0x80;
    cp = b;
    if (bien)
        return 1;
    std::size_t n;
    unsigned char bajo = 0x80, alto = 0xBF;
    char32_t v;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        v = b & 0x0F;
        bajo = b == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        alto = b == 0xED ? 0x9F : 0xBF;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        v = b & 0x07;
        bajo = b == 0xF0 ? 0x90 : 0x80;
        alto = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 1;
    }
    std::size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < bajo || c > alto)
            break;
        v = v << 6 | (c & 0x3F);
        bajo = 0x80;
        alto = 0xBF;
    }
    if (k < n)
        return k;
    cp = v;
    bien = true;
    return n;
}

bool es_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool bien;
        i += secuencia(s, i, cp, bien);
        if (!bien)
            return false;
    }
    return true;
}

// `s` as UTF-8: each ill-formed subpart replaced by U+FFFD.
std::string utf8(std::string_view s)
{
    std::string r;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool bien;
        const std::size_t n = secuencia(s, i, cp, bien);
        r += bien ? s.substr(i, n) : kReemplazo;
        i += n;
    }
    return r;
}

std::string hexadecimal(std::string_view s)
{
    std::string r;
    for (const char c : s) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(c));
        r += h;
    }
    return r;
}

// utf8(s) for the table: a backslash doubled, a tab, a line end or a
// carriage return as \t, \n or \r, any other control character (C0, DEL,
// C1) as \xHH.
std::string visible(std::string_view s)
{
    const std::string u = utf8(s);
    std::string r;
    for (std::size_t i = 0; i < u.size();) {
        char32_t cp;
        bool bien;
        const std::size_t n = secuencia(u, i, cp, bien);
        if (cp == '\\') {
            r += "\\\\";
        } else if (cp == '\t') {
            r += "\\t";
        } else if (cp == '\n') {
            r += "\\n";
        } else if (cp == '\r') {
            r += "\\r";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02x", static_cast<unsigned>(cp));
            r += e;
        } else {
            r.append(u, i, n);
        }
        i += n;
    }
    return r;
}

// The characters of UTF-8 text.
std::size_t caracteres(std::string_view s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// UTF-8 text cut to `max` characters, its end marked with "…" (`unicode`)
// or "...".
std::string cortar(const std::string &s, std::size_t max, bool unicode)
{
    if (caracteres(s) <= max)
        return s;
    const std::string_view marca = unicode ? "\xE2\x80\xA6" : "...";  // U+2026 "…"
    std::size_t quedan = max - caracteres(marca), i = 0;
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && quedan-- == 0)
            break;
    return s.substr(0, i) + std::string(marca);
}

struct Nodo {
    dev_t dev;
    ino_t ino;
};

std::optional<Nodo> nodo(const fs::path &p)
{
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
        return std::nullopt;
    return Nodo{st.st_dev, st.st_ino};
}

// The links of DEV/serial/by-id or by-path that lead to `n`, sorted.
std::vector<std::string> enlaces_a(const fs::path &carpeta, const Nodo &n)
{
    std::vector<std::string> v;
    std::error_code ec;
    for (fs::directory_iterator it(carpeta, ec), fin; !ec && it != fin; it.increment(ec)) {
        const auto otro = nodo(it->path());
        if (otro && otro->dev == n.dev && otro->ino == n.ino)
            v.push_back(it->path().string());
    }
    std::sort(v.begin(), v.end());
    return v;
}

// The USB facts of a port whose device directory is `dispositivo` (its
// real path): the interface and the adapter above it, if any.
void usb(const fs::path &dispositivo, const fs::path &raiz, Puerto &p)
{
    std::optional<fs::path> interfaz, adaptador;
    for (fs::path d = dispositivo; !d.empty() && d != raiz && d != d.parent_path();
         d = d.parent_path()) {
        std::error_code ec;
        if (!interfaz && fs::exists(d / "bInterfaceNumber", ec))
            interfaz = d;
        if (fs::exists(d / "idVendor", ec)) {
            adaptador = d;
            break;
        }
    }
    if (!adaptador)
        return;
    const auto vid = atributo_numero(*adaptador / "idVendor", 16);
    const auto pid = atributo_numero(*adaptador / "idProduct", 16);
    if (vid && *vid <= 0xFFFF)
        p.vid = static_cast<std::uint16_t>(*vid);
    if (pid && *pid <= 0xFFFF)
        p.pid = static_cast<std::uint16_t>(*pid);
    p.serie = atributo(*adaptador / "serial");
    p.fabricante = atributo(*adaptador / "manufacturer");
    p.producto = atributo(*adaptador / "product");
    p.ubicacion = adaptador->filename().string();
    if (interfaz) {
        const auto n = atributo_numero(*interfaz / "bInterfaceNumber", 16);
        if (n)
            p.interfaz = static_cast<int>(*n);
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
    r.motivo = mensajes::texto(mensajes::kSelectorMal, selector.c_str());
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
    char is[16], im[16], pl[16];
    dv_tramas_is_to_string(c.is, is);
    dv_tramas_im_to_string(c.im, im);
    dv_tramas_ipv_to_string(c.im, c.ipv, pl);
    return mensajes::texto("DV-%s-%s-%s-%d", is, im, pl, c.ipv & 0x0F);
}

std::vector<Puerto> listar(const Raices &r)
{
    std::vector<Puerto> ps;
    const fs::path clases = fs::path(r.sysfs) / "class" / "tty";
    std::error_code ec;
    const fs::path raiz = fs::weakly_canonical(fs::path(r.sysfs), ec);
    for (fs::directory_iterator it(clases, ec), fin; !ec && it != fin; it.increment(ec)) {
        const fs::path clase = it->path();
        std::error_code e;
        const fs::path dispositivo = fs::canonical(clase / "device", e);
        if (e)
            continue;  // virtual: no hardware
        Puerto p;
        p.nombre = clase.filename().string();
        p.driver = driver_de(hardware(dispositivo));
        if (uart_vacia(clase, p.driver))
            continue;
        p.dispositivo = (fs::path(r.dev) / p.nombre).string();
        if (const auto n = nodo(p.dispositivo)) {
            p.por_id = enlaces_a(fs::path(r.dev) / "serial" / "by-id", *n);
            auto por_ruta = enlaces_a(fs::path(r.dev) / "serial" / "by-path", *n);
            if (!por_ruta.empty())
                p.por_ruta = por_ruta.front();
            ocupante(p);
        }
        usb(dispositivo, raiz, p);
        p.latencia_ms = [&]() -> std::optional<int> {
            const auto v = atributo_numero(dispositivo / "latency_timer", 10);
            return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
        }();
        ps.push_back(std::move(p));
    }
    std::sort(ps.begin(), ps.end(),
              [](const Puerto &a, const Puerto &b) { return natural(a.nombre, b.nombre); });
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
    const auto t = [](const std::optional<std::string> &v) -> json { return v ? json(utf8(*v)) : json(nullptr); };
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
            if (*v && !es_utf8(**v))
                j[clave] = hexadecimal(**v);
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
    const std::optional<std::string> valor =
        s.valor != nullptr ? std::optional<std::string>(s.valor) : std::nullopt;
    auto c = filtrar(ps, [&](const Puerto &p) {
        switch (tipo) {
        case DV_SELECTOR_USB:
            return p.vid == s.vid && p.pid == s.pid && (!valor || p.serie == valor);
        case DV_SELECTOR_SERIE:
            return p.serie == valor;
        case DV_SELECTOR_UBICACION:
            return p.ubicacion == valor;
        default:
            return placa(p) == valor;
        }
    });
    return de_candidatos(std::move(ps), std::move(c));
}

std::optional<Identidad> identidad(const Puerto &p)
{
    if (!p.vid || !p.pid || !p.ubicacion)
        return std::nullopt;
    Identidad id;
    id.vid = *p.vid;
    id.pid = *p.pid;
    if (p.serie && !p.serie->empty())
        id.serie = p.serie;
    id.ubicacion = *p.ubicacion;
    id.interfaz = p.interfaz;
    return id;
}

Resolucion buscar(const Identidad &id, const Raices &r)
{
    auto ps = listar(r);
    auto c = filtrar(ps, [&](const Puerto &p) {
        if (p.vid != id.vid || p.pid != id.pid || p.interfaz != id.interfaz)
            return false;
        return id.serie ? p.serie == id.serie : p.ubicacion == id.ubicacion;
    });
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
