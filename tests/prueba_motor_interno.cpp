// The engine's hand-off seen from inside: dv-motor.cpp is built into this
// file, with its thread start, its lock and wait calls and its wire calls
// passed through hooks.  A hook can make the thread start fail, hold the
// engine before it takes a request, and count who runs the wire services
// and how many at once.
#include <errno.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dv-intercambio.h"
#include "dv-motor.h"
#include "linea.h"
#include "servicios.h"
#include "prueba_motor_apoyo.h"

namespace gancho {
int lock(pthread_mutex_t *m);
int cond_wait(pthread_cond_t *c, pthread_mutex_t *m);
int create(pthread_t *h, const pthread_attr_t *a, void *(*f)(void *), void *x);
int intercambio(dv_linea_estado_t *l, dv_servicio_t s, unsigned dir, unsigned valor, byte *r);
}  // namespace gancho

#define pthread_mutex_lock(m) gancho::lock(m)
#define pthread_cond_wait(c, m) gancho::cond_wait(c, m)
#define pthread_create(h, a, f, x) gancho::create(h, a, f, x)
#define dv_intercambio(l, s, d, v, r) gancho::intercambio(l, s, d, v, r)
#include "dv-motor.cpp"
#undef pthread_mutex_lock
#undef pthread_cond_wait
#undef pthread_create
#undef dv_intercambio

namespace gancho {

using namespace std::chrono_literals;

thread_local bool en_motor = false;  // set on the engine thread

std::atomic<bool> fallar_creacion{false};
// The engine's next lock of motor_mutex to take a request waits until one
// is queued.
std::atomic<bool> retener_motor{false};
std::atomic<int> retenciones{0};
std::atomic<bool> motor_retenido{false};  // held by retener_motor now
std::atomic<bool> motor_esperando{false}; // in its wait on motor_cv

std::atomic<int> en_curso{0}, max_en_curso{0}, servicios{0}, fuera_del_motor{0};

// Waits, without holding it between looks, until a request is queued.
void esperar_pendiente()
{
    const auto limite = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        ::pthread_mutex_lock(&motor_mutex);
        const bool hay = primero != nullptr;
        pthread_mutex_unlock(&motor_mutex);
        if (hay || std::chrono::steady_clock::now() > limite)
            return;
        std::this_thread::sleep_for(200us);
    }
}

thread_local long bloqueos_motor = 0;  // the engine's locks of motor_mutex

int lock(pthread_mutex_t *m)
{
    // The engine locks twice a pass: to take a request, then to deliver it.
    const bool al_tomar = m == &motor_mutex && en_motor && bloqueos_motor++ % 2 == 0;
    if (al_tomar && retener_motor.exchange(false)) {
        motor_retenido = true;
        esperar_pendiente();
        ++retenciones;
        motor_retenido = false;
    }
    return ::pthread_mutex_lock(m);
}

int cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
    if (c == &motor_cv)
        motor_esperando = true;
    const int r = ::pthread_cond_wait(c, m);
    if (c == &motor_cv)
        motor_esperando = false;
    return r;
}

void *(*rutina)(void *) = nullptr;

void *trampolin(void *x)
{
    en_motor = true;
    return rutina(x);
}

int create(pthread_t *h, const pthread_attr_t *a, void *(*f)(void *), void *x)
{
    if (fallar_creacion)
        return EAGAIN;
    rutina = f;
    return ::pthread_create(h, a, trampolin, x);
}

template <class F>
int servicio(F f)
{
    if (!en_motor)
        ++fuera_del_motor;
    ++servicios;
    const int n = ++en_curso;
    int max = max_en_curso.load();
    while (n > max && !max_en_curso.compare_exchange_weak(max, n)) {
    }
    const int r = f();
    --en_curso;
    return r;
}

int intercambio(dv_linea_estado_t *l, dv_servicio_t s, unsigned dir, unsigned valor, byte *r)
{
    return servicio([=] { return ::dv_intercambio(l, s, dir, valor, r); });
}

}  // namespace gancho

namespace {

using placa_sim::Accion;
using namespace std::chrono_literals;

using prueba::con_plazo;

bool motor_arrancado()
{
    pthread_mutex_lock(&motor_mutex);
    const bool a = motor_activo != 0;
    pthread_mutex_unlock(&motor_mutex);
    return a;
}

// One hand-off of a request with code `it`; the caller's answer record is
// filled with 0xEE first, so that whatever the engine copies shows.
template <class Rellenar>
dv_trama_t servir(byte it, Rellenar rellenar)
{
    dv_trama_t trama_req;
    std::memset(&trama_req, 0, sizeof trama_req);
    trama_req.it = it;
    rellenar(trama_req);
    dv_trama_t trama_resp;
    std::memset(&trama_resp, 0xEE, sizeof trama_resp);
    dv_servicio_req(&trama_req, &trama_resp);
    return trama_resp;
}

dv_trama_t servir(byte it)
{
    return servir(it, [](dv_trama_t &) {});
}

// Needs a process in which no engine has started yet; gtest runs the tests
// of this file in order, so it comes first.
TEST(MotorInterno, SinHiloFallaEnseguidaHastaQueOtroInitLoArranca)
{
    if (motor_arrancado())
        GTEST_SKIP() << "an engine already runs in this process; run this test alone";
    prueba::Linea l;
    ASSERT_GE(l.fd, 0);
    gancho::fallar_creacion = true;
    dvm_motor_init(l.fd);
    gancho::fallar_creacion = false;

    con_plazo([] {
        int v = 5;
        EXPECT_EQ(dvm_load(1, &v), -1);
        EXPECT_EQ(v, 5);
        EXPECT_EQ(dvm_ping(), -1);
        const dv_trama_t r = servir(DV_REQ_PING);
        EXPECT_EQ(r.it, DV_RESP_FAIL);
        EXPECT_EQ(r.status, -1);
    });
    EXPECT_TRUE(l.placa->bytes_recibidos().empty());
    EXPECT_EQ(gancho::servicios, 0);

    dvm_motor_init(l.fd);
    EXPECT_EQ(con_plazo([] { return dvm_ping(); }), 1);
}

// Answer codes, statuses and payloads of each service.  A failed service
// writes no payload: the caller gets the engine's record with the previous
// answer's payload, not the zeros that the wire service left in its own
// outputs.
TEST(MotorInterno, CodigosDeRespuesta)
{
    prueba::Linea l({0x30, 0x20, 0x12, "", false});
    ASSERT_GE(l.fd, 0);
    dvm_motor_init(l.fd);
    l.placa->escribir(0x0102, 0xFE);

    dv_trama_t r = servir(DV_REQ_PING);
    EXPECT_EQ(r.it, DV_RESP_PING);
    EXPECT_EQ(r.status, 1);

    r = servir(DV_REQ_STORE, [](dv_trama_t &t) {
        t.data.req_st.dir = 0x0304;
        t.data.req_st.valor = 0x77;
    });
    EXPECT_EQ(r.it, DV_RESP_STORE);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(l.placa->leer(0x0304), 0x77);

    const auto pedir_id = [] { return servir(DV_REQ_ID); };
    const auto pedir_load = [] {
        return servir(DV_REQ_LOAD, [](dv_trama_t &t) { t.data.req_ld.dir = 0x0102; });
    };
    for (const auto &[accion, status] : {std::pair{Accion::silencio(), 0},
                                         std::pair{Accion::primer_byte('?'), -1}}) {
        SCOPED_TRACE(status);
        r = pedir_id();
        EXPECT_EQ(r.it, DV_RESP_ID);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.data.resp_id.is, 0x30);
        EXPECT_EQ(r.data.resp_id.im, 0x20);
        EXPECT_EQ(r.data.resp_id.ipv, 0x12);
        l.placa->encolar(accion);
        r = pedir_id();
        EXPECT_EQ(r.it, DV_RESP_FAIL);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.data.resp_id.is, 0x30);
        EXPECT_EQ(r.data.resp_id.im, 0x20);
        EXPECT_EQ(r.data.resp_id.ipv, 0x12);

        r = pedir_load();
        EXPECT_EQ(r.it, DV_RESP_LOAD);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.data.resp_ld.valor, -2);
        l.placa->encolar(accion);
        r = pedir_load();
        EXPECT_EQ(r.it, DV_RESP_FAIL);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.data.resp_ld.valor, -2);

        l.placa->encolar(accion);
        r = servir(DV_REQ_PING);
        EXPECT_EQ(r.it, DV_RESP_FAIL);
        EXPECT_EQ(r.status, status);
        l.placa->encolar(accion);
        r = servir(DV_REQ_STORE, [](dv_trama_t &t) { t.data.req_st.dir = 0x0305; });
        EXPECT_EQ(r.it, DV_RESP_FAIL);
        EXPECT_EQ(r.status, status);
    }
}

// A code the engine does not serve gets a failure answer, never the previous
// one, prints its message and sends nothing on the line.
TEST(MotorInterno, CodigoDesconocido)
{
    prueba::Linea l;
    ASSERT_GE(l.fd, 0);
    dvm_motor_init(l.fd);
    l.placa->escribir(0x0042, 0x21);
    // One past the engine's codes, an answer code, the failure code.
    for (const byte codigo : {byte{DV_SERVICIOS_MOTOR}, byte{0x10}, byte{0xFF}}) {
        SCOPED_TRACE(codigo);
        int v = 0;
        ASSERT_EQ(dvm_load(0x0042, &v), 1);
        l.placa->borrar_registro();

        testing::internal::CaptureStdout();
        const dv_trama_t r = servir(codigo);
        const std::string salida = testing::internal::GetCapturedStdout();
        EXPECT_EQ(salida, "[Peticion incorrecta!!]\n");
        EXPECT_EQ(r.it, DV_RESP_FAIL);
        EXPECT_EQ(r.status, -1);
        EXPECT_TRUE(l.placa->bytes_recibidos().empty());
        EXPECT_EQ(dvm_ping(), 1);
    }
}

// A request placed before the engine reaches its wait is served without a
// wake-up: first before the engine thread's first pass, then while it is
// still finishing the previous request.
TEST(MotorInterno, PeticionAntesDeQueElMotorEspere)
{
    prueba::Linea l;
    ASSERT_GE(l.fd, 0);
    const bool nuevo = !motor_arrancado();
    gancho::retenciones = 0;
    gancho::retener_motor = true;
    dvm_motor_init(l.fd);
    EXPECT_EQ(con_plazo([] { return dvm_ping(); }), 1);
    if (nuevo) {
        EXPECT_EQ(gancho::retenciones, 1) << "the engine's first pass was not held";
    }

    // Once the engine has finished that request and waits (or is held from
    // before), the next request sets it going and, right after delivering
    // its answer, the engine is held before its wait.
    const auto hasta = [](auto cond) {
        const auto limite = std::chrono::steady_clock::now() + 10s;
        while (!cond() && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(200us);
        return cond();
    };
    ASSERT_TRUE(hasta([] {
        return !gancho::retener_motor && (gancho::motor_esperando || gancho::motor_retenido);
    }));
    gancho::retener_motor = true;
    EXPECT_EQ(con_plazo([] { return dvm_ping(); }), 1);
    ASSERT_TRUE(hasta([] { return gancho::motor_retenido.load(); }));
    const int antes = gancho::retenciones;
    EXPECT_EQ(con_plazo([] { return dvm_ping(); }), 1);
    EXPECT_EQ(gancho::retenciones, antes + 1);
    EXPECT_EQ(l.placa->peticiones().size(), 3u);
}

// Under many callers the wire services run on the engine thread only, one
// at a time, once per request.
TEST(MotorInterno, UnServicioCadaVezYSoloEnElMotor)
{
    prueba::Linea l;
    ASSERT_GE(l.fd, 0);
    l.placa->por_defecto(Accion::ritmo_9600());
    dvm_motor_init(l.fd);
    gancho::servicios = 0;
    gancho::max_en_curso = 0;
    gancho::fuera_del_motor = 0;

    constexpr int kHilos = 16, kRondas = 6;
    std::atomic<int> malos{0};
    prueba::Vigia vigia;
    std::latch salida(kHilos);
    std::vector<std::thread> hilos;
    for (int t = 0; t < kHilos; ++t)
        hilos.emplace_back([&, t] {
            salida.arrive_and_wait();
            for (int r = 0; r < kRondas; ++r) {
                byte is, im, ipv;
                int v;
                int res = 99;
                switch (servicios::ciclo(static_cast<std::size_t>(t + r))) {
                case servicios::Servicio::ping:
                    res = dvm_ping();
                    break;
                case servicios::Servicio::id:
                    res = dvm_id(&is, &im, &ipv);
                    break;
                case servicios::Servicio::store:
                    res = dvm_store(t, r);
                    break;
                case servicios::Servicio::load:
                    res = dvm_load(t, &v);
                    break;
                }
                if (res != 1)
                    ++malos;
            }
        });
    for (auto &h : hilos)
        h.join();
    EXPECT_EQ(malos, 0);
    EXPECT_EQ(gancho::servicios, kHilos * kRondas);
    EXPECT_EQ(gancho::max_en_curso, 1);
    EXPECT_EQ(gancho::fuera_del_motor, 0);
}

// Wake-ups with no flag set send both sides back to waiting: the idle
// engine serves nothing, a caller never leaves before its own answer, and
// no request is served twice.
TEST(MotorInterno, DespertaresSinMarca)
{
    prueba::Linea l({0x30, 0x20, 0x12, "", false});
    ASSERT_GE(l.fd, 0);
    l.placa->por_defecto(Accion::tarde(30ms));
    l.placa->escribir(0x0500, 0x3C);
    dvm_motor_init(l.fd);

    std::atomic<bool> parar{false};
    std::thread despertador([&] {
        while (!parar) {
            pthread_cond_broadcast(&motor_cv);
            pthread_cond_broadcast(&libre_cv);
            for (auto &c : colas_cv)
                pthread_cond_broadcast(&c);
            std::this_thread::sleep_for(100us);
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(l.placa->bytes_recibidos().empty());

    con_plazo([] {
        int v = 0;
        EXPECT_EQ(dvm_load(0x0500, &v), 1);
        EXPECT_EQ(v, 0x3C);
        byte is = 0, im = 0, ipv = 0;
        EXPECT_EQ(dvm_id(&is, &im, &ipv), 1);
        EXPECT_EQ(is, 0x30);
        EXPECT_EQ(dvm_store(0x0501, 9), 1);
        EXPECT_EQ(dvm_ping(), 1);
    });
    parar = true;
    despertador.join();
    EXPECT_EQ(l.placa->peticiones().size(), 4u);
    EXPECT_EQ(l.placa->leer(0x0501), 9);
}

}  // namespace
