// The tool's output: the exit statuses, standard output, the messages for
// people, the JSON documents, the failures that end the run (Fin, uso(),
// terminar()) and the progress of each piece of work.
//
// A command runs on one device as one job (Trabajo).  With one device the
// job is the main thread's and everything goes out as it comes.  With
// several each job runs on a thread of its own: its text lines go out as
// they come, each behind "DEVICE: "; its JSON document and its messages
// for people are kept, and printed when every job has ended.
#pragma once

#include "progreso.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace herramienta {

using json = nlohmann::ordered_json;  // keys in the documented order

enum Salida : int {
    kBien = 0,
    kSinRespuesta = 1,
    kRespuestaMala = 2,
    kUso = 64,
    kFicheroMal = 65,
    kFicheroAusente = 66,
    kDispositivo = 74,
    kOcupado = 75,
};

// A failure that ends the run with its status; the text is already printed.
struct Fin {
    int estado;
};

// A signal that ends the run, once everything is cleaned up.
struct Senal {
    int numero;
};

// --json was given.
extern bool en_json;

struct Trabajo {
    std::string dispositivo;
    bool varios = false;  // one of several jobs
    // With --json, what a failed command had done: its fields go into the
    // failure document behind "ok", "status" and "error".
    json hecho = json::object();
    // varios: what is kept for the end.
    std::optional<json> documento;
    std::string errores;
    std::string resto;  // text output not yet ended by its line end
    int estado = 0;
    int senal = 0;
    // Work already in the shared bar's total ahead of its own Avance.
    std::size_t previsto = 0;
};

// The main thread's job, and the job of the calling thread.
extern Trabajo principal_;
// The job of the calling thread: the main job unless the thread's device
// runner has set its own.  A function rather than an extern thread_local,
// whose cross-file access the undefined-behaviour sanitizer misreads.
Trabajo *&trabajo_de_hilo();

// Standard output and the shared progress bar of several jobs.
extern std::mutex salida_m;

// Standard output in one place: lines go through here.
void imprimir(const std::string &s);

// `j` as one line of text.
std::string documento(const json &j);

// The job's JSON document: printed, or kept with its "device" first.
void emitir(const json &j);

// A message for people on standard error ("darvel: " and the text), or
// kept for the end behind the job's device.
void avisar(const std::string &s);

// A line for people without "darvel: " (summaries, the usage line).
void anotar(const std::string &s);

// A message that cannot wait for the end (a wait that begins, a line lost
// or back): printed at once, the shared bar taken off first.
void avisar_ya(const std::string &s);

// With --json, the failure's document: "ok", "status", "error" and what
// the job had done.
void documento_de_fallo(int estado, const std::string &porque);

// Ends the run with `estado`, saying why (and how far it got).
[[noreturn]] void terminar(int estado, const std::string &porque, const std::string &parcial = {});

// Ends the run with a usage error (64) and the usage line.
[[noreturn]] void uso(const std::string &porque);

// The progress of one piece of work.  Alone, its own bar; as one of
// several jobs, its share of the one bar of the whole run (bytes done of
// all devices), which stays until the run ends.
struct Conjunta {
    std::optional<progreso::Barra> barra;  // on a terminal and without -q
    std::size_t total = 0, hechos = 0;
};
extern Conjunta conjunta;  // under salida_m

class Avance {
public:
    // `despues`: the work that follows this (a verify's reads), counted in
    // the time left from the start.
    Avance(bool mostrar, const char *que, std::size_t total, std::size_t despues = 0);
    void avanzar(std::size_t hechos);
    void terminar() { propia_.terminar(); }

private:
    progreso::Barra propia_;
    bool compartida_ = false;
    std::size_t ultimo_ = 0;
};

// ---- Standard output ----
//
// Ignored SIGPIPE makes a reader that went away (`darvel watch | head -1`)
// an EPIPE here.  For watch that is the end of its output, as Ctrl-C is
// (status 0); for every other command output was lost (74).

// Set by watch: an EPIPE of standard output is the end, not a failure.
extern std::atomic<bool> cierre_es_fin;

// Standard output sent on: 0, or the errno of its first failure.
int vaciar_salida();

// Standard output after a line that a reader waits for (ping, watch): a
// failed write ends the run there.
void volcar_salida();

// volcar_salida(), for a command whose output may end when its reader goes
// away: false when it has.
bool salida_abierta();

// The run's end: standard output must have gone out whole (a full disk,
// /dev/full, a closed pipe's EPIPE), else the status is 74.
int cerrar_salida(int estado);

}  // namespace herramienta
