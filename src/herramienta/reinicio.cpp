#include "reinicio.h"

#include "numeros.h"

#include <chrono>
#include <thread>

namespace reinicio {

namespace {

constexpr double kEsperaMax = 60;

std::optional<Paso> paso(const std::string &s)
{
    if (s.size() == 2 && (s[0] == 'D' || s[0] == 'R') && (s[1] == '0' || s[1] == '1'))
        return Paso{s[0] == 'D' ? Paso::Tipo::dtr : Paso::Tipo::rts, s[1] - '0', 0};
    if (s.size() > 1 && s[0] == 'W')
        if (const auto seg = numeros::segundos(std::string_view(s).substr(1), kEsperaMax))
            return Paso{Paso::Tipo::espera, 0, *seg};
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<Paso>> leer(const std::string &texto, std::string &malo)
{
    std::vector<Paso> pasos;
    std::size_t desde = 0;
    for (;;) {
        const std::size_t fin = texto.find('|', desde);
        const std::string s = texto.substr(desde, fin == std::string::npos ? std::string::npos : fin - desde);
        const auto p = paso(s);
        if (!p) {
            malo = s;
            return std::nullopt;
        }
        pasos.push_back(*p);
        if (fin == std::string::npos)
            return pasos;
        desde = fin + 1;
    }
}

int ejecutar(dv_linea_t *l, const std::vector<Paso> &pasos)
{
    for (const Paso &p : pasos) {
        switch (p.tipo) {
        case Paso::Tipo::dtr:
            if (dv_linea_control(l, p.nivel, -1) != DV_OK)
                return DV_ERROR;
            break;
        case Paso::Tipo::rts:
            if (dv_linea_control(l, -1, p.nivel) != DV_OK)
                return DV_ERROR;
            break;
        case Paso::Tipo::espera:
            std::this_thread::sleep_for(std::chrono::duration<double>(p.segundos));
            break;
        }
    }
    return DV_OK;
}

}  // namespace reinicio
