// Which device darvel opens: -d, else $DARVEL_DEVICE, else the build's
// default.  darvel-sim's default is the link build/sim/darvel.tty, which the
// board here makes; the tests of this program share that path.
#include "ejecutar.h"

#include "placa_sim.h"

#include <gtest/gtest.h>

namespace {

struct Caso {
    const char *nombre;
    const char *opcion;  // -d: "placa", "mala" or nullptr
    const char *entorno; // DARVEL_DEVICE: "placa", "mala", "" (empty) or nullptr (unset)
    bool abre;           // the board answers; otherwise 74 naming the bad path
    bool larga = false;  // --device in place of -d
};

const Caso kCasos[] = {
    {"defecto_de_la_construccion", nullptr, nullptr, true},
    {"entorno_vacio_es_el_defecto", nullptr, "", true},
    {"entorno_antes_que_defecto", nullptr, "mala", false},
    {"entorno_bueno", nullptr, "placa", true},
    {"opcion_antes_que_entorno", "placa", "mala", true},
    {"opcion_mala_antes_que_entorno", "mala", "placa", false},
    {"device_antes_que_entorno", "placa", "mala", true, true},
};

class Dispositivo : public testing::TestWithParam<Caso> {};

TEST_P(Dispositivo, OpcionEntornoDefecto)
{
    const auto &c = GetParam();
    placa_sim::Config config;
    config.enlace = DARVEL_SIM_DISPOSITIVO;
    placa_sim::Placa placa(config);
    ejecutar::Carpeta carpeta;
    const std::string mala = carpeta / "no-esta";
    auto ruta = [&](const char *que) { return std::string(que) == "placa" ? placa.ruta_esclavo() : mala; };

    std::vector<std::string> args;
    if (c.opcion)
        args = {c.larga ? "--device" : "-d", ruta(c.opcion)};
    args.push_back("id");
    ejecutar::Opciones o;
    if (!c.entorno)
        o.entorno = {{"DARVEL_DEVICE", ""}};
    else
        o.entorno = {{"DARVEL_DEVICE", *c.entorno ? ruta(c.entorno) : ""}};
    const auto r = ejecutar::correr(DARVEL_SIM_PROGRAMA, args, o);
    if (c.abre) {
        EXPECT_EQ(r.estado, 0) << r.errores;
        EXPECT_EQ(r.salida, "DV-GENERIC-68HC11E2-BRAMEL-1\n");
    } else {
        EXPECT_EQ(r.estado, 74);
        EXPECT_NE(r.errores.find("dispositivo " + mala + ":"), std::string::npos) << r.errores;
        EXPECT_TRUE(placa.peticiones().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Herramienta, Dispositivo, testing::ValuesIn(kCasos),
                         [](const auto &i) { return std::string(i.param.nombre); });

}  // namespace
