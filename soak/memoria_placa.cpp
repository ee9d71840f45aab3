// Memory of the simulated board program over a long run: starts
// placa-simulada, makes a number of direct calls on it at pseudo-terminal
// speed and reads the board's resident memory (VmRSS in /proc) as it goes.
//
//   memoria-placa PLACA_SIMULADA [REQUESTS] [--holgura KB]
//
// REQUESTS defaults to 1000000.  Prints the board's VmRSS after a warm-up of
// 10000 requests and every tenth of the run, with the longest call of each
// tenth; exits 1 on a failed call or when the memory grew after the warm-up
// by more than the slack (default 512 kB).
#include "darvel.h"
#include "proceso.h"
#include "servicios.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using Reloj = std::chrono::steady_clock;

long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string linea;
    while (std::getline(f, linea))
        if (linea.rfind("VmRSS:", 0) == 0)
            return std::strtol(linea.c_str() + 6, nullptr, 10);
    return -1;
}

// Request `n`: every service in turn; each LOAD reads back the address
// that the STORE before it wrote.
bool llamada(long n)
{
    using servicios::Servicio;
    const auto vuelta = static_cast<long>(servicios::kFijos.size());
    const int dir = static_cast<int>((n / vuelta) & 0xFFFF);
    switch (servicios::ciclo(static_cast<std::size_t>(n))) {
    case Servicio::ping:
        return dv_ping() == DV_OK;
    case Servicio::id: {
        byte is, im, ipv;
        return dv_id(&is, &im, &ipv) == DV_OK;
    }
    case Servicio::store:
        return dv_store(dir, static_cast<int>(n & 0xFF)) == DV_OK;
    case Servicio::load: {
        int v;
        return dv_load(dir, &v) == DV_OK && (v & 0xFF) == ((n - 1) & 0xFF);
    }
    }
    return false;
}

int uso()
{
    std::fprintf(stderr, "usage: memoria-placa PLACA_SIMULADA [REQUESTS] [--holgura KB]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return uso();
    long total = 1000000, holgura = 512;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--holgura") == 0 && i + 1 < argc)
            holgura = std::atol(argv[++i]);
        else if (argv[i][0] != '-')
            total = std::atol(argv[i]);
        else
            return uso();
    }
    if (total <= 0)
        return uso();

    prueba::Proceso placa({argv[1]});
    const std::string disp = placa.linea();
    const int fd = disp.empty() ? -1 : dv_serial_open(disp.c_str());
    if (fd < 0) {
        std::fprintf(stderr, "memoria-placa: no board to talk to\n");
        return 1;
    }
    dv_tramas_init(fd);

    const long calentamiento = std::min(10000L, total / 10);
    const long rss_inicio = rss_kb(placa.pid());
    long n = 0, fallos = 0;
    for (; n < calentamiento; ++n)
        fallos += llamada(n) ? 0 : 1;
    const long rss_calentado = rss_kb(placa.pid());
    std::printf("board VmRSS at start %ld kB, after %ld requests %ld kB\n", rss_inicio, n,
                rss_calentado);
    const auto t0 = Reloj::now();
    long rss = rss_calentado;
    const long tramo = std::max(1L, (total - calentamiento) / 10);
    while (n < total) {
        double peor_ms = 0;
        const long hasta = std::min(total, n + tramo);
        for (; n < hasta; ++n) {
            const auto a = Reloj::now();
            fallos += llamada(n) ? 0 : 1;
            peor_ms = std::max(peor_ms, std::chrono::duration<double, std::milli>(Reloj::now() - a).count());
        }
        rss = rss_kb(placa.pid());
        std::printf("%8ld requests  board VmRSS %6ld kB (%+ld kB)  longest call %.2f ms\n", n, rss,
                    rss - rss_calentado, peor_ms);
        std::fflush(stdout);
    }
    const double s = std::chrono::duration<double>(Reloj::now() - t0).count();
    std::printf("%ld requests in %.1f s, %ld failed\n", n - calentamiento, s, fallos);
    close(fd);
    placa.senal(SIGTERM);
    placa.esperar();

    bool bien = fallos == 0;
    if (rss - rss_calentado > holgura) {
        std::printf("FAIL: the board grew by %ld kB (slack %ld kB)\n", rss - rss_calentado, holgura);
        bien = false;
    }
    std::printf(bien ? "memory check passed\n" : "memory check FAILED\n");
    return bien ? 0 : 1;
}
