// Support for the fault tests: guarded output variables, a signal sender,
// garbage for the line and timing of one call.
#pragma once

#include "linea.h"
#include "servicios.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fallos {

using namespace std::chrono_literals;
using prueba::Reloj;

using servicios::nombre;
using servicios::Servicio;

// What one call returned, how long it took and its outputs.
struct Resultado {
    int r;
    double ms;
    byte is, im, ipv;
    int valor;
};


// An output variable with guard bytes on both sides: a call that writes
// past its output, or through a wider type, spoils a guard.
template <typename T>
struct Vigilado {
    static constexpr unsigned char kAntes = 0xA5, kDespues = 0x5A;
    std::array<unsigned char, 16> antes;
    T valor;
    std::array<unsigned char, 16> despues;

    explicit Vigilado(T inicial) : valor(inicial)
    {
        antes.fill(kAntes);
        despues.fill(kDespues);
    }
    bool intacto() const
    {
        for (unsigned char b : antes)
            if (b != kAntes)
                return false;
        for (unsigned char b : despues)
            if (b != kDespues)
                return false;
        return true;
    }
};

// The three outputs of an ID call, each guarded on its own.
struct SalidasId {
    Vigilado<byte> is, im, ipv;
    explicit SalidasId(byte inicial) : is(inicial), im(inicial), ipv(inicial) {}
    bool intactas() const { return is.intacto() && im.intacto() && ipv.intacto(); }
    bool valen(byte a, byte b, byte c) const
    {
        return is.valor == a && im.valor == b && ipv.valor == c;
    }
};

// Result and duration of one call.
struct Medida {
    int r;
    double ms;
};

template <typename F>
Medida medir(F &&f)
{
    const auto t0 = Reloj::now();
    const int r = f();
    return {r, prueba::ms_desde(t0)};
}

// One family of the four services: the wire services or the engine-backed
// calls.
struct Familia {
    int (*ping)();
    int (*id)(byte *is, byte *im, byte *ipv);
    int (*store)(int dir, int valor);
    int (*load)(int dir, int *valor);
};

// Calls service `s` of `f` into the guarded outputs and times it.
inline Medida llamar(const Familia &f, Servicio s, int dir, int valor, SalidasId &id,
                     Vigilado<int> &v)
{
    return medir([&] {
        switch (s) {
        case Servicio::ping:
            return f.ping();
        case Servicio::id:
            return f.id(&id.is.valor, &id.im.valor, &id.ipv.valor);
        case Servicio::store:
            return f.store(dir, valor);
        case Servicio::load:
            return f.load(dir, &v.valor);
        }
        return 99;
    });
}

// SIGUSR1 with a handler that does nothing and no SA_RESTART, so that it
// interrupts a blocking wait.
extern "C" inline void senal_sin_efecto(int) {}

inline void instalar_manejador()
{
    struct sigaction sa {};
    sa.sa_handler = senal_sin_efecto;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
}

// A handler for `senal` that counts the signals it takes, with or without
// SA_RESTART; the former action comes back at the end.
class Manejador {
public:
    Manejador(int senal, bool reiniciar) : senal_(senal)
    {
        cuenta().store(0);
        struct sigaction sa {};
        sa.sa_handler = [](int) { cuenta().fetch_add(1); };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = reiniciar ? SA_RESTART : 0;
        sigaction(senal_, &sa, &vieja_);
    }
    ~Manejador() { sigaction(senal_, &vieja_, nullptr); }
    Manejador(const Manejador &) = delete;
    Manejador &operator=(const Manejador &) = delete;

    // Signals taken so far (by every handler of this kind).
    static int tomadas() { return cuenta().load(); }

private:
    static std::atomic<int> &cuenta()
    {
        static std::atomic<int> n{0};
        return n;
    }
    int senal_;
    struct sigaction vieja_ {};
};

// Runs `antes` (e.g. waits until the board has the request), then sends a
// signal every `cada` for as long as it lives: a single signal could land
// just before the call enters its wait.
class Senales {
public:
    Senales(std::function<void()> antes, std::function<void()> enviar,
            std::chrono::microseconds cada = 2000us)
        : hilo_([this, antes = std::move(antes), enviar = std::move(enviar), cada] {
              antes();
              while (!parar_.load()) {
                  enviar();
                  std::this_thread::sleep_for(cada);
              }
          })
    {
    }
    ~Senales()
    {
        parar_.store(true);
        hilo_.join();
    }
    Senales(const Senales &) = delete;
    Senales &operator=(const Senales &) = delete;

private:
    std::atomic<bool> parar_{false};
    std::thread hilo_;
};

// `n` bytes of garbage; none is an answer byte of the protocol, so garbage
// can never pass for an answer.
inline std::vector<std::uint8_t> basura(std::size_t n, std::uint32_t semilla)
{
    std::mt19937 gen(semilla);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<std::uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        const auto b = static_cast<std::uint8_t>(d(gen));
        if (!servicios::es_letra(b))
            v.push_back(b);
    }
    return v;
}

// A storm: `rafagas` bursts of `tam` garbage bytes spread evenly over
// `duracion`, the first one at once.
inline void tormenta(placa_sim::Placa &placa, int rafagas, std::size_t tam,
                     std::chrono::milliseconds duracion, std::uint32_t semilla)
{
    for (int k = 0; k < rafagas; ++k) {
        const auto retraso = std::chrono::duration_cast<std::chrono::microseconds>(duracion) * k / rafagas;
        placa.enviar(basura(tam, semilla + static_cast<std::uint32_t>(k)), retraso);
    }
}

}  // namespace fallos
