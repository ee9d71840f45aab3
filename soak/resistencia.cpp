// Soak: 16 threads make mixed engine calls against a simulated board that
// answers with random faults, for a given number of seconds.
//
//   resistencia SECONDS [--semilla N] [--no-memoria]
//
// Faults, drawn per request by the board: silence, a wrong first byte, an
// answer late within the limit, an answer paced like a 9600-baud line, and
// extra bytes behind the answer.  Each thread owns its own addresses, so it
// knows what they may hold: a STORE that succeeded fixes the value, one that
// failed may or may not have reached the memory.  Every successful LOAD and
// ID is checked against that, and at the end the board's memory is checked
// too.  Prints the count of calls, the failures by kind and the process's
// memory (VmRSS, VmHWM) at the start, after a warm-up and at the end.
// Exits 1 on any mismatch, or when the resident memory grew after the
// warm-up by more than a small slack (--no-memoria skips that check, for
// builds under a sanitizer).
#include "darvelh.h"
#include "placa_sim.h"
#include "servicios.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using placa_sim::Accion;
using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHilos = 16;
constexpr int kDirsPorHilo = 8;
constexpr byte kIs = 0x20, kIm = 0x30, kIpv = 0x11;
constexpr long kHolguraKb = 1024;

int dir_de(int hilo, int k) { return 0x1000 + hilo * 64 + k; }

using servicios::Servicio;
// The counts are kept by the order of servicios::kFijos.
constexpr int kServicios = static_cast<int>(servicios::kFijos.size());

struct Cuentas {
    std::atomic<long> llamadas[kServicios] = {};
    std::atomic<long> bien[kServicios] = {};
    std::atomic<long> tiempo_agotado[kServicios] = {};
    std::atomic<long> error[kServicios] = {};
    std::atomic<long> desacuerdos{0};
    std::atomic<long> peor_us{0};
};

struct Memoria {
    long rss_kb = -1, hwm_kb = -1;
};

Memoria memoria()
{
    Memoria m;
    std::ifstream f("/proc/self/status");
    std::string linea;
    while (std::getline(f, linea)) {
        if (linea.rfind("VmRSS:", 0) == 0)
            m.rss_kb = std::strtol(linea.c_str() + 6, nullptr, 10);
        else if (linea.rfind("VmHWM:", 0) == 0)
            m.hwm_kb = std::strtol(linea.c_str() + 6, nullptr, 10);
    }
    return m;
}

void imprimir_memoria(const char *cuando, const Memoria &m)
{
    std::printf("memory %-8s VmRSS %6ld kB  VmHWM %6ld kB\n", cuando, m.rss_kb, m.hwm_kb);
}

// What a thread knows of its own addresses: the values that each may hold.
struct Modelo {
    std::array<std::bitset<256>, kDirsPorHilo> posibles;
    Modelo()
    {
        for (auto &p : posibles)
            p.set(0);  // the board's memory starts cleared
    }
};

void desacuerdo(Cuentas &c, const char *que, int hilo, long detalle)
{
    ++c.desacuerdos;
    std::fprintf(stderr, "MISMATCH thread %d: %s (%ld)\n", hilo, que, detalle);
}

void trabajar(int hilo, std::uint32_t semilla, const std::atomic<bool> &parar, Modelo &modelo,
              Cuentas &c)
{
    std::mt19937 gen(semilla);
    std::uniform_int_distribution<int> dado(0, 99), dir_k(0, kDirsPorHilo - 1), octeto(0, 255);
    while (!parar.load(std::memory_order_relaxed)) {
        const int tirada = dado(gen);
        const Servicio servicio = tirada < 20   ? Servicio::ping
                                  : tirada < 40 ? Servicio::id
                                  : tirada < 70 ? Servicio::load
                                                : Servicio::store;
        const auto s = static_cast<int>(servicios::indice(servicio));
        const int k = dir_k(gen);
        const int dir = dir_de(hilo, k);
        const int v = octeto(gen);
        byte is = 0xEE, im = 0xEE, ipv = 0xEE;
        int valor = 0x7777;

        const auto t0 = Reloj::now();
        int r = 99;
        switch (servicio) {
        case Servicio::ping:
            r = dvm_ping();
            break;
        case Servicio::id:
            r = dvm_id(&is, &im, &ipv);
            break;
        case Servicio::load:
            r = dvm_load(dir, &valor);
            break;
        case Servicio::store:
            r = dvm_store(dir, v);
            break;
        }
        const long us = std::chrono::duration_cast<std::chrono::microseconds>(Reloj::now() - t0).count();
        long peor = c.peor_us.load();
        while (us > peor && !c.peor_us.compare_exchange_weak(peor, us)) {
        }

        ++c.llamadas[s];
        if (r == 1)
            ++c.bien[s];
        else if (r == 0)
            ++c.tiempo_agotado[s];
        else if (r == -1)
            ++c.error[s];
        else
            desacuerdo(c, "result outside 1, 0, -1", hilo, r);

        const bool id_tocado = !(is == 0xEE && im == 0xEE && ipv == 0xEE);
        if (servicio == Servicio::id && r == 1) {
            if (is != kIs || im != kIm || ipv != kIpv)
                desacuerdo(c, "ID codes", hilo, (is << 16) | (im << 8) | ipv);
        } else if (id_tocado) {
            desacuerdo(c, "ID outputs written without success", hilo, r);
        }
        if (servicio == Servicio::load && r == 1) {
            const int b = valor & 0xFF;
            if (valor < -128 || valor > 127 || !modelo.posibles[k].test(static_cast<std::size_t>(b)))
                desacuerdo(c, "LOAD value the address cannot hold", hilo, valor);
            modelo.posibles[k].reset();
            modelo.posibles[k].set(static_cast<std::size_t>(b));
        } else if (valor != 0x7777) {
            desacuerdo(c, "LOAD value written without success", hilo, valor);
        }
        if (servicio == Servicio::store) {
            if (r == 1)
                modelo.posibles[k].reset();
            modelo.posibles[k].set(static_cast<std::size_t>(v));
        }
    }
}

// The board's faults: one draw per request.  A late answer stays well
// inside the 100 ms limit: one that came after it would be read by the
// next exchange as its own (the protocol recognises answers by their first
// byte alone), which is the protocol's rule, not a fault of the library.
struct Averias {
    std::mt19937 gen;
    std::atomic<long> silencios{0}, erroneos{0}, tardios{0}, pausados{0}, con_extra{0};

    explicit Averias(std::uint32_t semilla) : gen(semilla) {}

    // The first byte of the right answer to `p` (its own byte when no
    // service's request starts with it).
    static std::uint8_t letra(const placa_sim::Peticion &p)
    {
        return p.servicio < 0 ? p.codigo : dv_protocolo[p.servicio].letra_respuesta;
    }
    static bool es_letra(int b) { return servicios::es_letra(b); }

    std::optional<Accion> decidir(const placa_sim::Peticion &p)
    {
        std::uniform_int_distribution<int> dado(0, 999), octeto(0, 255);
        const int t = dado(gen);
        if (t < 20) {
            ++silencios;
            return Accion::silencio();
        }
        if (t < 30) {
            int b;
            do
                b = octeto(gen);
            while (b == letra(p));
            ++erroneos;
            return Accion::primer_byte(static_cast<std::uint8_t>(b));
        }
        if (t < 70) {
            ++tardios;
            std::uniform_int_distribution<int> ms(5, 40);
            return Accion::tarde(std::chrono::milliseconds(ms(gen)));
        }
        if (t < 150) {
            ++pausados;
            return Accion::ritmo_9600();
        }
        if (t < 200) {
            // Garbage behind the answer, in the same write: the read that
            // takes the answer takes it too (10 bytes at most in all).
            std::uniform_int_distribution<int> n(1, 5);
            std::vector<std::uint8_t> extra;
            for (int k = n(gen); k > 0; --k) {
                int b;
                do
                    b = octeto(gen);
                while (es_letra(b));
                extra.push_back(static_cast<std::uint8_t>(b));
            }
            ++con_extra;
            return Accion::con_extra(std::move(extra));
        }
        return std::nullopt;
    }
};

int uso()
{
    std::fprintf(stderr, "usage: resistencia SECONDS [--semilla N] [--no-memoria]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return uso();
    const double segundos = std::atof(argv[1]);
    if (segundos <= 0)
        return uso();
    std::uint32_t semilla = static_cast<std::uint32_t>(std::random_device{}());
    bool controlar_memoria = true;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--semilla") == 0 && i + 1 < argc)
            semilla = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--no-memoria") == 0)
            controlar_memoria = false;
        else
            return uso();
    }
    std::printf("soak: %d threads, %.0f s, seed %u\n", kHilos, segundos, semilla);
    const Memoria al_empezar = memoria();
    imprimir_memoria("start", al_empezar);

    placa_sim::Placa placa({kIs, kIm, kIpv, "", false});
    Averias averias(semilla ^ 0x9E3779B9u);
    placa.guion([&averias](const placa_sim::Peticion &p) { return averias.decidir(p); });
    const int fd = dv_serial_open(placa.ruta().c_str());
    if (fd < 0) {
        std::perror("dv_serial_open");
        return 1;
    }
    dvm_motor_init(fd);

    Cuentas cuentas;
    std::vector<Modelo> modelos(kHilos);
    std::atomic<bool> parar{false};
    std::vector<std::thread> hilos;
    for (int h = 0; h < kHilos; ++h)
        hilos.emplace_back(trabajar, h, semilla + 1 + static_cast<std::uint32_t>(h), std::cref(parar),
                           std::ref(modelos[static_cast<std::size_t>(h)]), std::ref(cuentas));

    // The board keeps a record of every byte; clearing it now and then
    // keeps the soak's own memory flat.
    const auto inicio = Reloj::now();
    const auto fin = inicio + std::chrono::duration_cast<Reloj::duration>(std::chrono::duration<double>(segundos));
    const auto calentado = inicio + std::chrono::duration_cast<Reloj::duration>(
                                        std::chrono::duration<double>(std::min(2.0, segundos / 5)));
    Memoria tras_calentar;
    bool medido = false;
    while (Reloj::now() < fin) {
        std::this_thread::sleep_for(100ms);
        placa.borrar_registro();
        if (!medido && Reloj::now() >= calentado) {
            tras_calentar = memoria();
            medido = true;
        }
    }
    parar.store(true);
    for (auto &t : hilos)
        t.join();
    placa.borrar_registro();
    if (!medido)
        tras_calentar = memoria();

    // The board's memory against what each thread knows of it.
    for (int h = 0; h < kHilos; ++h)
        for (int k = 0; k < kDirsPorHilo; ++k) {
            const std::uint8_t b = placa.leer(static_cast<std::uint16_t>(dir_de(h, k)));
            if (!modelos[static_cast<std::size_t>(h)].posibles[static_cast<std::size_t>(k)].test(b))
                desacuerdo(cuentas, "board memory differs", h, b);
        }
    const Memoria al_acabar = memoria();

    long total = 0;
    std::printf("%-10s %8s %8s %9s %8s\n", "call", "calls", "ok", "time-out", "error");
    for (int s = 0; s < kServicios; ++s) {
        total += cuentas.llamadas[s].load();
        std::printf("dvm_%-6s %8ld %8ld %9ld %8ld\n",
                    servicios::nombre(servicios::kFijos[static_cast<std::size_t>(s)]),
                    cuentas.llamadas[s].load(),
                    cuentas.bien[s].load(), cuentas.tiempo_agotado[s].load(), cuentas.error[s].load());
    }
    std::printf("calls %ld in %.1f s, longest call %.1f ms\n", total,
                std::chrono::duration<double>(Reloj::now() - inicio).count(),
                static_cast<double>(cuentas.peor_us.load()) / 1000.0);
    std::printf("faults drawn: silence %ld, wrong first byte %ld, late %ld, paced %ld, extra bytes %ld\n",
                averias.silencios.load(), averias.erroneos.load(), averias.tardios.load(),
                averias.pausados.load(), averias.con_extra.load());
    imprimir_memoria("warm", tras_calentar);
    imprimir_memoria("end", al_acabar);
    close(fd);

    bool bien = true;
    if (cuentas.desacuerdos.load() != 0) {
        std::printf("FAIL: %ld mismatches\n", cuentas.desacuerdos.load());
        bien = false;
    }
    if (total == 0) {
        std::printf("FAIL: no call completed\n");
        bien = false;
    }
    const long crecimiento = al_acabar.rss_kb - tras_calentar.rss_kb;
    if (controlar_memoria && crecimiento > kHolguraKb) {
        std::printf("FAIL: resident memory grew by %ld kB after the warm-up (slack %ld kB)\n",
                    crecimiento, kHolguraKb);
        bien = false;
    }
    std::printf(bien ? "soak passed\n" : "soak FAILED\n");
    return bien ? 0 : 1;
}
