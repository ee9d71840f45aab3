// Writes the manual page from its template: the lists of file formats in it
// are made from the table of formats, so that a new format shows there with
// no edit of the page.
//
//   generar-manual PLANTILLA SALIDA
//
// Each @NAME@ of the template is replaced; an unknown one is an error.
#include "registros.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// "bin | s19 | ihex", for the synopsis's -f.
std::string barra()
{
    std::string s;
    for (const auto &d : registros::formatos())
        s += (s.empty() ? "" : " | ") + std::string(d.nombre);
    return s;
}

// Each format in bold with what it is, as a list: "bin (...), s19 (...) or
// ihex (...)".
std::string lista()
{
    const auto fs = registros::formatos();
    std::string s;
    for (std::size_t i = 0; i < fs.size(); ++i) {
        s += ".B " + std::string(fs[i].nombre) + "\n(" + fs[i].descripcion + ")";
        if (i + 2 < fs.size())
            s += ",\n";
        else if (i + 2 == fs.size())
            s += " or\n";
    }
    return s;
}

// "(.bin; .s19, .srec, .mot; .hex, .ihex, .ihx),": the extensions of each
// format, bold, the formats apart by semicolons.
std::string extensiones()
{
    const auto fs = registros::formatos();
    std::string s;
    for (std::size_t i = 0; i < fs.size(); ++i) {
        s += i == 0 ? ".RB ( " : ".BR ";
        bool primera = true;
        for (const char *e : fs[i].extensiones) {
            s += (primera ? "." : " \", \" .") + std::string(e);
            primera = false;
        }
        s += i + 1 == fs.size() ? " )," : " ;\n";
    }
    return s;
}

// The formats that a file's content shows: "s19 and ihex", bold.
std::string contenido()
{
    std::vector<const char *> nombres;
    for (const auto &d : registros::formatos())
        if (d.olfatear != nullptr)
            nombres.push_back(d.nombre);
    std::string s;
    for (std::size_t i = 0; i < nombres.size(); ++i) {
        const bool ultima = i + 1 == nombres.size();
        s += (ultima ? ".BR " : (i + 2 == nombres.size() ? ".B " : ".BR ")) + std::string(nombres[i]);
        if (!ultima)
            s += i + 2 == nombres.size() ? "\nand\n" : " ,\n";
    }
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "uso: generar-manual PLANTILLA SALIDA\n";
        return 2;
    }
    std::ifstream entrada(argv[1], std::ios::binary);
    std::stringstream plantilla;
    plantilla << entrada.rdbuf();
    if (!entrada) {
        std::cerr << argv[1] << ": no se puede leer\n";
        return 1;
    }
    const std::map<std::string, std::string> valores = {
        {"FORMATOS_BARRA", barra()},
        {"FORMATOS_LISTA", lista()},
        {"FORMATOS_EXTENSIONES", extensiones()},
        {"FORMATOS_CONTENIDO", contenido()},
    };
    // A name between two @ is upper case letters and underscores; any
    // other @ stands as it is.
    const std::string t = plantilla.str();
    std::string s;
    std::size_t pos = 0;
    for (auto a = t.find('@'); a != std::string::npos; a = t.find('@', pos)) {
        const auto b = t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", a + 1);
        s += t.substr(pos, a - pos);
        if (b == a + 1 || b == std::string::npos || t[b] != '@') {
            s += '@';
            pos = a + 1;
            continue;
        }
        const auto v = valores.find(t.substr(a + 1, b - a - 1));
        if (v == valores.end()) {
            std::cerr << argv[1] << ": " << t.substr(a, b - a + 1) << " desconocido\n";
            return 1;
        }
        s += v->second;
        pos = b + 1;
    }
    s += t.substr(pos);
    const std::string temporal = std::string(argv[2]) + ".tmp";
    {
        std::ofstream salida(temporal, std::ios::binary | std::ios::trunc);
        salida << s;
        if (!salida.flush()) {
            std::cerr << temporal << ": no se puede escribir\n";
            return 1;
        }
    }
    if (std::rename(temporal.c_str(), argv[2]) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
