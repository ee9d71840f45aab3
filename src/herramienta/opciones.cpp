// The checks of the command line's values: each says in Spanish what is
// wrong.
#include "opciones.h"

#include "mensajes.h"
#include "numeros.h"
#include "registros.h"
#include "salida.h"

namespace herramienta {

using mensajes::texto;

// Why the number `s` was refused: not a number at all, or one out of range
// (`fuera`, with the number's text).
static std::string motivo_numero(const std::string &s, const char *que, const std::string &fuera)
{
    const bool numero = numeros::es_entero(s) || (s.size() > 1 && s[0] == '-' && numeros::es_entero(s.substr(1)));
    return numero ? fuera : texto(mensajes::kNoNumero, que, s.c_str());
}

CLI::Validator validador(std::function<std::string(std::string &)> f)
{
    return CLI::Validator(std::move(f), "", "");
}

// An integer as numeros::entero() reads it, from `min` to `max`; it reaches
// CLI11 written in decimal.  `fuera` is the message for one out of range.
CLI::Validator entero(std::uint32_t min, std::uint32_t max, const char *que, const char *fuera)
{
    return validador([=](std::string &s) -> std::string {
        const auto v = numeros::entero(s, min, max);
        if (!v)
            return motivo_numero(s, que, texto(fuera, s.c_str()));
        s = std::to_string(*v);
        return {};
    });
}

constexpr std::uint32_t kVecesMax = 1000000000;
constexpr double kSegundosMax = 86400;

CLI::Validator veces()
{
    return validador([](std::string &s) -> std::string {
        const auto v = numeros::entero(s, 1, kVecesMax);
        if (!v)
            return motivo_numero(s, mensajes::kLasVeces, texto(mensajes::kMalVeces, kVecesMax, s.c_str()));
        s = std::to_string(*v);
        return {};
    });
}

CLI::Validator segundos(const char *que)
{
    return validador([que](std::string &s) -> std::string {
        if (numeros::segundos(s, kSegundosMax))
            return {};
        const bool numero = numeros::son_segundos(s) || (s.size() > 1 && s[0] == '-' && numeros::son_segundos(s.substr(1)));
        if (!numero)
            return texto(mensajes::kNoSegundos, que, s.c_str());
        return texto(mensajes::kMalSegundos, kSegundosMax, s.c_str());
    });
}

CLI::Validator formato()
{
    return validador([](std::string &s) -> std::string {
        if (registros::formato_de_texto(s))
            return {};
        return texto(mensajes::kMalFormato, registros::nombres_formatos().c_str(), s.c_str());
    });
}

CLI::Validator dispositivo(const char *nombre)
{
    return validador([nombre](std::string &s) -> std::string {
        return s.empty() ? texto(mensajes::kDispositivoVacio, nombre) : std::string();
    });
}

CLI::Option *direccion(CLI::App &a, const char *nombre, std::uint32_t &dir)
{
    return a.add_option(nombre, dir)->transform(
        entero(0, 0xFFFF, mensajes::kLaDireccion, mensajes::kMalDireccion));
}

void rango(std::uint32_t dir, std::uint32_t n)
{
    if (dir + n > registros::kTamMemoria)
        uso(texto(mensajes::kMalRango, dir, n));
}

}  // namespace herramienta
