// Service engine: one thread runs the wire services for every caller.
//
// Admission.  Each caller puts a record of its own (`Encargo`, on its
// stack) at the end of one queue; the engine takes the oldest one.  So
// requests are served one at a time, first come first served.
//
// Hand-off.  The engine runs the exchange without holding the lock, then
// copies its answer into the caller's answer record, marks the record done
// and wakes that caller, which has been asleep since it queued.  Each caller
// gets the answer to its own request, and its records are not touched once
// it has woken to find its record done.
//
// Locking: one mutex, motor_mutex, guards all the state below and the
// queued records (the engine reads the request and writes the answer while
// their caller waits).  No other lock is ever taken with it held.
//
// Rebinding (a later dvm_motor_init) waits until no exchange is on the line,
// and the engine takes no further request while a rebinding waits.
#include "dv-motor.h"

#include "dv-intercambio.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// A caller's place in the queue.
struct Encargo {
    const dv_trama_t *trama_req;
    dv_trama_t *trama_resp;
    Encargo *siguiente;
    unsigned cola;  // the condition variable of colas_cv that it sleeps on
    int hecho;      // its answer has been copied
};

// Waiting callers share 64 condition variables by arrival number; each one
// checks its own record when woken.
constexpr std::size_t kColas = 64;

constexpr std::array<pthread_cond_t, kColas> colas_iniciales()
{
    std::array<pthread_cond_t, kColas> colas{};
    for (auto &c : colas) {
        pthread_cond_t inicial = PTHREAD_COND_INITIALIZER;
        c = inicial;
    }
    return colas;
}

pthread_mutex_t motor_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t motor_cv = PTHREAD_COND_INITIALIZER;  // the engine waits for work
pthread_cond_t libre_cv = PTHREAD_COND_INITIALIZER;  // a rebinding waits for the line
constinit std::array<pthread_cond_t, kColas> colas_cv = colas_iniciales();

Encargo *primero = nullptr;  // oldest request not taken by the engine yet
Encargo *ultimo = nullptr;   // newest
unsigned llegadas = 0;       // records queued so far
int motor_activo = 0;        // 1 once the engine thread has been created
int en_linea = 0;            // the engine is in an exchange
int reenlaces = 0;           // dvm_motor_init calls waiting for the line
int serial_fd = 0;
// The engine's own line: only the engine thread runs exchanges on it, and
// a rebinding changes it only while no exchange is on the line.
constinit dv_linea_estado_t linea = DV_LINEA_ESTADO_NINGUNA;
pthread_t motor_id;

void rellenar_fallo(dv_trama_t *trama_resp, int status)
{
    trama_resp->it = DV_RESP_FAIL;
    trama_resp->status = status;
}

// The service of the engine's request code `it`, or -1.
int servicio_de(byte it)
{
    for (int s = 0; s < DV_SERVICIOS_MOTOR; ++s)
        if (dv_protocolo[s].peticion_motor == it)
            return s;
    return -1;
}

// An int field of the engine's request at `lugar`.
unsigned campo(const dv_trama_t *trama_req, std::size_t lugar)
{
    int v = 0;
    std::memcpy(&v, reinterpret_cast<const unsigned char *>(trama_req) + lugar, sizeof v);
    return static_cast<unsigned>(v);
}

// Runs one request on the engine's line into the engine's answer record.
// A failed service writes no payload.
void atender(const dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    const int n = servicio_de(trama_req->it);
    if (n < 0) {
        std::fputs("[Peticion incorrecta!!]\n", stdout);
        std::fflush(stdout);
        // A failure answer, never the previous caller's one.
        rellenar_fallo(trama_resp, -1);
        return;
    }
    const auto s = static_cast<dv_servicio_t>(n);
    const dv_protocolo_t &p = dv_protocolo[s];
    const unsigned dir = p.en_dir != 0 ? campo(trama_req, p.dir_en_trama) : 0;
    const unsigned valor = p.en_valor != 0 ? campo(trama_req, p.valor_en_trama) : 0;
    byte respuesta[DV_RESPUESTA_MAX];
    const int status = dv_intercambio(&linea, s, dir, valor, respuesta);
    if (status != DV_OK) {
        rellenar_fallo(trama_resp, status == DV_TIMEOUT ? 0 : -1);
        return;
    }
    trama_resp->it = p.respuesta_motor;
    trama_resp->status = 1;
    dv_intercambio_a_trama(s, respuesta, trama_resp);
}

// --- Admission.

// Puts `e` at the end of the queue and tells the engine.  Under motor_mutex.
void encolar(Encargo *e)
{
    e->siguiente = nullptr;
    e->hecho = 0;
    e->cola = llegadas++ % kColas;
    if (ultimo != nullptr)
        ultimo->siguiente = e;
    else
        primero = e;
    ultimo = e;
    pthread_cond_signal(&motor_cv);
}

// The engine's next request: waits for one, takes the oldest off the queue
// and marks the line busy.  Under motor_mutex.
Encargo *tomar_siguiente()
{
    while (primero == nullptr || reenlaces > 0)
        pthread_cond_wait(&motor_cv, &motor_mutex);
    Encargo *e = primero;
    primero = e->siguiente;
    if (primero == nullptr)
        ultimo = nullptr;
    en_linea = 1;
    return e;
}

// --- Hand-off.

// Gives `e` its answer and wakes its caller; the line is free again.
// Under motor_mutex.
void entregar(Encargo *e, const dv_trama_t *trama_resp)
{
    std::memcpy(e->trama_resp, trama_resp, sizeof *trama_resp);
    e->hecho = 1;
    pthread_cond_broadcast(&colas_cv[e->cola]);
    en_linea = 0;
    if (reenlaces > 0)
        pthread_cond_broadcast(&libre_cv);
}

void *motor(void *)
{
    dv_trama_t trama_resp;
    std::memset(&trama_resp, 0, sizeof trama_resp);
    for (;;) {
        pthread_mutex_lock(&motor_mutex);
        Encargo *e = tomar_siguiente();
        pthread_mutex_unlock(&motor_mutex);

        atender(e->trama_req, &trama_resp);

        pthread_mutex_lock(&motor_mutex);
        entregar(e, &trama_resp);
        pthread_mutex_unlock(&motor_mutex);
    }
    return nullptr;
}

// A caller's whole hand-off: queue, sleep until the answer is there.
void servir_peticion(const dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    Encargo e;
    e.trama_req = trama_req;
    e.trama_resp = trama_resp;
    pthread_mutex_lock(&motor_mutex);
    if (motor_activo == 0) {
        pthread_mutex_unlock(&motor_mutex);
        rellenar_fallo(trama_resp, -1);
        return;
    }
    encolar(&e);
    while (e.hecho == 0)
        pthread_cond_wait(&colas_cv[e.cola], &motor_mutex);
    pthread_mutex_unlock(&motor_mutex);
}

// In a child made by fork only the forking thread lives on: no engine
// thread, and the lock may be held by a thread that is gone.  The child
// starts as a process that never had an engine.  The forking thread is not
// inside a hand-off (fork is not called from one), so none of this state is
// in use in the child; the parent is not touched.  Nothing is taken before
// the fork, so a fork never waits for an exchange.
void reiniciar_en_hijo()
{
    const pthread_mutex_t mutex_inicial = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t cond_inicial = PTHREAD_COND_INITIALIZER;
    motor_mutex = mutex_inicial;
    motor_cv = cond_inicial;
    libre_cv = cond_inicial;
    for (auto &c : colas_cv)
        c = cond_inicial;
    primero = ultimo = nullptr;
    llegadas = 0;
    motor_activo = 0;
    en_linea = 0;
    reenlaces = 0;
}

pthread_once_t atfork_una_vez = PTHREAD_ONCE_INIT;
void registrar_atfork() { pthread_atfork(nullptr, nullptr, reiniciar_en_hijo); }

// Hands `trama_req` to the engine and returns once the answer has been
// copied into `trama_resp`.  Without a running engine the answer is a
// failure (code 0xFF, status -1) at once.  Cancellation is held off for the
// whole hand-off: a caller that died inside it would leave the lock held and
// its record queued; a cancel that comes meanwhile acts at the caller's next
// cancellation point.
void dv_servicio_req(dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    int estado_cancelacion = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &estado_cancelacion);
    servir_peticion(trama_req, trama_resp);
    pthread_setcancelstate(estado_cancelacion, nullptr);
}

dv_trama_t peticion(byte codigo)
{
    dv_trama_t trama;
    std::memset(&trama, 0, sizeof trama);
    trama.it = codigo;
    trama.status = 0;
    return trama;
}

// For dv_serial_close(): the engine's line, if it is `fd`, is left when the
// exchange in course has ended and what is left of its unsettled window has
// passed.
void soltar_linea(int fd)
{
    pthread_mutex_lock(&motor_mutex);
    ++reenlaces;
    while (en_linea != 0)
        pthread_cond_wait(&libre_cv, &motor_mutex);
    --reenlaces;
    // Under the lock, as a rebinding changes the line: the engine takes no
    // request meanwhile, and its callers wait for this as for an exchange.
    if (fd >= 0 && linea.fd == fd) {
        dv_intercambio_asentar(&linea);
        linea.fd = -1;
    }
    if (primero != nullptr)
        pthread_cond_signal(&motor_cv);
    pthread_mutex_unlock(&motor_mutex);
}

}  // namespace

extern "C" void dvm_motor_init(int fd)
{
    // Only a process that has started an engine has state for a child to
    // put back, so the fork handler is registered here and nowhere else.
    pthread_once(&atfork_una_vez, registrar_atfork);
    dv_serial_con_motor(soltar_linea);
    pthread_mutex_lock(&motor_mutex);
    ++reenlaces;
    while (en_linea != 0)
        pthread_cond_wait(&libre_cv, &motor_mutex);
    --reenlaces;
    serial_fd = fd;
    linea = dv_linea_estado(fd);
    dv_tramas_init(fd);
    if (motor_activo == 0) {
        // The engine thread takes no signal: one that landed on its wait
        // would otherwise belong to no caller.  The caller's mask is put back.
        sigset_t todas, previa;
        sigfillset(&todas);
        pthread_sigmask(SIG_SETMASK, &todas, &previa);
        if (pthread_create(&motor_id, nullptr, motor, nullptr) == 0)
            motor_activo = 1;
        pthread_sigmask(SIG_SETMASK, &previa, nullptr);
    }
    if (primero != nullptr)
        pthread_cond_signal(&motor_cv);
    pthread_mutex_unlock(&motor_mutex);
}

extern "C" int dvm_ping(void)
{
    dv_trama_t trama_req = peticion(DV_REQ_PING);
    dv_trama_t trama_resp;
    dv_servicio_req(&trama_req, &trama_resp);
    return trama_resp.status;
}

extern "C" int dvm_id(byte *is, byte *im, byte *ipv)
{
    dv_trama_t trama_req = peticion(DV_REQ_ID);
    dv_trama_t trama_resp;
    dv_servicio_req(&trama_req, &trama_resp);
    if (trama_resp.status == 1) {
        *is = trama_resp.data.resp_id.is;
        *im = trama_resp.data.resp_id.im;
        *ipv = trama_resp.data.resp_id.ipv;
    }
    return trama_resp.status;
}

extern "C" int dvm_store(int dir, int valor)
{
    dv_trama_t trama_req = peticion(DV_REQ_STORE);
    trama_req.data.req_st.dir = dir;
    trama_req.data.req_st.valor = valor;
    dv_trama_t trama_resp;
    dv_servicio_req(&trama_req, &trama_resp);
    return trama_resp.status;
}

extern "C" int dvm_load(int dir, int *valor)
{
    dv_trama_t trama_req = peticion(DV_REQ_LOAD);
    trama_req.data.req_ld.dir = dir;
    dv_trama_t trama_resp;
    dv_servicio_req(&trama_req, &trama_resp);
    if (trama_resp.status == 1)
        *valor = trama_resp.data.resp_ld.valor;
    return trama_resp.status;
}
