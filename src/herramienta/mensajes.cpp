// Texts for people.
#include "mensajes.h"

#include <iconv.h>
#include <langinfo.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

namespace mensajes {

namespace {

enum class Juego { utf8, latin1, otro };

Juego juego = Juego::latin1;  // until iniciar_locale() reads the locale
std::string nombre_juego;     // Juego::otro: the set's name for iconv

// The length of the UTF-8 sequence at s[i] and its code point, or 0 when
// the bytes there are not one (overlong forms and surrogates included).
std::size_t secuencia(const std::string &s, std::size_t i, char32_t &cp)
{
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// A conversion descriptor closed at the end of its scope.
struct Conversor {
    explicit Conversor(const char *a) : cd(iconv_open(a, "UTF-8")) {}
    ~Conversor()
    {
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
    }
    Conversor(const Conversor &) = delete;
    Conversor &operator=(const Conversor &) = delete;

    // One character's bytes in the target set, or "?" when it has none.
    std::string uno(const std::string &s, std::size_t i, std::size_t n)
    {
        if (cd == reinterpret_cast<iconv_t>(-1))
            return "?";
        char ent[4], sal[16];
        std::memcpy(ent, s.data() + i, n);
        char *pe = ent, *ps = sal;
        std::size_t quedan_e = n, quedan_s = sizeof sal;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &pe, &quedan_e, &ps, &quedan_s) == static_cast<std::size_t>(-1) ||
            iconv(cd, nullptr, nullptr, &ps, &quedan_s) == static_cast<std::size_t>(-1))
            return "?";
        return std::string(sal, static_cast<std::size_t>(ps - sal));
    }

    iconv_t cd;
};

}  // namespace

void iniciar_locale()
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");  // "1.23 ms", never "1,23 ms"
    const char *c = nl_langinfo(CODESET);
    const std::string cs = c ? c : "";
    if (cs == "UTF-8") {
        juego = Juego::utf8;
    } else if (cs.empty() || cs == "ANSI_X3.4-1968" || cs == "ISO-8859-1") {
        juego = Juego::latin1;
    } else {
        juego = Juego::otro;
        nombre_juego = cs + "//TRANSLIT";
    }
}

std::string local(const std::string &s)
{
    if (juego == Juego::utf8)
        return s;
    std::string r;
    r.reserve(s.size());
    std::optional<Conversor> conv;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = secuencia(s, i, cp);
        if (n == 0) {
            r += s[i++];  // not UTF-8: passed as it is
            continue;
        }
        if (cp < 0x80) {
            r += static_cast<char>(cp);
        } else if (juego == Juego::latin1) {
            r += cp < 0x100 ? static_cast<char>(cp) : '?';
        } else {
            if (!conv)
                conv.emplace(nombre_juego.c_str());
            r += conv->uno(s, i, n);
        }
        i += n;
    }
    return r;
}

bool es_utf8() { return juego == Juego::utf8; }

const char *fallo(registros::Fallo f)
{
    using registros::Fallo;
    switch (f) {
    case Fallo::caracter:
        return "carácter que no cabe en un registro";
    case Fallo::impar:
        return "número impar de cifras hexadecimales";
    case Fallo::corto:
        return "registro demasiado corto para su tipo";
    case Fallo::longitud:
        return "la longitud del registro no cuadra";
    case Fallo::suma:
        return "suma de comprobación incorrecta";
    case Fallo::tipo:
        return "tipo de registro desconocido";
    case Fallo::direccion:
        return "datos más allá de la dirección 0xFFFF";
    case Fallo::repetida:
        return "dirección repetida";
    case Fallo::cuenta:
        return "el recuento de registros no cuadra";
    case Fallo::tras_fin:
        return "registros tras el registro final";
    case Fallo::sin_fin:
        return "falta el registro final";
    case Fallo::sin_datos:
        return "el fichero no tiene datos";
    case Fallo::no_cabe:
        return "no cabe en la memoria de la placa desde esa dirección";
    }
    return "fichero incorrecto";
}

std::string texto(const char *formato, ...)
{
    va_list ap, otra;
    va_start(ap, formato);
    va_copy(otra, ap);
    const int n = std::vsnprintf(nullptr, 0, formato, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(s.data(), s.size() + 1, formato, otra);
    va_end(otra);
    return s;
}

void error(const std::string &s) { std::fprintf(stderr, "darvel: %s\n", local(s).c_str()); }

std::string envolver(std::string_view texto, std::size_t ancho)
{
    // Characters, not bytes: a UTF-8 continuation byte starts none.
    const auto caracteres = [](std::string_view s) {
        std::size_t n = 0;
        for (const char c : s)
            n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        return n;
    };
    std::string s;
    std::string linea;
    std::size_t desde = 0;
    while (desde < texto.size()) {
        // A word with the blanks that come before it.
        std::size_t inicio = texto.find_first_not_of(' ', desde);
        if (inicio == std::string_view::npos)
            break;
        std::size_t fin = texto.find(' ', inicio);
        if (fin == std::string_view::npos)
            fin = texto.size();
        const std::string_view blancos = texto.substr(desde, inicio - desde);
        const std::string_view palabra = texto.substr(inicio, fin - inicio);
        if (!linea.empty() && caracteres(linea) + caracteres(blancos) + caracteres(palabra) > ancho) {
            s += linea + "\n";
            linea.clear();
        }
        if (!linea.empty())
            linea += blancos;
        linea += palabra;
        desde = fin;
    }
    if (!linea.empty())
        s += linea + "\n";
    return s;
}

}  // namespace mensajes
