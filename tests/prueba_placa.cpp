// The simulated board itself: the link that placa-simulada makes with
// --enlace, and a board without a record, which serves for hours.
#include "linea.h"
#include "proceso.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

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

TEST(PlacaSimulada, EnlaceNuevoOEnlaceViejoSeQuitaAlTerminar)
{
    Carpeta c;
    ASSERT_FALSE(c.ruta.empty());
    const std::string enlace = c.ruta + "/tty";
    for (bool viejo : {false, true}) {
        SCOPED_TRACE(viejo ? "an old link to nowhere" : "no path");
        if (viejo) {
            ASSERT_EQ(symlink("/nada/aqui", enlace.c_str()), 0);
        }
        prueba::Proceso p({PLACA_SIMULADA, "--enlace", enlace});
        EXPECT_EQ(p.linea(), enlace);
        EXPECT_EQ(tipo(enlace), Tipo::enlace);
        EXPECT_EQ(destino(enlace).rfind("/dev/pts/", 0), 0u) << destino(enlace);
        sirve_en(enlace);
        p.senal(SIGTERM);
        ASSERT_TRUE(p.esperar());
        EXPECT_TRUE(salio_bien(p.estado())) << p.estado();
        EXPECT_EQ(tipo(enlace), Tipo::nada);
    }
}

TEST(PlacaSimulada, RehusaUnaRutaQueNoEsUnEnlace)
{
    Carpeta c;
    ASSERT_FALSE(c.ruta.empty());
    const std::string fichero = c.ruta + "/fichero", carpeta = c.ruta + "/carpeta";
    escribir_fichero(fichero, "datos de alguien\n");
    ASSERT_EQ(mkdir(carpeta.c_str(), 0700), 0);
    for (const std::string &ruta : {fichero, carpeta}) {
        SCOPED_TRACE(ruta);
        const Tipo antes = tipo(ruta);
        prueba::Proceso p({PLACA_SIMULADA, "--enlace", ruta});
        ASSERT_TRUE(p.esperar());
        EXPECT_TRUE(WIFEXITED(p.estado()) && WEXITSTATUS(p.estado()) != 0) << p.estado();
        EXPECT_NE(p.errores().find(ruta + " existe y no es un enlace simbolico"), std::string::npos);
        EXPECT_EQ(p.linea(100ms), "");  // no device was offered
        EXPECT_EQ(tipo(ruta), antes);
    }
    EXPECT_EQ(contenido(fichero), "datos de alguien\n");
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

}  // namespace
