// The tool's files: an input file read whole, and load -o's output put in
// place atomically.  Failures end the run (66 or 65 for an input, 74 for
// an output).
#pragma once

#include <cstddef>
#include <string>

namespace herramienta {

// The whole of an input file, read no further than `limite` bytes: a
// larger one (or an endless one, /dev/zero) is refused at once.
std::string leer_entrada(const std::string &nombre, std::size_t limite);

// load -o's output.  A regular file (or a new one) is written as a
// temporary file beside it, which takes its place only once complete:
// whatever fails before (the device, the board, a signal), the old file
// stays as it was and the temporary one goes.  Anything else (a device,
// a pipe) is written in place.
class Destino {
public:
    explicit Destino(std::string ruta);
    ~Destino();
    Destino(const Destino &) = delete;
    Destino &operator=(const Destino &) = delete;

    // Writes `s` and puts the file in its place; a failure ends the run.
    void completar(const std::string &s);

private:
    [[noreturn]] static void fallar(const std::string &ruta);

    std::string ruta_;
    std::string colocar_en_;  // the file that the temporary one replaces
    std::string temporal_;    // empty once renamed, or when written in place
    int fd_ = -1;
};

}  // namespace herramienta
