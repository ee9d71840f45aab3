// upload: a file of a format written into the board's memory and read back.
#include "ordenes.h"

#include "ficheros.h"
#include "lotes.h"
#include "mensajes.h"
#include "opciones.h"
#include "registros.h"
#include "salida.h"
#include "senales.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace herramienta {

using mensajes::texto;

namespace {

struct OpUpload {
    std::string fichero;
    std::string formato;
    std::uint32_t dir = 0;
    bool con_dir = false;
    bool sin_verificar = false;
};

void opciones_upload(CLI::App &s, OpUpload &a)
{
    s.add_option("FICHERO", a.fichero, "el fichero que se escribe")->required();
    s.add_option("-f", a.formato, "su formato (si no, por su nombre o su contenido)")
        ->option_text("FORMATO")
        ->transform(formato());
    direccion(s, "--addr", a.dir)
        ->description("bin: la dirección donde empieza (0)")
        ->option_text("DIR")
        ->each([&a](const std::string &) { a.con_dir = true; });
    s.add_flag("--no-verify", a.sin_verificar, "sin releerlo")->disable_flag_override();
}

int orden_upload(Orden &ord, const OpUpload &a)
{
    const std::string &nombre = a.fichero;
    auto formato = registros::formato_de_texto(a.formato);
    if (!formato)
        formato = registros::formato_de_nombre(nombre);
    const std::uint32_t dir_bin = a.dir;
    if (a.con_dir && formato && *formato != registros::Formato::bin)
        uso(mensajes::kAddrSinBin);
    trabajo_de_hilo()->hecho = {{"file", nombre}, {"total", 0}, {"written", 0}, {"verified", 0}};
    const bool bin = formato == registros::Formato::bin;
    const std::string contenido =
        leer_entrada(nombre, bin ? registros::formato(registros::Formato::bin).tam_max : registros::kTamTextoMax);
    if (!formato)
        formato = registros::formato_de_contenido(contenido);
    if (!formato)
        terminar(kFicheroMal,
                 registros::es_elf(contenido)
                     ? texto(mensajes::kElf, nombre.c_str())
                     : texto(mensajes::kSinFormato, nombre.c_str(),
                             registros::formatos_con_contenido().c_str(),
                             registros::formato(registros::Formato::bin).en_frase));
    if (a.con_dir && *formato != registros::Formato::bin)
        uso(mensajes::kAddrSinBin);

    // Every record is checked here, before the device is even opened.
    const auto lectura = registros::leer(*formato, contenido, dir_bin);
    if (!lectura.imagen) {
        const auto &e = lectura.error;
        const std::string porque = mensajes::fallo(e.fallo);
        const std::string elf = registros::es_elf(contenido) ? texto(mensajes::kElf, nombre.c_str()) : "";
        if (e.linea)
            terminar(kFicheroMal, texto(mensajes::kFicheroMalLinea, nombre.c_str(), e.linea, porque.c_str()), elf);
        terminar(kFicheroMal, texto(mensajes::kFicheroMal, nombre.c_str(), porque.c_str()), elf);
    }
    const auto &imagen = *lectura.imagen;
    const std::size_t total = imagen.total();
    const bool verificar = !a.sin_verificar;
    trabajo_de_hilo()->hecho["format"] = registros::nombre_formato(*formato);
    trabajo_de_hilo()->hecho["total"] = total;

    ord.placa();
    const auto t0 = std::chrono::steady_clock::now();
    {
        Avance barra(ord.barra(total), mensajes::kEscribiendo, total, verificar ? total : 0);
        std::size_t hechos = 0;
        for (const auto &b : imagen.bloques) {
            escribir_placa(ord, b.dir, b.datos, barra, hechos, total);
            hechos += b.datos.size();
        }
    }
    if (verificar) {
        Avance barra(ord.barra(total), mensajes::kComprobando, total);
        std::size_t hechos = 0;
        for (const auto &b : imagen.bloques) {
            comprobar(ord, b, barra, hechos, total);
            hechos += b.datos.size();
        }
    }
    const double s = segundos_desde(t0);
    if (ord.json()) {
        json bloques = json::array();
        for (const auto &b : imagen.bloques)
            bloques.push_back({{"addr", b.dir}, {"count", b.datos.size()}});
        ord.json({{"file", nombre}, {"format", registros::nombre_formato(*formato)},
                  {"written", total}, {"verified", verificar}, {"blocks", bloques}});
    }
    const std::size_t nb = imagen.bloques.size();
    ord.resumen(texto(mensajes::kResumenSubidos, nombre.c_str(), total, nb, nb == 1 ? "" : "s",
                      verificar ? mensajes::kYComprobados : "", s));
    return kBien;
}

// Its synopsis and its entry in the man page (generar-manual).
constexpr Manual kManual = {
    .sinopsis = R"(.I FILE
.RB [ \-f
.BR @FORMATOS_BARRA@ ]
.RB [ \-\-addr
.IR ADDR ]
.RB [ \-\-no\-verify ]
)",
    .entrada = R"(Writes every data byte of
.I FILE
at its address, then reads the written bytes back and compares them
(unless
.BR \-\-no\-verify ).
The format comes from
.BR \-f ,
else from the extension as for
.B "load \-o"
(the extension wins over the content), else from the content (for
@FORMATOS_CONTENIDO@ ).
A file that is none of these is refused: a binary image needs
.B \-f bin
or the extension
.BR .bin ,
and an ELF file (a linker's output) is converted first, for example with
.BR "objcopy \-O srec firmware.elf firmware.s19" .
A
.B bin
file is written at
.B \-\-addr
(default 0).
A file larger than the board can hold (a
.B bin
file over 64 KiB, a text file over 4 MiB) is refused at once.
Every record is checked before the first byte is sent: checksum, count,
record type, and addresses within 0..0xFFFF; an address given twice, an
Intel HEX file without its end record and a file without data are refused
too.
A bad file sends nothing.
JSON:
.BR {"file":F,"format":"s19","written":N,"verified":true,"blocks":[{"addr":A,"count":N},...]} .
)",
};

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden upload()
{
    return definir("upload", "upload FICH [-f FORMATO] [--addr DIR] [--no-verify]", mensajes::kAyudaUpload,
                   kManual, opciones_upload, orden_upload);
}
}  // namespace orden

}  // namespace herramienta
