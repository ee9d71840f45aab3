// The benchmark's report: its targets and the sections' text, and the
// facts of the machine that it states.  Used by banco.cpp only.
#pragma once

#include "banco_medir.h"

#include <sched.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace banco {

// The report: the targets and the sections' text, in the order in which the
// sections ran.

class Informe {
public:
    // The caller decides `ok`; `medido` and `meta` are display text and are not compared here.
    void objetivo(std::string que, std::string medido, std::string meta, bool ok)
    {
        objetivos_.push_back({std::move(que), std::move(medido), std::move(meta),
                              ok ? Estado::cumplido : Estado::fallido});
    }
    // A target whose measurement is still to be written.
    void pendiente(std::string que, std::string meta)
    {
        // Kept as a state of its own, so an unmeasured target counts as neither met nor failed.
        objetivos_.push_back({std::move(que), "pending", std::move(meta), Estado::pendiente});
    }
    // Sections write straight into this stream; `documento` puts its text after the table,
    // whatever the order of the calls.
    std::ostringstream &texto() { return cuerpo_; }

    std::string documento(const std::string &cabecera) const
    {
        std::size_t cumplidos = 0, pendientes = 0;
        for (const auto &o : objetivos_) {
            cumplidos += o.estado == Estado::cumplido ? 1 : 0;
            pendientes += o.estado == Estado::pendiente ? 1 : 0;
        }
        std::ostringstream d;
        // Pending targets leave the denominator: with 5 targets, 3 met and 1 pending, this reads
        // "3 of 4 met (and 1 pending)".
        d << cabecera << "## Targets\n\n"
          << formato("%zu of %zu met", cumplidos, objetivos_.size() - pendientes);
        if (pendientes > 0)
            d << formato(" (and %zu pending)", pendientes);
        // The blank line ends the paragraph, so that Markdown starts a table here.
        d << ".\n\n| figure | measured | target | met |\n|---|---|---|---|\n";
        for (const auto &o : objetivos_)
            d << "| " << o.que << " | " << o.medido << " | " << o.meta << " | "
              << (o.estado == Estado::cumplido   ? "yes"
                  : o.estado == Estado::fallido ? "**no**"
                                                : "pending")
              << " |\n";
        d << cuerpo_.str();
        return d.str();
    }

private:
    enum class Estado { cumplido, fallido, pendiente };
    struct Objetivo {
        std::string que;
        std::string medido;
        std::string meta;
        Estado estado;
    };
    std::vector<Objetivo> objetivos_;
    std::ostringstream cuerpo_;
};

// Takes the first "model name" entry, since the file repeats it for each processor; "unknown" if
// there is none or the file does not open.
inline std::string leer_modelo_cpu()
{
    std::ifstream f("/proc/cpuinfo");
    std::string l;
    while (std::getline(f, l)) {
        if (l.rfind("model name", 0) == 0) {
            const auto p = l.find(':');
            if (p != std::string::npos)
                return l.substr(p + 2);
        }
    }
    return "unknown";
}

// Counts the processors the calling thread may run on, not those installed: pinned to 2 of 8, it
// gives 2. -1 if the mask cannot be read.
inline long procesadores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
}

inline std::string fecha_utc()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", &tm);
    return b;
}

// The machine's load average over the last minute, as /proc/loadavg gives it.
inline std::string carga()
{
    std::ifstream f("/proc/loadavg");
    std::string uno, cinco;
    // If the file did not open, both strings stay empty, which the next line turns into "unknown".
    f >> uno >> cinco;
    return uno.empty() ? "unknown" : uno + " (1 min), " + cinco + " (5 min)";
}

// One table row, its fields in the column order of `kCabeceraFila`; change both together. `suelo`
// is the floor's rate in exchanges per second: 9000 against 10000 prints 0.900, and a floor of 0
// prints 0.000. Failed calls count in the rate too, so read it beside the last column.
inline std::string fila(const std::string &que, const Cifras &c, double suelo)
{
    return formato("| %s | %.0f | %.3f | %.1f | %.1f | %.1f | %zu |\n", que.c_str(), c.por_s,
                   suelo > 0 ? c.por_s / suelo : 0.0, c.mediana_us, c.p99_us, c.peor_us, c.fallos);
}

constexpr const char *kCabeceraFila =
    "| call | exchanges/s | / floor | median us | p99 us | worst us | failed |\n"
    "|---|---|---|---|---|---|---|\n";

// A result of 0 can also mean that `b` was zero or negative.
inline double razon(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace banco
