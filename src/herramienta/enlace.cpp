// Board requests with retries.
#include "enlace.h"

#include "darvelh.h"

#include <cerrno>
#include <chrono>

namespace enlace {

std::optional<Dueno> dueno(const std::string &dispositivo)
{
    int pid = 0;
    char orden[64];
    if (dv_puerto_titular(dispositivo.c_str(), &pid, orden, sizeof orden) != 1 || pid <= 0)
        return std::nullopt;
    return Dueno{static_cast<pid_t>(pid), orden};
}

Placa::Placa(dv_linea_t *l, int reintentos) : linea_(l), reintentos_(reintentos) {}

Placa::~Placa() { dv_linea_cerrar(linea_); }

void Placa::cambiar(dv_linea_t *l)
{
    dv_linea_cerrar(linea_);
    linea_ = l;
}

void Placa::fallido(int r)
{
    const int e = errno;
    causa_ = r == DV_TIMEOUT ? ETIMEDOUT : e;
    erroneo_ = dv_linea_respuesta_erronea(linea_);
}

template <typename F>
int Placa::con_reintentos(F llamada)
{
    int r = DV_ERROR;
    for (intentos_ = 1;; ++intentos_) {
        r = llamada();
        if (r == DV_OK)
            return r;
        fallido(r);
        // A line that hung up and came back: the same request again.
        while (r == DV_ERROR && causa_ == EPIPE && reconectar_) {
            dv_linea_t *l = reconectar_();
            if (l == nullptr)
                return r;
            cambiar(l);
            r = llamada();
            if (r == DV_OK)
                return r;
            fallido(r);
        }
        // Another try can mend a lost or a garbled answer, nothing else.
        if (intentos_ > reintentos_ || (r == DV_ERROR && causa_ != EBADMSG))
            return r;
    }
}

int Placa::ping(double &ms)
{
    return con_reintentos([&] {
        const auto t0 = std::chrono::steady_clock::now();
        const int r = dv_linea_ping(linea_);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return r;
    });
}

int Placa::id(Id &id)
{
    return con_reintentos([&] {
        byte is = 0, im = 0, ipv = 0;
        const int r = dv_linea_id(linea_, &is, &im, &ipv);
        if (r == DV_OK)
            id = Id{is, im, ipv};
        return r;
    });
}

int Placa::load(std::uint32_t dir, std::uint8_t &valor)
{
    return con_reintentos([&] {
        byte v = 0;
        const int r = dv_linea_load(linea_, dir, &v);
        if (r == DV_OK)
            valor = v;
        return r;
    });
}

int Placa::store(std::uint32_t dir, std::uint8_t valor)
{
    return con_reintentos([&] { return dv_linea_store(linea_, dir, valor); });
}

}  // namespace enlace
