// A program whose main returns while the engine and other callers still run
// ends at once, cleanly, with main's status.
#include "placa_sim.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char **environ;

namespace {

using placa_sim::Accion;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

struct Resultado {
    bool termino = false;
    int estado = 0;
    std::string salida;
    double ms_tras_salida = 0;  // from its last output to its end
};

// Runs the program against the board's device; gives up after `plazo`.
Resultado correr(const std::string &disp, std::chrono::seconds plazo)
{
    Resultado r;
    int tubo[2];
    if (pipe(tubo) != 0)
        return r;
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_adddup2(&acciones, tubo[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&acciones, tubo[0]);
    posix_spawn_file_actions_addclose(&acciones, tubo[1]);
    std::string prog = SALIDA_MOTOR;
    char *args[] = {prog.data(), const_cast<char *>(disp.c_str()), nullptr};
    pid_t pid = -1;
    const int e = posix_spawn(&pid, prog.c_str(), &acciones, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&acciones);
    close(tubo[1]);
    if (e != 0) {
        close(tubo[0]);
        return r;
    }

    const auto limite = Reloj::now() + plazo;
    auto ultima = Reloj::now();
    for (;;) {
        const auto queda =
            std::chrono::duration_cast<std::chrono::milliseconds>(limite - Reloj::now()).count();
        if (queda <= 0)
            break;
        struct pollfd p = {tubo[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(queda)) <= 0)
            break;
        char buf[256];
        const ssize_t n = read(tubo[0], buf, sizeof buf);
        if (n <= 0)
            break;  // end of file: the program has gone
        r.salida.append(buf, static_cast<std::size_t>(n));
        ultima = Reloj::now();
    }
    close(tubo[0]);

    int estado = 0;
    pid_t w = 0;
    while ((w = waitpid(pid, &estado, WNOHANG)) == 0 && Reloj::now() < limite)
        usleep(2000);
    if (w == pid) {
        r.termino = true;
        r.estado = estado;
        r.ms_tras_salida = std::chrono::duration<double, std::milli>(Reloj::now() - ultima).count();
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &estado, 0);
    }
    return r;
}

// The board answers slowly or not at all, so that at the end an exchange is
// on the line and the other callers wait for their turn.
TEST(Salida, MainTerminaConMotorYClientesEnMarcha)
{
    const struct {
        const char *nombre;
        Accion accion;
    } casos[] = {{"respuestas lentas", Accion::tarde(20ms)}, {"placa muda", Accion::silencio()}};
    for (const auto &c : casos) {
        SCOPED_TRACE(c.nombre);
        placa_sim::Placa placa;
        placa.por_defecto(c.accion);
        const Resultado r = correr(placa.ruta(), 60s);
        ASSERT_TRUE(r.termino) << "the program did not end; output: " << r.salida;
        ASSERT_TRUE(WIFEXITED(r.estado)) << "ended by signal " << WTERMSIG(r.estado);
        EXPECT_EQ(WEXITSTATUS(r.estado), 7);
        EXPECT_EQ(r.salida, "saliendo\n");
        EXPECT_LT(r.ms_tras_salida, 5000.0);
        EXPECT_GT(placa.peticiones().size(), 4u);
    }
}

}  // namespace
