// End-to-end harness: runs a client program as a person would, with its
// console on a pseudo-terminal that the test drives.
//
// The program's standard input and output are the slave side of a fresh
// pseudo-terminal, which is also its controlling terminal (so the interrupt
// and quit keys typed on the master raise their signals in it).  Standard
// error goes to a pipe of its own, so that a test sees exactly what the
// program prints on each stream.  Keys are typed by writing to the master;
// everything the program prints is collected by a reader thread.
//
// The console starts as a fresh pseudo-terminal is (canonical mode, echo,
// signal keys), with one change: output post-processing (OPOST) is off, so
// the terminal does not turn "\n" into "\r\n" and the collected transcript
// holds exactly the bytes that the program wrote.  The program leaves the
// output flags alone, so this holds for the whole run.
//
// The threaded clients draw spinner frames (a frame character followed by a
// backspace) at moments nobody can predict; `separar` takes those pairs out
// of the transcript, so that the rest can be compared byte for byte, and
// hands the frames back in order.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace e2e {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The four spinner frames, in the order in which they are drawn.
inline constexpr std::string_view kMarcos = "|/-\\";

struct Separado {
    std::string texto;   // the output without the spinner's frames
    std::string marcos;  // the frame characters, in order
    bool marcos_a_principio_de_linea = true;  // every frame followed a line end
};

// Splits console output into text and spinner frames: every backspace is
// taken together with the frame character right before it.
Separado separar(std::string_view bruto);

// Whether `marcos` is the spinner's cycle | / - \ | ... from its start.
bool ciclo_desde_el_principio(std::string_view marcos);

struct Arranque {
    // When set, standard input is a pipe that holds `entrada` and is then
    // closed (the program meets the end of its input); the console stays the
    // program's standard output and controlling terminal.
    bool entrada_tubo = false;
    std::string entrada;
};

class Programa {
public:
    explicit Programa(const std::string &ruta, Arranque arranque = {});
    ~Programa();
    Programa(const Programa &) = delete;
    Programa &operator=(const Programa &) = delete;

    // Types bytes on the console.
    void teclear(std::string_view teclas);

    // Waits until the output, without its spinner frames, begins with
    // `esperado`; false as soon as it differs from it, or when the time runs
    // out or the console closes first.
    bool esperar_texto(const std::string &esperado, milliseconds limite = 20s);
    // Waits until `cond` holds for the output; false on time-out or close.
    bool esperar(const std::function<bool(const Separado &)> &cond, milliseconds limite);
    // The same, with a condition that can also tell that waiting is useless.
    enum class Espera { seguir, listo, imposible };
    bool esperar_hasta(const std::function<Espera(const Separado &)> &cond, milliseconds limite);

    // Waits for the process to end and for its last output; false on time-out.
    bool esperar_fin(milliseconds limite = 10s);
    bool terminado() const { return terminado_; }
    int estado() const { return estado_; }  // wait status, once ended

    std::string bruto() const;
    Separado salida() const;
    std::string errores() const;  // what reached standard error

    // The console's settings as they are now, and as they were when the
    // program started.
    termios ajustes() const;
    const termios &ajustes_iniciales() const { return inicial_; }

    void senal(int s);
    // Closes the console's master side: the terminal hangs up.
    void colgar_consola();

private:
    void leer();
    void parar_lector();

    int maestro_ = -1;
    int errores_fd_ = -1;
    pid_t pid_ = -1;
    termios inicial_{};
    bool terminado_ = false;
    int estado_ = 0;

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::string bruto_;
    std::string errores_;
    bool consola_cerrada_ = false;
    bool errores_cerrados_ = false;
    bool parar_ = false;
    std::thread lector_;
};

// Text helpers for diagnostics: control and non-ASCII bytes as \xNN.
std::string visible(std::string_view s);

}  // namespace e2e
