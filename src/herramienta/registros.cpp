// Readers and writers of binary, S-record and Intel HEX memory images.
#include "registros.h"

#include <algorithm>
#include <cctype>

namespace registros {

namespace {

constexpr std::size_t kBytesRegistro = 16;  // data bytes in each written record

// The bytes that a file gives, with the addresses it has given so far.
// Everything is checked before anything leaves the reader.
class Memoria {
public:
    Memoria() : dado_(kTamMemoria, false) {}

    // false if the address was given before.
    bool poner(std::uint32_t dir, std::uint8_t b)
    {
        if (dado_[dir])
            return false;
        dado_[dir] = true;
        bytes_.emplace_back(dir, b);
        return true;
    }

    std::size_t dados() const { return bytes_.size(); }

    Imagen imagen()
    {
        // Files mostly come in address order; sort only when they do not.
        if (!std::is_sorted(bytes_.begin(), bytes_.end()))
            std::sort(bytes_.begin(), bytes_.end());
        Imagen im;
        for (const auto &[d, b] : bytes_) {
            if (im.bloques.empty() ||
                im.bloques.back().dir + im.bloques.back().datos.size() != d)
                im.bloques.push_back(Bloque{d, {}});
            im.bloques.back().datos.push_back(b);
        }
        return im;
    }

private:
    std::vector<bool> dado_;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> bytes_;
};

Lectura fallo(std::size_t linea, Fallo f) { return Lectura{std::nullopt, Error{linea, f}}; }

// Splits text into lines on '\n'; each line loses its trailing blanks and
// '\r'.  Calls `cada(numero, linea)` for every line that is not empty and
// stops at the first fault it returns.
template <typename F>
std::optional<Error> por_lineas(std::string_view texto, F cada)
{
    std::size_t numero = 0;
    std::size_t pos = 0;
    while (pos < texto.size()) {
        ++numero;
        const std::size_t fin = texto.find('\n', pos);
        std::string_view linea = texto.substr(pos, fin == std::string_view::npos ? texto.npos : fin - pos);
        pos = fin == std::string_view::npos ? texto.size() : fin + 1;
        while (!linea.empty() &&
               (linea.back() == '\r' || linea.back() == ' ' || linea.back() == '\t'))
            linea.remove_suffix(1);
        if (linea.empty())
            continue;
        if (auto f = cada(numero, linea))
            return Error{numero, *f};
    }
    return std::nullopt;
}

int valor_hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes that pairs of hexadecimal digits spell.
std::optional<Fallo> bytes_hex(std::string_view cifras, std::vector<std::uint8_t> &bytes)
{
    bytes.clear();
    for (char c : cifras)
        if (valor_hex(c) < 0)
            return Fallo::caracter;
    if (cifras.size() % 2 != 0)
        return Fallo::impar;
    for (std::size_t i = 0; i < cifras.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(valor_hex(cifras[i]) * 16 + valor_hex(cifras[i + 1])));
    return std::nullopt;
}

unsigned suma(std::span<const std::uint8_t> bytes)
{
    unsigned s = 0;
    for (auto b : bytes)
        s += b;
    return s & 0xFF;
}

// Puts `n` data bytes from `datos` at `dir`, `dir + 1`, ...
std::optional<Fallo> poner(Memoria &m, std::uint32_t dir, const std::uint8_t *datos, std::size_t n)
{
    if (dir >= kTamMemoria || n > kTamMemoria - dir)
        return Fallo::direccion;
    for (std::size_t i = 0; i < n; ++i)
        if (!m.poner(dir + static_cast<std::uint32_t>(i), datos[i]))
            return Fallo::repetida;
    return std::nullopt;
}

Lectura terminar(Memoria &m)
{
    if (m.dados() == 0)
        return fallo(0, Fallo::sin_datos);
    return Lectura{m.imagen(), {}};
}

void hex2(std::string &s, unsigned v)
{
    static constexpr char kCifras[] = "0123456789ABCDEF";
    s += kCifras[(v >> 4) & 0xF];
    s += kCifras[v & 0xF];
}

}  // namespace

std::size_t Imagen::total() const
{
    std::size_t n = 0;
    for (const auto &b : bloques)
        n += b.datos.size();
    return n;
}

Lectura leer_s19(std::string_view texto)
{
    Memoria m;
    std::vector<std::uint8_t> bytes;
    std::size_t registros_datos = 0;
    bool fin = false;
    auto error = por_lineas(texto, [&](std::size_t, std::string_view l) -> std::optional<Fallo> {
        if (fin)
            return Fallo::tras_fin;
        if (l[0] != 'S')
            return Fallo::caracter;
        if (l.size() < 2 || l[1] < '0' || l[1] > '9' || l[1] == '4')
            return Fallo::tipo;
        const int tipo = l[1] - '0';
        if (auto f = bytes_hex(l.substr(2), bytes))
            return f;
        if (bytes.empty())
            return Fallo::corto;
        if (bytes[0] != bytes.size() - 1)
            return Fallo::longitud;
        static constexpr std::size_t kLargoDir[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const std::size_t largo_dir = kLargoDir[tipo];
        if (bytes.size() < 2 + largo_dir)
            return Fallo::corto;
        if (suma(bytes) != 0xFF)
            return Fallo::suma;
        std::uint32_t dir = 0;
        for (std::size_t i = 0; i < largo_dir; ++i)
            dir = dir << 8 | bytes[1 + i];
        const std::size_t n = bytes.size() - 2 - largo_dir;
        switch (tipo) {
        case 1:
        case 2:
        case 3:
            ++registros_datos;
            return poner(m, dir, bytes.data() + 1 + largo_dir, n);
        case 5:
        case 6:
            if (dir != registros_datos)
                return Fallo::cuenta;
            return std::nullopt;
        case 7:
        case 8:
        case 9:
            fin = true;
            return std::nullopt;
        default:  // 0: the header
            return std::nullopt;
        }
    });
    if (error)
        return Lectura{std::nullopt, *error};
    return terminar(m);
}

Lectura leer_ihex(std::string_view texto)
{
    Memoria m;
    std::vector<std::uint8_t> bytes;
    std::uint32_t base = 0;
    bool segmento = false;  // base from a type 02 record: offsets wrap at 64 KiB
    bool fin = false;
    auto error = por_lineas(texto, [&](std::size_t, std::string_view l) -> std::optional<Fallo> {
        if (fin)
            return Fallo::tras_fin;
        if (l[0] != ':')
            return Fallo::caracter;
        if (auto f = bytes_hex(l.substr(1), bytes))
            return f;
        if (bytes.size() < 5)
            return Fallo::corto;
        const std::size_t n = bytes[0];
        if (bytes.size() != n + 5)
            return Fallo::longitud;
        if (suma(bytes) != 0)
            return Fallo::suma;
        const std::uint32_t desp = static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
        const std::uint8_t *datos = bytes.data() + 4;
        const std::uint32_t valor16 = n == 2 ? (static_cast<std::uint32_t>(datos[0]) << 8 | datos[1]) : 0;
        switch (bytes[3]) {
        case 0x00:
            if (!segmento)
                return poner(m, base + desp, datos, n);
            for (std::size_t i = 0; i < n; ++i)
                if (auto f = poner(m, base + ((desp + i) & 0xFFFF), datos + i, 1))
                    return f;
            return std::nullopt;
        case 0x01:
            if (n != 0)
                return Fallo::longitud;
            fin = true;
            return std::nullopt;
        case 0x02:
        case 0x04:
            if (n != 2)
                return Fallo::longitud;
            segmento = bytes[3] == 0x02;
            base = segmento ? valor16 << 4 : valor16 << 16;
            return std::nullopt;
        case 0x03:
        case 0x05:
            if (n != 4)
                return Fallo::longitud;
            return std::nullopt;
        default:
            return Fallo::tipo;
        }
    });
    if (error)
        return Lectura{std::nullopt, *error};
    if (!fin)
        return fallo(0, Fallo::sin_fin);
    return terminar(m);
}

Lectura leer_bin(std::span<const std::uint8_t> datos, std::uint32_t dir)
{
    if (datos.empty())
        return fallo(0, Fallo::sin_datos);
    if (dir >= kTamMemoria || datos.size() > kTamMemoria - dir)
        return fallo(0, Fallo::no_cabe);
    Imagen im;
    im.bloques.push_back(Bloque{dir, {datos.begin(), datos.end()}});
    return Lectura{std::move(im), {}};
}

namespace {

// The records of `datos` at `dir` as S-records (an S0 header, S1 data, the
// S5 count and the S9 end) or as Intel HEX (type 00 data and the 01 end).
std::string escribir_registros(Formato f, std::uint32_t dir, std::span<const std::uint8_t> datos)
{
    std::string s;
    std::vector<std::uint8_t> reg;
    // One record: the bytes of `reg` as hex, then the checksum of `f`.
    auto cerrar = [&](const char *cabeza) {
        s += cabeza;
        for (auto b : reg)
            hex2(s, b);
        const unsigned sum = suma(reg);
        hex2(s, f == Formato::s19 ? (~sum & 0xFF) : ((0x100 - sum) & 0xFF));
        s += '\n';
    };
    std::size_t cuantos = 0;
    if (f == Formato::s19) {
        reg = {9, 0, 0, 'd', 'a', 'r', 'v', 'e', 'l'};
        cerrar("S0");
    }
    for (std::size_t i = 0; i < datos.size(); i += kBytesRegistro) {
        const std::size_t n = std::min(kBytesRegistro, datos.size() - i);
        const auto d = static_cast<std::uint32_t>(dir + i);
        if (f == Formato::s19)
            reg = {static_cast<std::uint8_t>(n + 3)};
        else
            reg = {static_cast<std::uint8_t>(n)};
        reg.push_back(static_cast<std::uint8_t>(d >> 8));
        reg.push_back(static_cast<std::uint8_t>(d));
        if (f == Formato::ihex)
            reg.push_back(0x00);
        reg.insert(reg.end(), datos.begin() + static_cast<std::ptrdiff_t>(i),
                   datos.begin() + static_cast<std::ptrdiff_t>(i + n));
        cerrar(f == Formato::s19 ? "S1" : ":");
        ++cuantos;
    }
    if (f == Formato::s19) {
        reg = {3, static_cast<std::uint8_t>(cuantos >> 8), static_cast<std::uint8_t>(cuantos)};
        cerrar("S5");
        reg = {3, 0, 0};
        cerrar("S9");
    } else {
        reg = {0, 0, 0, 0x01};
        cerrar(":");
    }
    return s;
}

Lectura leer_bin_texto(std::string_view contenido, std::uint32_t dir)
{
    return leer_bin({reinterpret_cast<const std::uint8_t *>(contenido.data()), contenido.size()}, dir);
}

std::string escribir_bin(std::uint32_t, std::span<const std::uint8_t> datos)
{
    return std::string(datos.begin(), datos.end());
}

std::string escribir_s19(std::uint32_t dir, std::span<const std::uint8_t> datos)
{
    return escribir_registros(Formato::s19, dir, datos);
}

std::string escribir_ihex(std::uint32_t dir, std::span<const std::uint8_t> datos)
{
    return escribir_registros(Formato::ihex, dir, datos);
}

Lectura leer_s19_en(std::string_view t, std::uint32_t) { return leer_s19(t); }
Lectura leer_ihex_en(std::string_view t, std::uint32_t) { return leer_ihex(t); }

constexpr const char *kExtBin[] = {"bin"};
constexpr const char *kExtS19[] = {"s19", "srec", "mot"};
constexpr const char *kExtIhex[] = {"hex", "ihex", "ihx"};

// A text format shows in its first character that is not a blank.
constexpr char primer_caracter(std::string_view contenido)
{
    const auto p = contenido.find_first_not_of(" \t\r\n");
    return p == std::string_view::npos ? '\0' : contenido[p];
}
bool es_s19(std::string_view contenido) { return primer_caracter(contenido) == 'S'; }
bool es_ihex(std::string_view contenido) { return primer_caracter(contenido) == ':'; }

// The formats: everything else here, and in the help, the messages and the
// manual, is read off this table.
constexpr DefFormato kFormatos[] = {
    {Formato::bin, "bin", kExtBin, kTamBinMax, leer_bin_texto, escribir_bin, nullptr,
     "raw bytes, the first at the address", "un fichero binario"},
    {Formato::s19, "s19", kExtS19, kTamTextoMax, leer_s19_en, escribir_s19, es_s19,
     "Motorola S-records", "un S-record"},
    {Formato::ihex, "ihex", kExtIhex, kTamTextoMax, leer_ihex_en, escribir_ihex, es_ihex,
     "Intel HEX", "Intel HEX"},
};

// Every format has exactly one row, at its own place.
constexpr bool una_fila_por_formato()
{
    if (std::size(kFormatos) != static_cast<std::size_t>(Formato::cuantos))
        return false;
    for (std::size_t i = 0; i < std::size(kFormatos); ++i)
        if (static_cast<std::size_t>(kFormatos[i].formato) != i)
            return false;
    return true;
}
static_assert(una_fila_por_formato(), "each Formato needs exactly one row of kFormatos, in order");

}  // namespace

std::span<const DefFormato> formatos() { return kFormatos; }

const DefFormato &formato(Formato f) { return kFormatos[static_cast<std::size_t>(f)]; }

Lectura leer(Formato f, std::string_view contenido, std::uint32_t dir_bin)
{
    return formato(f).leer(contenido, dir_bin);
}

std::optional<Formato> formato_de_nombre(std::string_view nombre)
{
    const auto punto = nombre.rfind('.');
    const auto barra = nombre.rfind('/');
    if (punto == std::string_view::npos || (barra != std::string_view::npos && barra > punto))
        return std::nullopt;
    std::string ext(nombre.substr(punto + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto &d : kFormatos)
        for (const char *e : d.extensiones)
            if (ext == e)
                return d.formato;
    return std::nullopt;
}

std::optional<Formato> formato_de_contenido(std::string_view contenido)
{
    for (const auto &d : kFormatos)
        if (d.olfatear != nullptr && d.olfatear(contenido))
            return d.formato;
    return std::nullopt;
}

bool es_elf(std::string_view contenido) { return contenido.starts_with("\x7F" "ELF"); }

std::optional<Formato> formato_de_texto(std::string_view nombre)
{
    for (const auto &d : kFormatos)
        if (nombre == d.nombre)
            return d.formato;
    return std::nullopt;
}

const char *nombre_formato(Formato f) { return formato(f).nombre; }

std::string nombres_formatos()
{
    std::string s;
    const std::size_t n = std::size(kFormatos);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            s += i + 1 == n ? " o " : ", ";
        s += kFormatos[i].nombre;
    }
    return s;
}

std::string formatos_con_contenido()
{
    std::string s;
    for (const auto &d : kFormatos)
        if (d.olfatear != nullptr) {
            if (!s.empty())
                s += " ni ";
            s += d.en_frase;
        }
    return s;
}

std::string escribir(Formato f, std::uint32_t dir, std::span<const std::uint8_t> datos)
{
    return formato(f).escribir(dir, datos);
}

}  // namespace registros
