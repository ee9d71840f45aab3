// Service engine: one thread runs the wire services for every caller.
//
// A caller is admitted by a first-come first-served turn, places its request
// in the single slot (req, req_data, resp_data under req_mutex), signals the
// engine and waits for the answer flag (resp under resp_mutex).  The engine
// holds req_mutex for the whole wire exchange and the delivery.  Lock order:
// peticion_mutex, then req_mutex, then resp_mutex; peticion_mutex is never
// held across the hand-off itself, only while taking or passing the turn.
#include "dv-motor.h"

#include <pthread.h>

#include <array>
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

// Admission: a ticket turn.  A caller takes the next ticket and waits on the
// queue of its ticket until the turn reaches it; the turn passes when the
// previous caller has collected its answer.
pthread_mutex_t peticion_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned turno_siguiente = 0;  // next ticket handed out
unsigned turno_actual = 0;     // ticket whose caller may place a request
constinit std::array<pthread_cond_t, kColasTurno> turno_cv = colas_turno_iniciales();

// The request slot.
pthread_mutex_t req_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t req_cv = PTHREAD_COND_INITIALIZER;
int req = 0;
dv_trama_t *req_data = nullptr;

// The answer flag.
pthread_mutex_t resp_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t resp_cv = PTHREAD_COND_INITIALIZER;
int resp = 0;
dv_trama_t *resp_data = nullptr;

// Under req_mutex.
int serial_fd = 0;
int motor_activo = 0;  // 1 once the engine thread has been created
pthread_t motor_id;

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
    for (;;) {
        pthread_mutex_lock(&req_mutex);
        while (req == 0)
            pthread_cond_wait(&req_cv, &req_mutex);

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
        pthread_cond_signal(&resp_cv);
        pthread_mutex_unlock(&resp_mutex);

        req = 0;
        pthread_mutex_unlock(&req_mutex);
    }
    return nullptr;
}

void admitir()
{
    pthread_mutex_lock(&peticion_mutex);
    const unsigned turno = turno_siguiente++;
    while (turno != turno_actual)
        pthread_cond_wait(&turno_cv[turno % kColasTurno], &peticion_mutex);
    pthread_mutex_unlock(&peticion_mutex);
}

void ceder_turno()
{
    pthread_mutex_lock(&peticion_mutex);
    ++turno_actual;
    // Several waiters may share a queue; each checks its own ticket.
    pthread_cond_broadcast(&turno_cv[turno_actual % kColasTurno]);
    pthread_mutex_unlock(&peticion_mutex);
}

// Hands `trama_req` to the engine and returns once the answer has been
// copied into `trama_resp`.  Without a running engine the answer is a
// failure (code 0xFF, status -1) at once.
void dv_servicio_req(dv_trama_t *trama_req, dv_trama_t *trama_resp)
{
    admitir();

    pthread_mutex_lock(&req_mutex);
    if (motor_activo == 0) {
        pthread_mutex_unlock(&req_mutex);
        rellenar_fallo(trama_resp, -1);
        ceder_turno();
        return;
    }
    req = 1;
    req_data = trama_req;
    resp_data = trama_resp;
    pthread_cond_signal(&req_cv);
    pthread_mutex_unlock(&req_mutex);

    pthread_mutex_lock(&resp_mutex);
    while (resp == 0)
        pthread_cond_wait(&resp_cv, &resp_mutex);
    resp = 0;
    pthread_mutex_unlock(&resp_mutex);

    ceder_turno();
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
