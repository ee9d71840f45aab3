// Who holds a line: the system's serial programs holding the simulated
// board's pseudo-terminal, with a flock, with a UUCP lock file or merely
// with it open; UUCP lock files of every form in a folder of the test's;
// and the line's own lock file.  The library's modules are built into the
// test, so that the lock folder can be the test's own.
#include "darvelh.h"
#include "dv-intercambio.h"
#include "ejecutar.h"
#include "placa_sim.h"
#include "proceso.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using placa_sim::Placa;

struct Titular {
    int pid = 0;
    std::string orden;
};

// The holder that the library names, with the lock files looked for in
// `carpetas`.
std::optional<Titular> titular(const std::string &ruta, const char *const *carpetas)
{
    Titular t;
    char orden[64];
    if (dv_puerto_titular_en(ruta.c_str(), carpetas, &t.pid, orden, sizeof orden) != 1)
        return std::nullopt;
    t.orden = orden;
    return t;
}

// Whether process `pid` was started by this one, directly or not.
bool desciende(int pid)
{
    for (int i = 0; i < 64 && pid > 1; ++i) {
        if (pid == getpid())
            return true;
        std::ifstream estado("/proc/" + std::to_string(pid) + "/status");
        std::string l;
        int padre = 0;
        while (std::getline(estado, l))
            if (l.rfind("PPid:", 0) == 0)
                padre = std::stoi(l.substr(5));
        pid = padre;
    }
    return false;
}

bool existe(const std::string &ruta)
{
    struct stat st;
    return lstat(ruta.c_str(), &st) == 0;
}

// Tries `f` every 50 ms until it holds or `limite` has passed.
bool esperar(const std::function<bool()> &f, std::chrono::milliseconds limite = 20000ms)
{
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (!f()) {
        if (std::chrono::steady_clock::now() >= fin)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The settings of the terminal that `fd` has open, as text to compare.
std::string ajustes(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return "?";
    std::ostringstream s;
    s << t.c_iflag << ' ' << t.c_oflag << ' ' << t.c_cflag << ' ' << t.c_lflag << ' '
      << cfgetispeed(&t);
    return s.str();
}

const char *const *const kCerrojosSistema = dv_carpetas_cerrojo;

// Opens `ruta` exclusive and shared (and with dv_serial_open, whose lock
// files are the system's); both must be refused as held, with
// nothing sent to the board and the terminal's settings as they were.
void se_rehusa(Placa &placa, const std::string &ruta, const char *const *carpetas)
{
    const int espia = open(placa.ruta_esclavo().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(espia, 0);
    const std::string antes = ajustes(espia);
    const std::size_t recibidos = placa.bytes_recibidos().size();
    for (int banderas : {0, DV_COMPARTIDA}) {
        SCOPED_TRACE(banderas == 0 ? "exclusiva" : "compartida");
        errno = 0;
        dv_linea_t *l = dv_linea_abrir_en(ruta.c_str(), banderas, 0, carpetas);
        EXPECT_EQ(l, nullptr);
        EXPECT_EQ(errno, EBUSY);
        dv_linea_cerrar(l);
    }
    if (carpetas == kCerrojosSistema) {
        errno = 0;
        const int fd = dv_serial_open(ruta.c_str());
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EBUSY);
        if (fd >= 0)
            close(fd);
    }
    std::this_thread::sleep_for(50ms);  // anything written would be there by now
    EXPECT_EQ(placa.bytes_recibidos().size(), recibidos);
    EXPECT_EQ(ajustes(espia), antes);
    close(espia);
}

// --- The system's programs, each holding the board's line.

// What a case starts: the holder, and what it needs while it holds.
struct Retencion {
    std::unique_ptr<ejecutar::Proceso> proceso;
    int conexion = -1;  // a client of ser2net, which opens the device for it
    int entrada = -1;   // the writing end of a terminal program's input
    ~Retencion()
    {
        for (int fd : {conexion, entrada})
            if (fd >= 0)
                close(fd);
    }
};

// A TCP connection to 127.0.0.1:`puerto`, tried until it is accepted.
int conectar(int puerto)
{
    int s = -1;
    esperar([&] {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(puerto));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return true;
        close(s);
        s = -1;
        return false;
    });
    return s;
}

// ser2net serving `ruta` on a free port, with UUCP lock files or without
// (-u), and a client connected: it has the device open from then on.
std::unique_ptr<Retencion> ser2net(const ejecutar::Carpeta &c, const std::string &ruta, bool uucp)
{
    auto r = std::make_unique<Retencion>();
    const int puerto = ejecutar::puerto_libre();
    ejecutar::escribir_fichero(c / "ser2net.yaml",
                               "%YAML 1.1\n---\nconnection: &placa\n  accepter: tcp,127.0.0.1," +
                                   std::to_string(puerto) + "\n  connector: serialdev," + ruta +
                                   ",9600n81,local\n");
    std::vector<std::string> args = {"-n", "-c", c / "ser2net.yaml", "-P", c / "ser2net.pid"};
    if (!uucp)
        args.insert(args.begin(), "-u");
    r->proceso = std::make_unique<ejecutar::Proceso>("ser2net", args, c / "ser2net.log");
    r->conexion = conectar(puerto);
    return r;
}

// A terminal program on `ruta` under `script`, which gives it a terminal.
// script's input is a pipe that stays open: at its end script would type
// ^D to the program, which would send it to the board.
std::unique_ptr<Retencion> terminal(const ejecutar::Carpeta &c, const std::string &orden)
{
    auto r = std::make_unique<Retencion>();
    // minicom reads its settings from $HOME: no modem strings to the board.
    ejecutar::escribir_fichero(c / ".minirc.dfl", "pu mminit\npu mreset\n");
    const std::string fifo = c / "entrada";
    if (mkfifo(fifo.c_str(), 0600) == 0)
        r->entrada = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    r->proceso = std::make_unique<ejecutar::Proceso>(
        "env",
        std::vector<std::string>{"HOME=" + c.ruta(), "TERM=xterm", "sh", "-c",
                                 "exec script -qfc \"$1\" \"$2\" <\"$3\"", "sh", orden,
                                 c / "terminal.log", fifo},
        c / "script.log");
    return r;
}

struct Programa {
    const char *nombre;
    const char *orden;        // the holder's command name
    bool por_enlace;          // holds the board through a link of its own
    bool fichero;             // holds a UUCP lock file, named from its path
    std::function<std::unique_ptr<Retencion>(const ejecutar::Carpeta &, const std::string &)>
        arrancar;
};

class Programas : public testing::TestWithParam<Programa> {};

// The program holds the line: both opens are refused with nothing sent and
// the program named; once it has gone, the line opens (a lock file that it
// left behind is stale then) and our own lock file goes with our close.
TEST_P(Programas, NadieMasTomaLaLineaYSeLeNombra)
{
    const auto &p = GetParam();
    const std::string programa = p.nombre == std::string("ser2net_sin_uucp") ? "ser2net" : p.orden;
    if (!ejecutar::hay_programa(programa) || !ejecutar::hay_programa("script"))
        GTEST_SKIP() << programa << " no está instalado";
    if (p.fichero && access("/run/lock", W_OK) != 0)
        GTEST_SKIP() << "/run/lock no se puede escribir";
    ejecutar::Carpeta c;
    placa_sim::Config config;
    if (p.por_enlace)
        config.enlace = c / "placa";  // ser2net takes no lock of a /dev/pts path
    Placa placa(config);
    const std::string ruta = placa.ruta();
    const std::string propio = ejecutar::fichero_cerrojo("/run/lock", placa.ruta_esclavo());
    {
        const auto r = p.arrancar(c, ruta);
        std::optional<Titular> t;
        ASSERT_TRUE(esperar([&] {
            t = titular(ruta, kCerrojosSistema);
            return t && t->orden == p.orden;
        })) << ejecutar::leer_fichero(c / "ser2net.log") << ejecutar::leer_fichero(c / "terminal.log");
        EXPECT_TRUE(desciende(t->pid)) << t->pid;
        if (p.fichero) {
            EXPECT_TRUE(existe(ejecutar::fichero_cerrojo("/run/lock", ruta)));
        }
        se_rehusa(placa, ruta, kCerrojosSistema);
    }
    // Its end comes with the hang-up that follows script's, some time after.
    dv_linea_t *l = dv_linea_abrir(ruta.c_str(), 0, 20000);
    ASSERT_NE(l, nullptr) << std::strerror(errno);
    EXPECT_TRUE(existe(propio));
    EXPECT_FALSE(p.fichero && ruta != placa.ruta_esclavo() && existe(ejecutar::fichero_cerrojo("/run/lock", ruta)));
    EXPECT_EQ(dv_linea_ping(l), DV_OK);
    dv_linea_cerrar(l);
    EXPECT_FALSE(existe(propio));
}

INSTANTIATE_TEST_SUITE_P(
    Titulares, Programas,
    testing::Values(
        Programa{"ser2net_con_uucp", "ser2net", true, true,
                 [](const ejecutar::Carpeta &c, const std::string &r) { return ser2net(c, r, true); }},
        Programa{"ser2net_sin_uucp", "ser2net", true, false,
                 [](const ejecutar::Carpeta &c, const std::string &r) { return ser2net(c, r, false); }},
        Programa{"minicom", "minicom", false, true,
                 [](const ejecutar::Carpeta &c, const std::string &r) {
                     return terminal(c, "minicom -D " + r + " -b 9600");
                 }},
        Programa{"picocom", "picocom", false, false,
                 [](const ejecutar::Carpeta &c, const std::string &r) {
                     return terminal(c, "picocom -q -b 9600 " + r);
                 }},
        Programa{"tio", "tio", false, false,
                 [](const ejecutar::Carpeta &c, const std::string &r) {
                     return terminal(c, "tio -b 9600 " + r);
                 }}),
    [](const auto &i) { return std::string(i.param.nombre); });

// --- UUCP lock files, in a folder of the test's.

// A process that lives until the end of the scope ("sleep").
struct Vivo {
    prueba::Proceso p{{"/bin/sleep", "60"}};
};

// The id of a process that has ended.
int muerto()
{
    prueba::Proceso p({"/bin/true"});
    p.esperar();
    return p.pid();
}

struct Fichero {
    const char *nombre;
    enum { base, entero, numeros, enlace } como;  // which of its names
    bool binario;  // the id as a binary int, else ten ASCII columns
    bool vivo;     // a live process's, else a stale one
    // Written an hour before its live process began: the id has been given
    // again to another process, so the file is stale too.
    bool reutilizado = false;
};

class Ficheros : public testing::TestWithParam<Fichero> {};

TEST_P(Ficheros, UnoVivoRehusaYUnoViejoSeQuita)
{
    const auto &f = GetParam();
    ejecutar::Carpeta c, cerrojos;
    const char *const carpetas[] = {cerrojos.ruta().c_str(), nullptr};
    placa_sim::Config config;
    config.enlace = c / "placa";
    Placa placa(config);
    const std::string esclavo = placa.ruta_esclavo();
    const std::string ruta = f.como == Fichero::enlace ? placa.ruta() : esclavo;
    struct stat st;
    ASSERT_EQ(stat(esclavo.c_str(), &st), 0);
    char numeros[32];
    std::snprintf(numeros, sizeof numeros, "LCK.%03u.%03u", major(st.st_rdev), minor(st.st_rdev));
    const std::string nombre = f.como == Fichero::base      ? "LCK.." + esclavo.substr(esclavo.rfind('/') + 1)
                               : f.como == Fichero::numeros ? std::string(numeros)
                                                            : ejecutar::fichero_cerrojo("", ruta).substr(1);
    const std::string fichero = cerrojos / nombre;
    Vivo vivo;
    const int pid = f.vivo ? vivo.p.pid() : muerto();
    std::string contenido;
    if (f.binario)
        contenido.assign(reinterpret_cast<const char *>(&pid), sizeof pid);
    else {
        char s[16];
        std::snprintf(s, sizeof s, "%10d\n", pid);
        contenido = s;
    }
    {
        std::ofstream(fichero, std::ios::binary) << contenido;
    }
    if (f.reutilizado) {
        struct timespec antes[2];
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &antes[0]), 0);
        antes[0].tv_sec -= 3600;
        antes[1] = antes[0];
        ASSERT_EQ(utimensat(AT_FDCWD, fichero.c_str(), antes, 0), 0);
    }

    if (f.vivo && !f.reutilizado) {
        const auto t = titular(ruta, carpetas);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->pid, pid);
        EXPECT_EQ(t->orden, "sleep");
        se_rehusa(placa, ruta, carpetas);
        EXPECT_EQ(ejecutar::leer_fichero(fichero), contenido);
    } else {
        EXPECT_FALSE(titular(ruta, carpetas));
        EXPECT_TRUE(existe(fichero));  // the lookup changes nothing
        dv_linea_t *l = dv_linea_abrir_en(ruta.c_str(), 0, 0, carpetas);
        ASSERT_NE(l, nullptr) << std::strerror(errno);
        EXPECT_EQ(dv_linea_ping(l), DV_OK);
        dv_linea_cerrar(l);
        EXPECT_FALSE(existe(fichero));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Titulares, Ficheros,
    testing::Values(Fichero{"nombre_base", Fichero::base, false, true},
                    Fichero{"ruta_entera", Fichero::entero, false, true},
                    Fichero{"binario", Fichero::entero, true, true},
                    Fichero{"numeros_del_dispositivo", Fichero::numeros, false, true},
                    Fichero{"ruta_de_un_enlace", Fichero::enlace, false, true},
                    Fichero{"viejo", Fichero::entero, false, false},
                    Fichero{"viejo_binario_por_nombre_base", Fichero::base, true, false},
                    Fichero{"viejo_de_un_enlace", Fichero::enlace, false, false},
                    Fichero{"de_un_numero_dado_otra_vez", Fichero::entero, false, true, true}),
    [](const auto &i) { return std::string(i.param.nombre); });

// A line of its own holds its lock file (ten columns, this process's id)
// from its open to its close; a shared one holds none.  A lock folder that
// is not there, or is no folder, is no error: the line opens without a
// file of its own.
TEST(Titulares, LaLineaPropiaTieneSuFicheroHastaCerrarse)
{
    ejecutar::Carpeta c;
    ejecutar::escribir_fichero(c / "fichero", "");
    Placa placa;
    char propio[16];
    std::snprintf(propio, sizeof propio, "%10d\n", static_cast<int>(getpid()));
    for (const std::string &carpeta : {c.ruta(), c / "no-existe", c / "fichero"}) {
        SCOPED_TRACE(carpeta);
        const char *const carpetas[] = {carpeta.c_str(), nullptr};
        const std::string fichero = ejecutar::fichero_cerrojo(carpeta, placa.ruta_esclavo());
        for (int banderas : {0, DV_COMPARTIDA}) {
            dv_linea_t *l = dv_linea_abrir_en(placa.ruta().c_str(), banderas, 0, carpetas);
            ASSERT_NE(l, nullptr) << std::strerror(errno);
            EXPECT_EQ(existe(fichero), banderas == 0 && carpeta == c.ruta());
            if (existe(fichero)) {
                EXPECT_EQ(ejecutar::leer_fichero(fichero), propio);
            }
            EXPECT_EQ(dv_linea_ping(l), DV_OK);
            dv_linea_cerrar(l);
            EXPECT_FALSE(existe(fichero));
        }
    }
}

}  // namespace

// The words of the library's reasons, as the tool and the Python package
// print them; any other reason is the system's text.
TEST(Razones, LasDeLaLineaYLasDelSistema)
{
    const std::pair<int, std::string> casos[] = {
        {EBADMSG, "respuesta inesperada"},
        {EPIPE, "la línea se cerró (¿se desconectó el adaptador?)"},
        {EBADF, "la línea se abrió antes de fork() y no sirve en este proceso"},
        {ETIMEDOUT, "la placa no responde"},
        {EACCES, std::strerror(EACCES)},
        {ENOENT, std::strerror(ENOENT)},
    };
    for (const auto &[numero, texto] : casos)
        EXPECT_STREQ(dv_razon(numero), texto.c_str()) << numero;
    EXPECT_NE(dv_razon(-1), nullptr);
}

// The latency calls' arguments: what has no timer is left alone, and what
// was not lowered is never put back.
TEST(Razones, LaLatenciaSinTemporizador)
{
    errno = 0;
    EXPECT_EQ(dv_latencia_bajar(nullptr, "/dev/null", nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    dv_latencia_t l;
    EXPECT_EQ(dv_latencia_bajar(&l, nullptr, nullptr, 0), -1);
    for (const char *ruta : {"/dev/null", "/no-existe", "/"}) {
        EXPECT_EQ(dv_latencia_bajar(&l, ruta, "/no-existe", 1), DV_LATENCIA_SIN) << ruta;
        EXPECT_STREQ(l.temporizador, "");
        EXPECT_EQ(l.marcas_, -1);
        EXPECT_EQ(l.fd_, -1);
        char aviso[16] = "x";
        EXPECT_EQ(dv_latencia_aviso(&l, aviso, sizeof aviso), 0);
        EXPECT_STREQ(aviso, "");
        dv_latencia_restaurar(&l);
    }
    dv_latencia_restaurar(nullptr);
    EXPECT_EQ(dv_latencia_aviso(nullptr, nullptr, 0), -1);
}

// Selectors taken apart: each kind, the serial number that is all the rest,
// and the malformed ones.
TEST(Razones, LosSelectores)
{
    struct Caso {
        const char *texto;
        int tipo;
        unsigned vid, pid;
        const char *valor;
    };
    const Caso casos[] = {
        {"/dev/ttyUSB0", DV_SELECTOR_RUTA, 0, 0, nullptr},
        {"tcp://127.0.0.1:7000", DV_SELECTOR_RUTA, 0, 0, nullptr},
        {"usb:0403:6001", DV_SELECTOR_USB, 0x0403, 0x6001, nullptr},
        {"usb:403:a", DV_SELECTOR_USB, 0x0403, 0x000a, nullptr},
        {"usb:0403:6001:A:B", DV_SELECTOR_USB, 0x0403, 0x6001, "A:B"},
        {"serie:FT1", DV_SELECTOR_SERIE, 0, 0, "FT1"},
        {"ubicacion:1-1.6", DV_SELECTOR_UBICACION, 0, 0, "1-1.6"},
        {"placa:DV-GENERIC-68HC11E2-BRAMEL-1", DV_SELECTOR_PLACA, 0, 0,
         "DV-GENERIC-68HC11E2-BRAMEL-1"},
    };
    for (const auto &c : casos) {
        dv_selector_t s;
        EXPECT_EQ(dv_selector_leer(c.texto, &s), c.tipo) << c.texto;
        EXPECT_EQ(s.tipo, c.tipo) << c.texto;
        EXPECT_EQ(s.vid, c.vid) << c.texto;
        EXPECT_EQ(s.pid, c.pid) << c.texto;
        EXPECT_STREQ(s.valor, c.valor) << c.texto;
    }
    for (const char *mal : {"usb:", "usb:0403", "usb:0403:", "usb::6001", "usb:12345:1",
                            "usb:0x1:1", "usb:-1:1", "usb: 1:1", "usb:0403:6001:", "serie:",
                            "ubicacion:", "placa:"}) {
        dv_selector_t s;
        errno = 0;
        EXPECT_EQ(dv_selector_leer(mal, &s), -1) << mal;
        EXPECT_EQ(errno, EINVAL) << mal;
    }
    dv_selector_t s;
    EXPECT_EQ(dv_selector_leer(nullptr, &s), -1);
    EXPECT_EQ(dv_selector_leer("serie:X", nullptr), -1);
}
