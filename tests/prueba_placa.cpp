// The simulated board itself: the link that placa-simulada (and the class)
// makes with --enlace, its options and pacing, and a board without a record,
// which serves for hours, also for a client that never reads.
#include "linea.h"
#include "proceso.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A fresh folder for the test's paths, removed with what is left in it.
struct Carpeta {
    Carpeta()
    {
        char plantilla[] = "/tmp/prueba-placa-XXXXXX";
        ruta = mkdtemp(plantilla) ? plantilla : "";
    }
    ~Carpeta()
    {
        if (!ruta.empty())
            std::system(("rm -rf '" + ruta + "'").c_str());
    }
    Carpeta(const Carpeta &) = delete;
    Carpeta &operator=(const Carpeta &) = delete;
    std::string ruta;
};

enum class Tipo { nada, enlace, fichero, carpeta, otro };

Tipo tipo(const std::string &ruta)
{
    struct stat st;
    if (lstat(ruta.c_str(), &st) != 0)
        return Tipo::nada;
    if (S_ISLNK(st.st_mode))
        return Tipo::enlace;
    if (S_ISREG(st.st_mode))
        return Tipo::fichero;
    return S_ISDIR(st.st_mode) ? Tipo::carpeta : Tipo::otro;
}

std::string destino(const std::string &enlace)
{
    char buf[256];
    const ssize_t n = readlink(enlace.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string contenido(const std::string &ruta)
{
    std::ifstream f(ruta);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void escribir_fichero(const std::string &ruta, const std::string &texto)
{
    std::ofstream(ruta) << texto;
}

bool salio_bien(int estado) { return WIFEXITED(estado) && WEXITSTATUS(estado) == 0; }

// The board serves on the link: the link leads to a line that answers.
void sirve_en(const std::string &enlace)
{
    const int fd = dv_serial_open(enlace.c_str());
    ASSERT_GE(fd, 0);
    dv_tramas_init(fd);
    EXPECT_EQ(dv_ping(), DV_OK);
    close(fd);
}

// Names in a folder, sorted, without "." and "..".
std::vector<std::string> nombres(const std::string &carpeta)
{
    std::vector<std::string> v;
    if (DIR *d = opendir(carpeta.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                v.push_back(n);
        }
        closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
}

TEST(PlacaSimulada, EnlaceNuevoSinRestosSeQuitaAlTerminar)
{
    Carpeta c;
    ASSERT_FALSE(c.ruta.empty());
    const std::string enlace = c.ruta + "/tty";
    prueba::Proceso p({PLACA_SIMULADA, "--enlace", enlace});
    EXPECT_EQ(p.linea(), enlace);
    EXPECT_EQ(tipo(enlace), Tipo::enlace);
    EXPECT_EQ(destino(enlace).rfind("/dev/pts/", 0), 0u) << destino(enlace);
    // The temporary name it was made under is gone.
    EXPECT_EQ(nombres(c.ruta), std::vector<std::string>{"tty"});
    sirve_en(enlace);
    p.senal(SIGTERM);
    ASSERT_TRUE(p.esperar());
    EXPECT_TRUE(salio_bien(p.estado())) << p.estado();
    EXPECT_EQ(tipo(enlace), Tipo::nada);
    EXPECT_TRUE(nombres(c.ruta).empty());
}

// Whatever is at the path stays as it was: a file, a folder, or a symbolic
// link, leading nowhere or somewhere, that someone else made.
struct RutaAjena {
    std::string ruta;
    std::string fichero, carpeta, enlace_roto, enlace_ajeno;

    explicit RutaAjena(const std::string &base)
        : ruta(base), fichero(base + "/fichero"), carpeta(base + "/carpeta"),
          enlace_roto(base + "/roto"), enlace_ajeno(base + "/ajeno")
    {
        escribir_fichero(fichero, "datos de alguien\n");
        mkdir(carpeta.c_str(), 0700);
        symlink("/nada/aqui", enlace_roto.c_str());
        symlink(fichero.c_str(), enlace_ajeno.c_str());
    }
    std::vector<std::string> todas() const { return {fichero, carpeta, enlace_roto, enlace_ajeno}; }
    // What a path holds, to compare before and after.
    static std::string estado(const std::string &r)
    {
        switch (tipo(r)) {
        case Tipo::enlace:
            return "enlace a " + destino(r);
        case Tipo::fichero:
            return "fichero con " + contenido(r);
        case Tipo::carpeta:
            return "carpeta con " + std::to_string(nombres(r).size());
        default:
            return "otro";
        }
    }
};

TEST(PlacaSimulada, RehusaUnaRutaQueYaExiste)
{
    Carpeta c;
    ASSERT_FALSE(c.ruta.empty());
    const RutaAjena r(c.ruta);
    const auto antes = nombres(c.ruta);
    for (const std::string &ruta : r.todas()) {
        SCOPED_TRACE(ruta);
        const std::string estado_antes = RutaAjena::estado(ruta);
        prueba::Proceso p({PLACA_SIMULADA, "--enlace", ruta});
        ASSERT_TRUE(p.esperar(5000ms));
        EXPECT_TRUE(WIFEXITED(p.estado()) && WEXITSTATUS(p.estado()) == 1) << p.estado();
        const std::string errores = p.errores();
        EXPECT_NE(errores.find(ruta), std::string::npos) << errores;
        EXPECT_NE(errores.find("no se toca"), std::string::npos) << errores;
        if (tipo(ruta) != Tipo::enlace) {
            EXPECT_NE(errores.find("existe y no es un enlace simbolico"), std::string::npos);
        }
        EXPECT_EQ(p.linea(100ms), "");  // no device was offered
        EXPECT_EQ(RutaAjena::estado(ruta), estado_antes);
    }
    EXPECT_EQ(nombres(c.ruta), antes);
    EXPECT_EQ(contenido(r.fichero), "datos de alguien\n");
}

TEST(PlacaEnlace, LaClaseRehusaLoQueYaExisteYQuitaSoloElSuyo)
{
    Carpeta c;
    ASSERT_FALSE(c.ruta.empty());
    const RutaAjena r(c.ruta);
    for (const std::string &ruta : r.todas()) {
        SCOPED_TRACE(ruta);
        const std::string estado_antes = RutaAjena::estado(ruta);
        placa_sim::Config config;
        config.enlace = ruta;
        EXPECT_THROW(placa_sim::Placa{config}, std::runtime_error);
        EXPECT_EQ(RutaAjena::estado(ruta), estado_antes);
    }

    const auto antes = nombres(c.ruta);
    placa_sim::Config config;
    config.enlace = c.ruta + "/tty";
    {
        placa_sim::Placa placa(config);
        EXPECT_EQ(placa.ruta(), config.enlace);
        EXPECT_EQ(destino(config.enlace), placa.ruta_esclavo());
        auto con_enlace = antes;
        con_enlace.push_back("tty");
        std::sort(con_enlace.begin(), con_enlace.end());
        EXPECT_EQ(nombres(c.ruta), con_enlace);
        sirve_en(config.enlace);
    }
    EXPECT_EQ(tipo(config.enlace), Tipo::nada);
    EXPECT_EQ(nombres(c.ruta), antes);
}

TEST(PlacaSimulada, AlTerminarNoQuitaLoQueReemplazoAlEnlace)
{
    Carpeta c;
    ASSERT_FALSE(c.ruta.empty());
    const std::string enlace = c.ruta + "/tty";
    struct Caso {
        const char *que;
        bool fichero;  // else another link
    };
    for (const Caso caso : {Caso{"a file", true}, Caso{"another link", false}}) {
        SCOPED_TRACE(caso.que);
        prueba::Proceso p({PLACA_SIMULADA, "--enlace", enlace});
        ASSERT_EQ(p.linea(), enlace);
        ASSERT_EQ(unlink(enlace.c_str()), 0);
        if (caso.fichero) {
            escribir_fichero(enlace, "nuevo\n");
        } else {
            ASSERT_EQ(symlink("/dev/null", enlace.c_str()), 0);
        }
        p.senal(SIGTERM);
        ASSERT_TRUE(p.esperar());
        EXPECT_TRUE(salio_bien(p.estado())) << p.estado();
        if (caso.fichero) {
            EXPECT_EQ(contenido(enlace), "nuevo\n");
        } else {
            EXPECT_EQ(destino(enlace), "/dev/null");
        }
        ASSERT_EQ(unlink(enlace.c_str()), 0);
    }
}

// Started with `args`, the program offers its device; else it ends at once.
struct Arranque {
    bool arranca;
    int estado = -1;          // exit status, when it does not start
    std::string errores;      // its standard error then
    std::string dispositivo;  // the device, when it starts
};

Arranque arrancar(std::vector<std::string> args)
{
    args.insert(args.begin(), PLACA_SIMULADA);
    prueba::Proceso p(args);
    Arranque a{false, -1, "", ""};
    a.dispositivo = p.linea(5000ms);
    a.arranca = !a.dispositivo.empty();
    if (a.arranca)
        p.senal(SIGTERM);
    if (p.esperar() && WIFEXITED(p.estado()))
        a.estado = WEXITSTATUS(p.estado());
    a.errores = p.errores();
    return a;
}

TEST(PlacaSimulada, LosNumerosDeSusOpcionesSonEstrictos)
{
    struct Caso {
        std::vector<std::string> args;
        bool vale;
    };
    const Caso casos[] = {
        {{"--callar-tras", "0"}, true},
        {{"--callar-tras", "12"}, true},
        {{"--callar-tras", "-1"}, false},
        {{"--callar-tras", "+1"}, false},
        {{"--callar-tras", " 1"}, false},
        {{"--callar-tras", "1 "}, false},
        {{"--callar-tras", "1e3"}, false},
        {{"--callar-tras", "0x10"}, false},
        {{"--callar-tras", ""}, false},
        {{"--callar-tras", "99999999999999999999999"}, false},
        {{"--callar-tras"}, false},
        {{"--rom", "10,20"}, true},
        {{"--rom", "0x10,0xFFFF"}, true},
        {{"--rom", "5,5"}, true},
        {{"--rom", "10,20zz"}, false},
        {{"--rom", "10,"}, false},
        {{"--rom", ",20"}, false},
        {{"--rom", "10"}, false},
        {{"--rom", "10,20,30"}, false},
        {{"--rom", "-1,20"}, false},
        {{"--rom", "20,10"}, false},
        {{"--rom", "0,10000"}, false},
        {{"--rom", "0x,10"}, false},
        {{"--id", "20,10,11"}, true},
        {{"--id", "ff,0,0x7"}, true},
        {{"--id", "20,10,11x"}, false},
        {{"--id", "20,10"}, false},
        {{"--id", "20,10,100"}, false},
        {{"--id", "20,-1,11"}, false},
        {{"--id", "20, 10,11"}, false},
        {{"--enlace"}, false},
        {{"--enlace", ""}, false},
        {{"--retraso", "250"}, true},
        {{"--retraso", "-5"}, false},
        {{"--retraso", "600001"}, false},
        {{"--tarde-cada", "12,250"}, true},
        {{"--tarde-cada", "0,250"}, false},
        {{"--tarde-cada", "12"}, false},
        {{"--tarde-cada", "12,"}, false},
        {{"--tarde-cada", "x,250"}, false},
        {{"--otra"}, false},
    };
    for (const Caso &c : casos) {
        std::string que;
        for (const auto &a : c.args)
            que += "[" + a + "]";
        SCOPED_TRACE(que);
        const Arranque a = arrancar(c.args);
        EXPECT_EQ(a.arranca, c.vale) << a.errores;
        if (c.vale) {
            EXPECT_EQ(a.estado, 0) << a.errores;
        } else {
            EXPECT_EQ(a.estado, 2) << a.errores;
            EXPECT_NE(a.errores.find(c.args[0]), std::string::npos) << a.errores;
        }
    }
}

TEST(PlacaSimulada, AyudaNombraCadaOpcion)
{
    prueba::Proceso p({PLACA_SIMULADA, "--help"});
    std::string texto;
    for (int k = 0; k < 60; ++k)  // at the end of the output each is at once
        texto += p.linea(2000ms) + "\n";
    ASSERT_TRUE(p.esperar());
    EXPECT_TRUE(salio_bien(p.estado())) << p.estado();
    EXPECT_EQ(p.errores(), "");
    for (const char *opcion : {"--enlace RUTA", "--id IS,IM,IPV", "--ritmo-9600", "--linea-9600",
                               "--silencio", "--mal", "--rom DESDE,HASTA", "--callar-tras N",
                               "--eco", "--semiduplex", "--retraso MS", "--tarde-cada N,MS",
                               "--reinicio-dtr", "--help"}) {
        EXPECT_NE(texto.find(opcion), std::string::npos) << opcion << "\n" << texto;
    }
}

// Sends one ID request on the device and reads its four answer bytes;
// the answer and the time from the send to its last byte.
struct Respuesta {
    std::vector<std::uint8_t> bytes;
    double ms = 0;
};

Respuesta pedir_id(const std::string &dispositivo)
{
    Respuesta r;
    const int fd = dv_serial_open(dispositivo.c_str());
    if (fd < 0)
        return r;
    const auto t0 = prueba::Reloj::now();
    const std::uint8_t pedido = 'I';
    if (write(fd, &pedido, 1) == 1) {
        const auto fin = t0 + 2000ms;
        while (r.bytes.size() < 4 && prueba::Reloj::now() < fin) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0)
                continue;
            std::uint8_t buf[8];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            r.bytes.insert(r.bytes.end(), buf, buf + n);
        }
        r.ms = prueba::ms_desde(t0);
    }
    close(fd);
    return r;
}

TEST(PlacaSimulada, RitmoDe9600EspaciaCadaRespuesta)
{
    struct Caso {
        std::vector<std::string> args;
        std::uint8_t primero;
    };
    const Caso casos[] = {
        {{"--ritmo-9600"}, 'I'},
        {{"--ritmo-9600", "--mal"}, '?'},
        {{"--ritmo-9600", "--rom", "0,ff"}, 'I'},
        {{"--ritmo-9600", "--callar-tras", "5"}, 'I'},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        std::vector<std::string> args{PLACA_SIMULADA, "--id", "20,10,11"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        prueba::Proceso p(args);
        const std::string dispositivo = p.linea();
        ASSERT_FALSE(dispositivo.empty());
        const Respuesta r = pedir_id(dispositivo);
        EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{c.primero, 0x20, 0x10, 0x11}));
        // One byte time before the first byte and one between each two: the
        // last byte cannot come sooner than four byte times after the send.
        const double byte_ms = std::chrono::duration<double, std::milli>(placa_sim::kByte9600).count();
        EXPECT_GE(r.ms, 4 * byte_ms);
    }
}

// Sends `pedido` on the device and reads what comes back until `n` bytes
// are in (or 2 s have passed), then for 50 ms more; the bytes and the time
// from the send to the `n`th.
Respuesta pedir(const std::string &dispositivo, const std::vector<std::uint8_t> &pedido, std::size_t n)
{
    Respuesta r;
    const int fd = dv_serial_open(dispositivo.c_str());
    if (fd < 0)
        return r;
    const auto t0 = prueba::Reloj::now();
    if (write(fd, pedido.data(), pedido.size()) == static_cast<ssize_t>(pedido.size())) {
        auto fin = t0 + 2000ms;
        for (bool todos = false; prueba::Reloj::now() < fin;) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 10) <= 0)
                continue;
            std::uint8_t buf[16];
            const ssize_t k = read(fd, buf, sizeof buf);
            if (k <= 0)
                break;
            r.bytes.insert(r.bytes.end(), buf, buf + k);
            if (!todos && r.bytes.size() >= n) {
                todos = true;
                r.ms = prueba::ms_desde(t0);
                fin = prueba::Reloj::now() + 50ms;
            }
        }
    }
    close(fd);
    return r;
}

TEST(PlacaSimulada, SusOpcionesDeLineaHacenLoQueDicen)
{
    const double byte_ms = std::chrono::duration<double, std::milli>(placa_sim::kByte9600).count();
    struct Caso {
        std::vector<std::string> args;
        std::vector<std::uint8_t> pedido, respuesta;
        double al_menos_ms;  // the last byte no sooner than this after the send
        int antes = 0;       // requests answered before the one looked at
    };
    const Caso casos[] = {
        // A loopback plug: the request back, and nothing else.
        {{"--eco"}, {'L', 0x34, 0x12}, {'L', 0x34, 0x12}, 0},
        // A two-wire line: the echo, then the answer, a byte time each.
        {{"--semiduplex"}, {'I'}, {'I', 'I', 0x20, 0x10, 0x11}, 5 * byte_ms},
        {{"--retraso", "150"}, {'P'}, {'O'}, 150},
        // The second request of each two, late.
        {{"--tarde-cada", "2,150"}, {'P'}, {'O'}, 150, 1},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args{PLACA_SIMULADA, "--id", "20,10,11"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        prueba::Proceso p(args);
        const std::string dispositivo = p.linea();
        ASSERT_FALSE(dispositivo.empty());
        for (int k = 0; k < c.antes; ++k)
            EXPECT_EQ(pedir(dispositivo, c.pedido, c.respuesta.size()).bytes, c.respuesta);
        const Respuesta r = pedir(dispositivo, c.pedido, c.respuesta.size());
        EXPECT_EQ(r.bytes, c.respuesta);
        EXPECT_GE(r.ms, c.al_menos_ms);
    }
}

// With --reinicio-dtr the program takes SIGUSR1 as a DTR drop: the board
// restarts with its memory cleared, and serves on.
TEST(PlacaSimulada, ReinicioDtrConSigusr1BorraLaMemoria)
{
    prueba::Proceso p({PLACA_SIMULADA, "--reinicio-dtr"});
    const std::string dispositivo = p.linea();
    ASSERT_FALSE(dispositivo.empty());
    const std::vector<std::uint8_t> load = {'L', 0x34, 0x12};
    ASSERT_EQ(pedir(dispositivo, {'S', 0x34, 0x12, 0x5A}, 1).bytes, std::vector<std::uint8_t>{'S'});
    ASSERT_EQ(pedir(dispositivo, load, 2).bytes, (std::vector<std::uint8_t>{'L', 0x5A}));
    p.senal(SIGUSR1);
    std::this_thread::sleep_for(placa_sim::kSordaTrasReinicio + 50ms);
    // A request in the board's deaf time goes unanswered; the signal may
    // also come late on a loaded machine: asked again, for a while.
    std::vector<std::uint8_t> leido;
    const auto fin = prueba::Reloj::now() + 10s;
    while (leido != std::vector<std::uint8_t>{'L', 0} && prueba::Reloj::now() < fin)
        leido = pedir(dispositivo, load, 2).bytes;
    EXPECT_EQ(leido, (std::vector<std::uint8_t>{'L', 0}));
    p.senal(SIGTERM);
    ASSERT_TRUE(p.esperar());
    EXPECT_TRUE(salio_bien(p.estado())) << p.estado();
}

TEST(PlacaSinRegistro, SirveSinGuardarNadaYCuentaLasPeticiones)
{
    placa_sim::Config config;
    config.registro = false;
    prueba::Linea l(config);
    ASSERT_GE(l.fd, 0);
    dv_tramas_init(l.fd);
    l.placa->escribir(0x10, 0x21);
    constexpr std::size_t kVeces = 2000;
    for (std::size_t n = 0; n < kVeces; ++n) {
        int v = 0;
        ASSERT_EQ(dv_load(0x10, &v), DV_OK);
        ASSERT_EQ(v, 0x21);
    }
    EXPECT_TRUE(l.placa->esperar_peticiones(kVeces, 1000ms));
    EXPECT_EQ(l.placa->cuantas_peticiones(), kVeces);
    EXPECT_TRUE(l.placa->recibidos().empty());
    EXPECT_TRUE(l.placa->peticiones().empty());
}

// A client that writes requests and never reads their answers: once the
// line takes no more answers the board stops reading requests, so neither
// its queue nor what the client manages to write grows without bound.
TEST(PlacaSinRegistro, UnClienteQueNoLeeNoHaceCrecerLaCola)
{
    placa_sim::Config config;
    config.registro = false;
    prueba::Linea l(config);
    ASSERT_GE(l.fd, 0);
    ASSERT_EQ(fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK), 0);
    constexpr std::size_t kTope = 4u << 20;  // 4 MiB of PINGs at most
    const std::vector<std::uint8_t> pings(4096, 'P');
    std::size_t escritos = 0;
    auto ultimo_avance = prueba::Reloj::now();
    while (escritos < kTope && prueba::Reloj::now() - ultimo_avance < 500ms) {
        const ssize_t n = write(l.fd, pings.data(), pings.size());
        if (n > 0) {
            escritos += static_cast<std::size_t>(n);
            ultimo_avance = prueba::Reloj::now();
        } else {
            ASSERT_EQ(errno, EAGAIN);
            std::this_thread::sleep_for(1ms);
        }
    }
    std::this_thread::sleep_for(100ms);
    // What the line's buffers hold, and one read's worth of requests.
    EXPECT_LT(escritos, std::size_t{1} << 20);
    EXPECT_LE(l.placa->por_enviar(), std::size_t{64} << 10);
    EXPECT_LT(l.placa->cuantas_peticiones(), std::size_t{1} << 20);
}

}  // namespace
