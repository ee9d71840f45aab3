// Memory images and the files that carry them: raw binary, Motorola
// S-records and Intel HEX.
//
// The readers take a whole file in memory and either give its image or the
// first fault with its line; they never read past the text they are given,
// check every record (checksum, length, type, addresses within 16 bits)
// and accept a file only when every record is good.  The writers give files
// that the readers, and other tools, read back to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace registros {

// The board's memory: addresses 0 to 0xFFFF.
inline constexpr std::uint32_t kTamMemoria = 0x10000;

// The file formats.  `cuantos` is no format: it counts them, so that the
// table of formats can be checked to have one row for each.
enum class Formato { bin, s19, ihex, cuantos };

// A run of bytes at consecutive addresses.
struct Bloque {
    std::uint32_t dir = 0;
    std::vector<std::uint8_t> datos;
};

// The bytes of a file, in blocks sorted by address that neither touch nor
// overlap; every address is below kTamMemoria.
struct Imagen {
    std::vector<Bloque> bloques;
    std::size_t total() const;
};

enum class Fallo {
    caracter,       // a character that does not belong in a record
    impar,          // an odd number of hexadecimal digits
    corto,          // shorter than its record type needs
    longitud,       // the count field disagrees with the record's length
    suma,           // wrong checksum
    tipo,           // unknown or reserved record type
    direccion,      // data past address 0xFFFF
    repetida,       // an address given twice
    cuenta,         // an S5/S6 count that disagrees with the data records
    tras_fin,       // records after the end record
    sin_fin,        // Intel HEX without its end record
    sin_datos,      // no data at all
    no_cabe,        // a binary file that does not fit at its address
};

struct Error {
    std::size_t linea = 0;  // 1 for the first line; 0 for the whole file
    Fallo fallo = Fallo::caracter;
};

struct Lectura {
    std::optional<Imagen> imagen;  // set when the file is good
    Error error;                   // the first fault otherwise
};

Lectura leer_s19(std::string_view texto);
Lectura leer_ihex(std::string_view texto);
Lectura leer_bin(std::span<const std::uint8_t> datos, std::uint32_t dir);
Lectura leer(Formato f, std::string_view contenido, std::uint32_t dir_bin = 0);

// Input files are read no further than this: a binary image cannot be
// larger than the memory, and a text file of records for all of it, one
// byte a record with comments between, stays well below kTamTextoMax.
inline constexpr std::size_t kTamBinMax = kTamMemoria;
inline constexpr std::size_t kTamTextoMax = 4 << 20;

// The format that a file name's extension names (.bin; .s19 .srec .mot;
// .hex .ihex .ihx), if any.
std::optional<Formato> formato_de_nombre(std::string_view nombre);
// The format that a text file's content shows (the first row of formatos()
// whose sniffer takes it); none for anything else, which is taken as binary
// only when the user says so.
std::optional<Formato> formato_de_contenido(std::string_view contenido);
// Whether the content is an ELF object (a linker's output, not an image).
bool es_elf(std::string_view contenido);
std::optional<Formato> formato_de_texto(std::string_view nombre);  // "bin", "s19", "ihex"
const char *nombre_formato(Formato f);
// The formats' names for people: "bin, s19 o ihex".
std::string nombres_formatos();
// What the formats that the content shows are, for a message: "un S-record
// ni Intel HEX".
std::string formatos_con_contenido();

// `datos` placed at `dir` (dir + size <= kTamMemoria), as a whole file.
std::string escribir(Formato f, std::uint32_t dir, std::span<const std::uint8_t> datos);

// One file format: its name (as -f takes it), the extensions that name it
// (lower case, without the dot), how large an input file may be, its reader
// (the bin reader places the bytes at `dir_bin`, the others ignore it), its
// writer, its sniffer (whether a file's content is of this format; none for
// a format that any content could be) and what it is, for people: in the
// manual, and in a sentence of a message.  A new format is one more
// enumerator of Formato and one more row of formatos(); the help, the
// messages, the manual and the fuzz target read the table.
struct DefFormato {
    Formato formato;
    const char *nombre;
    std::span<const char *const> extensiones;
    std::size_t tam_max;
    Lectura (*leer)(std::string_view contenido, std::uint32_t dir_bin);
    std::string (*escribir)(std::uint32_t dir, std::span<const std::uint8_t> datos);
    bool (*olfatear)(std::string_view contenido);
    const char *descripcion;  // "Motorola S-records", for the manual
    const char *en_frase;     // "un S-record", in "no es un S-record ni Intel HEX"
};
// The rows, in the order of Formato.
std::span<const DefFormato> formatos();
const DefFormato &formato(Formato f);

}  // namespace registros
