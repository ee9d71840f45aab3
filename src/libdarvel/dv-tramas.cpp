// Wire services of the board's server and the identification names.
#include "dv-tramas.h"

#include "dv-intercambio.h"

#include <array>
#include <cstring>

namespace {

// The bound line and what its exchanges leave for the next one; no line
// until dv_tramas_init.
constinit dv_linea_estado_t linea = DV_LINEA_ESTADO_NINGUNA;

// Name tables.
struct Nombre {
    byte codigo;
    const char *texto;
};

constexpr std::array<Nombre, 4> kServidores{{
    {0x10, "NULL"}, {0x20, "GENERIC"}, {0x30, "TALOSK"}, {0x40, "QUIRB"}}};
constexpr std::array<Nombre, 3> kMicros{{
    {0x10, "68HC11E2"}, {0x20, "68HC08"}, {0x30, "P16F876"}}};

struct Placa {
    int clave;  // microcontroller code * 16 + board number
    const char *texto;
};
constexpr std::array<Placa, 3> kPlacas{{
    {0x101, "BRAMEL"}, {0x201, "KESTOR"}, {0x301, "VANTIO"}}};

constexpr const char *kDesconocido = "XXXX";
constexpr const char *kPlacaDesconocida = "XXX";
constexpr const char *kPlacaUsuario = "USER";

constexpr std::size_t kNombreMax = 8;
constexpr bool nombres_caben()
{
    auto cabe = [](const char *t) {
        std::size_t n = 0;
        while (t[n] != '\0')
            ++n;
        return n <= kNombreMax;
    };
    for (const auto &s : kServidores)
        if (!cabe(s.texto))
            return false;
    for (const auto &m : kMicros)
        if (!cabe(m.texto))
            return false;
    for (const auto &p : kPlacas)
        if (!cabe(p.texto))
            return false;
    return true;
}
static_assert(nombres_caben(), "a name must fit a 9-byte buffer");

template <std::size_t N>
const char *buscar(const std::array<Nombre, N> &tabla, byte codigo)
{
    for (const auto &e : tabla)
        if (e.codigo == codigo)
            return e.texto;
    return kDesconocido;
}

}  // namespace

extern "C" void dv_tramas_init(int fd) { linea = dv_linea_estado(fd); }

extern "C" void dv_tramas_soltar(int fd)
{
    if (fd < 0 || linea.fd != fd)
        return;
    dv_intercambio_asentar(&linea);
    linea.fd = -1;
}

extern "C" int dv_ping(void)
{
    byte respuesta[DV_RESPUESTA_MAX];
    return dv_intercambio(&linea, DV_SERVICIO_PING, 0, 0, respuesta);
}

extern "C" int dv_id(byte *is, byte *im, byte *ipv)
{
    byte respuesta[DV_RESPUESTA_MAX];
    const int status = dv_intercambio(&linea, DV_SERVICIO_ID, 0, 0, respuesta);
    const bool ok = status == DV_OK;
    byte *salidas[] = {is, im, ipv};
    static_assert(std::size(salidas) == dv_protocolo[DV_SERVICIO_ID].n_salidas);
    for (int k = 0; k < dv_protocolo[DV_SERVICIO_ID].n_salidas; ++k)
        *salidas[k] = ok ? dv_protocolo_salida(DV_SERVICIO_ID, k, respuesta) : 0;
    return status;
}

extern "C" int dv_store(int dir, int valor)
{
    byte respuesta[DV_RESPUESTA_MAX];
    return dv_intercambio(&linea, DV_SERVICIO_STORE, static_cast<unsigned>(dir),
                          static_cast<unsigned>(valor), respuesta);
}

extern "C" int dv_load(int dir, int *valor)
{
    byte respuesta[DV_RESPUESTA_MAX];
    const int status =
        dv_intercambio(&linea, DV_SERVICIO_LOAD, static_cast<unsigned>(dir), 0, respuesta);
    static_assert(dv_protocolo[DV_SERVICIO_LOAD].n_salidas == 1 &&
                  dv_protocolo[DV_SERVICIO_LOAD].salidas[0].clase == DV_CLASE_ENTERO_CON_SIGNO);
    *valor = status == DV_OK
                 ? static_cast<int>(static_cast<signed char>(dv_protocolo_salida(DV_SERVICIO_LOAD, 0, respuesta)))
                 : 0;
    return status;
}

extern "C" void dv_tramas_is_to_string(byte is, char *cad)
{
    std::strcpy(cad, buscar(kServidores, is));
}

extern "C" void dv_tramas_im_to_string(byte im, char *cad)
{
    std::strcpy(cad, buscar(kMicros, im));
}

extern "C" void dv_tramas_ipv_to_string(byte im, byte ipv, char *cad)
{
    if ((ipv & 0xF0) == 0) {
        std::strcpy(cad, kPlacaUsuario);
        return;
    }
    const int placa = ((im << 4) & 0xFF0) | ((ipv >> 4) & 0x0F);
    const char *nombre = kPlacaDesconocida;
    for (const auto &p : kPlacas)
        if (p.clave == placa)
            nombre = p.texto;
    std::strcpy(cad, nombre);
}
