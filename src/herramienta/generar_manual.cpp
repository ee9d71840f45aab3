// Writes the manual page from its template: the lists of file formats in it
// are made from the table of formats, and the commands' synopses and
// entries from the table of commands (each command's text is in its row),
// so that a new format or command shows there with no edit of the page.
//
//   generar-manual PLANTILLA SALIDA
//
// Each @NAME@ of the template, and of a command's text, is replaced; an
// unknown one is an error, and so is a command without its text.
#include "ordenes/ordenes.h"
#include "registros.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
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

// `t` with each @NAME@ replaced by its value in `valores`: a name between
// two @ is upper case letters and underscores, and any other @ stands as it
// is.  An unknown name is an error: false, with it in `malo`.
bool sustituir(const std::string &t, const std::map<std::string, std::string> &valores, std::string &s,
               std::string &malo)
{
    s.clear();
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
            malo = t.substr(a, b - a + 1);
            return false;
        }
        s += v->second;
        pos = b + 1;
    }
    s += t.substr(pos);
    return true;
}

// `t` is lines that each end in a newline (or nothing).
bool en_lineas(const char *t)
{
    const std::size_t n = std::strlen(t);
    return n == 0 || t[n - 1] == '\n';
}

// A command's roff text with its last newline taken off: the template's
// own line ends it.
std::string sin_ultima(std::string s)
{
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// The synopsis's line of each command, `.br` between them, and the
// entries of COMMANDS, in the order of the table.
std::string sinopsis(const std::vector<herramienta::DefOrden> &tabla)
{
    std::string s;
    for (const auto &d : tabla)
        s += (s.empty() ? "" : ".br\n") + std::string(".B darvel ") + d.nombre + "\n" + d.manual.sinopsis;
    return sin_ultima(s);
}

std::string entradas(const std::vector<herramienta::DefOrden> &tabla)
{
    std::string s;
    for (const auto &d : tabla)
        s += std::string(".TP\n.B ") + d.nombre + "\n" + d.manual.entrada;
    return sin_ultima(s);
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
    std::map<std::string, std::string> valores = {
        {"FORMATOS_BARRA", barra()},
        {"FORMATOS_LISTA", lista()},
        {"FORMATOS_EXTENSIONES", extensiones()},
        {"FORMATOS_CONTENIDO", contenido()},
    };
    const auto tabla = herramienta::ordenes();
    for (const auto &d : tabla)
        if (*d.manual.entrada == '\0' || !en_lineas(d.manual.entrada) || !en_lineas(d.manual.sinopsis)) {
            std::cerr << "generar-manual: la orden " << d.nombre
                      << " no tiene su texto del manual en líneas (ordenes/" << d.nombre << ".cpp)\n";
            return 1;
        }
    // The commands' texts may hold the formats' lists.
    std::string malo, s;
    for (const auto &[nombre, texto] : {std::pair{"ORDENES_SINOPSIS", sinopsis(tabla)},
                                        std::pair{"ORDENES", entradas(tabla)}}) {
        if (!sustituir(texto, valores, s, malo)) {
            std::cerr << "generar-manual: " << malo << " desconocido en el texto de las órdenes\n";
            return 1;
        }
        valores[nombre] = s;
    }
    if (!sustituir(plantilla.str(), valores, s, malo)) {
        std::cerr << argv[1] << ": " << malo << " desconocido\n";
        return 1;
    }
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
