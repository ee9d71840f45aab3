// Service engine: one thread runs the wire services for every caller.
//
// A caller is admitted by a first-come first-served turn, places its request
// in the single slot (req, req_data, resp_data under req_mutex), signals the
// engine and waits for the answer flag (resp under resp_mutex).  The engine
// holds req_mutex for the whole wire exchange and the delivery.  Lock order:
// peticion_mutex, then req_mutex, then resp_mutex; peticion_mutex is never
// held across the hand-off itself, only while taking or passing the turn.
//
// Hand-off latency.  A thread that blocks in a condition wait costs a
// wake-up (tens of microseconds) when it is signalled, and an exchange with
// a quick board takes little more than that.  Two things keep wake-ups off
// the path from one exchange to the next:
// - A waiting caller leaves its two records with its ticket.  The caller
//   whose turn ends places the next ticket's request in the slot itself
//   (under req_mutex, exactly as the next caller would) and only then wakes
//   it, so the engine starts the next exchange while that caller is still
//   waking up.
// - The engine waiting for a request and a caller waiting for its answer
//   first watch an atomic hint for a short, bounded time, yielding the
//   processor as they go, and only then block.  A hint only tells that the
//   guarded state has probably changed: the flags and pointers themselves
//   are still read and written under their mutexes, and every wait still
//   loops on them there.
#include "dv-motor.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kColasTurno = 64;

constexpr std::array<pthread_cond_t, kColasTurno> colas_turno_iniciales()
{
    std::array<pthread_cond_t, kColasTurno> colas{};
    for (auto &c : colas) {
        pthread_cond_t inicial = PTHREAD_COND_INITIALIZER;
        c = inicial;
    }
    return colas;
}

// The locks are held for a few instructions, except req_mutex during an
// exchange: a brief spin before sleeping on them keeps a hand-off from
// paying a wake-up for a lock that is about to be free.
#define DV_MUTEX_INICIAL PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP

// Admission: a ticket turn.  A caller takes the next ticket and waits on the
// queue of its ticket until the turn reaches it; the turn passes when the
// previous caller has collected its answer.
pthread_mutex_t peticion_mutex = DV_MUTEX_INICIAL;
unsigned turno_siguiente = 0;  // next ticket handed out
unsigned turno_actual = 0;     // ticket whose caller may place a request
constinit std::array<pthread_cond_t, kColasTurno> turno_cv = colas_turno_iniciales();

// A waiting caller's records, left with its ticket (slot ticket % 64) so
// that its predecessor can place its request.  Under peticion_mutex.
enum class Encargo : int { libre, dejado, colocado };
struct Espera {
    Encargo estado;
    unsigned turno;
    dv_trama_t *trama_req;
    dv_trama_t *trama_resp;
    unsigned entregas;  // colocado: deliveries counted before its request
};
constinit std::array<Espera, kColasTurno> esperas{};

// The request slot.
pthread_mutex_t req_mutex = DV_MUTEX_INICIAL;
pthread_cond_t req_cv = PTHREAD_COND_INITIALIZER;
int req = 0;
dv_trama_t *req_data = nullptr;

// The answer flag.
pthread_mutex_t resp_mutex = DV_MUTEX_INICIAL;
pthread_cond_t resp_cv = PTHREAD_COND_INITIALIZER;
int resp = 0;
dv_trama_t *resp_data = nullptr;

// Under req_mutex.
int serial_fd = 0;
int motor_activo = 0;  // 1 once the engine thread has been created
pthread_t motor_id;

// Hints, each written beside the state that it mirrors and under the same
// mutex, read anywhere: the count of requests placed (req under req_mutex)
// and of answers delivered (resp under resp_mutex).
constinit std::atomic<unsigned> aviso_peticiones{0};
constinit std::atomic<unsigned> aviso_entregas{0};

// How long a wait watches its hint before it blocks.
constexpr std::int64_t kEsperaActivaNs = 100000;
// Rounds of a plain pause before each round yields the processor: a waiter
// that never yields takes the processor from the threads that it waits for
// (the engine, the board's end of the line) when processors are few or
// shared with other work.
constexpr int kVueltasSinCeder = 8;

// 1 while watching is worth it: the process may run on more than one
// processor; -1 when it may not; 0 not known yet.
constinit std::atomic<int> vigilar_estado{0};

bool vigilar_permitido()
{
    int e = vigilar_estado.load(std::memory_order_relaxed);
    if (e == 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const long n = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                           ? CPU_COUNT(&cpus)
                           : sysconf(_SC_NPROCESSORS_ONLN);
        e = n > 1 ? 1 : -1;
        vigilar_estado.store(e, std::memory_order_relaxed);
    }
    return e > 0;
}

std::int64_t reloj_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void pausa()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches `aviso` for at most kEsperaActivaNs, until it differs from
// `visto`.  True if it changed; the caller then checks the guarded state
// under its mutex, as it does after a time-out of this watch.
bool vigilar(const std::atomic<unsigned> &aviso, unsigned visto)
{
    if (aviso.load(std::memory_order_acquire) != visto)
        return true;
    if (!vigilar_permitido())
        return false;
    const std::int64_t fin = reloj_ns() + kEsperaActivaNs;
    for (int vuelta = 0;; ++vuelta) {
        if (vuelta < kVueltasSinCeder)
            pausa();
        else
            sched_yield();
        if (aviso.load(std::memory_order_acquire) != visto)
            return true;
        if (reloj_ns() >= fin)
            return false;
    }
}

void rellenar_fallo(dv_trama_t *trama_resp, int status)
{
    trama_resp->it = DV_RESP_FAIL;
    trama_resp->status = status;
}

// Handlers: one wire service each, its result turned into the answer.
// A failed service writes no payload.
void ping(dv_trama_t *trama_resp)
{
    const int status = dv_ping();
    if (status == 1) {
        trama_resp->it = DV_RESP_PING;
        trama_resp->status = 1;
    } else {
        rellenar_fallo(trama_resp, status == 0 ? 0 : -1);
    }
}

void id(dv_trama_t *trama_resp)
{
    byte is = 0, im = 0, ipv = 0;
    const int status = dv_id(&is, &im, &ipv);
    if (status == 1) {
        trama_resp->it = DV_RESP_ID;
        trama_resp->status = 1;
        trama_resp->data.resp_id.is = is;
        trama_resp->data.resp_id.im = im;
        trama_resp->data.resp_id.ipv = ipv;
    } else {
        rellenar_fallo(trama_resp, status == 0 ? 0 : -1);
    }
}

void load(const dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    int valor = 0;
    const int status = dv_load(trama_req->data.req_ld.dir, &valor);
    if (status == 1) {
        trama_resp->it = DV_RESP_LOAD;
        trama_resp->status = 1;
        trama_resp->data.resp_ld.valor = valor;
    } else {
        rellenar_fallo(trama_resp, status == 0 ? 0 : -1);
    }
}

void store(const dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    const int status = dv_store(trama_req->data.req_st.dir, trama_req->data.req_st.valor);
    if (status == 1) {
        trama_resp->it = DV_RESP_STORE;
        trama_resp->status = 1;
    } else {
        rellenar_fallo(trama_resp, status == 0 ? 0 : -1);
    }
}

void *motor(void *)
{
    dv_trama_t trama_resp;
    std::memset(&trama_resp, 0, sizeof trama_resp);
    unsigned servidas = 0;  // requests taken from the slot so far
    for (;;) {
        // Between requests: watch for the next one before sleeping on it.
        vigilar(aviso_peticiones, servidas);

        pthread_mutex_lock(&req_mutex);
        while (req == 0)
            pthread_cond_wait(&req_cv, &req_mutex);
        servidas = aviso_peticiones.load(std::memory_order_relaxed);

        switch (req_data->it) {
        case DV_REQ_PING:
            ping(&trama_resp);
            break;
        case DV_REQ_ID:
            id(&trama_resp);
            break;
        case DV_REQ_LOAD:
            load(req_data, &trama_resp);
            break;
        case DV_REQ_STORE:
            store(req_data, &trama_resp);
            break;
        default:
            std::fputs("[Peticion incorrecta!!]\n", stdout);
            std::fflush(stdout);
            // A failure answer, never the previous caller's one.
            rellenar_fallo(&trama_resp, -1);
            break;
        }

        pthread_mutex_lock(&resp_mutex);
        resp = 1;
        std::memcpy(resp_data, &trama_resp, sizeof trama_resp);
        aviso_entregas.fetch_add(1, std::memory_order_release);
        pthread_cond_signal(&resp_cv);
        pthread_mutex_unlock(&resp_mutex);

        req = 0;
        pthread_mutex_unlock(&req_mutex);
    }
    return nullptr;
}

// Places a request in the slot and tells the engine.  Returns the count of
// deliveries made before it.  Under req_mutex, with the slot idle.
unsigned colocar(dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    req = 1;
    req_data = trama_req;
    resp_data = trama_resp;
    // No answer is pending (the previous caller collected its own before the
    // turn passed), so the next delivery is this request's.
    const unsigned entregas = aviso_entregas.load(std::memory_order_relaxed);
    aviso_peticiones.fetch_add(1, std::memory_order_release);
    pthread_cond_signal(&req_cv);
    return entregas;
}

// Waits for this caller's turn.  True if the previous caller has already
// placed its request; `*entregas` then holds what colocar returned.
bool admitir(dv_trama_t *trama_req, dv_trama_t *trama_resp, unsigned *entregas)
{
    pthread_mutex_lock(&peticion_mutex);
    const unsigned turno = turno_siguiente++;
    Espera &e = esperas[turno % kColasTurno];
    bool dejado = false;
    while (turno != turno_actual) {
        if (!dejado && e.estado == Encargo::libre) {
            e = Espera{Encargo::dejado, turno, trama_req, trama_resp, 0};
            dejado = true;
        }
        pthread_cond_wait(&turno_cv[turno % kColasTurno], &peticion_mutex);
    }
    bool colocado = false;
    if (dejado) {
        colocado = e.estado == Encargo::colocado;
        *entregas = e.entregas;
        e.estado = Encargo::libre;
    }
    pthread_mutex_unlock(&peticion_mutex);
    return colocado;
}

// Passes the turn to the next ticket, placing its request first when that
// caller has left its records.  The waiting callers are woken after
// peticion_mutex is released, so that they do not find it held.
void ceder_turno()
{
    pthread_mutex_lock(&peticion_mutex);
    const unsigned turno = ++turno_actual;
    const bool esperan = turno_siguiente != turno;
    bool despertar_siguiente = false;
    if (esperan) {
        Espera &e = esperas[turno % kColasTurno];
        if (e.estado == Encargo::dejado && e.turno == turno) {
            pthread_mutex_lock(&req_mutex);
            if (motor_activo != 0) {
                e.entregas = colocar(e.trama_req, e.trama_resp);
                e.estado = Encargo::colocado;
            }
            pthread_mutex_unlock(&req_mutex);
        }
        // A caller that could not leave its records (its slot was taken by
        // an earlier ticket) is woken one turn early to leave them now.
        const unsigned despues = turno + 1;
        const Espera &d = esperas[despues % kColasTurno];
        despertar_siguiente = turno_siguiente != despues &&
                              !(d.estado != Encargo::libre && d.turno == despues);
    }
    pthread_mutex_unlock(&peticion_mutex);
    if (esperan) {
        // Several waiters may share a queue; each checks its own ticket.
        pthread_cond_broadcast(&turno_cv[turno % kColasTurno]);
        if (despertar_siguiente)
            pthread_cond_broadcast(&turno_cv[(turno + 1) % kColasTurno]);
    }
}

// The hand-off proper.
void servir_peticion(dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    unsigned entregas = 0;
    if (!admitir(trama_req, trama_resp, &entregas)) {
        pthread_mutex_lock(&req_mutex);
        if (motor_activo == 0) {
            pthread_mutex_unlock(&req_mutex);
            rellenar_fallo(trama_resp, -1);
            ceder_turno();
            return;
        }
        entregas = colocar(trama_req, trama_resp);
        pthread_mutex_unlock(&req_mutex);
    }

    vigilar(aviso_entregas, entregas);

    pthread_mutex_lock(&resp_mutex);
    while (resp == 0)
        pthread_cond_wait(&resp_cv, &resp_mutex);
    resp = 0;
    pthread_mutex_unlock(&resp_mutex);

    ceder_turno();
}

// In a child made by fork only the forking thread lives on: no engine
// thread, and the locks may be held by threads that are gone.  The child
// starts as a process that never had an engine.  The forking thread is not
// inside a hand-off (fork is not called from one), so nothing of this state
// is in use in the child; the parent is not touched.
void reiniciar_en_hijo()
{
    const pthread_mutex_t mutex_inicial = DV_MUTEX_INICIAL;
    const pthread_cond_t cond_inicial = PTHREAD_COND_INITIALIZER;
    peticion_mutex = mutex_inicial;
    req_mutex = mutex_inicial;
    resp_mutex = mutex_inicial;
    for (auto &c : turno_cv)
        c = cond_inicial;
    req_cv = cond_inicial;
    resp_cv = cond_inicial;
    turno_siguiente = 0;
    turno_actual = 0;
    for (auto &e : esperas)
        e = Espera{};
    req = 0;
    req_data = nullptr;
    resp = 0;
    resp_data = nullptr;
    motor_activo = 0;
    aviso_peticiones.store(0, std::memory_order_relaxed);
    aviso_entregas.store(0, std::memory_order_relaxed);
}

pthread_once_t atfork_una_vez = PTHREAD_ONCE_INIT;
void registrar_atfork() { pthread_atfork(nullptr, nullptr, reiniciar_en_hijo); }

// Hands `trama_req` to the engine and returns once the answer has been
// copied into `trama_resp`.  Without a running engine the answer is a
// failure (code 0xFF, status -1) at once.  Cancellation is held off for the
// whole hand-off: a caller that died inside it would leave its locks held
// and its records lent; a cancel that comes meanwhile acts at the caller's
// next cancellation point.
void dv_servicio_req(dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    int estado_cancelacion = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &estado_cancelacion);
    pthread_once(&atfork_una_vez, registrar_atfork);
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

}  // namespace

extern "C" void dvm_motor_init(int fd)
{
    pthread_once(&atfork_una_vez, registrar_atfork);
    // The engine holds req_mutex for a whole exchange, so a rebinding never
    // lands in the middle of one.
    pthread_mutex_lock(&req_mutex);
    serial_fd = fd;
    dv_tramas_init(fd);
    if (motor_activo == 0 && pthread_create(&motor_id, nullptr, motor, nullptr) == 0)
        motor_activo = 1;
    pthread_mutex_unlock(&req_mutex);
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
