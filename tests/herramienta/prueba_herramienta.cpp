// End-to-end tests of darvel: the program runs as a user runs it, against a
// simulated board in this process, and every command's output, file and
// exit status is checked, with the board's record of requests showing what
// went over the line.
#include "ejecutar.h"

#include "dv-protocolo.h"
#include "placa_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <sstream>
#include <thread>

namespace {

using ejecutar::al_azar;
using ejecutar::como_texto;
using ejecutar::lineas;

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

    // `args` with "FICHERO" replaced by a file in the test's folder that
    // holds `contenido`.
    std::vector<std::string> con_fichero(std::vector<std::string> args, const std::string &contenido)
    {
        ejecutar::escribir_fichero(carpeta / "f.bin", contenido);
        for (auto &a : args)
            if (a == "FICHERO")
                a = carpeta / "f.bin";
        return args;
    }

    // The board answers `n` requests, then none.
    void responder_solo(int n)
    {
        auto vistas = std::make_shared<int>(0);
        placa.guion([vistas, n](const placa_sim::Peticion &) -> std::optional<Accion> {
            if (++*vistas > n)
                return Accion::silencio();
            return std::nullopt;
        });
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

// Every service of the protocol table has its command, named as its row:
// `darvel NAME [DIR] [1]` sends the service's request, and ends with 0 when
// the board answers and 1 when it does not.
TEST_F(Herramienta, CadaServicioTieneSuOrden)
{
    for (int n = 0; n < DV_SERVICIOS; ++n) {
        const auto s = static_cast<dv_servicio_t>(n);
        const dv_protocolo_t &p = dv_protocolo[s];
        std::string orden = p.nombre;
        for (char &c : orden)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        SCOPED_TRACE(orden);
        std::vector<std::string> args{"-q", "-r", "0", orden};
        if (p.en_dir != 0)
            args.push_back("0x10");
        if (p.largo_valor != 0)
            args.push_back("1");
        char trama[DV_PETICION_MAX];
        const int largo = dv_protocolo_trama(s, 0x10, 1, trama);
        placa.borrar_registro();
        auto r = darvel(args);
        EXPECT_EQ(r.estado, 0) << r.errores;
        placa.por_defecto(Accion::silencio());
        r = darvel(args);
        EXPECT_EQ(r.estado, 1) << r.errores;
        placa.por_defecto(Accion::normal());
        const auto ps = placa.peticiones();
        ASSERT_EQ(ps.size(), 2u);
        for (const auto &q : ps)
            EXPECT_EQ(q.trama, std::vector<std::uint8_t>(trama, trama + largo));
    }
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
    EXPECT_NE(r.errores.find("respuesta inesperada 0x3f a ID (1 intento)"), std::string::npos) << r.errores;
}

// ---- A board that serves in order and answers late ----

// darvel on a board of its own, its messages in UTF-8.
Resultado darvel_en(const placa_sim::Placa &placa, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-d", placa.ruta()});
    ejecutar::Opciones o;
    o.entorno.push_back({"LC_ALL", "C.UTF-8"});
    return ejecutar::correr(DARVEL_PROGRAMA, args, o);
}

// A board at a real line's pace answers one request of a dump 1.5, 2.5 or
// 5 limits late, and the ones behind it after it.  With retries every byte
// of the file is the board's: none is the answer to another address.
TEST(HerramientaTarde, LoadConReintentosDaLosBytesDeLaPlaca)
{
    for (const auto tarde : {150ms, 250ms, 500ms}) {
        SCOPED_TRACE(std::to_string(tarde.count()) + " ms tarde");
        placa_sim::Config config;
        config.en_orden = true;
        config.ritmo_9600 = true;
        placa_sim::Placa placa(config);
        ejecutar::Carpeta carpeta;
        const auto datos = al_azar(48, 9);
        for (std::size_t i = 0; i < datos.size(); ++i)
            placa.escribir(static_cast<std::uint16_t>(i), datos[i]);
        placa.guion([tarde](const placa_sim::Peticion &p) -> std::optional<Accion> {
            if (p.indice != 10)
                return std::nullopt;
            Accion a = Accion::ritmo_9600();
            a.retraso = tarde;
            return a;
        });
        const auto r = darvel_en(placa, {"-q", "-r", "5", "load", "0", std::to_string(datos.size()),
                                         "-o", carpeta / "f.bin"});
        EXPECT_EQ(r.estado, 0) << r.errores;
        EXPECT_EQ(ejecutar::leer_fichero(carpeta / "f.bin"), como_texto(datos));
    }
}

// A run that times out ends; the next one, at once, must not print the
// first one's late answer (from a board at a real line's pace that serves
// in order) as its own.
TEST(HerramientaTarde, LaRespuestaTardiaDeUnaOrdenNoLaTomaLaSiguiente)
{
    placa_sim::Config config;
    config.en_orden = true;
    config.ritmo_9600 = true;
    placa_sim::Placa placa(config);
    placa.escribir(0x10, 0xA1);
    placa.escribir(0x20, 0xB2);
    Accion tarde = Accion::ritmo_9600();
    tarde.retraso = 185ms;
    placa.encolar(tarde);
    auto r = darvel_en(placa, {"-r", "0", "load", "0x10"});
    EXPECT_EQ(r.estado, 1) << r.errores;
    r = darvel_en(placa, {"load", "0x20"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.salida, "b2\n");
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
                    std::vector<std::string>{"--nada", "id"}, std::vector<std::string>{"id", "-r", "x"},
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
        // Its shape, a line for each command, in prueba_ordenes.cpp.
        const auto ls = lineas(r.salida);
        for (const auto &l : ls)
            EXPECT_LE(l.size(), 80u) << l;
    }
}

// CMD --help: the command's line, what it does and its own options, on
// one screen, wherever -h is written after the command.
TEST_F(Herramienta, AyudaDeCadaOrden)
{
    struct Caso {
        std::vector<std::string> args;
        const char *orden;
        const char *opcion;  // one of its options, as its help shows it
    };
    ejecutar::Opciones o;
    o.entorno = {{"LC_ALL", "C.UTF-8"}};
    for (const auto &c : {Caso{{"ping", "--help"}, "ping", "-c N"}, Caso{{"id", "-h"}, "id", ""},
                          Caso{{"load", "0", "-h"}, "load", "-o FICH"},
                          Caso{{"-d", "ping", "store", "--help"}, "store", "--verify"},
                          Caso{{"upload", "--help"}, "upload", "--no-verify"},
                          Caso{{"watch", "--help", "-c"}, "watch", "-i SEG"},
                          Caso{{"ports", "--help"}, "ports", "--probe"},
                          Caso{{"serve", "--help"}, "serve", "--listen H:P"}}) {
        SCOPED_TRACE(c.orden);
        const auto r = ejecutar::correr(DARVEL_PROGRAMA, c.args, o);
        EXPECT_EQ(r.estado, 0) << r.errores;
        const auto ls = lineas(r.salida);
        ASSERT_FALSE(ls.empty());
        EXPECT_EQ(ls[0].rfind(std::string("uso: darvel [OPCIONES] ") + c.orden, 0), 0u) << ls[0];
        EXPECT_NE(r.salida.find(c.opcion), std::string::npos) << r.salida;
        EXPECT_LE(ls.size(), 24u);
        for (const auto &l : ls)
            EXPECT_LE(l.size(), 80u) << l;
    }
    EXPECT_TRUE(placa.bytes_recibidos().empty());
}

// The global options are taken after the command too, as users type them.
TEST_F(Herramienta, OpcionesGlobalesTrasLaOrden)
{
    poner(0x10, {0xAB, 0xCD});
    const std::string d = placa.ruta();
    ejecutar::Opciones o;
    o.entorno = {{"LC_ALL", "C.UTF-8"}};
    struct Caso {
        std::vector<std::string> antes, despues;
    };
    for (const auto &c :
         {Caso{{"-d", d, "--json", "load", "0x10", "2"}, {"load", "0x10", "2", "--json", "-d", d}},
          Caso{{"-q", "-r", "0", "--device", d, "id"}, {"id", "-q", "--device", d, "-r", "0"}},
          Caso{{"-d", d, "-q", "store", "0x20", "7", "--verify"}, {"store", "0x20", "7", "--verify", "-q", "-d", d}},
          Caso{{"--json", "ports"}, {"ports", "--json"}}}) {
        SCOPED_TRACE(c.despues.front());
        const auto antes = ejecutar::correr(DARVEL_PROGRAMA, c.antes, o);
        const auto despues = ejecutar::correr(DARVEL_PROGRAMA, c.despues, o);
        EXPECT_EQ(antes.estado, 0) << antes.errores;
        EXPECT_EQ(despues.estado, 0) << despues.errores;
        EXPECT_EQ(despues.salida, antes.salida);
    }
    EXPECT_EQ(placa.leer(0x20), 7);
    // A failure's document too, with --json after the command.
    const auto r = ejecutar::correr(DARVEL_PROGRAMA, {"id", "--json", "-d", carpeta / "no-esta"});
    EXPECT_EQ(r.estado, 74);
    const auto j = nlohmann::json::parse(r.salida);
    EXPECT_EQ(j["status"], 74);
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
    auto args = con_fichero(b.args, std::string(200, 'x'));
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

// While it writes, the time left counts the verify's reads to come too:
// every bar line's own numbers give it, (total - done + total) / rate while
// writing and (total - done) / rate while checking.
TEST_F(Herramienta, ElTiempoQueQuedaCuentaLaComprobacion)
{
    placa.por_defecto(Accion::tarde(3ms));  // writing and checking take over a second each
    ejecutar::Opciones o;
    o.errores_en_terminal = true;
    const auto r = darvel(con_fichero({"upload", "FICHERO"}, std::string(500, 'x')), o);
    ASSERT_EQ(r.estado, 0) << r.errores;
    std::size_t vistas[2] = {0, 0};
    std::istringstream in(r.errores);
    for (std::string l; std::getline(in, l, '\r');) {
        char que[32];
        std::size_t hechos = 0, total = 0;
        double ritmo = 0;
        long min = 0, seg = 0;
        if (std::sscanf(l.c_str(), "%31s %zu/%zu bytes [%*[^]]] %lf B/s, quedan %ld:%ld", que, &hechos,
                        &total, &ritmo, &min, &seg) != 6 || ritmo < 50)
            continue;
        const bool escribiendo = std::string(que) == "escribiendo";
        const double falta = static_cast<double>(total - hechos + (escribiendo ? total : 0)) / ritmo;
        EXPECT_NEAR(static_cast<double>(min * 60 + seg), falta, 0.6 + falta / 100) << l;
        ++vistas[escribiendo ? 0 : 1];
    }
    EXPECT_GT(vistas[0], 0u) << r.errores;
    EXPECT_GT(vistas[1], 0u) << r.errores;
}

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

// ---- A line in use by another program ----

// A process that holds the flock of a device until it is let go, as
// another darvel, a terminal program or a console client would; its
// command name is "retenedor".
class Retenedor {
public:
    // `esperar`: it waits for the lock (another program's shared run lets
    // it go between requests) instead of failing at once.
    explicit Retenedor(const std::string &dispositivo, bool esperar = false)
    {
        int listo[2];
        // Close-on-exec: the darvel under test must not keep them open.
        if (pipe2(listo, O_CLOEXEC) != 0 || pipe2(soltar_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(listo[0]);
            close(soltar_[1]);  // else the read below never sees the end
            prctl(PR_SET_NAME, "retenedor");
            const int fd = open(dispositivo.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char ok = fd >= 0 && flock(fd, LOCK_EX | (esperar ? 0 : LOCK_NB)) == 0 ? 'y' : 'n';
            if (write(listo[1], &ok, 1) != 1)
                _exit(1);
            char c;
            while (read(soltar_[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(listo[1]);
        close(soltar_[0]);
        char ok = 'n';
        if (read(listo[0], &ok, 1) != 1 || ok != 'y')
            throw std::runtime_error("el retenedor no tiene el cerrojo");
        close(listo[0]);
    }
    ~Retenedor() { soltar(); }
    pid_t pid() const { return pid_; }
    void soltar()
    {
        if (pid_ <= 0)
            return;
        close(soltar_[1]);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int soltar_[2] = {-1, -1};
};

struct EnUso {
    const char *nombre;
    std::vector<std::string> espera;  // -w and its value, if any
    int suelta_tras_ms;               // -1: the holder keeps it
    bool terminal;
    int estado;
    bool aviso;                       // says once that it waits, and for whom
};

class Ocupada : public Herramienta, public testing::WithParamInterface<EnUso> {};

TEST_P(Ocupada, DiceQuienLaTieneYEspera)
{
    const auto &c = GetParam();
    Retenedor retenedor(placa.ruta());
    const pid_t pid = retenedor.pid();
    std::thread soltar;
    if (c.suelta_tras_ms >= 0)
        soltar = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.suelta_tras_ms));
            retenedor.soltar();
        });
    std::vector<std::string> args = c.espera;
    args.push_back("id");
    ejecutar::Opciones o;
    o.errores_en_terminal = c.terminal;
    const auto r = darvel(args, o);
    if (soltar.joinable())
        soltar.join();
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    const std::string quien =
        placa.ruta() + " está en uso por el proceso " + std::to_string(pid) + " (retenedor)";
    if (c.estado == 75) {
        EXPECT_EQ(r.salida, "");
        EXPECT_EQ(lineas(r.errores).back(), "darvel: " + quien) << r.errores;
        EXPECT_TRUE(placa.bytes_recibidos().empty());
    } else {
        EXPECT_EQ(r.salida, "DV-GENERIC-68HC11E2-BRAMEL-1\n");
    }
    const auto aviso = r.errores.find("esperando hasta");
    EXPECT_EQ(aviso != std::string::npos, c.aviso) << r.errores;
    if (c.aviso) {
        EXPECT_NE(r.errores.find("darvel: " + quien + "; esperando hasta 5 s"), std::string::npos)
            << r.errores;
        EXPECT_EQ(r.errores.find("esperando", aviso + 1), std::string::npos) << r.errores;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, Ocupada,
    testing::Values(EnUso{"sin_espera", {}, -1, false, 75, false},
                    EnUso{"espera_cero", {"-w", "0"}, -1, false, 75, false},
                    EnUso{"espera_que_se_agota", {"--wait", "0.3"}, -1, false, 75, false},
                    EnUso{"espera_y_la_tiene", {"-w", "5"}, 300, false, 0, false},
                    EnUso{"espera_en_terminal", {"--wait=5"}, 300, true, 0, true}),
    [](const auto &i) { return std::string(i.param.nombre); });

// Two programs looping on one board: each run waits its turn and prints
// its own address's byte, never the other's.
TEST_F(Herramienta, DosProgramasEnUnaPlacaNoSeMezclan)
{
    placa.escribir(0x100, 0x11);
    placa.escribir(0x200, 0x22);
    constexpr int kVueltas = 30;
    struct Bucle {
        std::string dir, esperado;
        std::vector<Resultado> malos;
    };
    Bucle bucles[2] = {{"0x100", "11\n", {}}, {"0x200", "22\n", {}}};
    std::vector<std::thread> hilos;
    for (auto &b : bucles)
        hilos.emplace_back([&] {
            for (int i = 0; i < kVueltas; ++i) {
                auto r = darvel({"--wait", "5", "load", b.dir});
                if (r.estado != 0 || r.salida != b.esperado)
                    b.malos.push_back(r);
            }
        });
    for (auto &h : hilos)
        h.join();
    for (const auto &b : bucles) {
        EXPECT_TRUE(b.malos.empty()) << b.dir << ": " << b.malos.size() << " mal, la primera "
                                     << b.malos[0].estado << " " << b.malos[0].salida
                                     << b.malos[0].errores;
    }
    EXPECT_EQ(placa.cuantas_peticiones(), 2u * kVueltas);
}

// However it ends, the line is left without the terminal's exclusive mode:
// the board keeps the pseudo-terminal open, and a program that is not root
// could not open it again otherwise.
TEST_F(Herramienta, LaLineaQuedaSinModoExclusivo)
{
    const std::vector<std::vector<std::string>> ordenes = {
        {"id"}, {"-r", "0", "load", "0x10"}, {"ping", "-c", "2"}};
    placa.encolar(Accion::normal());
    placa.encolar(Accion::silencio());  // the load fails: status 1
    for (const auto &args : ordenes) {
        darvel(args);
        const int fd = open(placa.ruta_esclavo().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        int exclusivo = -1;
        ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusivo), 0);
        close(fd);
        EXPECT_EQ(exclusivo, 0) << args[0];
    }
}

// ---- load -o: the old file stays until the new one is whole ----

// A run that is running on its own thread, and its result when it ends.
class EnMarcha {
public:
    template <typename F>
    explicit EnMarcha(F correr)
    {
        hilo_ = std::thread([this, correr] { resultado_ = correr(pid_); });
    }
    ~EnMarcha()
    {
        if (hilo_.joinable()) {
            if (pid_ > 0)
                kill(pid_, SIGKILL);
            hilo_.join();
        }
    }
    void senal(int s)
    {
        while (pid_ == 0)
            std::this_thread::sleep_for(1ms);
        kill(pid_, s);
    }
    Resultado esperar()
    {
        hilo_.join();
        return resultado_;
    }

private:
    std::thread hilo_;
    std::atomic<pid_t> pid_{0};
    Resultado resultado_;
};

struct Guardar {
    const char *nombre;
    enum { dispositivo_malo, placa_muda, senal, bien } como;
    int estado;
};

class GuardarAFichero : public Herramienta, public testing::WithParamInterface<Guardar> {};

TEST_P(GuardarAFichero, ElViejoQuedaHastaQueElNuevoEsteEntero)
{
    const auto &c = GetParam();
    const std::string ruta = carpeta / "keep.s19";
    ejecutar::escribir_fichero(ruta, "lo que habia\n");
    chmod(ruta.c_str(), 0640);
    poner(0, al_azar(200, 3));
    std::vector<std::string> args{"-r", "0", "load", "0", "200", "-o", ruta};
    Resultado r;
    if (c.como == Guardar::dispositivo_malo) {
        r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", "/dev/null", "load", "0", "4", "-o", ruta});
    } else if (c.como == Guardar::placa_muda) {
        responder_solo(50);
        r = darvel(args);
    } else if (c.como == Guardar::senal) {
        placa.por_defecto(Accion::tarde(2ms));
        EnMarcha marcha([&](std::atomic<pid_t> &pid) {
            ejecutar::Opciones o;
            o.al_arrancar = [&](pid_t p) { pid = p; };
            return darvel(args, o);
        });
        ASSERT_TRUE(placa.esperar_peticiones(20, 10000ms));
        marcha.senal(SIGINT);
        r = marcha.esperar();
        EXPECT_EQ(r.senal, SIGINT);
    } else {
        r = darvel(args);
    }
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    std::vector<std::string> hay;
    for (const auto &e : std::filesystem::directory_iterator(carpeta.ruta()))
        hay.push_back(e.path().filename().string());
    EXPECT_EQ(hay, std::vector<std::string>{"keep.s19"});  // no temporary file left
    struct stat st;
    ASSERT_EQ(stat(ruta.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const auto ahora = ejecutar::leer_fichero(ruta);
    if (c.como == Guardar::bien) {
        EXPECT_EQ(ahora.rfind("S0", 0), 0u) << ahora;
    } else {
        EXPECT_EQ(ahora, "lo que habia\n");
    }
}

// A link given to -o still points at the file, which has the new bytes.
TEST_F(Herramienta, GuardarPorUnEnlaceCambiaElFicheroEnlazado)
{
    const std::string real = carpeta / "real.bin", enlace = carpeta / "enlace.bin";
    ejecutar::escribir_fichero(real, "viejo");
    ASSERT_EQ(symlink("real.bin", enlace.c_str()), 0);
    poner(0, {'n', 'u', 'e', 'v', 'o', '!'});
    const auto r = darvel({"-q", "load", "0", "6", "-o", enlace});
    ASSERT_EQ(r.estado, 0) << r.errores;
    struct stat st;
    ASSERT_EQ(lstat(enlace.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ejecutar::leer_fichero(real), "nuevo!");
}

INSTANTIATE_TEST_SUITE_P(Herramienta, GuardarAFichero,
                         testing::Values(Guardar{"dispositivo_malo", Guardar::dispositivo_malo, 74},
                                         Guardar{"placa_muda", Guardar::placa_muda, 1},
                                         Guardar{"senal", Guardar::senal, -1},
                                         Guardar{"bien", Guardar::bien, 0}),
                         [](const auto &i) { return std::string(i.param.nombre); });

// ---- The line's UUCP lock file ----

// Removes a file at the end of the scope.
struct Quitar {
    std::string ruta;
    ~Quitar() { unlink(ruta.c_str()); }
};

// A program that holds the line by its UUCP lock file alone (it has not
// even opened the line): status 75 naming it, and nothing sent.
TEST_F(Herramienta, OcupadaPorUnFicheroDeCerrojo)
{
    if (access("/run/lock", W_OK) != 0)
        GTEST_SKIP() << "/run/lock no se puede escribir";
    ejecutar::Proceso otro("sleep", {"60"}, carpeta / "sleep.log");
    const std::string comm = "/proc/" + std::to_string(otro.pid()) + "/comm";
    for (int i = 0; i < 1000 && ejecutar::leer_fichero(comm) != "sleep\n"; ++i)
        std::this_thread::sleep_for(10ms);  // until it has become sleep
    const Quitar fichero{ejecutar::fichero_cerrojo("/run/lock", placa.ruta())};
    char pid[16];
    std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(otro.pid()));
    ejecutar::escribir_fichero(fichero.ruta, pid);

    const auto r = darvel({"id"});
    EXPECT_EQ(r.estado, 75) << r.errores;
    EXPECT_EQ(r.errores, "darvel: " + placa.ruta() + " está en uso por el proceso " +
                             std::to_string(otro.pid()) + " (sleep)\n");
    EXPECT_TRUE(placa.bytes_recibidos().empty());
}

// While darvel has the line for itself it holds the line's lock file, with
// its process id; the file goes when darvel ends by a signal.
class Senales : public Herramienta, public testing::WithParamInterface<int> {};

TEST_P(Senales, ElFicheroDeCerrojoSeVaAlTerminar)
{
    if (access("/run/lock", W_OK) != 0)
        GTEST_SKIP() << "/run/lock no se puede escribir";
    const std::string fichero = ejecutar::fichero_cerrojo("/run/lock", placa.ruta());
    std::atomic<pid_t> visto{0};
    EnMarcha marcha([&](std::atomic<pid_t> &pid) {
        ejecutar::Opciones o;
        o.al_arrancar = [&](pid_t p) {
            pid = p;
            visto = p;
        };
        return darvel({"watch", "0x40", "-i", "0.01"}, o);
    });
    ASSERT_TRUE(placa.esperar_peticiones(2, 10000ms));
    char pid[16];
    std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(visto.load()));
    EXPECT_EQ(ejecutar::leer_fichero(fichero), pid);
    marcha.senal(GetParam());
    const auto r = marcha.esperar();
    EXPECT_NE(access(fichero.c_str(), F_OK), 0) << r.errores;
}

INSTANTIATE_TEST_SUITE_P(Herramienta, Senales, testing::Values(SIGINT, SIGTERM),
                         [](const auto &i) { return std::string(sigabbrev_np(i.param)); });

// ---- Every output error is 74 ----

class SalidaLlena : public Herramienta, public testing::WithParamInterface<std::string> {};

TEST_P(SalidaLlena, Da74)
{
    std::string orden = "LC_ALL=C.UTF-8 " DARVEL_PROGRAMA " -q -d " + placa.ruta() + " " + GetParam();
    EXPECT_EQ(ejecutar::sistema(orden + " >/dev/full 2>/dev/null"), 74) << orden;
    if (GetParam().find("/dev/full") == std::string::npos) {
        EXPECT_EQ(ejecutar::sistema(orden + " >/dev/null 2>/dev/null"), 0) << orden;
    }
}

INSTANTIATE_TEST_SUITE_P(Herramienta, SalidaLlena,
                         testing::Values("load 0 32", "load 0", "--json load 0 4", "id", "--json id",
                                         "ping -c 2", "--json store 0 1",
                                         "load 0 4 -o /dev/full"),
                         [](const auto &i) { return std::to_string(i.index); });

// Output that did not go out: the failure is said, never a summary of success.
TEST_F(Herramienta, SalidaLlenaSinResumenDeExito)
{
    for (const std::string args : {"load 0 32", "--json store 0 1"}) {
        SCOPED_TRACE(args);
        const std::string errores = carpeta / "errores";
        const std::string orden = "LC_ALL=C.UTF-8 " DARVEL_PROGRAMA " -d " + placa.ruta() + " " + args +
                                  " >/dev/full 2>" + errores;
        EXPECT_EQ(ejecutar::sistema(orden), 74);
        EXPECT_EQ(ejecutar::leer_fichero(errores),
                  "darvel: no se puede escribir la salida estándar: No space left on device\n");
    }
}

// ---- Input files: what is read, how far, and as what ----

struct Entrada {
    const char *nombre;
    const char *fichero;     // in the scratch folder, or an absolute path
    std::string contenido;   // written there unless `fichero` is absolute; "<carpeta>" makes one
    std::vector<std::string> opciones;
    int estado;
    const char *en_errores;  // expected on standard error ("" for nothing to check)
    std::size_t escritos;    // bytes that reach the board
};

class Entradas : public Herramienta, public testing::WithParamInterface<Entrada> {};

TEST_P(Entradas, SeLeenAcotadasYPorSuNombre)
{
    const auto &c = GetParam();
    std::string ruta = c.fichero;
    if (ruta[0] != '/') {
        ruta = carpeta / c.fichero;
        if (c.contenido == "<carpeta>")
            ASSERT_EQ(mkdir(ruta.c_str(), 0755), 0);
        else
            ejecutar::escribir_fichero(ruta, c.contenido);
    }
    std::vector<std::string> args{"upload", ruta};
    args.insert(args.end(), c.opciones.begin(), c.opciones.end());
    const auto r = darvel(args);
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    EXPECT_NE(r.errores.find(c.en_errores), std::string::npos) << r.errores;
    EXPECT_EQ(cuantas(placa.peticiones(), 'S'), c.escritos);
}

const std::string kElf = std::string("\x7F" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0", 16) + "resto";

const Entrada kEntradas[] = {
    {"carpeta", "dir", "<carpeta>", {}, 66, "Is a directory", 0},
    {"dev_zero_bin", "/dev/zero", "", {"-f", "bin"}, 65, "más de 65536 bytes", 0},
    {"bin_grande", "f.bin", std::string(65537, 'x'), {}, 65, "más de 65536 bytes", 0},
    {"bin_justo_no_cabe_tras_1", "f.bin", std::string(65536, 'x'), {"--addr", "1"}, 65,
     "no cabe en la memoria de la placa", 0},
    {"texto_grande", "f.s19", std::string(5 << 20, '\n'), {}, 65, "más de 4194304 bytes", 0},
    {"bin_que_empieza_por_s", "f.bin", "S1 no es un registro", {}, 0, "", 20},
    {"bin_que_empieza_por_dos_puntos", "f.bin", ":00", {}, 0, "", 3},
    {"ihx", "f.ihx", ":03001000616263C7\n:00000001FF\n", {}, 0, "", 3},
    {"sin_formato", "datos", "\x01\x02\x03", {}, 65, "-f bin o la extensión .bin", 0},
    {"sin_formato_con_addr", "datos", "\x01\x02\x03", {"--addr", "0x10"}, 65, "-f bin", 0},
    {"sin_formato_con_f_bin", "datos", "\x01\x02\x03", {"-f", "bin"}, 0, "", 3},
    {"elf", "firmware.elf", kElf, {}, 65, "es un fichero ELF, no una imagen de memoria (conviértalo con objcopy -O srec)", 0},
    {"elf_llamado_s19", "firmware.s19", kElf, {}, 65, "objcopy -O srec", 0},
};

INSTANTIATE_TEST_SUITE_P(Herramienta, Entradas, testing::ValuesIn(kEntradas),
                         [](const auto &i) { return std::string(i.param.nombre); });

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// An endless input stays within a small memory (the sanitizers reserve
// far more address space than this, so the check runs without them).
TEST_F(Herramienta, DevZeroNoCreceEnMemoria)
{
    const std::string orden = "ulimit -v 200000; " DARVEL_PROGRAMA " -d " + placa.ruta() +
                              " upload -f bin /dev/zero 2>/dev/null";
    EXPECT_EQ(ejecutar::sistema(orden), 65);
}
#endif

// File names that are not UTF-8 go into JSON as replacement characters.
TEST_F(Herramienta, JsonConNombreQueNoEsUtf8)
{
    const std::string ruta = carpeta / "caf\xE9.bin";
    ejecutar::escribir_fichero(ruta, "hola");
    auto r = darvel({"--json", "upload", ruta});
    ASSERT_EQ(r.estado, 0) << r.errores;
    auto j = nlohmann::json::parse(r.salida);
    EXPECT_EQ(j["file"], carpeta / "caf\xEF\xBF\xBD.bin");
    EXPECT_EQ(j["written"], 4);
    r = darvel({"--json", "-q", "load", "0", "4", "-o", ruta});
    ASSERT_EQ(r.estado, 0) << r.errores;
    j = nlohmann::json::parse(r.salida);
    EXPECT_EQ(j["file"], carpeta / "caf\xEF\xBF\xBD.bin");
    EXPECT_EQ(ejecutar::leer_fichero(ruta), "hola");
}

// ---- With --json, a failure is one document too ----

struct FalloJson {
    const char *nombre;
    std::vector<std::string> args;  // "FICHERO": a 10-byte bin file
    int estado;
    const char *error;              // the start of "error"
    nlohmann::json campos;          // fields that it carries besides
};

class FallosEnJson : public Herramienta, public testing::WithParamInterface<FalloJson> {};

TEST_P(FallosEnJson, UnDocumentoConLoHecho)
{
    const auto &c = GetParam();
    auto args = con_fichero(c.args, "0123456789");
    args.insert(args.begin(), {"--json", "-r", "0"});
    // Four requests answered, then none.
    responder_solo(4);
    const auto r = darvel(args);
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    ASSERT_EQ(lineas(r.salida).size(), 1u) << r.salida;
    const auto j = nlohmann::json::parse(r.salida);
    EXPECT_EQ(r.salida.rfind(R"({"ok":false,"status":)", 0), 0u) << r.salida;
    EXPECT_EQ(j["status"], c.estado);
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.error, 0), 0u) << r.salida;
    for (const auto &[k, v] : c.campos.items())
        EXPECT_EQ(j[k], v) << k << " en " << r.salida;
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, FallosEnJson,
    testing::Values(
        FalloJson{"load", {"load", "0", "10"}, 1, "la placa no responde (LOAD de 0x0004",
                  {{"addr", 0}, {"count", 10}, {"read", 4}}},
        FalloJson{"upload", {"upload", "FICHERO"}, 1, "la placa no responde (STORE de 0x0004",
                  {{"format", "bin"}, {"total", 10}, {"written", 4}, {"verified", 0}}},
        FalloJson{"store_verify", {"store", "0", "1", "2", "3", "--verify"}, 1,
                  "la placa no responde (LOAD de 0x0001", {{"written", 3}, {"verified", 1}}},
        FalloJson{"watch", {"watch", "0", "-i", "0"}, 1, "la placa no responde (LOAD de 0x0000",
                  {{"addr", 0}}},
        FalloJson{"fichero_malo", {"upload", "no-esta.s19"}, 66, "no se puede leer no-esta.s19",
                  {{"written", 0}}},
        FalloJson{"uso", {"load", "1e3"}, 64, "la dirección no es un número", {}}),
    [](const auto &i) { return std::string(i.param.nombre); });

TEST_F(Herramienta, JsonDeDispositivoQueNoSeAbre)
{
    const auto r = ejecutar::correr(DARVEL_PROGRAMA, {"--json", "-d", carpeta / "no-esta", "id"});
    EXPECT_EQ(r.estado, 74);
    const auto j = nlohmann::json::parse(r.salida);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["status"], 74);
}

// ---- Messages in the locale's character set ----

struct Juego {
    const char *nombre;
    const char *locale;  // LC_ALL; "latin1": one made for the test
    std::string linea;   // expected in the help text
};

class JuegoDeCaracteres : public Herramienta, public testing::WithParamInterface<Juego> {};

TEST_P(JuegoDeCaracteres, ElDelLocale)
{
    const auto &c = GetParam();
    ejecutar::Opciones o;
    if (std::string(c.locale) == "latin1") {
        const std::string dir = carpeta / "locales";
        mkdir(dir.c_str(), 0755);
        if (ejecutar::sistema("localedef -i es_ES -f ISO-8859-1 " + dir +
                              "/es_ES.ISO-8859-1 >/dev/null 2>&1") > 1)
            GTEST_SKIP() << "localedef no puede hacer es_ES.ISO-8859-1";
        o.entorno = {{"LOCPATH", dir}, {"LC_ALL", "es_ES.ISO-8859-1"}};
    } else {
        o.entorno = {{"LC_ALL", c.locale}};
    }
    auto r = darvel({"--help"}, o);
    EXPECT_EQ(r.estado, 0);
    EXPECT_NE(r.salida.find(c.linea), std::string::npos) << r.salida;
    r = darvel({"load", "0x1g"}, o);
    EXPECT_EQ(r.estado, 64);
    EXPECT_NE(r.errores.find("0x1g"), std::string::npos);
    // Numbers stay as scripts read them, whatever the locale.
    r = darvel({"ping"}, o);
    EXPECT_TRUE(linea_ping(lineas(r.salida)[0])) << r.salida;
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, JuegoDeCaracteres,
    testing::Values(Juego{"utf8", "C.UTF-8", "por la l\xC3\xADnea serie"},
                    Juego{"c_latin1", "C", "por la l\xEDnea serie"},
                    Juego{"latin1", "latin1", "por la l\xEDnea serie"}),
    [](const auto &i) { return std::string(i.param.nombre); });

// ---- Usage errors say what is wrong, in Spanish ----

struct MalUso {
    std::vector<std::string> args;
    // The first line, behind "darvel: ".  In both, DISP stands for the
    // board's device (given first) and OTRO for a link to it.
    const char *mensaje;
};

class UsoEnEspanol : public Herramienta, public testing::WithParamInterface<MalUso> {};

TEST_P(UsoEnEspanol, DiceQueEstaMal)
{
    const auto &c = GetParam();
    const std::string otro = carpeta / "otro";
    ASSERT_EQ(symlink(placa.ruta().c_str(), otro.c_str()), 0);
    const auto poner = [&](std::string s) {
        for (const auto &[que, por] : {std::pair{"DISP", placa.ruta()}, std::pair{"OTRO", otro}})
            for (std::size_t i = 0; (i = s.find(que, i)) != std::string::npos; i += por.size())
                s.replace(i, std::string(que).size(), por);
        return s;
    };
    std::vector<std::string> args;
    for (const auto &a : c.args)
        args.push_back(poner(a));
    const auto r = darvel(args);
    EXPECT_EQ(r.estado, 64);
    ASSERT_FALSE(lineas(r.errores).empty());
    EXPECT_EQ(lineas(r.errores)[0], "darvel: " + poner(c.mensaje));
    EXPECT_TRUE(placa.bytes_recibidos().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, UsoEnEspanol,
    testing::Values(
        MalUso{{"load", "1e3"}, "la dirección no es un número (decimal, o hexadecimal con 0x): 1e3"},
        MalUso{{"load", "0x10000"}, "dirección fuera de 0..0xFFFF: 0x10000"},
        MalUso{{"load", "-1"}, "dirección fuera de 0..0xFFFF: -1"},
        MalUso{{"load", "0", "dos"}, "la cantidad no es un número (decimal, o hexadecimal con 0x): dos"},
        MalUso{{"store", "0", "0x1g"}, "el byte no es un número (decimal, o hexadecimal con 0x): 0x1g"},
        MalUso{{"-r", "x", "id"}, "el número de reintentos no es un número (decimal, o hexadecimal con 0x): x"},
        MalUso{{"ping", "-i", "1s"}, "el intervalo no es un número de segundos: 1s"},
        MalUso{{"-w", "-1", "id"}, "segundos fuera de 0..86400: -1"},
        MalUso{{"-d", "", "id"}, "-d: la ruta del dispositivo está vacía"},
        MalUso{{"--device=", "id"}, "--device: la ruta del dispositivo está vacía"},
        MalUso{{"--nada", "id"}, "opción desconocida: --nada"},
        MalUso{{"load", "0", "--nada"}, "opción desconocida: --nada"},
        MalUso{{"nada"}, "orden desconocida: nada"},
        MalUso{{"load", "0", "-r"}, "falta el valor de -r"},
        MalUso{{"id", "--json", "-w", "x"}, "la espera no es un número de segundos: x"},
        MalUso{{"load", "0", "-o"}, "falta el valor de -o"},
        MalUso{{"--json=si", "id"}, "--json no lleva valor"},
        MalUso{{"id", "1"}, "sobra el argumento 1"},
        MalUso{{"-d", "DISP", "id"}, "el dispositivo DISP se ha dado dos veces"},
        MalUso{{"--device", "DISP", "ping"}, "el dispositivo DISP se ha dado dos veces"},
        MalUso{{"-d", "OTRO", "id"}, "DISP y OTRO son el mismo dispositivo"}),
    [](const auto &i) { return std::to_string(i.index); });

// ---- The bar fits the terminal ----

class Anchura : public Herramienta, public testing::WithParamInterface<unsigned short> {};

TEST_P(Anchura, LaBarraNoPasaDeLaLinea)
{
    const unsigned short columnas = GetParam();
    ejecutar::escribir_fichero(carpeta / "f.bin", std::string(1000, 'x'));
    ejecutar::Opciones o;
    o.errores_en_terminal = true;
    o.columnas = columnas;
    const auto r = darvel({"upload", carpeta / "f.bin"}, o);
    ASSERT_EQ(r.estado, 0) << r.errores;
    ASSERT_NE(r.errores.find(" bytes"), std::string::npos) << r.errores;
    // Every stretch between carriage returns, as the terminal shows it.
    std::string trozo;
    auto revisar = [&] {
        std::string visto;
        for (std::size_t i = 0; i < trozo.size(); ++i) {
            if (trozo[i] == '\033' && trozo.compare(i, 3, "\033[K") == 0)
                i += 2;
            else
                visto += trozo[i];
        }
        // The bar's lines (the summary after it is a message, which may wrap).
        if (visto.rfind("escribiendo", 0) == 0 || visto.rfind("comprobando", 0) == 0) {
            EXPECT_LT(visto.size(), columnas) << "«" << visto << "»";
        }
        trozo.clear();
    };
    for (char ch : r.errores) {
        if (ch == '\r' || ch == '\n')
            revisar();
        else
            trozo += ch;
    }
    revisar();
}

INSTANTIATE_TEST_SUITE_P(Herramienta, Anchura, testing::Values(40, 60, 25, 12),
                         [](const auto &i) { return std::to_string(i.param); });

// ---- Ctrl-C: the bar goes, one line tells how far, the signal ends it ----

struct Corte {
    const char *nombre;
    std::vector<std::string> args;  // "FICHERO": a 300-byte bin file
    const char *parcial;            // behind "darvel: interrumpido: ", up to the first number
    const char *de;                 // " de 300 bytes antes de parar"
};

class CtrlC : public Herramienta, public testing::WithParamInterface<Corte> {};

TEST_P(CtrlC, BorraLaBarraYDiceCuanto)
{
    const auto &c = GetParam();
    auto args = con_fichero(c.args, std::string(300, 'x'));
    placa.por_defecto(Accion::tarde(2ms));
    EnMarcha marcha([&](std::atomic<pid_t> &pid) {
        ejecutar::Opciones o;
        o.errores_en_terminal = true;
        o.al_arrancar = [&](pid_t p) { pid = p; };
        return darvel(args, o);
    });
    ASSERT_TRUE(placa.esperar_peticiones(30, 10000ms));
    marcha.senal(SIGINT);
    const auto r = marcha.esperar();
    EXPECT_EQ(r.senal, SIGINT) << r.errores;
    // The bar is taken off, then the line, and nothing after it.
    const std::string cabeza = std::string("\r\033[Kdarvel: interrumpido: ") + c.parcial;
    const auto p = r.errores.rfind(cabeza);
    ASSERT_NE(p, std::string::npos) << r.errores;
    const std::string resto = r.errores.substr(p + cabeza.size());
    const auto fin = resto.find(c.de);
    ASSERT_NE(fin, std::string::npos) << resto;
    EXPECT_EQ(resto.substr(fin), std::string(c.de) + "\n");
    const std::string hechos = resto.substr(0, fin);
    ASSERT_FALSE(hechos.empty());
    for (char ch : hechos)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch))) << resto;
    EXPECT_LT(std::stoul(hechos), 300u);
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, CtrlC,
    testing::Values(Corte{"upload", {"upload", "FICHERO"}, "escritos ", " de 300 bytes antes de parar"},
                    Corte{"load", {"load", "0", "300"}, "leídos ", " de 300 bytes antes de parar"}),
    [](const auto &i) { return std::string(i.param.nombre); });

// A Ctrl-C that lands just after an answer, between the look at the flag
// and the wait for the next request, still ends watch at once: the case is
// run with the signal at a range of moments after the board's answer, and
// with an interval far longer than the bound on the run.
TEST_F(Herramienta, WatchNoPierdeUnCtrlCAntesDeDormir)
{
    for (int retraso_us = 0; retraso_us < 3000; retraso_us += 25) {
        std::atomic<pid_t> pid{0};
        std::vector<std::thread> senales;
        std::mutex m;
        placa.guion([&](const placa_sim::Peticion &) -> std::optional<Accion> {
            std::lock_guard<std::mutex> l(m);
            if (senales.empty())
                senales.emplace_back([&pid, retraso_us] {
                    std::this_thread::sleep_for(std::chrono::microseconds(retraso_us));
                    if (pid > 0)
                        kill(pid, SIGINT);
                });
            return std::nullopt;
        });
        ejecutar::Opciones o;
        o.al_arrancar = [&](pid_t p) { pid = p; };
        o.limite = 3000ms;  // the interval is an hour
        const auto r = darvel({"watch", "0", "-i", "3600"}, o);
        {
            std::lock_guard<std::mutex> l(m);
            for (auto &s : senales)
                s.join();
        }
        placa.guion(nullptr);
        EXPECT_EQ(r.estado, 0) << "Ctrl-C " << retraso_us << " us tras la respuesta: " << r.errores;
        EXPECT_LE(lineas(r.salida).size(), 1u) << r.salida;
    }
}

}  // namespace

namespace {

// ---- Why a request failed, from the line's reason; the line's limit ----

struct Causa {
    const char *nombre;
    Accion accion;                  // what the board does with every request
    std::vector<std::string> args;  // behind -r 0; "FICHERO": a 10-byte bin file
    int estado;
    const char *mensaje;            // on standard error ("" for none)
};

class Causas : public Herramienta, public testing::WithParamInterface<Causa> {};

TEST_P(Causas, DicenPorQue)
{
    const auto &c = GetParam();
    auto args = con_fichero(c.args, "0123456789");
    args.insert(args.begin(), {"-r", "0"});
    placa.por_defecto(c.accion);
    const auto r = darvel(args);
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    EXPECT_NE(r.errores.find(c.mensaje), std::string::npos) << r.errores;
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, Causas,
    testing::Values(
        Causa{"sin_respuesta", Accion::silencio(), {"load", "0x10"}, 1,
              "darvel: la placa no responde (LOAD de 0x0010, 1 intento)\n"},
        Causa{"otro_primer_byte", Accion::primer_byte('A'), {"load", "0x10"}, 2,
              "darvel: respuesta inesperada 0x41 a LOAD de 0x0010 (1 intento)\n"},
        Causa{"respuesta_corta", Accion::crudo({'L'}), {"load", "0x10"}, 2,
              "darvel: respuesta inesperada a LOAD de 0x0010 (1 intento)\n"},
        Causa{"linea_colgada", Accion::colgar(), {"load", "0x10"}, 74,
              "darvel: la línea se cerró (¿se desconectó el adaptador?) en LOAD de 0x0010\n"},
        Causa{"colgada_en_upload", Accion::colgar(), {"upload", "FICHERO"}, 74,
              "escritos 0 de 10 bytes antes de parar"},
        Causa{"tarde_sin_timeout", Accion::tarde(150ms), {"id"}, 1, "la placa no responde (ID"},
        Causa{"tarde_con_timeout", Accion::tarde(150ms), {"--timeout", "400", "id"}, 0, ""},
        Causa{"timeout_corto", Accion::tarde(30ms), {"--timeout", "10", "id"}, 1,
              "la placa no responde (ID"},
        Causa{"ping_erroneo", Accion::primer_byte('A'), {"ping", "-c", "2"}, 2,
              "darvel: respuesta inesperada 0x41 a PING (1 intento)\n"
              "darvel: respuesta inesperada 0x41 a PING (1 intento)\n"}),
    [](const auto &i) { return std::string(i.param.nombre); });

// A shared line: another program's shared run goes on between this one's
// requests, and a program that holds the line keeps a shared one out.
TEST_F(Herramienta, LineaCompartida)
{
    Resultado otro;
    std::thread hilo([&] { otro = darvel({"--shared", "-q", "ping", "-c", "40", "-i", "0.005"}); });
    ASSERT_TRUE(placa.esperar_peticiones(3, 10000ms));
    const auto r = darvel({"--shared", "id"});
    hilo.join();
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.salida, "DV-GENERIC-68HC11E2-BRAMEL-1\n");
    EXPECT_EQ(otro.estado, 0) << otro.errores;
    EXPECT_EQ(cuantas(placa.peticiones(), 'P'), 40u);

    Retenedor retenedor(placa.ruta());
    const auto ocupada = darvel({"--shared", "id"});
    EXPECT_EQ(ocupada.estado, 75) << ocupada.errores;
    EXPECT_NE(ocupada.errores.find("está en uso por el proceso " + std::to_string(retenedor.pid())),
              std::string::npos)
        << ocupada.errores;
}

// Ctrl-C ends a shared line's wait for its turn at once, at the open and
// at a request (the holder came between two), and the run ends by it as
// anywhere else; the wait itself is far longer than the bound on the run.
class TurnoCompartido : public Herramienta, public testing::WithParamInterface<bool> {};

TEST_P(TurnoCompartido, CtrlCTerminaLaEspera)
{
    const bool en_peticion = GetParam();
    std::optional<Retenedor> retenedor;
    if (!en_peticion)
        retenedor.emplace(placa.ruta());
    EnMarcha marcha([&](std::atomic<pid_t> &pid) {
        ejecutar::Opciones o;
        o.al_arrancar = [&](pid_t p) { pid = p; };
        o.limite = 10000ms;
        return darvel({"--shared", "-w", "60", "ping", "-c", "100000", "-i", "0.01"}, o);
    });
    if (en_peticion) {
        ASSERT_TRUE(placa.esperar_peticiones(3, 10000ms));
        retenedor.emplace(placa.ruta(), true);
    }
    std::this_thread::sleep_for(500ms);  // into its wait
    const auto antes = placa.peticiones().size();
    marcha.senal(SIGINT);
    const auto r = marcha.esperar();
    EXPECT_EQ(r.senal, SIGINT) << r.errores;
    EXPECT_EQ(placa.peticiones().size(), antes);
}

INSTANTIATE_TEST_SUITE_P(Herramienta, TurnoCompartido, testing::Values(false, true),
                         [](const auto &i) { return i.param ? "en_peticion" : "al_abrir"; });

}  // namespace

namespace {

// ---- Several devices at once ----

class VariasPlacas : public testing::Test {
protected:
    void hacer(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            placas.push_back(std::make_unique<placa_sim::Placa>());
    }
    Resultado darvel(std::vector<std::string> args, ejecutar::Opciones o = {})
    {
        std::vector<std::string> d;
        for (const auto &p : placas)
            d.insert(d.end(), {"-d", p->ruta()});
        args.insert(args.begin(), d.begin(), d.end());
        o.entorno.insert(o.entorno.begin(), {"LC_ALL", "C.UTF-8"});
        return ejecutar::correr(DARVEL_PROGRAMA, args, o);
    }

    std::vector<std::unique_ptr<placa_sim::Placa>> placas;
    ejecutar::Carpeta carpeta;
};

enum class Como { bien, muda, mala };

struct Varias {
    const char *nombre;
    std::vector<Como> placas;
    bool json;
    int estado;  // the first failed device's, in the order given
};

class TresPlacas : public VariasPlacas, public testing::WithParamInterface<Varias> {};

TEST_P(TresPlacas, CadaUnaLoSuyo)
{
    const auto &c = GetParam();
    hacer(c.placas.size());
    for (std::size_t i = 0; i < c.placas.size(); ++i) {
        if (c.placas[i] == Como::muda)
            placas[i]->por_defecto(Accion::silencio());
        if (c.placas[i] == Como::mala)
            placas[i]->por_defecto(Accion::primer_byte('A'));
        placas[i]->identidad(0x20, 0x10, static_cast<std::uint8_t>(0x11 + i));  // versions 1, 2, 3
    }
    std::vector<std::string> args{"-r", "0", "id"};
    if (c.json)
        args.insert(args.begin(), "--json");
    const auto r = darvel(args);
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    std::size_t ultimo_error = 0;
    const auto salida = lineas(r.salida);
    nlohmann::json docs;
    if (c.json) {
        ASSERT_EQ(salida.size(), 1u) << r.salida;
        docs = nlohmann::json::parse(r.salida);
        ASSERT_EQ(docs.size(), c.placas.size()) << r.salida;
    }
    std::vector<std::string> esperadas;
    for (std::size_t i = 0; i < c.placas.size(); ++i) {
        const std::string ruta = placas[i]->ruta();
        const std::string id = "DV-GENERIC-68HC11E2-BRAMEL-" + std::to_string(i + 1);
        if (c.placas[i] == Como::bien) {
            esperadas.push_back(ruta + ": " + id);
            if (c.json) {
                EXPECT_EQ(docs[i]["device"], ruta);
                EXPECT_EQ(docs[i]["version"], i + 1);
            }
            continue;
        }
        const std::string porque = c.placas[i] == Como::muda ? "la placa no responde (ID, 1 intento)"
                                                            : "respuesta inesperada 0x41 a ID (1 intento)";
        const auto p = r.errores.find("darvel: " + ruta + ": " + porque + "\n");
        ASSERT_NE(p, std::string::npos) << r.errores;
        EXPECT_GE(p, ultimo_error) << "en el orden dado: " << r.errores;
        ultimo_error = p;
        if (c.json) {
            EXPECT_EQ(docs[i]["device"], ruta);
            EXPECT_EQ(docs[i]["ok"], false);
            EXPECT_EQ(docs[i]["status"], c.placas[i] == Como::muda ? 1 : 2);
            EXPECT_EQ(docs[i]["error"], porque);
        }
    }
    if (!c.json) {
        auto vistas = salida;
        std::sort(vistas.begin(), vistas.end());
        std::sort(esperadas.begin(), esperadas.end());
        EXPECT_EQ(vistas, esperadas) << r.salida;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Herramienta, TresPlacas,
    testing::Values(Varias{"texto", {Como::bien, Como::bien, Como::bien}, false, 0},
                    Varias{"json", {Como::bien, Como::bien, Como::bien}, true, 0},
                    Varias{"una_muda", {Como::bien, Como::muda, Como::bien}, false, 1},
                    Varias{"muda_y_mala", {Como::bien, Como::muda, Como::mala}, false, 1},
                    Varias{"mala_y_muda_json", {Como::mala, Como::bien, Como::muda}, true, 2}),
    [](const auto &i) { return std::string(i.param.nombre); });

// Every line of a hex dump carries its device.
TEST_F(VariasPlacas, VolcadoLineaALinea)
{
    hacer(2);
    placas[0]->escribir(0x10, 0xAA);
    placas[1]->escribir(0x10, 0xBB);
    const auto r = darvel({"-q", "load", "0", "20"});
    ASSERT_EQ(r.estado, 0) << r.errores;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string d = placas[i]->ruta() + ": ";
        const std::string b = i == 0 ? "aa" : "bb";
        EXPECT_NE(r.salida.find(d + "00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"),
                  std::string::npos) << r.salida;
        EXPECT_NE(r.salida.find(d + "00000010  " + b + " 00 00 00"), std::string::npos) << r.salida;
        EXPECT_NE(r.salida.find(d + "00000014\n"), std::string::npos) << r.salida;
    }
    EXPECT_EQ(lineas(r.salida).size(), 6u) << r.salida;
    EXPECT_EQ(darvel({"load", "0", "2", "-o", carpeta / "x.bin"}).estado, 64);
}

// A gang upload with verify: every board gets the whole file, on a
// terminal one bar counts the bytes of all of them, and at the end there
// is one line per board.
TEST_F(VariasPlacas, SubidaEnGrupoConVerify)
{
    hacer(4);
    for (const auto &p : placas)
        p->por_defecto(Accion::tarde(1ms));  // each board's run lasts well over 0.6 s
    const auto datos = al_azar(300, 21);
    ejecutar::escribir_fichero(carpeta / "f.bin", como_texto(datos));
    ejecutar::Opciones o;
    o.errores_en_terminal = true;
    const auto r = darvel({"upload", carpeta / "f.bin", "--addr", "0x100"}, o);
    ASSERT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.salida, "");
    for (const auto &p : placas) {
        std::vector<std::uint8_t> v;
        for (std::size_t i = 0; i < datos.size(); ++i)
            v.push_back(p->leer(static_cast<std::uint16_t>(0x100 + i)));
        EXPECT_EQ(v, datos) << p->ruta();
        EXPECT_EQ(cuantas(p->peticiones(), 'S'), datos.size());
        EXPECT_EQ(cuantas(p->peticiones(), 'L'), datos.size());
    }
    // At once: every board's first request came before any board's last.
    for (const auto &p : placas)
        for (const auto &q : placas)
            EXPECT_LT(p->peticiones().front().cuando, q->peticiones().back().cuando);
    // One bar: written and verified bytes of the four boards.
    EXPECT_NE(r.errores.find("4 placas 2400/2400 bytes ["), std::string::npos) << r.errores;
    EXPECT_EQ(r.errores.find("escribiendo"), std::string::npos) << r.errores;
    // Then the bar goes and one line per board follows, in the order given.
    const auto fin = r.errores.rfind("\r\033[K");
    ASSERT_NE(fin, std::string::npos);
    const auto ls = lineas(r.errores.substr(fin + 4));
    ASSERT_EQ(ls.size(), placas.size()) << r.errores;
    for (std::size_t i = 0; i < placas.size(); ++i)
        EXPECT_EQ(ls[i].rfind(placas[i]->ruta() + ": " + carpeta / "f.bin" +
                                  ": 300 bytes en 1 bloque escritos y comprobados en ", 0),
                  0u)
            << ls[i];
}

}  // namespace

namespace {

// -w also waits for a device that is not there yet.
struct Ausente {
    const char *nombre;
    std::vector<std::string> espera;
    bool terminal;
    int estado;
    bool aviso;  // says once that it waits for the device to appear
};

class Aparece : public testing::TestWithParam<Ausente> {};

TEST_P(Aparece, EsperaAQueExista)
{
    const auto &c = GetParam();
    ejecutar::Carpeta carpeta;
    const std::string ruta = carpeta / "tarde";
    std::unique_ptr<placa_sim::Placa> placa;
    std::thread llega([&] {
        std::this_thread::sleep_for(400ms);
        placa_sim::Config config;
        config.enlace = ruta;
        placa = std::make_unique<placa_sim::Placa>(config);
    });
    std::vector<std::string> args = c.espera;
    args.insert(args.end(), {"-d", ruta, "id"});
    ejecutar::Opciones o;
    o.errores_en_terminal = c.terminal;
    o.entorno = {{"LC_ALL", "C.UTF-8"}};
    const auto r = ejecutar::correr(DARVEL_PROGRAMA, args, o);
    llega.join();
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    if (c.estado == 0) {
        EXPECT_EQ(r.salida, "DV-GENERIC-68HC11E2-BRAMEL-1\n");
    } else {
        EXPECT_NE(r.errores.find("no se puede abrir el dispositivo " + ruta + ": No such file or directory"),
                  std::string::npos)
            << r.errores;
    }
    const std::string aviso = "darvel: esperando hasta 5 s a que aparezca " + ruta + "\n";
    const auto p = r.errores.find(aviso);
    EXPECT_EQ(p != std::string::npos, c.aviso) << r.errores;
    if (c.aviso) {
        EXPECT_EQ(r.errores.find(aviso, p + 1), std::string::npos) << r.errores;
    }
}

INSTANTIATE_TEST_SUITE_P(Herramienta, Aparece,
                         testing::Values(Ausente{"sin_espera", {}, false, 74, false},
                                         Ausente{"espera_corta", {"-w", "0.1"}, false, 74, false},
                                         Ausente{"espera", {"-w", "5"}, false, 0, false},
                                         Ausente{"espera_en_terminal", {"-w", "5"}, true, 0, true}),
                         [](const auto &i) { return std::string(i.param.nombre); });

}  // namespace
