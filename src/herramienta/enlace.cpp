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

void Placa::fallido(int r, std::optional<int> erroneo)
{
    const int e = errno;
    causa_ = r == DV_TIMEOUT ? ETIMEDOUT : e;
    erroneo_ = erroneo ? *erroneo : dv_linea_respuesta_erronea(linea_);
}

template <typename F>
int Placa::con_reintentos(F llamada, const dv_lote_op_t *previo)
{
    int r = DV_ERROR;
    const auto inicio = std::chrono::steady_clock::now();
    for (intentos_ = 1;; ++intentos_) {
        if (intentos_ == 1 && previo != nullptr) {
            r = previo->r;
            errno = previo->causa;
            fallido(r, previo->erroneo);
        } else {
            r = llamada();
            if (r == DV_OK)
                return r;
            fallido(r);
        }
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
        // A shared line's turn not had yet: asked again while the caller waits.
        if (r == DV_ERROR && causa_ == EBUSY && otra_vez_ && otra_vez_(inicio)) {
            --intentos_;
            continue;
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
    return intentar([&](dv_linea_t *l) { return dv_linea_store(l, dir, valor); });
}

int Placa::intentar(const std::function<int(dv_linea_t *)> &llamada)
{
    return con_reintentos([&] { return llamada(linea_); });
}

int Placa::lote(dv_lote_op_t *ops, std::size_t n, std::size_t &hechas)
{
    hechas = 0;
    intentos_ = 1;
    while (hechas < n) {
        if (dv_linea_lote(linea_, ops + hechas, n - hechas, DV_LOTE_PARAR) == DV_OK) {
            hechas = n;
            return DV_OK;
        }
        while (hechas < n && ops[hechas].r == DV_OK)
            ++hechas;
        if (hechas == n)
            return DV_OK;
        // The request that stopped the batch, once more on its own, with
        // what is left of its attempts.
        dv_lote_op_t &o = ops[hechas];
        const dv_lote_op_t primero = o;
        const int r = con_reintentos([&] { return dv_linea_lote(linea_, &o, 1, 0); }, &primero);
        if (r != DV_OK)
            return r;
        ++hechas;
    }
    return DV_OK;
}

void Tandas::medida(std::size_t n, double s)
{
    if (n < tam_)
        return;  // a run's last, short batch says nothing of the pace
    if (s < objetivo_ / 2 && tam_ < 4096)
        tam_ *= 2;
    else if (s > objetivo_ && tam_ > 16)
        tam_ /= 2;
}

}  // namespace enlace
