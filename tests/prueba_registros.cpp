// The S-record, Intel HEX and binary readers and writers, alone and against
// srec_cat (package srecord), which makes the files that the readers must
// take and reads back the files that the writers make.
#include "registros.h"

#include "ejecutar.h"

#include <gtest/gtest.h>


namespace {

using ejecutar::al_azar;
using ejecutar::como_texto;

using registros::Fallo;
using registros::Formato;

// ---- Bad files: the first fault and its line ----

struct Malo {
    const char *nombre;
    Formato formato;
    const char *texto;
    std::size_t linea;
    Fallo fallo;
};

constexpr const char *kS19Bueno = "S109102065207372656394\n";

const Malo kMalos[] = {
    {"s19_suma", Formato::s19, "S109102065207372656395\n", 1, Fallo::suma},
    {"s19_impar", Formato::s19, "S10910206520737265639\n", 1, Fallo::impar},
    {"s19_cuenta_larga", Formato::s19, "S10A102065207372656394\n", 1, Fallo::longitud},
    {"s19_cuenta_corta", Formato::s19, "S108102065207372656394\n", 1, Fallo::longitud},
    {"s19_pasa_ffff", Formato::s19, "S105FFFF414279\n", 1, Fallo::direccion},
    {"s19_s2_pasa_ffff", Formato::s19, "S206010000414275\n", 1, Fallo::direccion},
    {"s19_caracter", Formato::s19, "S1091020652073726563G4\n", 1, Fallo::caracter},
    {"s19_s4", Formato::s19, "S4030000FC\n", 1, Fallo::tipo},
    {"s19_sin_tipo", Formato::s19, "S\n", 1, Fallo::tipo},
    {"s19_vacio_de_bytes", Formato::s19, "S1\n", 1, Fallo::corto},
    {"s19_corto_para_s3", Formato::s19, "S304000000FB\n", 1, Fallo::corto},
    {"s19_no_registro", Formato::s19, "S109102065207372656394\nhola\n", 2, Fallo::caracter},
    {"s19_repetida", Formato::s19, "S109102065207372656394\n\nS109102065207372656394\n", 3,
     Fallo::repetida},
    {"s19_tras_fin", Formato::s19, "S9030000FC\nS109102065207372656394\n", 2, Fallo::tras_fin},
    {"s19_s5_no_cuadra", Formato::s19, "S109102065207372656394\nS5030005F7\n", 2, Fallo::cuenta},
    {"s19_sin_datos", Formato::s19, "S0030000FC\nS9030000FC\n", 0, Fallo::sin_datos},
    {"s19_fichero_vacio", Formato::s19, "", 0, Fallo::sin_datos},
    {"ihex_suma", Formato::ihex, ":0610200065207372656399\n:00000001FF\n", 1, Fallo::suma},
    {"ihex_impar", Formato::ihex, ":061020006520737265639\n:00000001FF\n", 1, Fallo::impar},
    {"ihex_longitud", Formato::ihex, ":0710200065207372656397\n:00000001FF\n", 1, Fallo::longitud},
    {"ihex_corto", Formato::ihex, ":00000001\n", 1, Fallo::corto},
    {"ihex_pasa_ffff", Formato::ihex, ":02FFFF0041427D\n:00000001FF\n", 1, Fallo::direccion},
    {"ihex_lineal_pasa_ffff", Formato::ihex, ":020000040001F9\n:0100000041BE\n:00000001FF\n", 2,
     Fallo::direccion},
    {"ihex_segmento_pasa_ffff", Formato::ihex, ":020000021000EC\n:0100000041BE\n:00000001FF\n", 2,
     Fallo::direccion},
    {"ihex_tipo", Formato::ihex, ":00000006FA\n", 1, Fallo::tipo},
    {"ihex_fin_con_datos", Formato::ihex, ":01000001AA54\n", 1, Fallo::longitud},
    {"ihex_sin_fin", Formato::ihex, ":0610200065207372656398\n", 0, Fallo::sin_fin},
    {"ihex_tras_fin", Formato::ihex, ":00000001FF\n:0610200065207372656398\n", 2, Fallo::tras_fin},
    {"ihex_sin_dos_puntos", Formato::ihex, "0610200065207372656398\n", 1, Fallo::caracter},
    {"bin_vacio", Formato::bin, "", 0, Fallo::sin_datos},
};

class FicheroMalo : public testing::TestWithParam<Malo> {};

TEST_P(FicheroMalo, DaElPrimerFalloConSuLinea)
{
    const Malo &m = GetParam();
    const auto l = registros::leer(m.formato, m.texto);
    ASSERT_FALSE(l.imagen);
    EXPECT_EQ(l.error.linea, m.linea);
    EXPECT_EQ(static_cast<int>(l.error.fallo), static_cast<int>(m.fallo));
}

INSTANTIATE_TEST_SUITE_P(Registros, FicheroMalo, testing::ValuesIn(kMalos),
                         [](const auto &i) { return std::string(i.param.nombre); });

TEST(Registros, BinarioQueNoCabeEsMalo)
{
    const std::vector<std::uint8_t> d(17, 1);
    EXPECT_EQ(registros::leer_bin(d, 0xFFF0).error.fallo, Fallo::no_cabe);
    EXPECT_TRUE(registros::leer_bin(d, 0xFFEF).imagen);
}

// A good file: blank lines, CR LF, lower-case digits and segment addresses.
TEST(Registros, AceptaLoQueEsCorrecto)
{
    const auto s = registros::leer_s19(std::string("\r\n") + "s" + (kS19Bueno + 1));
    EXPECT_FALSE(s.imagen);  // a record starts with upper-case 'S'
    const auto l = registros::leer_s19(std::string("S0030000FC\r\n\n") + kS19Bueno + "S9030000FC\n\n");
    ASSERT_TRUE(l.imagen);
    ASSERT_EQ(l.imagen->bloques.size(), 1u);
    EXPECT_EQ(l.imagen->bloques[0].dir, 0x1020u);
    EXPECT_EQ(como_texto(l.imagen->bloques[0].datos), "e srec");

    const auto h = registros::leer_ihex(":020000020100FB\n:020010004142" "6b\n:00000001FF\n");
    ASSERT_TRUE(h.imagen);
    EXPECT_EQ(h.imagen->bloques[0].dir, 0x1010u);  // segment 0x100 * 16 + 0x10
    EXPECT_EQ(como_texto(h.imagen->bloques[0].datos), "AB");
}

// ---- srec_cat makes the files, the readers take them ----

struct Origen {
    const char *nombre;
    Formato formato;
    const char *opciones;  // srec_cat's output options
};

const Origen kOrigenes[] = {
    {"s19", Formato::s19, "-o %s"},
    {"s19_s3", Formato::s19, "-o %s -Address_Length=4"},
    {"ihex", Formato::ihex, "-o %s -intel"},
    {"ihex_bloques_de_16", Formato::ihex, "-o %s -intel -Output_Block_Size=16"},
};

class DeSrecCat : public testing::TestWithParam<Origen> {};

TEST_P(DeSrecCat, SeLeeIgual)
{
    const Origen &o = GetParam();
    ejecutar::Carpeta c;
    // Two blocks with a gap, the second ending at the last address.
    const auto a = al_azar(300, 1), b = al_azar(100, 2);
    ejecutar::escribir_fichero(c / "a.bin", como_texto(a));
    ejecutar::escribir_fichero(c / "b.bin", como_texto(b));
    char salida[256];
    std::snprintf(salida, sizeof salida, o.opciones, (c / "f").c_str());
    ASSERT_EQ(ejecutar::sistema("srec_cat " + c / "a.bin" + " -binary -offset 0x0FF8 " + c / "b.bin" +
                                " -binary -offset 0xFF9C " + salida),
              0);
    const auto l = registros::leer(o.formato, ejecutar::leer_fichero(c / "f"));
    ASSERT_TRUE(l.imagen) << "linea " << l.error.linea;
    ASSERT_EQ(l.imagen->bloques.size(), 2u);
    EXPECT_EQ(l.imagen->bloques[0].dir, 0x0FF8u);
    EXPECT_EQ(l.imagen->bloques[0].datos, a);
    EXPECT_EQ(l.imagen->bloques[1].dir, 0xFF9Cu);
    EXPECT_EQ(l.imagen->bloques[1].datos, b);
}

INSTANTIATE_TEST_SUITE_P(Registros, DeSrecCat, testing::ValuesIn(kOrigenes),
                         [](const auto &i) { return std::string(i.param.nombre); });

// srec_cat's file of data that runs past 0xFFFF is refused.
TEST(Registros, SrecCatPasadoDeFfffSeRechaza)
{
    ejecutar::Carpeta c;
    ejecutar::escribir_fichero(c / "a.bin", como_texto(al_azar(64, 3)));
    for (const auto &[opc, f] : {std::pair{"", Formato::s19}, std::pair{" -intel", Formato::ihex}}) {
        ASSERT_EQ(ejecutar::sistema("srec_cat " + c / "a.bin" + " -binary -offset 0xFFE0 -o " +
                                    c / "f" + opc),
                  0);
        const auto l = registros::leer(f, ejecutar::leer_fichero(c / "f"));
        ASSERT_FALSE(l.imagen);
        EXPECT_EQ(l.error.fallo, Fallo::direccion);
    }
}

// ---- The writers' files, read back by srec_cat and by the readers ----

struct Escrito {
    Formato formato;
    const char *srec_cat;  // srec_cat's name of the format
    std::uint32_t dir;
    std::size_t n;
};

class Escritor : public testing::TestWithParam<Escrito> {};

TEST_P(Escritor, SrecCatLoLeeIgual)
{
    const Escrito &e = GetParam();
    ejecutar::Carpeta c;
    const auto datos = al_azar(e.n, static_cast<unsigned>(e.dir + e.n));
    ejecutar::escribir_fichero(c / "f", registros::escribir(e.formato, e.dir, datos));
    char rango[128];
    std::snprintf(rango, sizeof rango, " -crop 0x%x 0x%zx -offset -0x%x", e.dir, e.dir + e.n, e.dir);
    ASSERT_EQ(ejecutar::sistema("srec_cat " + c / "f" + " " + e.srec_cat + rango + " -o " +
                                c / "f.bin" + " -binary"),
              0);
    EXPECT_EQ(ejecutar::leer_fichero(c / "f.bin"), como_texto(datos));

    const auto l = registros::leer(e.formato, ejecutar::leer_fichero(c / "f"));
    ASSERT_TRUE(l.imagen);
    ASSERT_EQ(l.imagen->bloques.size(), 1u);
    EXPECT_EQ(l.imagen->bloques[0].dir, e.dir);
    EXPECT_EQ(l.imagen->bloques[0].datos, datos);
}

INSTANTIATE_TEST_SUITE_P(Registros, Escritor,
                         testing::Values(Escrito{Formato::s19, "", 0, 1},
                                         Escrito{Formato::s19, "", 0x1003, 1000},
                                         Escrito{Formato::s19, "", 0, 65536},
                                         Escrito{Formato::ihex, "-intel", 0xFFFF, 1},
                                         Escrito{Formato::ihex, "-intel", 0x1003, 1000},
                                         Escrito{Formato::ihex, "-intel", 0, 65536}));

struct PorNombre {
    const char *nombre;
    std::optional<Formato> formato;
};

TEST(Registros, FormatoPorNombre)
{
    const PorNombre casos[] = {
        {"a/b.S19", Formato::s19}, {"b.srec", Formato::s19}, {"b.mot", Formato::s19},
        {"b.hex", Formato::ihex},  {"b.ihex", Formato::ihex}, {"b.ihx", Formato::ihex},
        {"b.IHX", Formato::ihex},  {"b.bin", Formato::bin},   {"b.BIN", Formato::bin},
        {"dir.s19/b", std::nullopt}, {"b.elf", std::nullopt}, {"b", std::nullopt},
        {"dir.bin/b", std::nullopt},
    };
    for (const auto &c : casos)
        EXPECT_EQ(registros::formato_de_nombre(c.nombre), c.formato) << c.nombre;
}

struct PorContenido {
    std::string_view contenido;
    std::optional<Formato> formato;
    bool elf;
};

TEST(Registros, FormatoPorContenidoSoloTexto)
{
    using namespace std::string_view_literals;
    const PorContenido casos[] = {
        {"\r\nS1"sv, Formato::s19, false},
        {":00"sv, Formato::ihex, false},
        {"\x01S"sv, std::nullopt, false},
        {""sv, std::nullopt, false},
        {"\x7F" "ELF\x01\x01\x01\0"sv, std::nullopt, true},
        {"ELF"sv, std::nullopt, false},
    };
    for (const auto &c : casos) {
        EXPECT_EQ(registros::formato_de_contenido(c.contenido), c.formato) << c.contenido;
        EXPECT_EQ(registros::es_elf(c.contenido), c.elf) << c.contenido;
    }
}

// Each row of the table is the whole of its format: it is found by its
// name and by each extension, what it writes it reads back and, when it has
// a sniffer, is known by its content; the texts for people name it.
TEST(Registros, CadaFilaEsTodoSuFormato)
{
    const std::vector<std::uint8_t> datos = {0x53, 0x3A, 0x00, 0xFF, 0x10};
    const std::string nombres = registros::nombres_formatos();
    for (const auto &d : registros::formatos()) {
        SCOPED_TRACE(d.nombre);
        EXPECT_EQ(&registros::formato(d.formato), &d);
        EXPECT_EQ(registros::formato_de_texto(d.nombre), d.formato);
        EXPECT_NE(nombres.find(d.nombre), std::string::npos);
        ASSERT_FALSE(d.extensiones.empty());
        for (const char *e : d.extensiones)
            EXPECT_EQ(registros::formato_de_nombre(std::string("a.") + e), d.formato) << e;
        const std::string fichero = d.escribir(0x1234, datos);
        const auto l = d.leer(fichero, 0x1234);
        ASSERT_TRUE(l.imagen);
        ASSERT_EQ(l.imagen->bloques.size(), 1u);
        EXPECT_EQ(l.imagen->bloques[0].dir, 0x1234u);
        EXPECT_EQ(l.imagen->bloques[0].datos, datos);
        EXPECT_NE(d.descripcion, nullptr);
        EXPECT_NE(d.en_frase, nullptr);
        if (d.olfatear != nullptr) {
            EXPECT_EQ(registros::formato_de_contenido(fichero), d.formato);
            EXPECT_NE(registros::formatos_con_contenido().find(d.en_frase), std::string::npos);
        }
    }
}

}  // namespace
