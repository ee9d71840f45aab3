// darvel: one command per board action, for scripts and pipelines.
//
//   darvel [OPTIONS] COMMAND [ARGS]     (darvel --help, darvel(1))
//
// Exit status: 0 success, 1 the board did not answer, 2 a wrong answer or
// a verify mismatch, 64 usage, 65 bad input file, 66 input file missing,
// 74 device (or output file) that cannot be opened.
#include "enlace.h"
#include "mensajes.h"
#include "numeros.h"
#include "progreso.h"
#include "registros.h"
#include "volcado.h"

#include "darvelh.h"
#include "dv-version.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef DARVEL_DISPOSITIVO
#error "DARVEL_DISPOSITIVO: the build's default device"
#endif

namespace {

using mensajes::texto;
using json = nlohmann::ordered_json;  // keys in the documented order

enum Salida : int {
    kBien = 0,
    kSinRespuesta = 1,
    kRespuestaMala = 2,
    kUso = 64,
    kFicheroMal = 65,
    kFicheroAusente = 66,
    kDispositivo = 74,
};

// A failure that ends the run with its status; the text is already printed.
struct Fin {
    int estado;
};

[[noreturn]] void terminar(int estado, const std::string &porque)
{
    mensajes::error(porque);
    throw Fin{estado};
}

[[noreturn]] void uso(const std::string &porque)
{
    mensajes::error(porque);
    std::fputs(mensajes::kUso, stderr);
    throw Fin{kUso};
}

struct Opciones {
    std::string dispositivo;
    bool json = false;
    std::string reintentos = "2";
    bool silencio = false;
    bool version = false;
};

struct Argumentos {
    std::vector<std::string> pos;  // the positional arguments
    std::string veces, intervalo, salida, formato, dir;
    bool verificar = false, sin_verificar = false;
};

// ---- Numbers from the command line ----

std::uint32_t direccion(const std::string &s)
{
    auto v = numeros::entero(s, 0, 0xFFFF);
    if (!v)
        uso(texto(mensajes::kMalDireccion, s.c_str()));
    return *v;
}

std::uint32_t cuenta(const std::string &s)
{
    auto v = numeros::entero(s, 1, registros::kTamMemoria);
    if (!v)
        uso(texto(mensajes::kMalCuenta, s.c_str()));
    return *v;
}

void rango(std::uint32_t dir, std::uint32_t n)
{
    if (dir + n > registros::kTamMemoria)
        uso(texto(mensajes::kMalRango, dir, n));
}

std::uint32_t veces(const std::string &s, std::uint32_t defecto)
{
    constexpr std::uint32_t kMax = 1000000000;
    if (s.empty())
        return defecto;
    auto v = numeros::entero(s, 1, kMax);
    if (!v)
        uso(texto(mensajes::kMalVeces, kMax, s.c_str()));
    return *v;
}

double segundos(const std::string &s, double defecto)
{
    constexpr double kMax = 86400;
    if (s.empty())
        return defecto;
    auto v = numeros::segundos(s, kMax);
    if (!v)
        uso(texto(mensajes::kMalSegundos, kMax, s.c_str()));
    return *v;
}

std::optional<registros::Formato> formato_pedido(const std::string &s)
{
    if (s.empty())
        return std::nullopt;
    auto f = registros::formato_de_texto(s);
    if (!f)
        uso(texto(mensajes::kMalFormato, s.c_str()));
    return f;
}

// The positional arguments from `min` to `max` of them, named for errors.
void posicionales(const Argumentos &a, std::size_t min, std::size_t max, const char *nombres[])
{
    if (a.pos.size() < min)
        uso(texto(mensajes::kFaltaArgumento, nombres[a.pos.size()]));
    if (a.pos.size() > max)
        uso(texto(mensajes::kSobraArgumento, a.pos[max].c_str()));
}

// ---- Running ----

class Orden {
public:
    Orden(const Opciones &o, int reintentos) : o_(o), reintentos_(reintentos) {}

    // Opens the device: -d, else $DARVEL_DEVICE, else the build's default.
    enlace::Placa &placa()
    {
        if (!placa_) {
            std::string disp = o_.dispositivo;
            if (disp.empty()) {
                const char *e = std::getenv("DARVEL_DEVICE");
                disp = (e && *e) ? e : DARVEL_DISPOSITIVO;
            }
            placa_.emplace(disp, reintentos_);
            if (!placa_->abierta())
                terminar(kDispositivo, texto(mensajes::kDispositivo, disp.c_str(), std::strerror(errno)));
        }
        return *placa_;
    }

    // Ends the run for a failed request; `parcial` (if any) tells how far it got.
    [[noreturn]] void fallo(int r, const std::string &op, const std::string &parcial = {})
    {
        const int n = placa_->intentos();
        const char *s = n == 1 ? "" : "s";
        if (r == DV_TIMEOUT)
            mensajes::error(texto(mensajes::kSinRespuesta, op.c_str(), n, s));
        else
            mensajes::error(texto(mensajes::kRespuestaMala, op.c_str(), n, s));
        if (!parcial.empty())
            mensajes::error(parcial);
        throw Fin{r == DV_TIMEOUT ? kSinRespuesta : kRespuestaMala};
    }

    void resumen(const std::string &s) const
    {
        if (!o_.silencio)
            std::fprintf(stderr, "%s\n", s.c_str());
    }

    bool barra(std::size_t total) const
    {
        return !o_.silencio && total > 0 && progreso::es_terminal();
    }

    void json(const ::json &j) const { std::cout << j.dump() << '\n'; }

    const Opciones &o_;
    int reintentos_;
    std::optional<enlace::Placa> placa_;
};

double segundos_desde(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void dormir(double s)
{
    if (s <= 0)
        return;
    timespec t;
    t.tv_sec = static_cast<time_t>(s);
    t.tv_nsec = static_cast<long>((s - static_cast<double>(t.tv_sec)) * 1e9);
    nanosleep(&t, nullptr);  // an interrupt cuts it short
}

int orden_ping(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {""};
    posicionales(a, 0, 0, nombres);
    const std::uint32_t n = veces(a.veces, 1);
    const double intervalo = segundos(a.intervalo, 0);
    auto &placa = ord.placa();
    unsigned ok = 0, tiempo = 0, error = 0;
    std::vector<double> rtt;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i > 0)
            dormir(intervalo);
        double ms = 0;
        const int r = placa.ping(ms);
        if (r == DV_OK) {
            ++ok;
            rtt.push_back(std::round(ms * 100) / 100);
        } else if (r == DV_TIMEOUT) {
            ++tiempo;
        } else {
            ++error;
        }
        if (!ord.o_.json) {
            if (r == DV_OK)
                std::printf("PING OK %.2f ms\n", ms);
            else
                std::printf("PING %s\n", r == DV_TIMEOUT ? "TIMEOUT" : "ERROR");
            std::fflush(stdout);
        }
    }
    if (ord.o_.json)
        ord.json({{"sent", n}, {"ok", ok}, {"timeout", tiempo}, {"error", error}, {"rtt_ms", rtt}});
    if (n > 1)
        ord.resumen(texto(mensajes::kResumenPing, n, ok, tiempo, error));
    return error ? kRespuestaMala : tiempo ? kSinRespuesta : kBien;
}

int orden_id(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {""};
    posicionales(a, 0, 0, nombres);
    auto &placa = ord.placa();
    enlace::Id id;
    const int r = placa.id(id);
    if (r != DV_OK)
        ord.fallo(r, mensajes::kOpId);
    char is[80], im[80], pl[80];
    dv_tramas_is_to_string(id.is, is);
    dv_tramas_im_to_string(id.im, im);
    dv_tramas_ipv_to_string(id.im, id.ipv, pl);
    const int version = id.ipv & 0x0F;
    if (ord.o_.json)
        ord.json({{"is", id.is}, {"im", id.im}, {"ipv", id.ipv}, {"servidor", is}, {"micro", im},
                  {"placa", pl}, {"version", version}});
    else
        std::printf("DV-%s-%s-%s-%d\n", is, im, pl, version);
    return kBien;
}

// Reads `n` bytes from `dir`; a failure ends the run saying how many were read.
std::vector<std::uint8_t> leer_placa(Orden &ord, std::uint32_t dir, std::size_t n,
                                     const char *que, std::size_t escritos = 0)
{
    auto &placa = ord.placa();
    std::vector<std::uint8_t> datos(n);
    progreso::Barra barra(ord.barra(n) && (n > 64 || escritos > 0), que, n);
    for (std::size_t i = 0; i < n; ++i) {
        const int r = placa.load(dir + static_cast<std::uint32_t>(i), datos[i]);
        if (r != DV_OK) {
            barra.terminar();
            ord.fallo(r, texto(mensajes::kOpLoad, static_cast<unsigned>(dir + i)),
                      escritos ? texto(mensajes::kParcialComprobados, escritos, i, n)
                               : texto(mensajes::kParcialLeidos, i, n));
        }
        barra.avanzar(i + 1);
    }
    return datos;
}

// Writes `datos` from `dir`; `hechos` counts the bytes of the whole run
// written before, out of `total`.
void escribir_placa(Orden &ord, std::uint32_t dir, const std::vector<std::uint8_t> &datos,
                    progreso::Barra &barra, std::size_t hechos, std::size_t total)
{
    auto &placa = ord.placa();
    for (std::size_t i = 0; i < datos.size(); ++i) {
        const int r = placa.store(dir + static_cast<std::uint32_t>(i), datos[i]);
        if (r != DV_OK) {
            barra.terminar();
            ord.fallo(r, texto(mensajes::kOpStore, static_cast<unsigned>(dir + i)),
                      texto(mensajes::kParcialEscritos, hechos + i, total));
        }
        barra.avanzar(hechos + i + 1);
    }
}

// Reads the block back and ends the run on the first difference.
void comprobar(Orden &ord, const registros::Bloque &b, progreso::Barra &barra, std::size_t hechos,
               std::size_t total)
{
    auto &placa = ord.placa();
    for (std::size_t i = 0; i < b.datos.size(); ++i) {
        const auto d = b.dir + static_cast<std::uint32_t>(i);
        std::uint8_t v = 0;
        const int r = placa.load(d, v);
        if (r != DV_OK) {
            barra.terminar();
            ord.fallo(r, texto(mensajes::kOpLoad, static_cast<unsigned>(d)),
                      texto(mensajes::kParcialComprobados, total, hechos + i, total));
        }
        if (v != b.datos[i]) {
            barra.terminar();
            terminar(kRespuestaMala, texto(mensajes::kDiferencia, static_cast<unsigned>(d),
                                           b.datos[i], v));
        }
        barra.avanzar(hechos + i + 1);
    }
}

int orden_load(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {"DIR", "N"};
    posicionales(a, 1, 2, nombres);
    const std::uint32_t dir = direccion(a.pos[0]);
    const std::uint32_t n = a.pos.size() > 1 ? cuenta(a.pos[1]) : 1;
    rango(dir, n);
    auto formato = formato_pedido(a.formato);
    std::ofstream fichero;
    if (!a.salida.empty()) {
        if (!formato)
            formato = registros::formato_de_nombre(a.salida).value_or(registros::Formato::bin);
        // Opened before the board is read: a bad path costs no minutes.
        fichero.open(a.salida, std::ios::binary | std::ios::trunc);
        if (!fichero)
            terminar(kDispositivo, texto(mensajes::kSalidaMal, a.salida.c_str(), std::strerror(errno)));
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto datos = leer_placa(ord, dir, n, mensajes::kLeyendo);
    if (fichero.is_open()) {
        fichero << registros::escribir(*formato, dir, datos);
        fichero.close();
        if (!fichero)
            terminar(kDispositivo, texto(mensajes::kSalidaMal, a.salida.c_str(), std::strerror(errno)));
        if (ord.o_.json)
            ord.json({{"addr", dir}, {"count", n}, {"file", a.salida},
                      {"format", registros::nombre_formato(*formato)}});
        ord.resumen(texto(mensajes::kResumenGuardados, datos.size(), dir, a.salida.c_str(),
                          registros::nombre_formato(*formato)));
        return kBien;
    }
    if (ord.o_.json)
        ord.json({{"addr", dir}, {"data", datos}});
    else if (n == 1)
        std::printf("%02x\n", datos[0]);
    else
        std::fputs(volcado::canonico(dir, datos).c_str(), stdout);
    if (n > 1)
        ord.resumen(texto(mensajes::kResumenLeidos, datos.size(), dir, segundos_desde(t0)));
    return kBien;
}

int orden_store(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {"DIR", "BYTE"};
    posicionales(a, 2, a.pos.size(), nombres);
    const std::uint32_t dir = direccion(a.pos[0]);
    registros::Bloque b{dir, {}};
    for (std::size_t i = 1; i < a.pos.size(); ++i) {
        auto v = numeros::entero(a.pos[i], 0, 255);
        if (!v)
            uso(texto(mensajes::kMalByte, a.pos[i].c_str()));
        b.datos.push_back(static_cast<std::uint8_t>(*v));
    }
    rango(dir, static_cast<std::uint32_t>(b.datos.size()));
    const std::size_t n = b.datos.size();
    progreso::Barra barra(false, {}, 0);
    escribir_placa(ord, dir, b.datos, barra, 0, n);
    if (a.verificar)
        comprobar(ord, b, barra, 0, n);
    if (ord.o_.json)
        ord.json({{"addr", dir}, {"written", n}, {"verified", a.verificar}});
    ord.resumen(texto(mensajes::kResumenEscritos, n, dir, a.verificar ? mensajes::kYComprobados : ""));
    return kBien;
}

int orden_upload(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {"FICHERO"};
    posicionales(a, 1, 1, nombres);
    const std::string &nombre = a.pos[0];
    auto formato = formato_pedido(a.formato);
    if (!formato)
        formato = registros::formato_de_nombre(nombre);
    std::uint32_t dir_bin = 0;
    if (!a.dir.empty()) {
        dir_bin = direccion(a.dir);
        if (formato && *formato != registros::Formato::bin)
            uso(mensajes::kAddrSinBin);
    }
    std::ifstream f(nombre, std::ios::binary);
    if (!f)
        terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(errno)));
    const std::string contenido{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (f.bad())
        terminar(kFicheroAusente, texto(mensajes::kFicheroAusente, nombre.c_str(), std::strerror(errno)));
    if (!formato)
        formato = a.dir.empty() ? registros::formato_de_contenido(contenido) : registros::Formato::bin;
    if (!a.dir.empty() && *formato != registros::Formato::bin)
        uso(mensajes::kAddrSinBin);

    // Every record is checked here, before the device is even opened.
    const auto lectura = registros::leer(*formato, contenido, dir_bin);
    if (!lectura.imagen) {
        const auto &e = lectura.error;
        if (e.linea)
            terminar(kFicheroMal, texto(mensajes::kFicheroMalLinea, nombre.c_str(), e.linea,
                                        mensajes::fallo(e.fallo)));
        terminar(kFicheroMal, texto(mensajes::kFicheroMal, nombre.c_str(), mensajes::fallo(e.fallo)));
    }
    const auto &imagen = *lectura.imagen;
    const std::size_t total = imagen.total();
    const bool verificar = !a.sin_verificar;

    ord.placa();
    const auto t0 = std::chrono::steady_clock::now();
    {
        progreso::Barra barra(ord.barra(total), mensajes::kEscribiendo, total);
        std::size_t hechos = 0;
        for (const auto &b : imagen.bloques) {
            escribir_placa(ord, b.dir, b.datos, barra, hechos, total);
            hechos += b.datos.size();
        }
    }
    if (verificar) {
        progreso::Barra barra(ord.barra(total), mensajes::kComprobando, total);
        std::size_t hechos = 0;
        for (const auto &b : imagen.bloques) {
            comprobar(ord, b, barra, hechos, total);
            hechos += b.datos.size();
        }
    }
    const double s = segundos_desde(t0);
    if (ord.o_.json) {
        ::json bloques = ::json::array();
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

volatile sig_atomic_t interrumpido = 0;

void al_interrumpir(int) { interrumpido = 1; }

int orden_watch(Orden &ord, const Argumentos &a)
{
    const char *nombres[] = {"DIR"};
    posicionales(a, 1, 1, nombres);
    const std::uint32_t dir = direccion(a.pos[0]);
    const std::uint32_t max_cambios = veces(a.veces, 0);
    const double intervalo = segundos(a.intervalo, 0.1);
    auto &placa = ord.placa();

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = al_interrumpir;  // no SA_RESTART: the sleep ends at once
    sigaction(SIGINT, &sa, nullptr);

    ::json lineas = ::json::array();
    std::optional<std::uint8_t> anterior;
    std::uint32_t cambios = 0;
    while (!interrumpido) {
        std::uint8_t v = 0;
        const int r = placa.load(dir, v);
        if (interrumpido)
            break;
        if (r != DV_OK)
            ord.fallo(r, texto(mensajes::kOpLoad, dir));
        if (!anterior || *anterior != v) {
            if (anterior)
                ++cambios;
            anterior = v;
            const auto ahora = std::chrono::system_clock::now();
            const time_t t = std::chrono::system_clock::to_time_t(ahora);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                ahora.time_since_epoch()).count() % 1000;
            tm local;
            localtime_r(&t, &local);
            char hora[16];
            std::snprintf(hora, sizeof hora, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                          local.tm_sec, static_cast<int>(ms));
            if (ord.o_.json) {
                lineas.push_back({{"time", hora}, {"value", v}});
            } else {
                std::printf("%s %04x %02x\n", hora, static_cast<unsigned>(dir), v);
                std::fflush(stdout);
            }
            if (max_cambios && cambios >= max_cambios)
                break;
        }
        dormir(intervalo);
    }
    if (ord.o_.json)
        ord.json({{"addr", dir}, {"changes", lineas}});
    return kBien;
}

void ayuda() { std::printf(mensajes::kAyuda, DARVEL_DISPOSITIVO); }

int ejecutar(int argc, char **argv)
{
    // Help and version before anything else, wherever they are asked.
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--")
            break;
        if (s == "-h" || s == "--help") {
            ayuda();
            return kBien;
        }
    }

    Opciones o;
    Argumentos a;
    CLI::App app{"darvel"};
    app.set_help_flag();
    app.add_option("-d,--device", o.dispositivo);
    app.add_flag("--json", o.json);
    app.add_option("-r,--retries", o.reintentos);
    app.add_flag("-q,--quiet", o.silencio);
    app.add_flag("--version", o.version);
    app.require_subcommand(0, 1);

    auto sub = [&](const char *nombre) {
        auto *s = app.add_subcommand(nombre);
        s->set_help_flag();
        s->add_option("args", a.pos);
        return s;
    };
    auto *ping = sub("ping");
    ping->add_option("-c", a.veces);
    ping->add_option("-i", a.intervalo);
    auto *id = sub("id");
    auto *load = sub("load");
    load->add_option("-o", a.salida);
    load->add_option("-f", a.formato);
    auto *store = sub("store");
    store->add_flag("--verify", a.verificar);
    auto *upload = sub("upload");
    upload->add_option("-f", a.formato);
    upload->add_option("--addr", a.dir);
    upload->add_flag("--no-verify", a.sin_verificar);
    auto *watch = sub("watch");
    watch->add_option("-i", a.intervalo);
    watch->add_option("-c", a.veces);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        std::string detalle = e.what();
        uso(texto(mensajes::kMalArgumento, detalle.c_str()));
    }
    if (o.version) {
        std::printf("darvel %s\n", DV_VERSION_STRING);
        return kBien;
    }
    const auto r = numeros::entero(o.reintentos, 0, 10);
    if (!r)
        uso(texto(mensajes::kMalReintentos, o.reintentos.c_str()));

    Orden ord(o, static_cast<int>(*r));
    if (*ping)
        return orden_ping(ord, a);
    if (*id)
        return orden_id(ord, a);
    if (*load)
        return orden_load(ord, a);
    if (*store)
        return orden_store(ord, a);
    if (*upload)
        return orden_upload(ord, a);
    if (*watch)
        return orden_watch(ord, a);
    uso(mensajes::kFaltaOrden);
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        const int estado = ejecutar(argc, argv);
        std::fflush(stdout);
        return estado;
    } catch (const Fin &f) {
        std::fflush(stdout);
        return f.estado;
    }
}
