// Board requests with retries.
#include "enlace.h"

#include "darvelh.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace enlace {

Placa::Placa(const std::string &dispositivo, int reintentos) : reintentos_(reintentos)
{
    fd_ = dv_serial_open(dispositivo.c_str());
    if (fd_ < 0)
        return;
    // The engine thread inherits this mask: interrupts reach the main
    // thread only, never the engine's wait on the line.
    sigset_t senales, antes;
    sigemptyset(&senales);
    sigaddset(&senales, SIGINT);
    sigaddset(&senales, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &senales, &antes);
    dvm_motor_init(fd_);
    pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

Placa::~Placa()
{
    // The engine thread ends with the process; the line is only closed.
    if (fd_ >= 0)
        close(fd_);
}

template <typename F>
int Placa::con_reintentos(F llamada)
{
    int r = DV_ERROR;
    for (intentos_ = 1; intentos_ <= reintentos_ + 1; ++intentos_) {
        r = llamada();
        if (r == DV_OK)
            break;
    }
    if (intentos_ > reintentos_ + 1)
        intentos_ = reintentos_ + 1;
    return r;
}

int Placa::ping(double &ms)
{
    return con_reintentos([&] {
        const auto t0 = std::chrono::steady_clock::now();
        const int r = dvm_ping();
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return r;
    });
}

int Placa::id(Id &id)
{
    return con_reintentos([&] {
        byte is = 0, im = 0, ipv = 0;
        const int r = dvm_id(&is, &im, &ipv);
        if (r == DV_OK)
            id = Id{is, im, ipv};
        return r;
    });
}

int Placa::load(std::uint32_t dir, std::uint8_t &valor)
{
    return con_reintentos([&] {
        int v = 0;
        const int r = dvm_load(static_cast<int>(dir), &v);
        if (r == DV_OK)
            valor = static_cast<std::uint8_t>(v & 0xFF);  // the library's byte is signed
        return r;
    });
}

int Placa::store(std::uint32_t dir, std::uint8_t valor)
{
    return con_reintentos([&] { return dvm_store(static_cast<int>(dir), valor); });
}

}  // namespace enlace
