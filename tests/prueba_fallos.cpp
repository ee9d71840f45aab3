// The fixed set of services (servicios::kFijos) under hostile conditions, in
// the three families: the wire services called directly, the engine-backed
// calls and the line calls.
// A line hung up in the middle of an answer, signals, storms of garbage, late
// answers, bytes behind an answer and a closed descriptor.  Every call must
// return 1, 0 or -1 within its bound, write nothing but its own outputs (on
// failure the wire services set them to 0, the other families leave them
// alone), and the line must serve the next good exchange.
//
// The engine is one per process: main starts it on no line, and each test
// binds its board, the engine family with a further dvm_motor_init.  Beside
// the table, the scenarios that only the engine has: several threads on one
// line, a descriptor closed under the running engine, and signals sent to the
// process, which only the engine thread could take (see main).
#include "darvelh.h"
#include "linea.h"
#include "servicios.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using placa_sim::Accion;
using prueba::Reloj;
using servicios::nombre;
using servicios::Servicio;

constexpr byte kIs = 0x30, kIm = 0x20, kIpv = 0x1A;
const placa_sim::Config kConfig{.is = kIs,
                                .im = kIm,
                                .ipv = kIpv,
                                .enlace = "",
                                .ritmo_9600 = false,
                                .registro = true,
                                .en_orden = false};

// One call alone waits at most 100 ms for the first byte, 100 ms for the rest
// and settles 500 ms: well under this bound, even on a busy machine.
constexpr double kCotaMs = 1500;

// What a caller's outputs hold before each call.
constexpr byte kIdAntes = 0xEE;
constexpr int kValorAntes = 0x7777;

// ---------------------------------------------------------------------------
// The three families.

struct Familia {
    const char *nombre;
    void (*atar)(prueba::Linea &l);  // binds the line
    int (*ping)();
    int (*id)(byte *is, byte *im, byte *ipv);
    int (*store)(int dir, int valor);
    int (*load)(int dir, int *valor);
    bool cero_al_fallar;  // outputs set to 0 on failure, or left alone
    void (*cerrar)(prueba::Linea &l);  // closes the line as the family's programs do
};

void atar_directas(prueba::Linea &l) { dv_tramas_init(l.fd); }
void atar_motor(prueba::Linea &l) { dvm_motor_init(l.fd); }

// The wire services' line and the engine's are closed by the descriptor.
void cerrar_descriptor(prueba::Linea &l)
{
    dv_serial_close(l.fd);
    l.fd = -1;
}

// The line calls, on a line opened by path.  The test keeps a descriptor
// of its own on the same terminal, to look at the line's queues through it.
// Its LOAD value is taken as signed, as the other families give it.
dv_linea_t *linea_actual = nullptr;

void atar_linea(prueba::Linea &l)
{
    dv_linea_cerrar(linea_actual);
    linea_actual = nullptr;
    if (l.fd < 0)
        return;
    ioctl(l.fd, TIOCNXCL);
    close(l.fd);
    linea_actual = dv_linea_abrir(l.placa->ruta().c_str(), 0, 0);
    l.fd = linea_actual == nullptr ? -1
                                   : open(l.placa->ruta_esclavo().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}
// The line that the program's last test left open is closed at its end,
// and its lock file goes with it.
class CerrarLineaAlFinal : public ::testing::Environment {
    void TearDown() override
    {
        dv_linea_cerrar(linea_actual);
        linea_actual = nullptr;
    }
};
[[maybe_unused]] ::testing::Environment *const cerrar_al_final =
    ::testing::AddGlobalTestEnvironment(new CerrarLineaAlFinal);

void cerrar_linea(prueba::Linea &l)
{
    dv_linea_cerrar(linea_actual);
    linea_actual = nullptr;
    if (l.fd >= 0)
        close(l.fd);
    l.fd = -1;
}
int linea_ping() { return dv_linea_ping(linea_actual); }
int linea_id(byte *is, byte *im, byte *ipv) { return dv_linea_id(linea_actual, is, im, ipv); }
int linea_store(int dir, int valor)
{
    return dv_linea_store(linea_actual, static_cast<unsigned>(dir) & 0xFFFF, static_cast<byte>(valor));
}
int linea_load(int dir, int *valor)
{
    byte b = 0;
    const int r = dv_linea_load(linea_actual, static_cast<unsigned>(dir) & 0xFFFF, &b);
    if (r == DV_OK)
        *valor = static_cast<signed char>(b);
    return r;
}

const Familia kDirectas{"Directas", atar_directas, dv_ping, dv_id, dv_store, dv_load, true,
                        cerrar_descriptor};
const Familia kMotor{"Motor", atar_motor, dvm_ping, dvm_id, dvm_store, dvm_load, false,
                     cerrar_descriptor};
const Familia kLineas{"Lineas", atar_linea, linea_ping, linea_id, linea_store, linea_load, false,
                      cerrar_linea};
const Familia kFamilias[] = {kDirectas, kMotor, kLineas};

void PrintTo(const Familia &f, std::ostream *os) { *os << f.nombre; }

// An output variable with guard bytes on both sides: a call that writes past
// its output, or through a wider type, spoils a guard.
template <typename T>
struct Vigilado {
    static constexpr unsigned char kAntes = 0xA5, kDespues = 0x5A;
    std::array<unsigned char, 16> antes;
    T valor;
    std::array<unsigned char, 16> despues;

    explicit Vigilado(T inicial) : valor(inicial)
    {
        antes.fill(kAntes);
        despues.fill(kDespues);
    }
    bool intacto() const
    {
        for (unsigned char b : antes)
            if (b != kAntes)
                return false;
        for (unsigned char b : despues)
            if (b != kDespues)
                return false;
        return true;
    }
};

// What one call returned, how long it took and its outputs.
struct Resultado {
    int r;
    double ms;
    byte is, im, ipv;
    int valor;
};

// One call of family `f` with guarded outputs.  Checks what holds whatever
// the line did: a result of 1, 0 or -1 within `cota_ms`, intact guards, the
// outputs of the other services untouched, and its own outputs on failure as
// the family's rule says.
Resultado llamar(const Familia &f, Servicio s, int dir = 0x0345, int valor = 0xC8,
                 double cota_ms = kCotaMs)
{
    Vigilado<byte> is(kIdAntes), im(kIdAntes), ipv(kIdAntes);
    Vigilado<int> v(kValorAntes);
    const auto t0 = Reloj::now();
    int r = 99;
    switch (s) {
    case Servicio::ping:
        r = f.ping();
        break;
    case Servicio::id:
        r = f.id(&is.valor, &im.valor, &ipv.valor);
        break;
    case Servicio::store:
        r = f.store(dir, valor);
        break;
    case Servicio::load:
        r = f.load(dir, &v.valor);
        break;
    }
    const double ms = prueba::ms_desde(t0);
    SCOPED_TRACE(std::string(f.nombre) + " " + nombre(s));
    EXPECT_TRUE(r == DV_OK || r == DV_TIMEOUT || r == DV_ERROR) << r;
    EXPECT_LE(ms, cota_ms);
    EXPECT_TRUE(is.intacto() && im.intacto() && ipv.intacto() && v.intacto());
    const byte id_fallo = f.cero_al_fallar ? 0 : kIdAntes;
    const int valor_fallo = f.cero_al_fallar ? 0 : kValorAntes;
    if (s != Servicio::id || r != DV_OK) {
        const byte b = s == Servicio::id ? id_fallo : kIdAntes;
        EXPECT_EQ(is.valor, b);
        EXPECT_EQ(im.valor, b);
        EXPECT_EQ(ipv.valor, b);
    }
    if (s != Servicio::load || r != DV_OK) {
        EXPECT_EQ(v.valor, s == Servicio::load ? valor_fallo : kValorAntes);
    }
    return {r, ms, is.valor, im.valor, ipv.valor, v.valor};
}

// The services of the fixed set succeed on `placa` with the right values.
void los_cuatro_bien(const Familia &f, placa_sim::Placa &placa)
{
    EXPECT_EQ(llamar(f, Servicio::ping).r, DV_OK);
    const Resultado i = llamar(f, Servicio::id);
    EXPECT_EQ(i.r, DV_OK);
    EXPECT_EQ(i.is, kIs);
    EXPECT_EQ(i.im, kIm);
    EXPECT_EQ(i.ipv, kIpv);
    EXPECT_EQ(llamar(f, Servicio::store, 0x0345, 0xC8).r, DV_OK);
    EXPECT_EQ(placa.leer(0x0345), 0xC8);
    const Resultado l = llamar(f, Servicio::load, 0x0345);
    EXPECT_EQ(l.r, DV_OK);
    EXPECT_EQ(l.valor, -56);
}

// Address 0x100 + k holds 0x80 + k, a byte of its own: a call that took
// another request's answer shows it.
int dir_propia(int k) { return 0x100 + k; }
int valor_propio(int k) { return k - 128; }  // 0x80 + k, taken as signed

void memoria_distinta(placa_sim::Placa &placa, int dirs)
{
    for (int k = 0; k < dirs; ++k)
        placa.escribir(static_cast<std::uint16_t>(dir_propia(k)), static_cast<std::uint8_t>(0x80 + k));
}

// Call `n` of the caller at address `k`: the service goes round with `n`,
// STORE writes `k` to 0x200 + k.  `bien` when it gave 1 with the right values.
struct Propia {
    Servicio s;
    Resultado r;
    bool bien;
};

Propia llamada_propia(const Familia &f, int k, int n, double cota_ms = kCotaMs)
{
    const Servicio s = servicios::ciclo(static_cast<std::size_t>(k + n));
    const Resultado r = llamar(f, s, s == Servicio::store ? 0x200 + k : dir_propia(k), k, cota_ms);
    const bool bien = r.r == DV_OK && (s != Servicio::load || r.valor == valor_propio(k)) &&
                      (s != Servicio::id || (r.is == kIs && r.im == kIm && r.ipv == kIpv));
    return {s, r, bien};
}

// Milliseconds between the arrivals of requests `a` and `b` at the board.
double ms_entre_peticiones(const placa_sim::Placa &placa, std::size_t a, std::size_t b)
{
    const auto p = placa.peticiones();
    if (p.size() <= std::max(a, b)) {
        ADD_FAILURE() << "the board has " << p.size() << " requests";
        return 0;
    }
    return prueba::ms_entre(p[a].cuando, p[b].cuando);
}

// ---------------------------------------------------------------------------
// Signals and garbage.

// A handler for `senal` that counts the signals it takes, with or without
// SA_RESTART; the former action comes back at the end.
class Manejador {
public:
    Manejador(int senal, bool reiniciar) : senal_(senal)
    {
        cuenta().store(0);
        struct sigaction sa {};
        sa.sa_handler = [](int) { cuenta().fetch_add(1); };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = reiniciar ? SA_RESTART : 0;
        sigaction(senal_, &sa, &vieja_);
    }
    ~Manejador() { sigaction(senal_, &vieja_, nullptr); }
    Manejador(const Manejador &) = delete;
    Manejador &operator=(const Manejador &) = delete;

    // Signals taken so far (by every handler of this kind).
    static int tomadas() { return cuenta().load(); }

private:
    static std::atomic<int> &cuenta()
    {
        static std::atomic<int> n{0};
        return n;
    }
    int senal_;
    struct sigaction vieja_ {};
};

// Lets this thread take SIGUSR1, which main blocks, for the life of the
// object.
class TomarSigusr1 {
public:
    TomarSigusr1()
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &s, &previa_);
    }
    ~TomarSigusr1() { pthread_sigmask(SIG_SETMASK, &previa_, nullptr); }
    TomarSigusr1(const TomarSigusr1 &) = delete;
    TomarSigusr1 &operator=(const TomarSigusr1 &) = delete;

private:
    sigset_t previa_;
};

// Sends a signal every `cada` for as long as it lives: a single signal could
// land just before the call enters its wait.
class Senales {
public:
    Senales(std::function<void()> enviar, std::chrono::microseconds cada)
        : hilo_([this, enviar = std::move(enviar), cada] {
              while (!parar_.load()) {
                  enviar();
                  std::this_thread::sleep_for(cada);
              }
          })
    {
    }
    ~Senales()
    {
        parar_.store(true);
        hilo_.join();
    }
    Senales(const Senales &) = delete;
    Senales &operator=(const Senales &) = delete;

private:
    std::atomic<bool> parar_{false};
    std::thread hilo_;
};

// SIGUSR1 to this thread every `cada`.
Senales senales_a_este_hilo(std::chrono::microseconds cada)
{
    const pthread_t yo = pthread_self();
    return Senales([yo] { pthread_kill(yo, SIGUSR1); }, cada);
}

// `n` bytes of garbage; none is an answer byte of the protocol, so garbage
// can never pass for an answer.
std::vector<std::uint8_t> basura(std::size_t n, std::uint32_t semilla)
{
    std::mt19937 gen(semilla);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<std::uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        const auto b = static_cast<std::uint8_t>(d(gen));
        if (!servicios::es_letra(b))
            v.push_back(b);
    }
    return v;
}

// A storm: `rafagas` bursts of `tam` garbage bytes spread evenly over
// `duracion`, the first one at once.
void tormenta(placa_sim::Placa &placa, int rafagas, std::size_t tam, std::chrono::milliseconds duracion,
              std::uint32_t semilla)
{
    for (int k = 0; k < rafagas; ++k) {
        const auto retraso = std::chrono::duration_cast<std::chrono::microseconds>(duracion) * k / rafagas;
        placa.enviar(basura(tam, semilla + static_cast<std::uint32_t>(k)), retraso);
    }
}

// ---------------------------------------------------------------------------
// The table: each scenario in both families.

class Fallos : public ::testing::TestWithParam<Familia> {
protected:
    const Familia &f() const { return GetParam(); }
    // A new board, bound to the family.
    std::unique_ptr<prueba::Linea> nueva_linea(placa_sim::Config config = kConfig) const
    {
        auto l = std::make_unique<prueba::Linea>(std::move(config));
        if (l->fd >= 0)
            f().atar(*l);
        return l;
    }
};

std::string nombre_familia(const ::testing::TestParamInfo<Familia> &i) { return i.param.nombre; }

INSTANTIATE_TEST_SUITE_P(Familias, Fallos, ::testing::ValuesIn(kFamilias), nombre_familia);

TEST_P(Fallos, ColgadoEnMitadDeLaRespuestaYUnaPlacaNueva)
{
    struct Caso {
        Servicio s;
        int colgar_tras;  // answer bytes sent before the hang-up
    };
    const Caso casos[] = {
        {Servicio::id, 2}, {Servicio::id, 1}, {Servicio::load, 1},
        {Servicio::ping, 0}, {Servicio::store, 0},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(std::string(nombre(c.s)) + " colgado tras " + std::to_string(c.colgar_tras));
        const auto l = nueva_linea();
        ASSERT_GE(l->fd, 0);
        Accion a;
        a.colgar_tras = c.colgar_tras;
        l->placa->encolar(a);
        EXPECT_NE(llamar(f(), c.s).r, DV_OK);
        // A dead line keeps failing, each call within its bound.
        for (Servicio s : servicios::kFijos)
            EXPECT_NE(llamar(f(), s).r, DV_OK);

        const auto otra = nueva_linea();
        ASSERT_GE(otra->fd, 0);
        los_cuatro_bien(f(), *otra->placa);
    }
}

// Signals on the calling thread every 200 us, with SA_RESTART and without,
// on a line paced at 9600 baud: on the direct services they land in the wait
// for the first byte, in the wait for the rest and in the reads; through the
// engine, in the caller's wait for its turn and its answer.  None shortens or
// fails a call.
struct ConSenales {
    Familia f;
    bool reiniciar;
};

void PrintTo(const ConSenales &c, std::ostream *os)
{
    *os << c.f.nombre << (c.reiniciar ? ", SA_RESTART" : ", sin SA_RESTART");
}

class TormentaDeSenales : public ::testing::TestWithParam<ConSenales> {};

TEST_P(TormentaDeSenales, CadaLlamadaDaUnoConElByteDeSuDireccion)
{
    constexpr int kDirs = 16;
    const Familia &f = GetParam().f;
    Manejador m(SIGUSR1, GetParam().reiniciar);
    TomarSigusr1 tomar;
    placa_sim::Config config = kConfig;
    config.ritmo_9600 = true;
    prueba::Linea l(config);
    ASSERT_GE(l.fd, 0);
    f.atar(l);
    memoria_distinta(*l.placa, kDirs);
    {
        const Senales senales = senales_a_este_hilo(200us);
        for (int n = 0; n < 240; ++n) {
            const int k = n % kDirs;
            const Propia p = llamada_propia(f, k, 0);
            if (!p.bien) {
                ADD_FAILURE() << "call " << n << " (" << nombre(p.s) << ", address " << k << ") gave "
                              << p.r.r << ", value " << p.r.valor;
                break;
            }
        }
    }
    EXPECT_GT(Manejador::tomadas(), 100);
    for (int k = 0; k < kDirs; ++k)
        if (servicios::ciclo(static_cast<std::size_t>(k)) == Servicio::store) {
            EXPECT_EQ(l.placa->leer(static_cast<std::uint16_t>(0x200 + k)), k);
        }
    los_cuatro_bien(f, *l.placa);
}

std::vector<ConSenales> con_senales()
{
    std::vector<ConSenales> v;
    for (const Familia &f : kFamilias)
        for (bool reiniciar : {true, false})
            v.push_back({f, reiniciar});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Familias, TormentaDeSenales, ::testing::ValuesIn(con_senales()),
                         [](const auto &i) {
                             return std::string(i.param.f.nombre) +
                                    (i.param.reiniciar ? "ConSaRestart" : "SinSaRestart");
                         });

TEST_P(Fallos, UnaRespuestaErroneaConSenalesYBasuraDejaLaLineaLimpia)
{
    // A wrong first byte with 300 ms of garbage behind it, a byte every
    // millisecond from the board, and signals on the caller all along: the
    // settle must outlast the garbage, or the next exchange reads it.
    TomarSigusr1 tomar;
    const auto l = nueva_linea();
    ASSERT_GE(l->fd, 0);
    Accion a = Accion::primer_byte('?');
    a.extra = basura(300, 7);
    a.ritmo = 1ms;
    l->placa->encolar(a);
    Resultado r{};
    {
        const Senales senales = senales_a_este_hilo(2000us);
        r = llamar(f(), Servicio::load);
    }
    EXPECT_EQ(r.r, DV_ERROR);
    los_cuatro_bien(f(), *l->placa);
    // The settle, whole, between the wrong answer and the next request.
    EXPECT_GE(ms_entre_peticiones(*l->placa, 0, 1), 480);
}

TEST_P(Fallos, TormentaDeBasuraYLuegoRespuestasNormales)
{
    const auto l = nueva_linea();
    ASSERT_GE(l->fd, 0);
    std::uint32_t semilla = 1;
    for (Servicio s : servicios::kFijos) {
        SCOPED_TRACE(nombre(s));
        l->placa->borrar_registro();
        // 3000 bytes in 30 bursts over 300 ms, the first one before the request.
        // The answer comes behind the second burst, which the discard
        // before the request cannot take.
        tormenta(*l->placa, 30, 100, 300ms, semilla);
        l->placa->encolar(Accion::tarde(25ms));
        semilla += 100;
        EXPECT_EQ(llamar(f(), s).r, DV_ERROR);
        los_cuatro_bien(f(), *l->placa);
        EXPECT_GE(ms_entre_peticiones(*l->placa, 0, 1), 480);  // the settle
    }
}

TEST_P(Fallos, SinRespuestaVaciaLaLineaEnseguidaYSinPausa)
{
    // A byte in the input that the wait does not see: only the flush of the
    // time-out takes it.
    const auto l = nueva_linea();
    ASSERT_GE(l->fd, 0);
    ASSERT_TRUE(prueba::umbral_lectura(l->fd, 5));
    l->placa->enviar({0x7E});
    ASSERT_TRUE(prueba::esperar_pendientes(l->fd, 1));
    l->placa->por_defecto(Accion::silencio());

    const Resultado r = llamar(f(), Servicio::load);
    EXPECT_EQ(r.r, DV_TIMEOUT);
    EXPECT_GE(r.ms, 95);
    EXPECT_EQ(prueba::pendientes(l->fd), 0);

    // No pause after a time-out: the next request follows the limit at once.
    EXPECT_EQ(llamar(f(), Servicio::id).r, DV_TIMEOUT);
    EXPECT_LT(ms_entre_peticiones(*l->placa, 0, 1), 480);
}

TEST_P(Fallos, UnaRespuestaTardiaNoPasaPorLaDeOtraPeticion)
{
    // The first call's answer comes past its limit.  Whenever the next call
    // comes, it gets its own answer (or, from a silent board, none): never
    // the late one, also from a board that serves its requests one after
    // the other, whose next answer comes only behind the late one.  A call
    // right after the time-out waits for what is left of one more limit; a
    // call that comes later waits nothing.
    struct Caso {
        const char *que;
        Servicio primera;
        std::chrono::milliseconds tarde, pausa;
        Servicio segunda;
        bool en_orden;
        bool segunda_callada;
    };
    const Caso casos[] = {
        {"LOAD a 130 ms, LOAD 50 ms despues", Servicio::load, 130ms, 50ms, Servicio::load, false, false},
        {"lo mismo, placa en orden", Servicio::load, 130ms, 50ms, Servicio::load, true, false},
        {"LOAD a 190 ms, LOAD en seguida, en orden", Servicio::load, 190ms, 0ms, Servicio::load, true, false},
        {"ID a 150 ms, STORE en seguida, en orden", Servicio::id, 150ms, 0ms, Servicio::store, true, false},
        {"PING a 150 ms, PING a una placa callada", Servicio::ping, 150ms, 0ms, Servicio::ping, false, true},
        {"LOAD a 130 ms, ID 300 ms despues", Servicio::load, 130ms, 300ms, Servicio::id, false, false},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        placa_sim::Config config = kConfig;
        config.en_orden = c.en_orden;
        const auto l = nueva_linea(config);
        ASSERT_GE(l->fd, 0);
        memoria_distinta(*l->placa, 2);
        l->placa->encolar(Accion::tarde(c.tarde));
        if (c.segunda_callada)
            l->placa->encolar(Accion::silencio());
        EXPECT_EQ(llamar(f(), c.primera, dir_propia(0)).r, DV_TIMEOUT);
        std::this_thread::sleep_for(c.pausa);

        const Propia p = llamada_propia(f(), 1, static_cast<int>(servicios::indice(c.segunda) + servicios::kFijos.size() - 1));
        ASSERT_EQ(p.s, c.segunda);
        if (c.segunda_callada) {
            EXPECT_EQ(p.r.r, DV_TIMEOUT);
        } else {
            EXPECT_TRUE(p.bien) << "result " << p.r.r << ", value " << p.r.valor;
        }
        if (c.pausa >= 2 * 100ms) {
            EXPECT_LT(p.r.ms, 50);
        } else if (!c.segunda_callada) {
            EXPECT_GE(p.r.ms + static_cast<double>(c.pausa.count()), 95);
        }
        if (c.segunda_callada)
            l->placa->por_defecto(Accion::normal());
        los_cuatro_bien(f(), *l->placa);
    }
}

TEST_P(Fallos, UnaPlacaEnOrdenMuyTardiaNoCorreLasRespuestas)
{
    // A board that serves its requests in order, at a real line's pace,
    // answers one of them 1.5, 2.5 or 5 limits late, and every answer
    // behind it after it.  Each call, one address each, either fails or
    // gives its own address's byte: never another request's answer, however
    // late the late one came.  Then the line is in step again.
    constexpr int kDirs = 8;
    for (const auto tarde : {150ms, 250ms, 500ms}) {
        SCOPED_TRACE(std::to_string(tarde.count()) + " ms tarde");
        placa_sim::Config config = kConfig;
        config.en_orden = true;
        config.ritmo_9600 = true;
        const auto l = nueva_linea(config);
        ASSERT_GE(l->fd, 0);
        memoria_distinta(*l->placa, kDirs);
        l->placa->guion([tarde](const placa_sim::Peticion &p) -> std::optional<Accion> {
            if (p.indice != 1)
                return std::nullopt;
            Accion a = Accion::ritmo_9600();
            a.retraso = tarde;
            return a;
        });
        int seguidas = 0;  // calls right in a row, at the end
        for (int k = 0; k < kDirs; ++k) {
            const Resultado r = llamar(f(), Servicio::load, dir_propia(k));
            seguidas = r.r == DV_OK ? seguidas + 1 : 0;
            if (r.r == DV_OK) {
                EXPECT_EQ(r.valor, valor_propio(k)) << "LOAD " << k;
            }
        }
        EXPECT_GE(seguidas, 3);
    }
}

TEST_P(Fallos, UnaRespuestaTardiaNoCruzaElCierreNiLaApertura)
{
    // A program ends right after a time-out, and the next one opens the line
    // at once: the first one's answer, coming late from a board that serves
    // in order, must not pass for the second one's.  The close lets what is
    // left of the window pass, with the line still held, and discards it.
    placa_sim::Config config = kConfig;
    config.en_orden = true;
    const auto l = nueva_linea(config);
    ASSERT_GE(l->fd, 0);
    memoria_distinta(*l->placa, 2);
    l->placa->encolar(Accion::tarde(150ms));
    EXPECT_EQ(llamar(f(), Servicio::load, dir_propia(0)).r, DV_TIMEOUT);
    f().cerrar(*l);
    l->fd = dv_serial_open(l->placa->ruta().c_str());
    ASSERT_GE(l->fd, 0);
    f().atar(*l);
    const Resultado r = llamar(f(), Servicio::load, dir_propia(1));
    EXPECT_EQ(r.r, DV_OK);
    EXPECT_EQ(r.valor, valor_propio(1));
}

TEST_P(Fallos, NingunEcoPasaPorRespuesta)
{
    // Every service on every line that echoes what it is sent: a loopback
    // plug with no board behind it, its echo at once or a byte at a time at
    // the line's pace, and a two-wire line, where the request's echo comes
    // before the board's answer.  No echo, and no echo with the answer
    // behind it, passes for an answer.
    struct Eco {
        const char *que;
        bool ritmo, semiduplex;
    };
    const Eco ecos[] = {
        {"eco de una vez", false, false},
        {"eco byte a byte", true, false},
        {"eco y respuesta", false, true},
    };
    for (const Eco &e : ecos)
        for (Servicio s : servicios::kFijos) {
            SCOPED_TRACE(std::string(e.que) + ", " + nombre(s));
            placa_sim::Config config = kConfig;
            config.eco = !e.semiduplex;
            config.semiduplex = e.semiduplex;
            config.ritmo_9600 = e.ritmo;
            const auto l = nueva_linea(config);
            ASSERT_GE(l->fd, 0);
            // A paced STORE's echo is told only by its first byte's timing,
            // which a busy machine can spoil for the simulated board: a try
            // in which it ran late is made again.
            const int intentos = s == Servicio::store && (e.ritmo || e.semiduplex) ? 5 : 1;
            Resultado r{};
            for (int k = 0; k < intentos && r.r != DV_ERROR; ++k)
                r = llamar(f(), s, 0x1234, 0x00);
            EXPECT_EQ(r.r, DV_ERROR);
        }
}

TEST_P(Fallos, BytesTrasLaRespuestaLaHacenErronea)
{
    // Bytes behind a right answer, in its read or already there after it:
    // filler, a second answer, or the request itself (a line that echoes
    // what it is sent, with no board on it).  A board that answers as the
    // protocol says never sends them, so the exchange is a wrong answer:
    // settle, discard, and the next exchange is clean.
    struct Caso {
        const char *que;
        Servicio s;
        std::function<Accion(const placa_sim::Peticion &)> accion;
        // A STORE's echo is told only by its first byte's timing, which a
        // busy machine can spoil for the simulated board: a try in which it
        // ran late is made again.
        int intentos = 1;
    };
    const auto eco = [](const placa_sim::Peticion &p) { return Accion::crudo(p.trama); };
    // A real line's echo comes a byte at a time, each a byte time after it
    // was sent: the answer is complete before the rest of the echo is there.
    const auto eco_pausado = [](const placa_sim::Peticion &p) {
        Accion a = Accion::crudo(p.trama);
        a.retraso = placa_sim::kByte9600;
        a.ritmo = placa_sim::kByte9600;
        return a;
    };
    const Caso casos[] = {
        {"PING de 14 bytes", Servicio::ping, [](const placa_sim::Peticion &) { return Accion::larga(14); }},
        {"ID de 13 bytes", Servicio::id, [](const placa_sim::Peticion &) { return Accion::larga(13); }},
        {"LOAD con un byte mas", Servicio::load,
         [](const placa_sim::Peticion &) { return Accion::con_extra({0x4C}); }},
        {"eco de LOAD", Servicio::load, eco},
        {"eco de STORE", Servicio::store, eco},
        {"eco de ID", Servicio::id, eco},
        {"eco de LOAD byte a byte", Servicio::load, eco_pausado},
        {"eco de STORE byte a byte", Servicio::store, eco_pausado, 5},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        const auto l = nueva_linea();
        ASSERT_GE(l->fd, 0);
        Resultado r{};
        // Outlives the tries: the board keeps the script, on its own thread.
        std::atomic<bool> hecho{false};
        for (int k = 0; k < c.intentos && r.r != DV_ERROR; ++k) {
            hecho = false;
            l->placa->guion([&c, &hecho](const placa_sim::Peticion &p) -> std::optional<Accion> {
                if (hecho.exchange(true))
                    return std::nullopt;
                return c.accion(p);
            });
            r = llamar(f(), c.s, 0x1234, 0x00);
        }
        EXPECT_EQ(r.r, DV_ERROR);
        EXPECT_GE(r.ms, 480);  // the settle
        los_cuatro_bien(f(), *l->placa);
    }
}

TEST_P(Fallos, UnaRespuestaQuePareceSuEcoYNoLoEsSaleBien)
{
    // Answers that begin as their request's echo would, at a real line's
    // pace or at once, with nothing behind them: the board's answers.
    const auto l = nueva_linea();
    ASSERT_GE(l->fd, 0);
    l->placa->escribir(0x1234, 0x34);  // LOAD: the address's low byte
    for (const Accion &a : {Accion::normal(), Accion::ritmo_9600()}) {
        l->placa->encolar(a);
        const Resultado r = llamar(f(), Servicio::load, 0x1234);
        EXPECT_EQ(r.r, DV_OK);
        EXPECT_EQ(r.valor, 0x34);
    }
    // STORE's 'S' sooner than a board on a real line could send it.
    for (const Accion &a : {Accion::normal(), Accion::tarde(placa_sim::kByte9600 * 2)}) {
        l->placa->encolar(a);
        EXPECT_EQ(llamar(f(), Servicio::store, 0x1234, 0x5A).r, DV_OK);
        EXPECT_EQ(l->placa->leer(0x1234), 0x5A);
        l->placa->escribir(0x1234, 0x00);
    }
}

TEST_P(Fallos, DescriptorCerradoYOtroNuevo)
{
    if (f().atar == atar_linea)
        GTEST_SKIP() << "a line owns its descriptor: the caller cannot close it";
    const auto l = nueva_linea();
    ASSERT_GE(l->fd, 0);
    EXPECT_EQ(llamar(f(), Servicio::ping).r, DV_OK);
    close(l->fd);
    l->fd = -1;
    for (Servicio s : servicios::kFijos)
        EXPECT_NE(llamar(f(), s).r, DV_OK);

    const auto otra = nueva_linea();
    ASSERT_GE(otra->fd, 0);
    los_cuatro_bien(f(), *otra->placa);
}

// ---------------------------------------------------------------------------
// Only through the engine.

// `hilos` threads making `llamadas` calls each (thread k at address k);
// returns how many did not give 1 with their own values.
int en_paralelo(int hilos, int llamadas, bool fallos_esperados = false)
{
    std::atomic<int> fallidas{0};
    std::vector<std::thread> h;
    for (int k = 0; k < hilos; ++k)
        h.emplace_back([&, k] {
            for (int n = 0; n < llamadas; ++n) {
                const Propia p = llamada_propia(kMotor, k, n, hilos * llamadas * kCotaMs);
                // A success carries its own answer, whatever the others met.
                if (p.r.r != DV_OK) {
                    ++fallidas;
                } else {
                    EXPECT_TRUE(p.bien) << nombre(p.s) << " of thread " << k << ": value " << p.r.valor;
                }
            }
        });
    for (auto &t : h)
        t.join();
    if (!fallos_esperados) {
        EXPECT_EQ(fallidas.load(), 0);
    }
    return fallidas.load();
}

// A new board with its memory set for `hilos` threads, bound to the engine.
std::unique_ptr<prueba::Linea> linea_del_motor(int hilos, placa_sim::Config config = kConfig)
{
    auto l = std::make_unique<prueba::Linea>(std::move(config));
    if (l->fd >= 0) {
        memoria_distinta(*l->placa, hilos);
        dvm_motor_init(l->fd);
    }
    return l;
}

TEST(FallosMotor, ColgadoConCuatroHilosYOtraPlacaConUnSegundoInit)
{
    const auto l = linea_del_motor(4);
    ASSERT_GE(l->fd, 0);
    EXPECT_EQ(llamar(kMotor, Servicio::ping).r, DV_OK);
    Accion a;
    a.colgar_tras = 1;  // whichever request comes next: half an ID or LOAD, or a lone byte
    l->placa->encolar(a);
    // Four threads on a line that dies under them: every call fails or
    // succeeds correctly, each within its turn behind the others.
    EXPECT_GT(en_paralelo(4, 5, true), 0);

    const auto otra = linea_del_motor(4);
    ASSERT_GE(otra->fd, 0);
    en_paralelo(4, 4);
    los_cuatro_bien(kMotor, *otra->placa);
}

// Sends SIGALRM to the process every `cada` (an interval timer) for the
// life of the object.
class Temporizador {
public:
    explicit Temporizador(std::chrono::microseconds cada)
    {
        itimerval t{};
        t.it_interval.tv_usec = static_cast<suseconds_t>(cada.count());
        t.it_value = t.it_interval;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Temporizador()
    {
        itimerval cero{};
        setitimer(ITIMER_REAL, &cero, nullptr);
    }
    Temporizador(const Temporizador &) = delete;
    Temporizador &operator=(const Temporizador &) = delete;
};

TEST(FallosMotor, UnaTormentaDeSenalesAlProcesoNoCuestaNingunaRespuesta)
{
    // Process-directed signals (a 1 ms SIGALRM timer with SA_RESTART and
    // SIGUSR1 from kill every 500 us, without it) that every thread of this
    // program blocks (see main): only the engine thread could take them.
    // On a line paced at 9600 baud every call returns 1 with its own
    // address's byte.
    Manejador alarma(SIGALRM, true);
    Manejador usr1(SIGUSR1, false);
    placa_sim::Config config = kConfig;
    config.ritmo_9600 = true;
    const auto l = linea_del_motor(4, config);
    ASSERT_GE(l->fd, 0);
    {
        Temporizador t(1000us);
        Senales senales([] { kill(getpid(), SIGUSR1); }, 500us);
        en_paralelo(4, 60);
    }
    // No thread took them, the engine included: they wait on the process.
    EXPECT_EQ(Manejador::tomadas(), 0);
    sigset_t ambas;
    sigemptyset(&ambas);
    sigaddset(&ambas, SIGALRM);
    sigaddset(&ambas, SIGUSR1);
    const timespec nada{0, 0};
    while (sigtimedwait(&ambas, nullptr, &nada) > 0) {
    }
    los_cuatro_bien(kMotor, *l->placa);
}

TEST(FallosMotor, TormentaDeBasuraConOchoHilos)
{
    const auto l = linea_del_motor(8);
    ASSERT_GE(l->fd, 0);
    // 3000 bytes over 300 ms, none of them an answer byte: the exchanges
    // that meet it fail and settle, the later ones succeed exactly.
    // The first answer comes behind the second burst, which the discard
    // before each request cannot take.
    tormenta(*l->placa, 30, 100, 300ms, 11);
    l->placa->encolar(Accion::tarde(25ms));
    EXPECT_GT(en_paralelo(8, 6, true), 0);
    los_cuatro_bien(kMotor, *l->placa);
    en_paralelo(8, 4);
}

// Closes the engine's line under it.  ThreadSanitizer reports this as a race
// with the engine's read, which is what the test is about; the suite's
// ThreadSanitizer run suppresses it by this function's name.
__attribute__((noinline)) void cerrar_con_el_motor_en_marcha(int fd) { close(fd); }

TEST(FallosMotor, DescriptorCerradoConElMotorEnMarcha)
{
    constexpr int kHilos = 4;
    const auto l = linea_del_motor(kHilos);
    ASSERT_GE(l->fd, 0);
    std::atomic<bool> cerrado{false}, parar{false};
    std::atomic<int> bien_antes{0};
    std::array<std::atomic<int>, kHilos> mal_despues{};
    std::vector<std::thread> h;
    for (int k = 0; k < kHilos; ++k)
        h.emplace_back([&, k] {
            for (int n = 0; !parar.load(); ++n) {
                const bool ya = cerrado.load();
                const int r = llamada_propia(kMotor, k, n, kHilos * kCotaMs).r.r;
                if (!ya && r == DV_OK)
                    ++bien_antes;
                if (ya && r != DV_OK)
                    ++mal_despues[static_cast<std::size_t>(k)];
            }
        });
    // Closed once the board has served every thread a few times, and kept
    // closed until every thread has met the closed line.
    EXPECT_TRUE(l->placa->esperar_peticiones(4 * kHilos, 10000ms));
    cerrar_con_el_motor_en_marcha(l->fd);
    cerrado.store(true);
    l->fd = -1;
    const auto fin = Reloj::now() + 10s;
    auto todos_vieron_el_cierre = [&] {
        for (const auto &m : mal_despues)
            if (m.load() == 0)
                return false;
        return true;
    };
    while (!todos_vieron_el_cierre() && Reloj::now() < fin)
        std::this_thread::sleep_for(1ms);
    parar.store(true);
    for (auto &t : h)
        t.join();
    EXPECT_GT(bien_antes.load(), 0);
    EXPECT_TRUE(todos_vieron_el_cierre());

    const auto otra = linea_del_motor(kHilos);
    ASSERT_GE(otra->fd, 0);
    los_cuatro_bien(kMotor, *otra->placa);
    en_paralelo(kHilos, 4);
}

}  // namespace

int main(int argc, char **argv)
{
    // The engine thread must take no signal whatever the mask of the thread
    // that starts it.  Every other thread blocks SIGUSR1 and SIGALRM (a test
    // that signals its own thread lets it take SIGUSR1 for a while), and the
    // engine is started from one that takes them: a signal sent to the
    // process could only land on the engine.  It starts on no line; each
    // test binds its board.  A stray SIGUSR1 interrupts and does nothing else.
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigset_t senales;
    sigemptyset(&senales);
    sigaddset(&senales, SIGUSR1);
    sigaddset(&senales, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &senales, nullptr);
    std::thread([&senales] {
        pthread_sigmask(SIG_UNBLOCK, &senales, nullptr);
        dvm_motor_init(-1);
    }).join();

    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
