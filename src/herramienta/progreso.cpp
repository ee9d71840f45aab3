// Progress bar on standard error.
#include "progreso.h"

#include "mensajes.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace progreso {

namespace {

constexpr auto kCadaCuanto = std::chrono::milliseconds(100);
constexpr std::size_t kAncho = 20;  // the bar's width where the line has room

// The terminal's width in columns (80 when it does not say).
std::size_t columnas()
{
    winsize w{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0)
        return w.ws_col;
    return 80;
}

}  // namespace

bool es_terminal() { return isatty(STDERR_FILENO) == 1; }

Barra::Barra(bool activa, std::string que, std::size_t total, std::size_t despues)
    : activa_(activa), que_(std::move(que)), total_(total), despues_(despues), inicio_(Reloj::now())
{
}

Barra::~Barra() { terminar(); }

void Barra::avanzar(std::size_t hechos)
{
    if (!activa_)
        return;
    const auto ahora = Reloj::now();
    if (dibujada_ && ahora - ultimo_ < kCadaCuanto && hechos < total_)
        return;
    ultimo_ = ahora;
    dibujar(hechos);
}

void Barra::dibujar(std::size_t hechos)
{
    const double s = std::chrono::duration<double>(Reloj::now() - inicio_).count();
    const double ritmo = s > 0 ? static_cast<double>(hechos) / s : 0;
    char falta[32] = "--:--";
    if (ritmo > 0) {
        const auto quedan =
            static_cast<long>(static_cast<double>(total_ - hechos + despues_) / ritmo + 0.5);
        std::snprintf(falta, sizeof falta, "%ld:%02ld", quedan / 60, quedan % 60);
    }
    auto linea = [&](std::size_t ancho) {
        const std::size_t llenos = total_ ? hechos * ancho / total_ : ancho;
        std::string barra(llenos, '#');
        barra.resize(ancho, '-');
        return mensajes::texto(mensajes::kProgreso, que_.c_str(), hechos, total_, barra.c_str(),
                               ritmo, falta);
    };
    // The line stays one column short of the width, so that it never
    // wraps: the bar narrows first, then the end of the line goes.
    const std::size_t cabe = columnas() - 1;
    std::string l = linea(kAncho);
    if (l.size() > cabe) {
        const std::size_t sobra = l.size() - cabe;
        l = linea(sobra < kAncho ? kAncho - sobra : 0);
        if (l.size() > cabe)
            l.resize(cabe);
    }
    std::fprintf(stderr, "\r%s\033[K", l.c_str());
    std::fflush(stderr);
    dibujada_ = true;
}

void Barra::terminar()
{
    if (!activa_ || !dibujada_)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    dibujada_ = false;
}

}  // namespace progreso
