// Spinner: frame order, reset, and the two bytes of each print.
#include "animatxt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs `f` with standard output going into a pipe and returns what reached
// the pipe; nothing is flushed on f's behalf.
template <typename F>
std::string salida_de(F f)
{
    std::fflush(stdout);
    int tubo[2];
    if (pipe(tubo) != 0)
        return "<pipe>";
    const int guardado = dup(1);
    dup2(tubo[1], 1);
    close(tubo[1]);
    f();
    dup2(guardado, 1);
    close(guardado);
    std::string leido;
    char buf[256];
    ssize_t n;
    while ((n = read(tubo[0], buf, sizeof buf)) > 0)
        leido.append(buf, static_cast<std::size_t>(n));
    close(tubo[0]);
    return leido;
}

}  // namespace

// Needs a fresh process: it must be the first call of the module.
TEST(Animatxt, SinInitLaPrimeraEsLaBarraVertical)
{
    EXPECT_EQ(animatxt_barra(), '|');
    EXPECT_EQ(animatxt_barra(), '/');
}

TEST(Animatxt, CuatroMarcosEnOrdenYVuelta)
{
    animatxt_barra_init();
    std::string marcos;
    for (int i = 0; i < 9; ++i)
        marcos += animatxt_barra();
    EXPECT_EQ(marcos, "|/-\\|/-\\|");
}

TEST(Animatxt, InitReiniciaDondequieraQueEste)
{
    for (int pasos = 0; pasos < 4; ++pasos) {
        animatxt_barra_init();
        for (int i = 0; i < pasos; ++i)
            animatxt_barra();
        animatxt_barra_init();
        EXPECT_EQ(animatxt_barra(), '|') << "tras " << pasos << " pasos";
    }
}

TEST(Animatxt, PrintEscribeMarcoYRetrocesoSinFinDeLinea)
{
    animatxt_barra_init();
    const std::string una = salida_de([] { animatxt_barra_print(); });
    EXPECT_EQ(una, std::string("|\b"));
    const std::string cuatro = salida_de([] {
        for (int i = 0; i < 4; ++i)
            animatxt_barra_print();
    });
    EXPECT_EQ(cuatro, std::string("/\b-\b\\\b|\b"));
}
