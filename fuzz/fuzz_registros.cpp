// Fuzz target for darvel's file readers: arbitrary bytes as a file of every
// format of the table of formats.  libFuzzer hands over a buffer
// of exactly the input's size, so AddressSanitizer catches any read past
// it.  For every file that a reader accepts, the target checks on its own
// that every record had a right count and checksum, that no address passes
// 0xFFFF, and that the image written back out reads in to the same bytes.
#include "registros.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fallo() { std::abort(); }

int cifra(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Every non-blank line of an accepted file: its bytes agree with their
// count and checksum.  `inicio` is 'S' or ':'.
void revisar_lineas(std::string_view texto, char inicio)
{
    std::size_t pos = 0;
    while (pos <= texto.size()) {
        std::size_t fin = texto.find('\n', pos);
        if (fin == std::string_view::npos)
            fin = texto.size();
        std::string_view l = texto.substr(pos, fin - pos);
        pos = fin + 1;
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
            l.remove_suffix(1);
        if (l.empty())
            continue;
        if (l[0] != inicio)
            fallo();
        l.remove_prefix(inicio == 'S' ? 2 : 1);
        if (l.size() % 2 != 0)
            fallo();
        std::vector<unsigned> b;
        for (std::size_t i = 0; i < l.size(); i += 2) {
            const int h = cifra(l[i]), lo = cifra(l[i + 1]);
            if (h < 0 || lo < 0)
                fallo();
            b.push_back(static_cast<unsigned>(h * 16 + lo));
        }
        if (b.empty())
            fallo();
        unsigned suma = 0;
        for (auto v : b)
            suma += v;
        if (inicio == 'S' ? (b[0] != b.size() - 1 || (suma & 0xFF) != 0xFF)
                          : (b.size() != b[0] + 5u || (suma & 0xFF) != 0))
            fallo();
    }
}

void revisar_imagen(const registros::Imagen &im)
{
    std::uint32_t tras_anterior = 0;
    bool primero = true;
    for (const auto &b : im.bloques) {
        if (b.datos.empty() || b.dir >= registros::kTamMemoria ||
            b.datos.size() > registros::kTamMemoria - b.dir)
            fallo();
        if (!primero && b.dir <= tras_anterior)  // sorted, neither touching nor overlapping
            fallo();
        tras_anterior = b.dir + static_cast<std::uint32_t>(b.datos.size());
        primero = false;
        for (const auto &d : registros::formatos()) {
            const auto otra = d.leer(d.escribir(b.dir, b.datos), b.dir);
            if (!otra.imagen || otra.imagen->bloques.size() != 1 ||
                otra.imagen->bloques[0].dir != b.dir || otra.imagen->bloques[0].datos != b.datos)
                fallo();
        }
    }
}

// The formats made of checksummed text records, and each one's first
// character.
constexpr std::pair<registros::Formato, char> kMarcas[] = {
    {registros::Formato::s19, 'S'},
    {registros::Formato::ihex, ':'},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *datos, std::size_t n)
{
    const std::string_view texto(reinterpret_cast<const char *>(datos), n);
    for (const auto &d : registros::formatos()) {
        const auto l = d.leer(texto, n > 0 ? datos[0] * 257u : 0);
        if (!l.imagen)
            continue;
        // The record formats' own lines are checked too; every format's
        // image is checked and written back.
        for (const auto &[f, marca] : kMarcas)
            if (f == d.formato)
                revisar_lineas(texto, marca);
        revisar_imagen(*l.imagen);
    }
    return 0;
}
