// The port listing, the probe, the device selectors and the latency timer,
// on a fake sysfs and /dev built in a temporary folder from
// arbol_puertos.json (the Python suite builds the same tree), with every
// tty's device node a link to a simulated board's pseudo-terminal.
#include "puertos.h"

#include "ejecutar.h"

#include "darvelh.h"
#include "placa_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using placa_sim::Accion;
using Tipo = puertos::Resolucion::Tipo;
using Estado = puertos::Latencia::Estado;
using namespace std::chrono_literals;

const fs::path kDatos = DARVEL_DATOS_PUERTOS;

// A file that cannot be opened leaves an empty stream, which json::parse rejects with an
// exception, so a wrong path fails while the fixture is being built and not later as an empty
// tree.
json leer_json(const fs::path &p)
{
    std::ifstream in(p);
    return json::parse(in);
}

// The text comes back with its final newline, which is why the timer checks compare with "16\n"
// and "1\n". A file that cannot be opened gives an empty string and no error; the wait on
// /proc/PID/comm further down relies on that.
std::string leer(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Ends the value with a newline, as sysfs attributes do, and makes the missing parent directories.
// An existing file is truncated, so the tests also use this to change an attribute of a finished
// tree.
void escribir(const fs::path &p, const std::string &s)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s << "\n";
}

// The target comes first and the link second, as in symlink(2). The target is stored as given and
// need not exist; a relative one is resolved from the link's own directory. An existing link makes
// create_symlink throw, so callers that may come twice to one place check first.
void enlazar(const fs::path &destino, const fs::path &enlace)
{
    fs::create_directories(enlace.parent_path());
    fs::create_symlink(destino, enlace);
}

// The `driver` link of a device to its driver's directory, made if absent.
void driver(const fs::path &disp, const fs::path &dir_driver)
{
    fs::create_directories(dir_driver);
    // Several ttys can hang from one device, which then comes here more than once; without the
    // check the second link would throw. is_symlink looks at the link itself and not at what it
    // leads to.
    if (!fs::is_symlink(disp / "driver"))
        enlazar(dir_driver, disp / "driver");
}

// The bytes that hexadecimal text stands for.
std::string bytes_de(const std::string &hex)
{
    std::string s;
    // Two digits make one byte: "44e9" gives 0x44 and 0xE9. A last odd digit is dropped. This is
    // how the description carries attribute bytes that are not valid UTF-8, which a JSON string
    // cannot hold.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return s;
}

std::string sustituir(std::string s, const std::string &que, const std::string &por)
{
    // The search goes on after the inserted text, so a replacement that contains `que` is not
    // replaced again. `que` must not be empty: find would match at each position and the string
    // would grow without end.
    for (std::size_t i = 0; (i = s.find(que, i)) != std::string::npos; i += por.size())
        s.replace(i, que.size(), por);
    return s;
}

// The ID codes of the boards behind the fake ports; the others keep silent.
placa_sim::Config codigos(std::uint8_t is, std::uint8_t im, std::uint8_t ipv)
{
    placa_sim::Config c;
    c.is = is;
    c.im = im;
    c.ipv = ipv;
    return c;
}
const placa_sim::Config kA = codigos(0x20, 0x10, 0x11);  // DV-GENERIC-68HC11E2-BRAMEL-1
const placa_sim::Config kB = codigos(0x30, 0x30, 0x12);  // DV-TALOSK-P16F876-VANTIO-2
const placa_sim::Config kC = codigos(0x40, 0x20, 0x13);  // DV-QUIRB-68HC08-KESTOR-3
const std::string kIdA = "DV-GENERIC-68HC11E2-BRAMEL-1";
const std::string kIdB = "DV-TALOSK-P16F876-VANTIO-2";
const std::string kIdC = "DV-QUIRB-68HC08-KESTOR-3";
// A tty that is missing here still gets a board, but one that keeps silent. ttyUSB8 and ttyUSB9
// share their codes on purpose: they give the placa: selector a case with two candidates.
const std::map<std::string, placa_sim::Config> kPlacas = {
    {"ttyUSB0", kA}, {"ttyUSB1", kB}, {"ttyUSB8", kC}, {"ttyUSB9", kC}};

// The fake tree of a description (see arbol_puertos.json), removed at the end.
class Arbol {
public:
    explicit Arbol(const json &d)
    {
        // mkdtemp writes the final name over the X's, so this has to be an array of our own and
        // not a pointer to a literal.
        char plantilla[] = "/tmp/darvel-puertos-XXXXXX";
        if (mkdtemp(plantilla) == nullptr)
            throw std::runtime_error("mkdtemp");
        raiz_ = plantilla;
        // Open to every user: the latency test reads it as another one.
        fs::permissions(raiz_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        // The roots are set before construir(), which takes each of its paths from them.
        raices.sysfs = (raiz_ / "sys").string();
        raices.dev = (raiz_ / "dev").string();
        // The destructor does not run for an object whose constructor threw, so a half-built tree
        // has to be removed here before the exception goes on.
        try {
            construir(d);
        } catch (...) {
            std::error_code ec;
            fs::remove_all(raiz_, ec);
            throw;
        }
    }
    ~Arbol()
    {
        // The error_code form keeps a failed removal from throwing out of a destructor. The body
        // runs before the members are destroyed, so the links are gone before the boards close the
        // terminals they lead to.
        std::error_code ec;
        fs::remove_all(raiz_, ec);
    }
    Arbol(const Arbol &) = delete;
    Arbol &operator=(const Arbol &) = delete;

    // Each entry of `usb` and `otros` has a board, even the ttys that the listing leaves out, so a
    // test can check that they were not asked. Any other name, a virtual tty's included, makes
    // at() throw. The reference lasts as long as the tree.
    placa_sim::Placa &placa(const std::string &tty) { return *placas_.at(tty); }
    std::string disp(const std::string &tty) const { return raices.dev + "/" + tty; }

    puertos::Raices raices;

private:
    // Builds the three kinds of tty in the description: those of USB adapters (adapter, interface,
    // and for usb-serial a port device below it), those on other buses, and the virtual ones.
    // tty() finishes the first two; the virtual ones are written here, since they have neither a
    // device nor a board.
    void construir(const json &d)
    {
        const fs::path sys = raices.sysfs;
        for (const auto &u : d["usb"]) {
            const fs::path adaptador = sys / "devices" / u["ruta"].get<std::string>();
            fs::create_directories(adaptador);
            for (const auto &[k, v] : u["atributos"].items())
                escribir(adaptador / k, v.get<std::string>());
            // The copy needs a name: items() keeps a reference to its object, and a temporary
            // returned by value() inside the loop's head could be gone before the first turn.
            const json crudos = u.value("atributos_hex", json::object());
            for (const auto &[k, v] : crudos.items())
                escribir(adaptador / k, bytes_de(v.get<std::string>()));
            for (const auto &q : u["puertos"]) {
                // The attribute holds the interface number as two hexadecimal digits, while the
                // directory name below has it in decimal: interface 10 would be "0a" in
                // bInterfaceNumber and ":1.10" in the path.
                char n[8];
                std::snprintf(n, sizeof n, "%02x", q["interfaz"].get<int>());
                const fs::path interfaz =
                    adaptador / (adaptador.filename().string() + ":1." +
                                 std::to_string(q["interfaz"].get<int>()));
                escribir(interfaz / "bInterfaceNumber", n);
                driver(interfaz, sys / "bus/usb/drivers" / q["driver_interfaz"].get<std::string>());
                fs::path puerto = interfaz;
                // An ACM tty hangs straight from its USB interface. A usb-serial one has a device
                // in between, named after the tty, with a driver of its own on the usb-serial bus;
                // the latency timer belongs to that device. Without the key no file is written,
                // which is how an adapter without a timer looks.
                if (!q.value("acm", false)) {
                    puerto = interfaz / q["tty"].get<std::string>();
                    driver(puerto, sys / "bus/usb-serial/drivers" / q["driver"].get<std::string>());
                    if (q.contains("latency_timer"))
                        escribir(puerto / "latency_timer", q["latency_timer"]);
                }
                // The empty value is a JSON null, whose items() has no elements, so no attributes
                // are written in the class directory.
                tty(puerto, q["tty"], {});
                // The links lie in DEV/serial/by-id, so "../../ttyUSB0" leads back to DEV/ttyUSB0,
                // the same relative form that udev uses. A port may have several by-id names or
                // none, but has one by-path name.
                for (const auto &e : q["by_id"])
                    enlazar("../../" + q["tty"].get<std::string>(),
                            fs::path(raices.dev) / "serial/by-id" / e.get<std::string>());
                enlazar("../../" + q["tty"].get<std::string>(),
                        fs::path(raices.dev) / "serial/by-path" / q["by_path"].get<std::string>());
            }
        }
        for (const auto &o : d["otros"]) {
            fs::path disp = sys / "devices" / o["ruta"].get<std::string>();
            fs::create_directories(disp);
            driver(disp, sys / "bus" / o["bus"].get<std::string>() / "drivers" /
                             o["driver"].get<std::string>());
            const json base = o.value("base", json::array());
            // Each name of `base` is a directory inside the one before, and the tty hangs from the
            // deepest. With two names, the first turn compares 1 < 2 and takes "ctrl", the second
            // 2 < 2 and takes "port". With no names the tty hangs from the bus device itself.
            for (std::size_t i = 0; i < base.size(); ++i) {
                disp /= base[i].get<std::string>();
                fs::create_directories(disp);
                driver(disp, sys / "bus/serial-base/drivers" / (i + 1 < base.size() ? "ctrl" : "port"));
                // Two UARTs of one controller pass through the same directory, and the second must
                // not try to make the link again.
                if (!fs::is_symlink(disp / "subsystem"))
                    enlazar(sys / "bus/serial-base", disp / "subsystem");
            }
            tty(disp, o["tty"], o["atributos"]);
        }
        // A virtual tty has no `device` link in its class directory, and that is what sets it
        // apart from a port with hardware behind it. All of them can carry the same "4:0" because
        // none is entered in dev/char.
        for (const auto &v : d["virtuales"]) {
            const fs::path clase = sys / "devices/virtual/tty" / v.get<std::string>();
            escribir(clase / "dev", "4:0");
            enlazar(clase, sys / "class/tty" / v.get<std::string>());
        }
    }

    // The tty NAME of the device `disp`: its class directory, the class and
    // dev/char links, and its node in DEV, a link to a board's terminal.
    void tty(const fs::path &disp, const json &nombre, const json &atributos)
    {
        const std::string n = nombre.get<std::string>();
        const auto c = kPlacas.find(n);
        // The board is made before the class directory because the tree has to carry the device
        // number of its terminal.
        auto placa = std::make_unique<placa_sim::Placa>(c != kPlacas.end() ? c->second
                                                                           : placa_sim::Config{});
        if (c == kPlacas.end())
            placa->por_defecto(Accion::silencio());
        // stat follows the path to the slave side of the pseudo-terminal, and st_rdev is its real
        // number, for instance 136:5. With that number in `dev` and in dev/char, a program that
        // has opened the node can go from the open device back to this directory, as it would on a
        // real system.
        struct stat st;
        if (stat(placa->ruta_esclavo().c_str(), &st) != 0)
            throw std::runtime_error("stat " + placa->ruta_esclavo());
        const std::string mm =
            std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        const fs::path sys = raices.sysfs;
        const fs::path clase = disp / "tty" / n;
        escribir(clase / "dev", mm);
        for (const auto &[k, v] : atributos.items())
            escribir(clase / k, v.get<std::string>());
        // Resolved from the class directory DISP/tty/NAME, "../.." is DISP, so
        // class/tty/NAME/device leads to the device itself.
        enlazar("../..", clase / "device");
        enlazar(clase, sys / "class/tty" / n);
        enlazar(clase, sys / "dev/char" / mm);
        enlazar(placa->ruta_esclavo(), fs::path(raices.dev) / n);
        // The board must outlive the tree's use: while it is open its terminal exists and no other
        // board can get the same number, so two links in dev/char cannot collide.
        placas_[n] = std::move(placa);
    }

    fs::path raiz_;
    std::map<std::string, std::unique_ptr<placa_sim::Placa>> placas_;
};

// Holds a port's lock, as another program would, for the scope's life.
struct Retenido {
    // The lock is taken by this very process, so the holder that the listing finds is getpid(). A
    // failed open leaves `l` null; a test has to assert it, or it would go on with a port that
    // nobody holds.
    explicit Retenido(const std::string &disp) : l(dv_linea_abrir(disp.c_str(), 0, 0)) {}
    ~Retenido() { dv_linea_cerrar(l); }
    Retenido(const Retenido &) = delete;
    Retenido &operator=(const Retenido &) = delete;
    dv_linea_t *l;
};

// The kernel cuts the name in comm to 15 characters, so it is read from there instead of being
// worked out from the program's path, which could be longer.
std::string mi_orden()
{
    std::string s = leer("/proc/self/comm");
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// The order is kept, so a comparison with a list of names checks the order of the ports too.
std::vector<std::string> nombres(const std::vector<puertos::Puerto> &ps)
{
    std::vector<std::string> v;
    for (const auto &p : ps)
        v.push_back(p.nombre);
    return v;
}

// The reference points into `ps`, which has to stay alive and unchanged meanwhile; the probe test
// also works out a port's position from its address. A missing name throws, so the test fails with
// the name and does not read past the end.
const puertos::Puerto &puerto(const std::vector<puertos::Puerto> &ps, const std::string &n)
{
    const auto it =
        std::find_if(ps.begin(), ps.end(), [&](const puertos::Puerto &p) { return p.nombre == n; });
    if (it == ps.end())
        throw std::runtime_error("no hay " + n);
    return *it;
}

class Puertos : public testing::Test {
protected:
    // Members are built in the order of their declaration, and `arbol` reads `descripcion`, so
    // that order must stay. Each test has a fixture and hence a tree of its own, which it may
    // change without affecting the others.
    Puertos() : descripcion(leer_json(kDatos / "arbol_puertos.json")), arbol(descripcion) {}
    json descripcion;
    Arbol arbol;
};

TEST_F(Puertos, TextoYJsonComoLosEsperados)
{
    // The temporary folder has another name in each run, so the expected files write $DEV where
    // the root of the devices goes, and it is filled in before comparing.
    const auto ps = puertos::listar(arbol.raices);
    EXPECT_EQ(puertos::texto(ps),
              sustituir(leer(kDatos / "puertos_esperados.txt"), "$DEV", arbol.raices.dev));
    const json esperado = json::parse(
        sustituir(leer(kDatos / "puertos_esperados.json"), "$DEV", arbol.raices.dev));
    EXPECT_EQ(puertos::json(ps), esperado) << puertos::json(ps).dump(1);
    EXPECT_EQ(puertos::resumen(ps.size()), "14 puertos");
    EXPECT_EQ(puertos::resumen(1), "1 puertos");  // the text as scripts read it, whatever N
}

TEST_F(Puertos, LasRaicesVienenDelEntorno)
{
    setenv("DARVEL_SYSFS", arbol.raices.sysfs.c_str(), 1);
    setenv("DARVEL_DEV", arbol.raices.dev.c_str(), 1);
    const auto r = puertos::raices();
    // The variables are removed before the checks, so that neither a failure here nor a later test
    // in the same process sees them; the last two checks then get the defaults.
    unsetenv("DARVEL_SYSFS");
    unsetenv("DARVEL_DEV");
    EXPECT_EQ(r.sysfs, arbol.raices.sysfs);
    EXPECT_EQ(r.dev, arbol.raices.dev);
    EXPECT_EQ(puertos::raices().sysfs, "/sys");
    EXPECT_EQ(puertos::raices().dev, "/dev");
}

// Every free port is asked ID once, all at once; a held one is not touched
// and shows its holder; the left-out UART is not asked either.
TEST_F(Puertos, ElSondeoHallaLasPlacasYNoTocaElPuertoOcupado)
{
    Retenido otro(arbol.disp("ttyUSB2"));
    ASSERT_NE(otro.l, nullptr);
    auto ps = puertos::listar(arbol.raices);
    // A long limit: asked one after the other, the silent ports' requests
    // would come a limit apart.
    puertos::sondear(ps, 1000);

    const std::map<std::string, std::string> placas = {
        {"ttyUSB0", kIdA}, {"ttyUSB1", kIdB}, {"ttyUSB8", kIdC}, {"ttyUSB9", kIdC}};
    // When each request arrived, by the boards' own clock. The spread of these times is what tells
    // a probe of all ports at once from one port after another.
    std::vector<placa_sim::Reloj::time_point> llegadas;
    for (const auto &p : ps) {
        SCOPED_TRACE(p.nombre);
        const auto esperada = placas.find(p.nombre);
        EXPECT_EQ(puertos::placa(p),
                  esperada != placas.end() ? std::optional(esperada->second) : std::nullopt);
        const auto peticiones = arbol.placa(p.nombre).peticiones();
        if (p.nombre == "ttyUSB2") {
            EXPECT_TRUE(peticiones.empty());
            EXPECT_EQ(p.ocupante_pid, getpid());
            EXPECT_EQ(p.ocupante_orden, mi_orden());
        } else {
            ASSERT_EQ(peticiones.size(), 1u);
            EXPECT_EQ(peticiones[0].codigo, 'I');
            llegadas.push_back(peticiones[0].cuando);
            EXPECT_FALSE(p.ocupante_pid);
        }
    }
    // These ttys have boards in the tree but are not in the list, so the loop above does not reach
    // them.
    EXPECT_TRUE(arbol.placa("ttyS1").peticiones().empty());
    EXPECT_TRUE(arbol.placa("ttyS2").peticiones().empty());
    EXPECT_TRUE(arbol.placa("ttyS5").peticiones().empty());
    const auto [primera, ultima] = std::minmax_element(llegadas.begin(), llegadas.end());
    // Of the 14 ports one is held and four answer, which leaves nine silent ones. Asked in turn
    // with a limit of 1000 ms, their requests would be spread over several seconds; sent together,
    // they arrive well within half a second.
    EXPECT_LT(*ultima - *primera, 500ms);

    // The JSON and the text say the same.
    const auto en = [&](const std::string &n) { return static_cast<std::size_t>(&puerto(ps, n) - ps.data()); };
    // `en` subtracts the start of the vector from the address that puerto() returns, which gives
    // the port's index. The JSON array and the lines of text keep the order of `ps`, so the same
    // index serves for both; the device is asserted first so that a change of order is seen as
    // such.
    const json j = puertos::json(ps);
    const json &usb0 = j[en("ttyUSB0")];
    ASSERT_EQ(usb0["device"], arbol.disp("ttyUSB0"));
    EXPECT_EQ(usb0["board"], kIdA);
    EXPECT_EQ(usb0["codes"], json::array({0x20, 0x10, 0x11}));
    const json &usb2 = j[en("ttyUSB2")];
    ASSERT_EQ(usb2["device"], arbol.disp("ttyUSB2"));
    EXPECT_EQ(usb2["board"], nullptr);
    EXPECT_EQ(usb2["codes"], nullptr);
    EXPECT_EQ(usb2["holder_pid"], getpid());
    EXPECT_EQ(usb2["holder_command"], mi_orden());
    std::istringstream texto(puertos::texto(ps));
    std::vector<std::string> lineas;
    for (std::string l; std::getline(texto, l);)
        lineas.push_back(l);
    ASSERT_EQ(lineas.size(), ps.size());
    EXPECT_NE(lineas[en("ttyUSB0")].find("  " + kIdA + "  FTDI FT232R USB UART"), std::string::npos)
        << lineas[en("ttyUSB0")];
    // The held port: its holder, and no board (its column padded to the
    // longest identification).
    EXPECT_NE(lineas[en("ttyUSB2")].find("  " + std::to_string(getpid()) + "(" + mi_orden() + ")  -" +
                             std::string(kIdA.size() - 1, ' ') + "  USB Serial"),
              std::string::npos)
        << lineas[en("ttyUSB2")];
}

// Without the probe the documents have no board keys at all.
TEST_F(Puertos, SinSondeoNoHayClavesDePlaca)
{
    // A probed port without a board has these keys with null, as the test above checks. Leaving
    // them out here lets a reader of the JSON tell "not asked" from "asked, and no board".
    for (const auto &j : puertos::json(puertos::listar(arbol.raices))) {
        EXPECT_FALSE(j.contains("board"));
        EXPECT_FALSE(j.contains("codes"));
    }
}

// `puertos` stays empty for the types ninguno and mal, which are checked by other fields of the
// result.
struct CasoSelector {
    std::string selector;
    Tipo tipo;
    std::vector<std::string> puertos;  // uno: the port; varios: the candidates
};

TEST_F(Puertos, Selectores)
{
    // The VID and PID are compared as hexadecimal numbers, so case and leading zeros do not matter
    // (403 is 0403), but five digits are refused. A serial number is compared as text, and there
    // case does matter. A quad adapter has one serial number and one location for its four ports,
    // so both of these selectors are ambiguous on it.
    const std::vector<CasoSelector> casos = {
        {"usb:0403:6001", Tipo::uno, {"ttyUSB0"}},
        {"usb:10C4:EA60", Tipo::uno, {"ttyUSB1"}},
        {"usb:403:6001", Tipo::uno, {"ttyUSB0"}},
        {"usb:0403:6001:A10K3ZQ9", Tipo::uno, {"ttyUSB0"}},
        {"usb:0403:6001:a10k3zq9", Tipo::ninguno, {}},
        {"usb:0403:6011", Tipo::varios, {"ttyUSB8", "ttyUSB9", "ttyUSB10", "ttyUSB11"}},
        {"usb:0403:6011:FT4Z8K1M", Tipo::varios, {"ttyUSB8", "ttyUSB9", "ttyUSB10", "ttyUSB11"}},
        {"usb:1a86:7523", Tipo::varios, {"ttyUSB2", "ttyUSB3"}},
        {"usb:dead:beef", Tipo::ninguno, {}},
        {"serie:0001", Tipo::uno, {"ttyUSB1"}},
        {"serie:3276384B3036", Tipo::uno, {"ttyACM0"}},
        {"serie:FT4Z8K1M", Tipo::varios, {"ttyUSB8", "ttyUSB9", "ttyUSB10", "ttyUSB11"}},
        {"serie:NOHAY", Tipo::ninguno, {}},
        {"ubicacion:1-1.3", Tipo::uno, {"ttyUSB2"}},
        {"ubicacion:1-1", Tipo::ninguno, {}},  // the hub is no adapter
        {"ubicacion:1-5", Tipo::varios, {"ttyUSB8", "ttyUSB9", "ttyUSB10", "ttyUSB11"}},
        {"placa:" + kIdB, Tipo::uno, {"ttyUSB1"}},
        {"placa:" + kIdC, Tipo::varios, {"ttyUSB8", "ttyUSB9"}},
        {"placa:DV-NULL-XXXX-XXX-0", Tipo::ninguno, {}},
        // Held by another program: not a free port, so not probed.
        {"placa:" + kIdA, Tipo::ninguno, {}},
        {"usb:0403", Tipo::mal, {}},
        {"usb:0403:", Tipo::mal, {}},
        {"usb:zz:6001", Tipo::mal, {}},
        {"usb:12345:6001", Tipo::mal, {}},
        {"usb:0403:6001:", Tipo::mal, {}},
        {"serie:", Tipo::mal, {}},
        {"ubicacion:", Tipo::mal, {}},
        {"placa:", Tipo::mal, {}},
    };
    // Held during the whole table: the usb: and serie: cases still find ttyUSB0, since they go by
    // its attributes, while placa: has to ask the board and so cannot find it.
    Retenido otro(arbol.disp("ttyUSB0"));
    ASSERT_NE(otro.l, nullptr);
    for (const auto &c : casos) {
        SCOPED_TRACE(c.selector);
        EXPECT_TRUE(puertos::es_selector(c.selector));
        const auto r = puertos::resolver(c.selector, arbol.raices);
        // An assertion, because the type decides which fields of the result the switch may look
        // at.
        ASSERT_EQ(r.tipo, c.tipo);
        switch (c.tipo) {
        case Tipo::uno:
            EXPECT_EQ(r.ruta, arbol.disp(c.puertos.at(0)));
            ASSERT_TRUE(r.puerto);
            EXPECT_EQ(r.puerto->nombre, c.puertos.at(0));
            break;
        case Tipo::varios:
            // The candidates come in natural order, ttyUSB9 before ttyUSB10, and the comparison
            // depends on it.
            EXPECT_EQ(nombres(r.candidatos), c.puertos);
            break;
        case Tipo::ninguno:
            // When nothing matches, the result carries the full list of ports, which darvel prints
            // so that the user can choose one.
            EXPECT_EQ(r.puertos.size(), 14u);
            break;
        case Tipo::mal:
            EXPECT_NE(r.motivo.find(c.selector), std::string::npos) << r.motivo;
            break;
        }
    }
}

// A path, a tcp:// address, and anything else that is no selector, as given.
TEST_F(Puertos, UnaRutaQuedaComoEs)
{
    // The prefixes are matched exactly: "USB:" in capitals and "placas:" are paths, and so is a
    // by-path name with colons inside. A path is not looked up either: "relativa/tty" does not
    // exist and still resolves to itself, without a port.
    for (const std::string ruta : {"/dev/ttyUSB0", "tcp://127.0.0.1:3000", "relativa/tty",
                                   "/dev/serial/by-path/pci-0000:00:14.0-usb-0:5:1.2-port0",
                                   "USB:0403:6001", "placas:x"}) {
        SCOPED_TRACE(ruta);
        EXPECT_FALSE(puertos::es_selector(ruta));
        const auto r = puertos::resolver(ruta, arbol.raices);
        EXPECT_EQ(r.tipo, Tipo::uno);
        EXPECT_EQ(r.ruta, ruta);
        EXPECT_FALSE(r.puerto);
    }
}

// The same adapter found again after it came back under another name, and
// on another hub port where it has a serial number to tell it by.
TEST_F(Puertos, LaIdentidadHallaElMismoAdaptadorAlVolver)
{
    const auto ps = puertos::listar(arbol.raices);
    const auto ftdi = puertos::identidad(puerto(ps, "ttyUSB0"));
    const auto ch340 = puertos::identidad(puerto(ps, "ttyUSB2"));
    const auto cuarto = puertos::identidad(puerto(ps, "ttyUSB10"));
    // Asserted before the optionals are dereferenced. The three stand for three ways of being told
    // apart: by serial number, by location where there is none, and by serial number plus
    // interface on an adapter with several ports. ttyS0 is not on USB and has no identity.
    ASSERT_TRUE(ftdi && ch340 && cuarto);
    EXPECT_EQ(ftdi->serie, "A10K3ZQ9");
    EXPECT_FALSE(ch340->serie);
    EXPECT_EQ(ch340->ubicacion, "1-1.3");
    EXPECT_FALSE(puertos::identidad(puerto(ps, "ttyS0")));

    // Unplugged and back: the FTDI on another hub port as ttyUSB5, the
    // CH340 on its own port as ttyUSB6, the quad adapter's ports renumbered.
    const std::map<std::string, std::string> ahora = {
        {"ttyUSB0", "ttyUSB5"}, {"ttyUSB2", "ttyUSB6"}, {"ttyUSB10", "ttyUSB20"}};
    json d = descripcion;
    for (auto &u : d["usb"])
        for (auto &q : u["puertos"]) {
            const auto n = ahora.find(q["tty"].get<std::string>());
            if (n != ahora.end())
                q["tty"] = n->second;
            // `n` points into `ahora`, so n->first is still the old name although q["tty"] was
            // overwritten just above. Only this adapter changes its place; the CH340 has no serial
            // number and could not be recognised at another location.
            if (n != ahora.end() && n->first == "ttyUSB0")
                u["ruta"] = "pci0000:00/0000:00:14.0/usb1/1-1/1-1.2";
        }
    Arbol vuelto(d);
    // ttyUSB20 is the hard case: its three sisters have the same serial number and the same
    // location, so a single match means that the interface was compared too.
    const struct {
        const puertos::Identidad &id;
        std::string ahora;
    } casos[] = {{*ftdi, "ttyUSB5"}, {*ch340, "ttyUSB6"}, {*cuarto, "ttyUSB20"}};
    for (const auto &c : casos) {
        SCOPED_TRACE(c.ahora);
        const auto r = puertos::buscar(c.id, vuelto.raices);
        ASSERT_EQ(r.tipo, Tipo::uno);
        EXPECT_EQ(r.ruta, vuelto.disp(c.ahora));
    }
    // Not back yet.
    EXPECT_EQ(puertos::buscar(*ftdi, puertos::Raices{arbol.raices.sysfs + "/no", "/no"}).tipo,
              Tipo::ninguno);
}

// The timer file itself, through the port's class link.
std::string timer(const Arbol &a, const std::string &tty)
{
    // canonical follows the links to the file inside the device's directory, so the path stays
    // good after the class link is removed, as the reconnection test does. It throws if the port
    // has no timer.
    return fs::canonical(fs::path(a.raices.sysfs) / "class/tty" / tty / "device/latency_timer")
        .string();
}

TEST_F(Puertos, LatenciaBajadaYDevueltaAlFinal)
{
    const std::string t = timer(arbol, "ttyUSB0");
    {
        // The object puts the timer back when it is destroyed, so the check for 16 has to come
        // after the closing brace of this block.
        auto l = puertos::Latencia::bajar(arbol.disp("ttyUSB0"), arbol.raices);
        ASSERT_EQ(l.estado(), Estado::bajado);
        EXPECT_EQ(fs::canonical(l.temporizador()), t);
        EXPECT_EQ(l.antes_ms(), 16);
        EXPECT_EQ(leer(t), "1\n");
        // Moved, it is put back once, by the one that has it.
        auto otra = std::move(l);
        EXPECT_EQ(leer(t), "1\n");
    }
    EXPECT_EQ(leer(t), "16\n");

    auto l = puertos::Latencia::bajar(arbol.disp("ttyUSB8"), arbol.raices);
    ASSERT_EQ(l.estado(), Estado::bajado);
    // The early way to put it back, while the object is still alive: the check that follows runs
    // before its destructor.
    l.restaurar();
    EXPECT_EQ(leer(timer(arbol, "ttyUSB8")), "16\n");
}

TEST_F(Puertos, LatenciaQueNoHayQueTocar)
{
    // `bajo` is not `bajado`: at 1 ms already, nothing is written and there is nothing to put
    // back. The other cases show that a missing path or a directory gives a plain state, as an
    // adapter without a timer does, and no exception.
    const struct {
        std::string disp;
        Estado estado;
    } casos[] = {
        {arbol.disp("ttyUSB10"), Estado::bajo},             // 1 ms already
        {arbol.disp("ttyUSB1"), Estado::sin_temporizador},  // a CP210x has none
        {arbol.disp("ttyACM0"), Estado::sin_temporizador},
        {arbol.raices.dev + "/no-existe", Estado::sin_temporizador},
        {arbol.raices.sysfs, Estado::sin_temporizador},  // not a device
    };
    const std::string t10 = timer(arbol, "ttyUSB10");
    for (const auto &c : casos) {
        SCOPED_TRACE(c.disp);
        EXPECT_EQ(puertos::Latencia::bajar(c.disp, arbol.raices).estado(), c.estado);
    }
    EXPECT_EQ(leer(t10), "1\n");
}

// A timer that this user may not write: left as it is, and the warning
// names it and the udev rule.  As root every file is writable, so the
// attempt runs in a child that has become the user nobody.
TEST_F(Puertos, LatenciaNoEscribibleDaElAviso)
{
    const std::string t = timer(arbol, "ttyUSB0");
    fs::permissions(t, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const bool root = geteuid() == 0;
    if (!root) {
        const auto l = puertos::Latencia::bajar(arbol.disp("ttyUSB0"), arbol.raices);
        ASSERT_EQ(l.estado(), Estado::no_escribible);
        EXPECT_EQ(l.error(), EACCES);
        const std::string aviso = puertos::aviso(l);
        EXPECT_NE(aviso.find(l.temporizador()), std::string::npos) << aviso;
        EXPECT_NE(aviso.find("16 ms"), std::string::npos) << aviso;
        EXPECT_NE(aviso.find(puertos::kReglaUdev), std::string::npos) << aviso;
    } else {
        // The pipe brings the child's result back, since an expectation that failed in the child
        // would not reach this process's report.
        int tubo[2];
        ASSERT_EQ(pipe(tubo), 0);
        const pid_t hijo = fork();
        ASSERT_GE(hijo, 0);
        if (hijo == 0) {
            close(tubo[0]);
            // The group goes first: once the process has given up root with setuid it may no
            // longer change its group. Exit status 2 marks a failure here and 3 a failed write
            // below.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            const auto l = puertos::Latencia::bajar(arbol.disp("ttyUSB0"), arbol.raices);
            // State, error number and warning go in one string with spaces between them, so the
            // parent can read the two numbers with >> and search the rest as text.
            const std::string s = std::to_string(static_cast<int>(l.estado())) + " " +
                                  std::to_string(l.error()) + " " + puertos::aviso(l);
            const bool bien = write(tubo[1], s.data(), s.size()) == static_cast<ssize_t>(s.size());
            // _exit leaves at once. Returning would run the fixture's teardown in the child and
            // remove the tree that the parent is still using.
            _exit(bien ? 0 : 3);
        }
        // Without this the parent would itself keep the writing end open, and the read loop below
        // would wait for an end of file that never comes.
        close(tubo[1]);
        std::string s;
        char buf[512];
        // Read to the end before waitpid: a child blocked on a full pipe could not finish, and
        // each would wait for the other.
        for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<std::size_t>(n));
        close(tubo[0]);
        int estado = 0;
        ASSERT_EQ(waitpid(hijo, &estado, 0), hijo);
        ASSERT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
        std::istringstream in(s);
        int e = -1, error = -1;
        in >> e >> error;
        EXPECT_EQ(e, static_cast<int>(Estado::no_escribible)) << s;
        EXPECT_EQ(error, EACCES) << s;
        EXPECT_NE(s.find("/dev/char/"), std::string::npos) << s;
        EXPECT_NE(s.find("16 ms"), std::string::npos) << s;
        EXPECT_NE(s.find(puertos::kReglaUdev), std::string::npos) << s;
    }
    EXPECT_EQ(leer(t), "16\n");
}

// ---- The library's calls on the same tree, through their roots ----

std::vector<dv_puerto_t> listar_registros(const Arbol &a, std::size_t n, std::size_t &total)
{
    // At least one record, so that v[0] exists even when n is 0; the library is still told the
    // real n.
    std::vector<dv_puerto_t> v(std::max<std::size_t>(n, 1));
    // Setting the size in the first record is enough: the library takes the distance between
    // records from it and fills in the size of the others, which the listing test checks.
    v[0].tam = sizeof(dv_puerto_t);
    const int r = dv_puertos_listar(a.raices.sysfs.c_str(), a.raices.dev.c_str(), v.data(), n, &total);
    EXPECT_GE(r, 0);
    // Fewer records than asked for may come back: with room for 20 and 14 ports, 14 remain. An
    // error of -1 is taken as 0, since as a size_t it would be an enormous length.
    v.resize(static_cast<std::size_t>(std::max(r, 0)));
    return v;
}

// The reference points into `v`, so the vector must outlive it.
const dv_puerto_t &registro(const std::vector<dv_puerto_t> &v, const std::string &n)
{
    for (const auto &p : v)
        if (n == p.nombre)
            return p;
    throw std::runtime_error("no hay " + n);
}

// All of them in natural order, or the first n; a serial number too long
// for its field cut at a character, and by-id links beyond the room left
// out, both said; a record longer than this library's filled at its stride.
TEST_F(Puertos, LaBibliotecaListaEnOrdenYCortaLoQueNoCabe)
{
    const std::vector<std::string> orden = {"ttyACM0", "ttyS0",   "ttyS3",   "ttyS4",   "ttyS6",
                                            "ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4",
                                            "ttyUSB8", "ttyUSB9", "ttyUSB10", "ttyUSB11"};
    const fs::path sys = arbol.raices.sysfs;
    // `device` is followed before the two steps up are taken: from the port's directory to its
    // interface and from there to the adapter, which is where the serial number is kept.
    const fs::path adaptador = fs::canonical(sys / "class/tty/ttyUSB1/device/../..");
    std::string largo;
    for (int i = 0; i < 300; ++i)
        largo += "\xC3\xA9";  // é: 600 bytes
    escribir(adaptador / "serial", largo);
    // The names sort after "usb-...", so the port's own link comes first and the new ones follow:
    // six names in all, more than a record holds.
    for (const char *e : {"a", "b", "c", "d", "e"})
        enlazar("../../ttyUSB3", fs::path(arbol.raices.dev) / "serial/by-id" / (std::string("z-") + e));

    std::size_t total = 0;
    // Without a buffer and with room for none, the call just counts. `total` is the number of
    // ports there are and not of those copied, so a caller can ask first and then reserve.
    EXPECT_EQ(dv_puertos_listar(arbol.raices.sysfs.c_str(), arbol.raices.dev.c_str(), nullptr, 0, &total), 0);
    EXPECT_EQ(total, orden.size());
    for (const std::size_t n : {std::size_t{3}, orden.size(), orden.size() + 5}) {
        SCOPED_TRACE(n);
        const auto v = listar_registros(arbol, n, total);
        EXPECT_EQ(total, orden.size());
        ASSERT_EQ(v.size(), std::min(n, orden.size()));
        for (std::size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(v[i].nombre, orden[i]);
            EXPECT_EQ(v[i].dispositivo, arbol.disp(orden[i]));
            EXPECT_EQ(v[i].tam, sizeof(dv_puerto_t));
        }
    }
    const auto v = listar_registros(arbol, 20, total);
    const auto &usb0 = registro(v, "ttyUSB0");
    EXPECT_EQ(usb0.n_por_id, 1);
    EXPECT_EQ(usb0.por_id[0], arbol.raices.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3ZQ9-if00-port0");
    EXPECT_EQ(usb0.por_ruta, arbol.raices.dev + "/serial/by-path/pci-0000:00:14.0-usb-0:1.6:1.0-port0");
    // The mask says which optional fields were found, so an empty string can be told from a
    // missing attribute.
    EXPECT_EQ(usb0.hay, unsigned{DV_PUERTO_DRIVER | DV_PUERTO_USB | DV_PUERTO_VID | DV_PUERTO_PID |
                                 DV_PUERTO_SERIE | DV_PUERTO_FABRICANTE | DV_PUERTO_PRODUCTO});
    EXPECT_EQ(std::string(usb0.driver) + " " + usb0.serie + " " + usb0.fabricante + " " + usb0.producto +
                  " " + usb0.ubicacion,
              "ftdi_sio A10K3ZQ9 FTDI FT232R USB UART 1-1.6");
    EXPECT_EQ(std::vector<int>({usb0.vid, usb0.pid, usb0.interfaz, usb0.latencia_ms, usb0.titular_pid,
                                usb0.cortado}),
              std::vector<int>({0x0403, 0x6001, 0, 16, 0, 0}));
    const auto &s0 = registro(v, "ttyS0");
    EXPECT_EQ(s0.hay, unsigned{DV_PUERTO_DRIVER});
    // A number that does not apply is -1, because 0 is a valid interface. The holder's pid uses 0
    // instead, as checked for ttyUSB0 above.
    EXPECT_EQ(std::vector<int>({s0.vid, s0.interfaz, s0.latencia_ms, s0.n_por_id}),
              std::vector<int>({-1, -1, -1, 0}));
    EXPECT_EQ(registro(v, "ttyUSB2").hay & DV_PUERTO_SERIE, 0u);

    const auto &usb1 = registro(v, "ttyUSB1");
    EXPECT_NE(usb1.cortado, 0);
    // One byte of the field goes to the terminator and leaves 383; 191 whole letters take 382, and
    // the byte left over stays unused.
    EXPECT_EQ(usb1.serie, largo.substr(0, DV_PUERTO_CADENA - 2));  // 383 bytes would split an é
    const auto &usb3 = registro(v, "ttyUSB3");
    EXPECT_NE(usb3.cortado, 0);
    ASSERT_EQ(usb3.n_por_id, DV_PUERTO_POR_ID);
    const std::string por_id = arbol.raices.dev + "/serial/by-id/";
    // Four names fit: the port's own and z-a to z-c. z-d and z-e are left out, and `cortado` says
    // so.
    EXPECT_EQ(std::vector<std::string>(usb3.por_id, usb3.por_id + DV_PUERTO_POR_ID),
              std::vector<std::string>({por_id + "usb-1a86_USB_Serial-if00-port0", por_id + "z-a",
                                        por_id + "z-b", por_id + "z-c"}));

    // A caller built with a longer record than the library knows. Only the first `tam` gives the
    // stride; with its own size as the step, the library would write the second record into the
    // tail of the first.
    struct Mayor {
        dv_puerto_t p;
        char mas[40];
    };
    std::vector<Mayor> mayores(2);
    std::memset(mayores[1].mas, 'x', sizeof mayores[1].mas);
    mayores[0].p.tam = sizeof(Mayor);
    EXPECT_EQ(dv_puertos_listar(arbol.raices.sysfs.c_str(), arbol.raices.dev.c_str(), &mayores[0].p, 2,
                                nullptr),
              2);
    EXPECT_STREQ(mayores[1].p.nombre, "ttyS0");
    EXPECT_EQ(mayores[1].p.tam, sizeof(Mayor));
    // The library fills the part that it knows and leaves the caller's extra bytes as they were.
    EXPECT_EQ(std::string(mayores[1].mas, sizeof mayores[1].mas), std::string(sizeof mayores[1].mas, 'x'));

    dv_puerto_t corto{};
    corto.tam = sizeof corto - 1;
    // Cleared first, so that an EINVAL left by an earlier call cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(dv_puertos_listar(arbol.raices.sysfs.c_str(), arbol.raices.dev.c_str(), &corto, 1, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // A missing sysfs root is an empty list and not an error.
    EXPECT_EQ(dv_puertos_listar((arbol.raices.sysfs + "/no").c_str(), nullptr, nullptr, 0, &total), 0);
    EXPECT_EQ(total, 0u);
}

// The selectors and the reconnect key on the records themselves.
TEST_F(Puertos, LaBibliotecaCasaSelectoresYClaves)
{
    std::size_t total = 0;
    const auto v = listar_registros(arbol, 20, total);
    const struct {
        std::string selector;
        std::vector<std::string> puertos;
    } casos[] = {
        {"usb:403:6001", {"ttyUSB0"}},
        {"usb:0403:6011:FT4Z8K1M", {"ttyUSB8", "ttyUSB9", "ttyUSB10", "ttyUSB11"}},
        {"usb:1a86:7523:x", {}},
        {"serie:0001", {"ttyUSB1"}},
        {"ubicacion:1-1.3", {"ttyUSB2"}},
        {"placa:" + kIdB, {"ttyUSB1"}},  // the board that the caller found on it
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.selector);
        dv_selector_t s;
        // A path gives DV_SELECTOR_RUTA and a well-formed selector a greater value, so this
        // refuses both a path and a malformed selector before `s` is used.
        ASSERT_GT(dv_selector_leer(c.selector.c_str(), &s), DV_SELECTOR_RUTA);
        std::vector<std::string> hallados;
        // The library does not probe at this point: the caller passes the board that it found on
        // the port, or null where it knows of none, and a placa: selector can match just the ports
        // with a board given.
        for (const auto &p : v)
            if (dv_puerto_cumple(&p, &s, std::string(p.nombre) == "ttyUSB1" ? kIdB.c_str() : nullptr) == 1)
                hallados.push_back(p.nombre);
        EXPECT_EQ(hallados, c.puertos);
    }
    dv_selector_t ruta;
    dv_selector_leer("/dev/ttyUSB0", &ruta);
    // A path is not a question about attributes, so the answer is neither 1 nor 0 but -1. That is
    // why the loops compare with 1 and do not take any nonzero value as a match.
    EXPECT_EQ(dv_puerto_cumple(&v[0], &ruta, nullptr), -1);

    const struct {
        std::string puerto;
        int clave;
        std::vector<std::string> mismos;
    } claves[] = {
        {"ttyUSB0", DV_CLAVE_SERIE, {"ttyUSB0"}},
        {"ttyUSB9", DV_CLAVE_SERIE, {"ttyUSB9"}},  // one serial number, four interfaces
        {"ttyUSB2", DV_CLAVE_UBICACION, {"ttyUSB2"}},  // the twin CH340 is elsewhere
        {"ttyS0", DV_CLAVE_NINGUNA, {}},
    };
    // Each port is compared with the whole list, itself included. A port without a key does not
    // even match itself, hence the empty list for ttyS0: after a disconnection there would be no
    // means of knowing it again.
    for (const auto &c : claves) {
        SCOPED_TRACE(c.puerto);
        const auto &antes = registro(v, c.puerto);
        EXPECT_EQ(dv_puerto_clave(&antes), c.clave);
        std::vector<std::string> mismos;
        for (const auto &p : v)
            if (dv_puerto_mismo(&antes, &p) == 1)
                mismos.push_back(p.nombre);
        EXPECT_EQ(mismos, c.mismos);
    }
    char motivo[256];
    const int n = dv_selector_motivo("usb:zz", motivo, sizeof motivo);
    // The length returned is that of the text, without the terminator; the buffer is large enough
    // for it here.
    EXPECT_EQ(n, static_cast<int>(std::strlen(motivo)));
    EXPECT_EQ(std::string(motivo).rfind("selector mal escrito: usb:zz (usb:VID:PID, ", 0), 0u) << motivo;
}

// The forms of a port's text, and the cut.
TEST(TextoDePuerto, FormasYCorte)
{
    // A `max` of 0 means no cut. Otherwise it counts characters as shown, mark included: with 5,
    // "abcdefgh" keeps four and the one-character mark, or two and "...". E0 80 gives two
    // replacement marks because 80 cannot follow E0, while the unfinished F0 9F 98 gives one. The
    // hexadecimal form is empty for valid UTF-8, so it appears just where the text has lost bytes.
    // In the last row the tabs, shown as \t, make seven characters, so it is cut to 4.
    const struct {
        std::string bytes;
        int forma;
        std::size_t max;
        bool unicode;
        std::string esperado;
    } casos[] = {
        {"FTDI", DV_TEXTO_JSON, 0, true, "FTDI"},
        {"D\xE9luxe", DV_TEXTO_JSON, 0, true, "D\xEF\xBF\xBDluxe"},
        {"\xE0\x80 \xF0\x9F\x98", DV_TEXTO_JSON, 0, true,  // maximal subparts
         "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD"},
        {"D\xE9luxe", DV_TEXTO_HEX, 0, true, "44e96c757865"},
        {"D\xC3\xA9luxe", DV_TEXTO_HEX, 0, true, ""},
        {"a\tb\\c\n\r\x1B\x7F\xC2\x85\xE9", DV_TEXTO_TABLA, 0, true,
         "a\\tb\\\\c\\n\\r\\x1b\\x7f\\x85\xEF\xBF\xBD"},
        {"abcdefgh", DV_TEXTO_TAL, 5, true, "abcd\xE2\x80\xA6"},
        {"abcdefgh", DV_TEXTO_TAL, 5, false, "ab..."},
        {"abcde", DV_TEXTO_TAL, 5, true, "abcde"},
        {"\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1", DV_TEXTO_TAL, 4, true, "\xC3\xB1\xC3\xB1\xC3\xB1\xE2\x80\xA6"},
        {"x\ty\tz", DV_TEXTO_TABLA, 4, false, "x..."},  // the escapes count as they are shown
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.bytes);
        char out[128];
        const int n = dv_puerto_texto(c.bytes.c_str(), c.forma, c.max, c.unicode, out, sizeof out);
        EXPECT_EQ(out, c.esperado);
        EXPECT_EQ(n, static_cast<int>(c.esperado.size()));
    }
    char corto[4];
    // As with snprintf, the result is the full length, 6, while the buffer gets the three bytes
    // that fit and a terminator. A caller sees the cut by comparing the two.
    EXPECT_EQ(dv_puerto_texto("abcdef", DV_TEXTO_TAL, 0, 1, corto, sizeof corto), 6);
    EXPECT_STREQ(corto, "abc");
    EXPECT_EQ(dv_puerto_texto("abc", 9, 0, 1, corto, sizeof corto), -1);
}

TEST(LineaId, ComoLaImprimeDarvelId)
{
    EXPECT_EQ(puertos::linea_id({0x20, 0x10, 0x11}), "DV-GENERIC-68HC11E2-BRAMEL-1");
    // The first two codes have no name and print as XXXX; the third, 0x0F, prints as USER with its
    // value in decimal.
    EXPECT_EQ(puertos::linea_id({0x99, 0x99, 0x0F}), "DV-XXXX-XXXX-USER-15");
}

// ---- darvel itself on the fake tree ----

class Darvel : public Puertos {
protected:
    ejecutar::Resultado darvel(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> entorno = {})
    {
        ejecutar::Opciones o;
        o.entorno = {{"LC_ALL", "C.UTF-8"}, {"DARVEL_SYSFS", arbol.raices.sysfs},
                     {"DARVEL_DEV", arbol.raices.dev}, {"DARVEL_DEVICE", ""}};
        // The caller's variables go after the defaults, so the calls that pass LC_ALL or
        // DARVEL_DEVICE count on the later of two equal names taking effect.
        o.entorno.insert(o.entorno.end(), entorno.begin(), entorno.end());
        return ejecutar::correr(DARVEL_PROGRAMA, args, o);
    }
};

TEST_F(Darvel, PortsEnTextoYJson)
{
    auto r = darvel({"ports"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.salida, sustituir(leer(kDatos / "puertos_esperados.txt"), "$DEV", arbol.raices.dev));
    // The count goes to standard error, which leaves standard output with the table alone for
    // scripts to read.
    EXPECT_EQ(r.errores, "14 puertos\n");
    // Outside UTF-8 the cut is marked "..." and the replacement is "?".
    r = darvel({"ports"}, {{"LC_ALL", "C"}});
    EXPECT_EQ(r.estado, 0) << r.errores;
    // The space after the name is needed: without it a search for ttyUSB1 could stop at ttyUSB10
    // or ttyUSB11.
    const auto usb4 = r.salida.find(arbol.disp("ttyUSB4") + " ");
    ASSERT_NE(usb4, std::string::npos) << r.salida;
    const std::string linea = r.salida.substr(usb4, r.salida.find('\n', usb4) - usb4);
    // The serial number is cut to 32 columns: 29 characters and the three dots. The name below is
    // cut to 64, where the tab counts as the two characters of its escape.
    EXPECT_NE(linea.find("  SN012345678901234567890123456...  1-1.5  "), std::string::npos) << linea;
    const std::string nombre = "  Prolific\\tTechnology Inc. USB-Serial Controller D?luxe Editio...";
    // The minimum keeps the subtraction from wrapping round when the line is shorter than the
    // expected text; the comparison then fails and shows the line.
    EXPECT_EQ(linea.substr(linea.size() - std::min(linea.size(), nombre.size())), nombre) << linea;
    EXPECT_EQ(std::count_if(linea.begin(), linea.end(), [](char c) { return c & 0x80; }), 0) << linea;
    r = darvel({"--json", "ports"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(json::parse(r.salida),
              json::parse(sustituir(leer(kDatos / "puertos_esperados.json"), "$DEV", arbol.raices.dev)));
    r = darvel({"-q", "ports", "--probe"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    EXPECT_EQ(r.errores, "");
    for (const auto &[tty, id] : {std::pair{"ttyUSB0", kIdA}, std::pair{"ttyUSB1", kIdB}}) {
        const auto p = r.salida.find(arbol.disp(tty) + " ");
        ASSERT_NE(p, std::string::npos) << r.salida;
        EXPECT_NE(r.salida.substr(p, r.salida.find('\n', p) - p).find(id), std::string::npos) << r.salida;
    }
}

// A port that another program merely has open (no lock of any kind) shows
// its holder, and the probe never writes to it.
TEST_F(Darvel, ElSondeoNoEscribeEnUnPuertoAbiertoPorOtro)
{
    auto &placa = arbol.placa("ttyUSB0");
    // The shell opens the terminal for reading and writing and then becomes sleep without forking,
    // so otro.pid() is the process that holds it. The redirection is done before the exec, so once
    // comm says "sleep" the line is open.
    ejecutar::Proceso otro("/bin/sh", {"-c", "exec sleep 60 <>" + placa.ruta_esclavo()},
                           "/dev/null");
    const std::string comm = "/proc/" + std::to_string(otro.pid()) + "/comm";
    // At most 1000 waits of 10 ms, some ten seconds. While comm cannot be read the text is empty
    // and the wait goes on.
    for (int i = 0; i < 1000 && leer(comm) != "sleep\n"; ++i)
        std::this_thread::sleep_for(10ms);  // until it has become sleep, the line open
    const auto r = darvel({"--json", "ports", "--probe"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    const json j = json::parse(r.salida);
    const auto p = std::find_if(j.begin(), j.end(),
                                [&](const json &e) { return e["device"] == arbol.disp("ttyUSB0"); });
    ASSERT_NE(p, j.end()) << r.salida;
    EXPECT_EQ((*p)["holder_pid"], otro.pid()) << r.salida;
    EXPECT_EQ((*p)["holder_command"], "sleep");
    EXPECT_EQ((*p)["board"], nullptr);
    EXPECT_TRUE(placa.peticiones().empty());
    // The raw bytes are checked besides the requests, since a fragment that does not make a whole
    // request would show up just here.
    EXPECT_TRUE(placa.bytes_recibidos().empty());
}

// One row is one run of `darvel id`. `nombre` becomes part of the test's name, where googletest
// takes letters, digits and underscores.
struct Seleccion {
    const char *nombre;
    std::string selector;
    bool por_entorno;      // DARVEL_DEVICE instead of -d
    int estado;
    std::string salida;    // "" for none
    std::vector<std::string> en_errores;  // "$DEV" stands for the fake /dev
};

class Selectores : public Darvel, public testing::WithParamInterface<Seleccion> {};

TEST_P(Selectores, NombranElPuerto)
{
    const auto &c = GetParam();
    // The whole way is covered: the selector is resolved, the port opened and its board asked, so
    // the identification printed proves that the right port was chosen.
    const auto r = c.por_entorno ? darvel({"id"}, {{"DARVEL_DEVICE", c.selector}})
                                 : darvel({"-d", c.selector, "id"});
    EXPECT_EQ(r.estado, c.estado) << r.errores;
    EXPECT_EQ(r.salida, c.salida);
    for (const auto &e : c.en_errores)
        EXPECT_NE(r.errores.find(sustituir(e, "$DEV", arbol.raices.dev)), std::string::npos) << r.errores;
}

// The exit status is 74 when no port answers to the selector and 64 when the user has to write
// another one, because it is malformed or fits several ports. In the ambiguous case the message
// gives each candidate as a -d option ready to copy.
INSTANTIATE_TEST_SUITE_P(
    Herramienta, Selectores,
    testing::Values(
        Seleccion{"serie", "serie:A10K3ZQ9", false, 0, kIdA + "\n", {}},
        Seleccion{"usb", "usb:10c4:ea60", false, 0, kIdB + "\n", {}},
        Seleccion{"usb_con_serie", "usb:0403:6001:A10K3ZQ9", false, 0, kIdA + "\n", {}},
        Seleccion{"ubicacion", "ubicacion:1-1.6", false, 0, kIdA + "\n", {}},
        Seleccion{"placa", "placa:" + kIdB, false, 0, kIdB + "\n", {}},
        Seleccion{"por_entorno", "serie:0001", true, 0, kIdB + "\n", {}},
        Seleccion{"ninguno", "serie:NADA", false, 74, "",
                  {"darvel: ningún puerto responde a serie:NADA; los puertos son:\n", "$DEV/ttyUSB0 "}},
        Seleccion{"varios", "usb:1a86:7523", false, 64, "",
                  {"darvel: usb:1a86:7523 señala 2 puertos; elija uno con su -d:\n",
                   "  -d $DEV/ttyUSB2\n", "  -d $DEV/ttyUSB3\n"}},
        Seleccion{"mal_escrito", "usb:zz", false, 64, "", {"darvel: selector mal escrito: usb:zz"}}),
    [](const auto &i) { return std::string(i.param.nombre); });

// The FTDI timer is 1 ms while darvel has the port, and as it was after;
// --latencia-normal leaves it.
TEST_F(Darvel, LatenciaMientrasTieneElPuerto)
{
    const std::string t = timer(arbol, "ttyUSB0");
    for (const bool normal : {false, true}) {
        // The second turn uses the same board; without this the first run's requests would satisfy
        // the wait at once, before the new process had the port.
        arbol.placa("ttyUSB0").borrar_registro();
        ejecutar::Resultado r;
        // Thirty pings 20 ms apart last about 0.6 s, so after the third there is about half a
        // second left in which to read the timer with the port still open.
        std::vector<std::string> args{"-d", arbol.disp("ttyUSB0"), "ping", "-c", "30", "-i", "0.02"};
        if (normal)
            args.insert(args.begin(), "--latencia-normal");
        std::thread hilo([&] { r = darvel(args); });
        ASSERT_TRUE(arbol.placa("ttyUSB0").esperar_peticiones(3, 10000ms));
        const std::string durante = leer(t);
        // `r` is written by the thread, so it may be read just after the join.
        hilo.join();
        EXPECT_EQ(r.estado, 0) << r.errores;
        EXPECT_EQ(durante, normal ? "16\n" : "1\n");
        EXPECT_EQ(leer(t), "16\n");
    }
}

// A reader that goes away after the first line (| head -1): watch ends
// there with 0, a command whose output is lost with 74, and either way the
// timer is as it was.
TEST_F(Darvel, LectorQueSeVaDejaLaLatenciaComoEstaba)
{
    const struct {
        std::vector<std::string> orden;
        int estado;
        std::string errores;
    } casos[] = {
        {{"watch", "0", "-i", "0.01"}, 0, ""},
        {{"ping", "-c", "500", "-i", "0.01"}, 74,
         "darvel: no se puede escribir la salida estándar: Broken pipe\n"},
    };
    const std::string t = timer(arbol, "ttyUSB0");
    for (const auto &c : casos) {
        SCOPED_TRACE(c.orden[0]);
        std::vector<std::string> args{"-d", arbol.disp("ttyUSB0")};
        args.insert(args.end(), c.orden.begin(), c.orden.end());
        ejecutar::Opciones o;
        o.entorno = {{"LC_ALL", "C.UTF-8"}, {"DARVEL_SYSFS", arbol.raices.sysfs},
                     {"DARVEL_DEV", arbol.raices.dev}};
        // The reader takes one line and closes its end, so the program's next write meets a broken
        // pipe.
        o.una_linea = true;
        o.limite = 20000ms;
        const auto r = ejecutar::correr(DARVEL_PROGRAMA, args, o);
        // The program must not die of SIGPIPE: a process killed by a signal would not get to put
        // the timer back.
        EXPECT_EQ(r.senal, 0);
        EXPECT_EQ(r.estado, c.estado) << r.errores;
        EXPECT_EQ(r.errores, c.errores);
        EXPECT_EQ(std::count(r.salida.begin(), r.salida.end(), '\n'), 1) << r.salida;
        EXPECT_EQ(leer(t), "16\n");
    }
}

// Two shared runs on one port, the second started while the first has it:
// the timer stays at 1 ms until both have ended, whichever ends first, and
// then is what it was before the first.
TEST_F(Darvel, LatenciaDeVariasCompartidasLaDevuelveLaUltima)
{
    const std::string t = timer(arbol, "ttyUSB0");
    auto &placa = arbol.placa("ttyUSB0");
    // `darvel --shared watch` of its own cell, until it has SIGINT.
    struct Vigia {
        // `pid` is atomic because the start callback sets it while the test's own thread polls it.
        // `r` has no such protection and is read after the join.
        std::thread hilo;
        std::atomic<pid_t> pid{0};
        ejecutar::Resultado r;
    };
    auto vigilar = [&](Vigia &v, unsigned dir) {
        ejecutar::Opciones o;
        o.entorno = {{"LC_ALL", "C.UTF-8"}, {"DARVEL_SYSFS", arbol.raices.sysfs},
                     {"DARVEL_DEV", arbol.raices.dev}, {"DARVEL_DEVICE", ""}};
        o.limite = 30000ms;
        o.al_arrancar = [&v](pid_t p) { v.pid = p; };
        const std::string d = std::to_string(dir);
        // `v` is captured by reference and has to outlive the thread, while the options and the
        // address are copied, since they are locals of a function that returns while the program
        // is still running.
        v.hilo = std::thread([&v, o, d, this] {
            v.r = ejecutar::correr(DARVEL_PROGRAMA,
                                   {"--shared", "-d", arbol.disp("ttyUSB0"), "watch", d, "-i", "0.02"}, o);
        });
        // Its LOADs have come: it has the line, and has lowered the timer.
        const auto hasta = std::chrono::steady_clock::now() + 10s;
        // The address tells the two watchers apart on the one board: each reads its own cell,
        // 0x100 or 0x200, passed to the program in decimal as 256 or 512.
        auto vista = [&] {
            for (const auto &p : placa.peticiones())
                if (p.codigo == 'L' && p.dir == dir)
                    return true;
            return false;
        };
        while (!vista() && std::chrono::steady_clock::now() < hasta)
            std::this_thread::sleep_for(5ms);
        // Looked at once more after the wait, so the result is false just when ten seconds passed
        // without a request.
        return vista();
    };
    auto parar = [](Vigia &v) {
        // Its LOADs came: it has been started, and its id is known at once.
        const auto hasta = std::chrono::steady_clock::now() + 10s;
        while (v.pid == 0 && std::chrono::steady_clock::now() < hasta)
            std::this_thread::sleep_for(1ms);
        if (v.pid != 0)
            kill(v.pid, SIGINT);
        v.hilo.join();
        // SIGINT is the normal end of `watch`, which exits with 0.
        EXPECT_EQ(v.r.estado, 0) << v.r.errores;
    };
    // Both orders are needed. If each run put back what it had found, the second would have found
    // 1 and, ending last, would leave 1; if the first put back 16 on ending first, the second
    // would go on with a slow timer.
    for (const bool primera_antes : {true, false}) {
        SCOPED_TRACE(primera_antes ? "acaba antes la primera" : "acaba antes la segunda");
        placa.borrar_registro();
        Vigia primera, segunda;
        EXPECT_TRUE(vigilar(primera, 0x100));
        EXPECT_EQ(leer(t), "1\n");
        EXPECT_TRUE(vigilar(segunda, 0x200));
        parar(primera_antes ? primera : segunda);
        EXPECT_EQ(leer(t), "1\n");
        parar(primera_antes ? segunda : primera);
        EXPECT_EQ(leer(t), "16\n");
    }
}

// --reconnect: the FTDI adapter is pulled out and comes back as ttyUSB7,
// while its old device number has become the quad adapter's.  The timer
// that was lowered goes back on the device that it was lowered on, never
// through the old number; the adapter's new timer is lowered and put back.
TEST_F(Darvel, ReconexionDevuelveLaLatenciaDondeLaBajo)
{
    const fs::path sys = arbol.raices.sysfs;
    // These paths are resolved while the links still exist, since the test removes them later. Two
    // steps up from DEVICE/tty/ttyUSB0 is the port's device, where the new name will be placed.
    const fs::path clase = fs::canonical(sys / "class/tty/ttyUSB0");
    const fs::path puerto = clase.parent_path().parent_path();
    const std::string t = timer(arbol, "ttyUSB0"), otro = timer(arbol, "ttyUSB8");
    // A value that is neither 1 nor 16, so both a lowering and a putting back that went to the
    // wrong device would be seen.
    escribir(otro, "4");
    std::atomic<pid_t> pid{0};
    ejecutar::Resultado r;
    std::thread hilo([&] {
        ejecutar::Opciones o;
        o.entorno = {{"LC_ALL", "C.UTF-8"}, {"DARVEL_SYSFS", arbol.raices.sysfs},
                     {"DARVEL_DEV", arbol.raices.dev}};
        o.al_arrancar = [&](pid_t p) { pid = p; };
        o.limite = 30000ms;
        r = ejecutar::correr(DARVEL_PROGRAMA, {"-d", "serie:A10K3ZQ9", "--reconnect", "20", "ping",
                                               "-c", "100000", "-i", "0.01"},
                             o);
    });
    // A failed assertion returns from the test, and destroying a thread that is still joinable
    // ends the whole process. This is declared after `hilo` and `pid`, so it is destroyed before
    // them; after the normal join it does nothing.
    struct Fin {
        std::thread &hilo;
        std::atomic<pid_t> &pid;
        ~Fin()
        {
            if (!hilo.joinable())
                return;
            // kill with 0 would signal the test's own process group, so a program that has not
            // started yet is not signalled.
            if (pid > 0)
                kill(pid, SIGKILL);
            hilo.join();
        }
    } fin{hilo, pid};
    ASSERT_TRUE(arbol.placa("ttyUSB0").esperar_peticiones(3, 10000ms));
    EXPECT_EQ(leer(t), "1\n");

    // Back with a fresh timer file (16 ms), a new node and a new name; the
    // old number now leads to ttyUSB8.
    placa_sim::Placa vuelta(kA);
    struct stat st;
    ASSERT_EQ(stat(vuelta.ruta_esclavo().c_str(), &st), 0);
    const std::string mm = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const std::string mm_viejo = leer(clase / "dev").substr(0, leer(clase / "dev").find('\n'));
    // Removed and written again so that it is a new file: a descriptor still open on the old one
    // would not reach it.
    fs::remove(t);
    escribir(t, "16");
    const fs::path nueva = puerto / "tty/ttyUSB7";
    escribir(nueva / "dev", mm);
    enlazar("../..", nueva / "device");
    enlazar(nueva, sys / "class/tty/ttyUSB7");
    // remove does nothing when the link is absent, while making a link over an existing one would
    // throw.
    fs::remove(sys / "dev/char" / mm);
    enlazar(nueva, sys / "dev/char" / mm);
    enlazar(vuelta.ruta_esclavo(), fs::path(arbol.raices.dev) / "ttyUSB7");
    fs::remove(sys / "class/tty/ttyUSB0");
    fs::remove(fs::path(arbol.raices.dev) / "ttyUSB0");
    fs::remove(sys / "dev/char" / mm_viejo);
    enlazar(fs::canonical(sys / "class/tty/ttyUSB8"), sys / "dev/char" / mm_viejo);
    // The hang-up comes last. From then on the program looks for its adapter, and it has to find
    // the new tree complete and not halfway through the change.
    arbol.placa("ttyUSB0").colgar();

    ASSERT_TRUE(vuelta.esperar_peticiones(3, 10000ms));
    // Requests on the new board mean that the port was found again and opened, so its timer must
    // already be lowered.
    EXPECT_EQ(leer(t), "1\n");
    // The old device number now leads to this timer. Had the program put back 16 through that
    // number, it would have landed here.
    EXPECT_EQ(leer(otro), "4\n");
    kill(pid, SIGINT);
    hilo.join();
    // Unlike `watch`, an interrupted ping ends by the signal itself, and the timer has to be put
    // back before that.
    EXPECT_EQ(r.senal, SIGINT) << r.errores;
    EXPECT_EQ(leer(t), "16\n");
    EXPECT_EQ(leer(otro), "4\n");
}

// A timer that cannot be written is said once, naming it and the udev
// rule.  As root every file of the fake tree is writable: the timer is then
// a link to a read-only file of /proc/sys (which root may not write either).
TEST_F(Darvel, LatenciaNoEscribibleSeDiceUnaVez)
{
    const std::string t = timer(arbol, "ttyUSB0");
    if (geteuid() == 0) {
        const char *fijo = "/proc/sys/kernel/cap_last_cap";
        // The open is tried and not assumed to fail: if this file can be written here, or cannot
        // be read, it cannot play a fixed timer and the test is skipped.
        const int fd = open(fijo, O_WRONLY);
        if (fd >= 0 || access(fijo, R_OK) != 0) {
            if (fd >= 0)
                close(fd);
            GTEST_SKIP() << fijo << " no sirve de temporizador fijo aquí";
        }
        fs::remove(t);
        fs::create_symlink(fijo, t);
    } else {
        fs::permissions(t, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    const auto r = darvel({"-d", arbol.disp("ttyUSB0"), "ping", "-c", "3"});
    EXPECT_EQ(r.estado, 0) << r.errores;
    // The path in the warning goes through dev/char and the device number, under the root given in
    // the environment, and not through the name of the port.
    const auto p = r.errores.find("darvel: el temporizador de latencia " + arbol.raices.sysfs + "/dev/char/");
    ASSERT_NE(p, std::string::npos) << r.errores;
    EXPECT_NE(r.errores.find(puertos::kReglaUdev), std::string::npos) << r.errores;
    // The word starts 11 characters into the message, so a search from 20 begins past its start
    // and finds just a second mention, which would be a repeated warning.
    EXPECT_EQ(r.errores.find("temporizador", p + 20), std::string::npos) << r.errores;
    // The timer still cannot be written at this point, but with this option it is not touched and
    // there is nothing to warn about.
    EXPECT_EQ(darvel({"--latencia-normal", "-d", arbol.disp("ttyUSB0"), "id"}).errores, "");
}

}  // namespace
