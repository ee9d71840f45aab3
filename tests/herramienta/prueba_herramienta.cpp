// End-to-end tests of darvel: the program runs as a user runs it, against a
// simulated board in this process, and every command's output, file and
// exit status is checked, with the board's record of requests showing what
// went over the line.
#include "ejecutar.h"

#include "placa_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <cstdio>
#include <sstream>
#include <thread>

namespace {

using ejecutar::al_azar;
using ejecutar::como_texto;

using namespace std::chrono_literals;
using ejecutar::Resultado;
using placa_sim::Accion;

std::size_t cuantas(const std::vector<placa_sim::Peticion> &ps, char codigo)
{
    std::size_t n = 0;
    for (const auto &p : ps)
        n += p.codigo == static_cast<std::uint8_t>(codigo);
    return n;
}

std::vector<std::string> lineas(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Whether `s` is `patron` with every '9' standing for a digit.
bool como(const std::string &s, const std::string &patron)
{
    if (s.size() != patron.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (patron[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != patron[i])
            return false;
    return true;
}

// "PING OK 1.23 ms": some digits, a point and two.
bool linea_ping(const std::string &l)
{
    const std::string cabeza = "PING OK ", cola = " ms";
    if (l.size() < cabeza.size() + cola.size() + 4 || l.rfind(cabeza, 0) != 0 ||
        l.substr(l.size() - cola.size()) != cola)
        return false;
    const std::string n = l.substr(cabeza.size(), l.size() - cabeza.size() - cola.size());
    return como(n, std::string(n.size() - 3, '9') + ".99");
}

class Herramienta : public testing::Test {
protected:
    Resultado darvel(std::vector<std::string> args, ejecutar::Opciones o = {})
    {
        args.insert(args.begin(), {"-d", placa.ruta()});
        // Messages in UTF-8, whatever the test's own locale; a case may
        // ask for another.
        o.entorno.insert(o.entorno.begin(), {"LC_ALL", "C.UTF-8"});
        return ejecutar::correr(DARVEL_PROGRAMA, args, o);
    }
    std::vector<std::uint8_t> memoria(std::uint32_t dir, std::size_t n) const
    {
        std::vector<std::uint8_t> v;
        for (std::size_t i = 0; i < n; ++i)
            v.push_back(placa.leer(static_cast<std::uint16_t>(dir + i)));
        return v;
    }
    void poner(std::uint32_t dir, const std::vector<std::uint8_t> &v)
    {
        for (std::size_t i = 0; i < v.size(); ++i)
            placa.escribir(static_cast<std::uint16_t>(dir + i), v[i]);
    }

    placa_sim::Placa placa;
    ejecutar::Carpeta carpeta;
};

TEST_F(Herramienta, IdEnTextoYEnJson)
{
    auto r = darvel({"id"});
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.salida, "DV-GENERIC-68HC11E2-BRAMEL-1\n");
    EXPECT_EQ(r.errores, "");
    r = darvel({"--json", "id"});
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.salida, R"({"is":32,"im":16,"ipv":17,"servidor":"GENERIC","micro":"68HC11E2",)"
                        R"("placa":"BRAMEL","version":1})"
                        "\n");
}

TEST_F(Herramienta, PingEnTextoYEnJson)
{
    auto r = darvel({"-q", "ping", "-c", "3", "-i", "0.01"});
    EXPECT_EQ(r.estado, 0);
    const auto ls = lineas(r.salida);
    ASSERT_EQ(ls.size(), 3u) << r.salida;
    for (const auto &l : ls)
        EXPECT_TRUE(linea_ping(l)) << l;
    EXPECT_EQ(cuantas(placa.peticiones(), 'P'), 3u);

    r = darvel({"--json", "-q", "ping", "-c", "2"});
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.salida.rfind(R"({"sent":2,"ok":2,"timeout":0,"error":0,"rtt_ms":[)", 0), 0u) << r.salida;
    const auto j = nlohmann::json::parse(r.salida);
    EXPECT_EQ(j["rtt_ms"].size(), 2u);
}

TEST_F(Herramienta, PingSinRespuestaYErroneo)
{
    placa.encolar(Accion::silencio());
    placa.encolar(Accion::primer_byte('?'));
    auto r = darvel({"-r", "0", "ping", "-c", "3"});
    EXPECT_EQ(r.estado, 2);  // a wrong answer outweighs a time-out
    EXPECT_EQ(r.salida, "PING TIMEOUT\nPING ERROR\n" + lineas(r.salida).back() + "\n");
    EXPECT_EQ(lineas(r.salida).back().rfind("PING OK ", 0), 0u);

    placa.por_defecto(Accion::silencio());
    r = darvel({"--json", "-r", "0", "ping"});
    EXPECT_EQ(r.estado, 1);
    EXPECT_EQ(r.salida, R"({"sent":1,"ok":0,"timeout":1,"error":0,"rtt_ms":[]})"
                        "\n");
}

TEST_F(Herramienta, LoadDeUnByteYJson)
{
    poner(0x1234, {0xFF, 0x80, 0x7F});
    auto r = darvel({"load", "0x1234"});
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.salida, "ff\n");
    r = darvel({"--json", "load", "4660", "3"});
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.salida, R"({"addr":4660,"data":[255,128,127]})"
                        "\n");
}

// ---- load COUNT > 1 prints what hexdump -C prints of a memory image ----

struct Rango {
    std::uint32_t dir, n;
};

class Volcado : public Herramienta, public testing::WithParamInterface<Rango> {};

TEST_P(Volcado, IgualQueHexdump)
{
    // Text, zero runs (squeezed) and repeated non-zero lines.
    std::vector<std::uint8_t> imagen(0x10000, 0);
    const std::string texto = "darvel: una herramienta para la placa, 0123456789 ~!";
    for (std::size_t i = 0; i < texto.size(); ++i)
        imagen[0x1004 + i] = static_cast<std::uint8_t>(texto[i]);
    for (std::size_t i = 0x2000; i < 0x2080; ++i)
        imagen[i] = 0xA5;
    const auto azar = al_azar(40, 7);
    std::copy(azar.begin(), azar.end(), imagen.begin() + 0xFFD8);
    poner(0, imagen);
    ejecutar::escribir_fichero(carpeta / "imagen", como_texto(imagen));

    const auto [dir, n] = GetParam();
    const auto r = darvel({"-q", "load", std::to_string(dir), std::to_string(n)});
    ASSERT_EQ(r.estado, 0) << r.errores;
    const std::string orden = "hexdump -C -s " + std::to_string(dir) + " -n " + std::to_string(n) +
                              " " + carpeta / "imagen" + " >" + carpeta / "esperado";
    ASSERT_EQ(ejecutar::sistema(orden), 0);
    EXPECT_EQ(r.salida, ejecutar::leer_fichero(carpeta / "esperado"));
}

INSTANTIATE_TEST_SUITE_P(Herramienta, Volcado,
                         testing::Values(Rango{0, 2}, Rango{0, 16}, Rango{0, 17}, Rango{3, 40},
                                         Rango{0x0FF5, 300}, Rango{0x1FF8, 0x98},
                                         Rango{0x100, 0x200}, Rango{0xFFFA, 6},
                                         Rango{0xFFD0, 0x30}, Rango{0, 0x10000}),
                         [](const auto &i) {
                             return "dir_" + std::to_string(i.param.dir) + "_n_" +
                                    std::to_string(i.param.n);
                         });

TEST_F(Herramienta, StoreConVerifyYJson)
{
    auto r = darvel({"store", "0x2000", "1", "0x02", "255", "--verify"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.salida, "");
    EXPECT_EQ(memoria(0x2000, 3), (std::vector<std::uint8_t>{1, 2, 255}));
    const auto ps = placa.peticiones();
    ASSERT_EQ(ps.size(), 6u);
    EXPECT_EQ(cuantas(ps, 'S'), 3u);
    EXPECT_EQ(ps[3].codigo, 'L');  // read back after all are written

    r = darvel({"--json", "-q", "store", "8192", "7"});
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.salida, R"({"addr":8192,"written":1,"verified":false})"
                        "\n");
    EXPECT_EQ(r.errores, "");
    EXPECT_EQ(placa.leer(0x2000), 7);
}

TEST_F(Herramienta, VerifyQueNoCoincideDaDosYLaDireccion)
{
    auto a = Accion::normal();
    a.aplicar = false;  // the board acknowledges the STORE and keeps its byte
    placa.encolar(Accion::normal());
    placa.encolar(a);
    const auto r = darvel({"store", "0x3000", "4", "5", "--verify"});
    EXPECT_EQ(r.estado, 2);
    EXPECT_NE(r.errores.find("diferencia en 0x3001: escrito 0x05, leído 0x00"), std::string::npos)
        << r.errores;
}

// ---- upload of srec_cat's files, and load -o read back by srec_cat ----

struct Fichero {
    const char *nombre;   // the file's name (its extension picks the format)
    const char *srec_cat; // srec_cat's output options, or "" for a raw file
    std::vector<std::string> opciones;  // darvel upload's own options
};

class Subida : public Herramienta, public testing::WithParamInterface<Fichero> {};

TEST_P(Subida, DeSrecCatLlegaALaPlaca)
{
    const auto &f = GetParam();
    const auto a = al_azar(300, 11), b = al_azar(37, 12);
    ejecutar::escribir_fichero(carpeta / "a.bin", como_texto(a));
    ejecutar::escribir_fichero(carpeta / "b.bin", como_texto(b));
    const std::string ruta = carpeta / f.nombre;
    const bool crudo = std::string(f.srec_cat).empty();
    if (crudo)
        ejecutar::escribir_fichero(ruta, como_texto(a));
    else
        ASSERT_EQ(ejecutar::sistema("srec_cat " + carpeta / "a.bin" + " -binary -offset 0x0FF8 " +
                                    carpeta / "b.bin" + " -binary -offset 0xFFDB -o " + ruta + " " +
                                    f.srec_cat),
                  0);
    std::vector<std::string> args{"upload", ruta};
    args.insert(args.end(), f.opciones.begin(), f.opciones.end());
    const auto r = darvel(args);
    ASSERT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(memoria(0x0FF8, a.size()), a);
    const std::size_t total = crudo ? a.size() : a.size() + b.size();
    if (!crudo) {
        EXPECT_EQ(memoria(0xFFDB, b.size()), b);
    }
    EXPECT_EQ(cuantas(placa.peticiones(), 'S'), total);
    EXPECT_EQ(cuantas(placa.peticiones(), 'L'), total);
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, Subida,
    testing::Values(Fichero{"f.s19", "", {"-f", "bin", "--addr", "0x0ff8"}},
                    Fichero{"f.bin", "", {"--addr", "4088"}},
                    Fichero{"f.s19", "-Address_Length=2", {}},
                    Fichero{"f.srec", "-Address_Length=4", {}},
                    Fichero{"f.hex", "-intel", {}},
                    Fichero{"sin_extension", "-intel", {}},  // format from the content
                    Fichero{"otro.txt", "-Address_Length=2", {"-f", "s19"}}),
    [](const auto &i) { return std::to_string(i.index); });

TEST_F(Herramienta, UploadSinVerifyYJson)
{
    ejecutar::escribir_fichero(carpeta / "f.bin", "hola");
    const auto r = darvel({"--json", "upload", carpeta / "f.bin", "--addr", "0x10", "--no-verify"});
    ASSERT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.salida, R"({"file":")" + carpeta / "f.bin" +
                            R"(","format":"bin","written":4,"verified":false,)"
                            R"("blocks":[{"addr":16,"count":4}]})"
                            "\n");
    EXPECT_EQ(memoria(0x10, 4), (std::vector<std::uint8_t>{'h', 'o', 'l', 'a'}));
    EXPECT_EQ(cuantas(placa.peticiones(), 'L'), 0u);
}

struct Salida {
    const char *nombre;
    std::vector<std::string> opciones;
    const char *srec_cat;  // srec_cat's input format
};

class Guardado : public Herramienta, public testing::WithParamInterface<Salida> {};

TEST_P(Guardado, SrecCatLeeLosMismosBytes)
{
    const auto &s = GetParam();
    const auto datos = al_azar(333, 5);
    poner(0x4321, datos);
    const std::string ruta = carpeta / s.nombre;
    std::vector<std::string> args{"-q", "load", "0x4321", "333", "-o", ruta};
    args.insert(args.end(), s.opciones.begin(), s.opciones.end());
    const auto r = darvel(args);
    ASSERT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.salida, "");
    const std::string bin = carpeta / "leido.bin";
    if (std::string(s.srec_cat) == "-binary") {
        EXPECT_EQ(ejecutar::leer_fichero(ruta), como_texto(datos));
        return;
    }
    ASSERT_EQ(ejecutar::sistema("srec_cat " + ruta + " " + s.srec_cat +
                                " -offset -0x4321 -o " + bin + " -binary"),
              0);
    EXPECT_EQ(ejecutar::leer_fichero(bin), como_texto(datos));
}

INSTANTIATE_TEST_SUITE_P(Herramienta, Guardado,
                         testing::Values(Salida{"f.s19", {}, ""}, Salida{"f.mot", {}, ""},
                                         Salida{"f.hex", {}, "-intel"},
                                         Salida{"f.dat", {"-f", "ihex"}, "-intel"},
                                         Salida{"f.bin", {}, "-binary"},
                                         Salida{"f.hex", {"-f", "bin"}, "-binary"}),
                         [](const auto &i) { return std::to_string(i.index); });

// ---- A bad input file sends nothing ----

struct Malo {
    const char *nombre;
    const char *fichero;
    const char *contenido;  // nullptr: the file is not there
    int estado;
    const char *razon;      // expected on standard error, behind the file's name
};

const Malo kMalos[] = {
    {"suma", "f.s19", "S109102065207372656394\nS109102565207372656393\n", 65, ":2: suma"},
    {"impar", "f.s19", "S109102065207372656394\nS10910256520737265639\n", 65, ":2: número impar"},
    {"pasa_ffff", "f.s19", "S109102065207372656394\nS105FFFF414279\n", 65, ":2: datos más allá"},
    {"ihex_suma", "f.hex", ":0610200065207372656399\n:00000001FF\n", 65, ":1: suma"},
    {"ihex_pasa_ffff", "f.hex", ":0610200065207372656398\n:020000040001F9\n:0100000041BE\n:00000001FF\n",
     65, ":3: datos más allá"},
    {"ihex_sin_fin", "f.hex", ":0610200065207372656398\n", 65, ": falta el registro final"},
    {"vacio", "f.bin", "", 65, ": el fichero no tiene datos"},
    {"ausente", "no-esta.s19", nullptr, 66, ": No such file or directory"},
};

class MaloNoEnvia : public Herramienta, public testing::WithParamInterface<Malo> {};

TEST_P(MaloNoEnvia, SaleConSuEstadoYSinTocarLaPlaca)
{
    const auto &m = GetParam();
    const std::string ruta = carpeta / m.fichero;
    if (m.contenido)
        ejecutar::escribir_fichero(ruta, m.contenido);
    const auto r = darvel({"upload", ruta});
    EXPECT_EQ(r.estado, m.estado);
    EXPECT_NE(r.errores.find(ruta + m.razon), std::string::npos) << r.errores;
    std::this_thread::sleep_for(50ms);  // anything sent would have arrived
    EXPECT_TRUE(placa.bytes_recibidos().empty());
}

INSTANTIATE_TEST_SUITE_P(Herramienta, MaloNoEnvia, testing::ValuesIn(kMalos),
                         [](const auto &i) { return std::string(i.param.nombre); });

// ---- Retries: a board that misses N answers ----

struct Reintento {
    int perdidas;       // answers the board misses, then it answers
    int reintentos;     // -r
    int estado;
    std::size_t peticiones;
};

class Reintentos : public Herramienta, public testing::WithParamInterface<Reintento> {};

TEST_P(Reintentos, SeRespetan)
{
    const auto &c = GetParam();
    for (int i = 0; i < c.perdidas; ++i)
        placa.encolar(Accion::silencio());
    const auto r = darvel({"-r", std::to_string(c.reintentos), "load", "0x10"});
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    EXPECT_EQ(placa.peticiones().size(), c.peticiones);
    if (c.estado == 1) {
        EXPECT_NE(r.errores.find("la placa no responde (LOAD de 0x0010, " +
                                 std::to_string(c.reintentos + 1) + " intento"),
                  std::string::npos)
            << r.errores;
    } else {
        EXPECT_EQ(r.salida, "00\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Herramienta, Reintentos,
                         testing::Values(Reintento{0, 0, 0, 1}, Reintento{1, 0, 1, 1},
                                         Reintento{2, 2, 0, 3}, Reintento{3, 2, 1, 3},
                                         Reintento{10, 10, 0, 11}),
                         [](const auto &i) {
                             return "pierde_" + std::to_string(i.param.perdidas) + "_r_" +
                                    std::to_string(i.param.reintentos);
                         });

TEST_F(Herramienta, RespuestaMalaSeReintentaYSinReintentoDaDos)
{
    placa.encolar(Accion::primer_byte('?'));
    auto r = darvel({"-r", "1", "id"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    placa.encolar(Accion::primer_byte('?'));
    r = darvel({"-r", "0", "id"});
    EXPECT_EQ(r.estado, 2);
    EXPECT_NE(r.errores.find("respuesta incorrecta de la placa (ID, 1 intento)"), std::string::npos);
}

// A run that stops part way tells how far it got.
TEST_F(Herramienta, ParadaAMitadDiceCuantosBytes)
{
    // The board answers four requests, then none.
    auto cuatro = [this] {
        auto vistas = std::make_shared<int>(0);
        placa.guion([vistas](const placa_sim::Peticion &) -> std::optional<Accion> {
            if (++*vistas > 4)
                return Accion::silencio();
            return std::nullopt;
        });
    };
    cuatro();
    ejecutar::escribir_fichero(carpeta / "f.bin", "0123456789");
    auto r = darvel({"-r", "0", "upload", carpeta / "f.bin"});
    EXPECT_EQ(r.estado, 1);
    EXPECT_NE(r.errores.find("escritos 4 de 10 bytes antes de parar"), std::string::npos) << r.errores;
    cuatro();
    r = darvel({"-r", "0", "load", "0", "10"});
    EXPECT_EQ(r.estado, 1);
    EXPECT_NE(r.errores.find("leídos 4 de 10 bytes antes de parar"), std::string::npos)
        << r.errores;
    EXPECT_EQ(r.salida, "");
}

// ---- Usage errors and the device ----

class Uso : public Herramienta, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Uso, SaleCon64SinTocarLaPlaca)
{
    const auto r = darvel(GetParam());
    EXPECT_EQ(r.estado, 64);
    const auto ls = lineas(r.errores);
    ASSERT_EQ(ls.size(), 2u) << r.errores;
    EXPECT_EQ(ls[0].rfind("darvel: ", 0), 0u);
    EXPECT_EQ(ls[1].rfind("uso: darvel ", 0), 0u);
    EXPECT_EQ(r.salida, "");
    EXPECT_TRUE(placa.bytes_recibidos().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, Uso,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"nada"},
                    std::vector<std::string>{"--nada", "id"}, std::vector<std::string>{"id", "--json"},
                    std::vector<std::string>{"id", "1"}, std::vector<std::string>{"load"},
                    std::vector<std::string>{"load", "0x10000"}, std::vector<std::string>{"load", "-1"},
                    std::vector<std::string>{"load", "0x1g"}, std::vector<std::string>{"load", "0", "0"},
                    std::vector<std::string>{"load", "0", "65537"},
                    std::vector<std::string>{"load", "0xFFFF", "2"},
                    std::vector<std::string>{"load", "0", "-o"},
                    std::vector<std::string>{"load", "0", "2", "-f", "elf", "-o", "x"},
                    std::vector<std::string>{"store", "0"}, std::vector<std::string>{"store", "0", "256"},
                    std::vector<std::string>{"store", "0xFFFF", "1", "2"},
                    std::vector<std::string>{"-r", "11", "id"}, std::vector<std::string>{"-r", "x", "id"},
                    std::vector<std::string>{"ping", "-c", "0"}, std::vector<std::string>{"ping", "-i", "x"},
                    std::vector<std::string>{"watch", "1", "-i", "-1"},
                    std::vector<std::string>{"upload"},
                    std::vector<std::string>{"upload", "f.s19", "--addr", "0"}),
    [](const auto &i) { return std::to_string(i.index); });

TEST_F(Herramienta, DispositivoQueNoSeAbreDa74)
{
    const auto r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", carpeta / "no-esta", "id"});
    EXPECT_EQ(r.estado, 74);
    EXPECT_EQ(r.errores, "darvel: no se puede abrir el dispositivo " + carpeta / "no-esta" +
                             ": No such file or directory\n");
}

TEST_F(Herramienta, AyudaYVersion)
{
    auto r = ejecutar::correr(DARVEL_PROGRAMA, {"--version"});
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.salida, "darvel 1.0.1\n");
    for (const char *a : {"--help", "-h"}) {
        r = ejecutar::correr(DARVEL_PROGRAMA, {a});
        EXPECT_EQ(r.estado, 0);
        const auto ls = lineas(r.salida);
        EXPECT_LE(ls.size(), 24u);  // one screen
        for (const auto &l : ls)
            EXPECT_LE(l.size(), 80u) << l;
    }
}

// ---- Progress: on a terminal only, never with -q ----

struct Barra {
    std::vector<std::string> args;
    bool terminal;
    bool se_ve;
};

class Progreso : public Herramienta, public testing::WithParamInterface<Barra> {};

TEST_P(Progreso, SoloEnTerminal)
{
    const auto &b = GetParam();
    ejecutar::escribir_fichero(carpeta / "f.bin", std::string(200, 'x'));
    auto args = b.args;
    for (auto &a : args)
        if (a == "FICHERO")
            a = carpeta / "f.bin";
    ejecutar::Opciones o;
    o.errores_en_terminal = b.terminal;
    const auto r = darvel(args, o);
    ASSERT_EQ(r.estado, 0) << r.errores;
    const bool barra = r.errores.find(" bytes [") != std::string::npos &&
                       r.errores.find(" B/s, quedan ") != std::string::npos;
    EXPECT_EQ(barra, b.se_ve) << r.errores;
    if (!b.terminal) {
        EXPECT_EQ(r.errores.find('\r'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, Progreso,
    testing::Values(Barra{{"upload", "FICHERO"}, true, true}, Barra{{"upload", "FICHERO"}, false, false},
                    Barra{{"-q", "upload", "FICHERO"}, true, false},
                    Barra{{"load", "0", "65"}, true, true}, Barra{{"load", "0", "64"}, true, false},
                    Barra{{"load", "0", "200"}, false, false}),
    [](const auto &i) { return std::to_string(i.index); });

TEST_F(Herramienta, SinTerminalNiQuietElResumenVaAErrores)
{
    ejecutar::escribir_fichero(carpeta / "f.bin", "abc");
    auto r = darvel({"upload", carpeta / "f.bin"});
    EXPECT_EQ(r.salida, "");
    EXPECT_NE(r.errores.find("3 bytes en 1 bloque escritos y comprobados"), std::string::npos) << r.errores;
    r = darvel({"-q", "upload", carpeta / "f.bin"});
    EXPECT_EQ(r.errores, "");
}

// ---- watch ----

class Vigilar : public Herramienta {
protected:
    // Runs watch with `args` on a thread; returns when it ends.
    void arrancar(std::vector<std::string> args)
    {
        hilo_ = std::thread([this, args] {
            ejecutar::Opciones o;
            o.al_arrancar = [this](pid_t p) { pid_ = p; };
            resultado_ = darvel(args, o);
        });
    }
    Resultado esperar()
    {
        hilo_.join();
        return resultado_;
    }
    // Waits for `n` more requests than now.
    void dejar_pasar(std::size_t n)
    {
        ASSERT_TRUE(placa.esperar_peticiones(placa.peticiones().size() + n, 10000ms));
    }
    ~Vigilar() override
    {
        if (hilo_.joinable()) {
            if (pid_ > 0)
                kill(pid_, SIGKILL);
            hilo_.join();
        }
    }

    std::thread hilo_;
    std::atomic<pid_t> pid_{0};
    Resultado resultado_;
};

TEST_F(Vigilar, UnaLineaPorCambioHastaC)
{
    arrancar({"watch", "0x40", "-i", "0.01", "-c", "2"});
    dejar_pasar(3);
    placa.escribir(0x40, 0x01);
    dejar_pasar(3);
    placa.escribir(0x40, 0xFE);
    const auto r = esperar();
    EXPECT_EQ(r.estado, 0) << r.errores;
    const auto ls = lineas(r.salida);
    ASSERT_EQ(ls.size(), 3u) << r.salida;
    const char *valores[] = {"00", "01", "fe"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(como(ls[i], std::string("99:99:99.999 0040 ") + valores[i])) << ls[i];
}

TEST_F(Vigilar, CtrlCTerminaConCeroYJson)
{
    arrancar({"--json", "watch", "64", "-i", "0.01"});
    dejar_pasar(2);
    placa.escribir(64, 9);
    dejar_pasar(2);
    kill(pid_, SIGINT);
    const auto r = esperar();
    EXPECT_EQ(r.estado, 0) << r.errores;
    const auto j = nlohmann::json::parse(r.salida);
    EXPECT_EQ(j["addr"], 64);
    ASSERT_EQ(j["changes"].size(), 2u) << r.salida;
    EXPECT_EQ(j["changes"][0]["value"], 0);
    EXPECT_EQ(j["changes"][1]["value"], 9);
    EXPECT_EQ(r.salida.rfind(R"({"addr":64,"changes":[{"time":")", 0), 0u);
}

}  // namespace
