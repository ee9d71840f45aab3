// Lines as objects: any number of boards in one program.
//
// Each line is a record of a fixed table.  Its calls queue their requests
// (records on their own stacks) in arrival order, and one of the callers
// serves the queue: a caller that finds nobody serving runs its own
// exchange at once, with no thread and no hand-off.  When others are
// queued behind it, it goes on to serve theirs, each caller woken with its
// answer, and after a few exchanges (its own among them) it asks the oldest
// waiting caller to take over.  It keeps serving until that caller is awake
// and the exchange in course is over, so the line stands idle only while
// the new server takes it, once every few exchanges.  Exchanges run one at
// a time, first come first served.
//
// Locking: tabla_mutex guards the table's `en_uso` flags; each line's own
// mutex guards its queue, who serves it and its closing.  The exchange
// itself runs with no lock held: only the serving caller is on the line.
#include "dv-linea.h"

#include "dv-intercambio.h"

#include <errno.h>
#include <pthread.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::int64_t kNsPorMs = 1000000;
constexpr int kLimiteMaxMs = 60000;
constexpr unsigned kDireccionMax = 0xFFFF;

// A batch's request codes are the services: dv_protocolo_coherente() holds
// every row's engine code to its place.

}  // namespace

namespace {

// A caller's request, on its own stack, queued on its line.
struct Encargo {
    int limites;  // 1: the line's settings, not an exchange: `ajustes` set, or else read into `leer`
    int control;  // 1: a change of the control lines to dtr, rts, not an exchange
    int dtr, rts;
    dv_lote_op_t *ops;  // a batch of `n_ops` requests, not one exchange
    size_t n_ops;
    int parar;          // the batch stops at its first failure
    dv_servicio_t servicio;
    unsigned dir, valor;
    const dv_linea_ajustes_t *ajustes;
    dv_linea_ajustes_t *leer;
    byte respuesta[DV_RESPUESTA_MAX];
    int r;
    int causa;  // errno of a failure
    Encargo *siguiente;
    pthread_cond_t cv;  // its caller waits on it
    int hecho;          // its answer is in
    int relevar;        // its caller is asked to take over serving
};

}  // namespace

namespace {

// What a line record holds for one open, with the values of a free record:
// the record is reset as a whole (dejar_registro), so a field added here
// starts from its default at every open.
struct RegistroLinea {
    dv_linea_estado_t estado = DV_LINEA_ESTADO_NINGUNA;
    int compartida = 0;
    dv_linea_ajustes_t ajustes{};  // its settings as the caller gave them (the answer limit and
                                   // the pause in `estado` too, as the exchange reads them)
    Encargo *primero = nullptr;   // the oldest request not yet taken
    Encargo *ultimo = nullptr;
    Encargo *servidor = nullptr;  // the caller that serves the queue, or none
    int en_linea = 0;             // an exchange is in course
    Encargo *pedido = nullptr;    // the waiting caller that the server asked to take over
    Encargo *relevo = nullptr;    // that caller, once awake and ready to take over
    int dentro = 0;               // callers inside a call on the line
    int cerrando = 0;
    int abierta = 0;              // its open is complete and it has not been closed
    unsigned generacion = 0;      // the process's generation when it was opened
    int erronea = -1;             // the last exchange's wrong first answer byte, else -1
};

}  // namespace

// A record of the line table: its locks and the table's own marks, which
// outlive its opens, and what one open holds.
struct dv_linea_s : RegistroLinea {
    pthread_mutex_t m;
    pthread_cond_t vacia;  // a closing waits for its callers to leave
    pthread_cond_t libre;  // a caller taking over waits for the exchange in course
    int en_uso;
    std::uintptr_t apertura;  // the number of its latest open (from 1), in its handle
};

namespace {

constexpr dv_linea_s linea_inicial()
{
    dv_linea_s l{};
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    l.m = m;
    l.vacia = c;
    l.libre = c;
    return l;
}

constexpr std::array<dv_linea_s, DV_LINEAS_MAX> tabla_inicial()
{
    std::array<dv_linea_s, DV_LINEAS_MAX> t{};
    for (auto &l : t)
        l = linea_inicial();
    return t;
}

pthread_mutex_t tabla_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit std::array<dv_linea_s, DV_LINEAS_MAX> tabla = tabla_inicial();

// Counts the forks that this process descends from: a line opened under
// another generation belongs to the parent.
unsigned generacion = 0;

// In a child made by fork only the forking thread lives on, and any lock
// may have been held by a thread that is gone.  Every record starts again;
// the lines in use stay marked so that they can be closed, and fail until
// then.
void reiniciar_en_hijo()
{
    const pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    tabla_mutex = m;
    ++generacion;
    for (auto &l : tabla) {
        l.m = m;
        l.vacia = c;
        l.libre = c;
        l.primero = l.ultimo = l.relevo = l.pedido = nullptr;
        l.servidor = nullptr;
        l.en_linea = 0;
        l.dentro = 0;
        l.cerrando = 0;
    }
}

// A handle names a record and the open that gave it: the record's index in
// its low kBitsIndice bits, the open's number above them.  A handle kept
// past its line's close names an open that is over, even once the record
// serves another line, and no value that an open gives is NULL.
constexpr unsigned kBitsIndice = 10;
static_assert((1u << kBitsIndice) >= DV_LINEAS_MAX, "a handle must hold every index");
constexpr std::uintptr_t kAperturasMax = UINTPTR_MAX >> kBitsIndice;

dv_linea_t *asa(const dv_linea_s *l)
{
    const auto indice = static_cast<std::uintptr_t>(l - tabla.data());
    return reinterpret_cast<dv_linea_t *>(l->apertura << kBitsIndice | indice);
}

// The record that `h` names, with the open it names in `apertura`; nullptr
// for a value that no open gives.
dv_linea_s *registro(const dv_linea_t *h, std::uintptr_t *apertura)
{
    const auto v = reinterpret_cast<std::uintptr_t>(h);
    const std::uintptr_t indice = v & ((std::uintptr_t{1} << kBitsIndice) - 1);
    *apertura = v >> kBitsIndice;
    return indice < DV_LINEAS_MAX && *apertura != 0 ? &tabla[indice] : nullptr;
}

// Under l->m: the open `apertura` is the line that the record holds now.
bool vigente(const dv_linea_s *l, std::uintptr_t apertura)
{
    return l->abierta != 0 && l->apertura == apertura;
}

pthread_once_t atfork_una_vez = PTHREAD_ONCE_INIT;
void registrar_atfork() { pthread_atfork(nullptr, nullptr, reiniciar_en_hijo); }

// Holds off cancellation for the life of the object: a caller that died
// inside its call would leave its record queued or the line unserved.
class SinCancelar {
public:
    SinCancelar() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previo_); }
    ~SinCancelar() { pthread_setcancelstate(previo_, nullptr); }
    SinCancelar(const SinCancelar &) = delete;
    SinCancelar &operator=(const SinCancelar &) = delete;

private:
    int previo_ = PTHREAD_CANCEL_ENABLE;
};

long long fin_de_espera(int espera_ms)
{
    return dv_ahora_ns() + static_cast<long long>(espera_ms) * kNsPorMs;
}

// One exchange of service `s` on `l` (a shared line takes its lock for it);
// its result, with its errno in `causa`.  Only the serving caller runs this.
int intercambiar(dv_linea_s *l, dv_servicio_t s, unsigned dir, unsigned valor,
                 byte respuesta[DV_RESPUESTA_MAX], int *causa)
{
    if (l->estado.transporte->intercambio != nullptr) {
        const int r = l->estado.transporte->intercambio(&l->estado, s, dir, valor, respuesta);
        *causa = errno;
        return r;
    }
    if (l->compartida != 0 && dv_serial_cerrojo(l->estado.fd, fin_de_espera(l->ajustes.espera_ms)) != 0) {
        *causa = errno;
        l->estado.erroneo = -1;  // no exchange: no answer to name
        return DV_ERROR;
    }
    const int r = dv_intercambio(&l->estado, s, dir, valor, respuesta);
    *causa = errno;
    if (l->compartida != 0) {
        // A late answer must not meet another program's exchange: the window
        // after a time-out passes under the lock.
        dv_intercambio_asentar(&l->estado);
        dv_serial_soltar(l->estado.fd);
    }
    return r;
}

// The batch of `e`, its requests in turn (a server's line hands the whole
// batch to the server).  Its result, with its errno in e->causa.
void ejecutar_lote(dv_linea_s *l, Encargo *e)
{
    if (l->estado.transporte->lote != nullptr) {
        e->r = l->estado.transporte->lote(&l->estado, e->ops, e->n_ops, e->parar);
        e->causa = errno;
        return;
    }
    e->r = DV_OK;
    e->causa = 0;
    for (size_t i = 0; i < e->n_ops; ++i) {
        dv_lote_op_t &o = e->ops[i];
        if (e->parar != 0 && e->r != DV_OK) {
            o.r = DV_ERROR;
            o.causa = ECANCELED;
            o.erroneo = -1;
            continue;
        }
        byte respuesta[DV_RESPUESTA_MAX];
        const dv_servicio_t s = static_cast<dv_servicio_t>(o.servicio);
        o.r = intercambiar(l, s, o.dir, o.valor, respuesta, &o.causa);
        o.erroneo = l->estado.erroneo;
        if (o.r == DV_OK) {
            o.causa = 0;
            dv_intercambio_a_lote(s, respuesta, &o);
        } else if (e->r == DV_OK) {
            e->r = o.r;
            e->causa = o.causa;
        }
    }
}

// A field of the settings, with its name and range; the caller's record
// covers it when its `tam` reaches the field's end.
struct CampoAjuste {
    int dv_linea_ajustes_t::*campo;
    const char *nombre;
    size_t fin;
    int minimo, maximo;
};

// The row of the record's field `c`, named as the header spells it.
#define DV_CAMPO_AJUSTE(c, minimo, maximo) \
    CampoAjuste{&dv_linea_ajustes_t::c, #c, offsetof(dv_linea_ajustes_t, c) + sizeof(int), minimo, maximo}

constexpr CampoAjuste kCampos[] = {
    DV_CAMPO_AJUSTE(respuesta_ms, 1, kLimiteMaxMs),
    DV_CAMPO_AJUSTE(pausa_ms, 0, kLimiteMaxMs),
    DV_CAMPO_AJUSTE(espera_ms, 0, INT_MAX),
    DV_CAMPO_AJUSTE(reservado_, 0, 0),
};
#undef DV_CAMPO_AJUSTE
// The rows follow the fields, from the first after `tam` to the last, with
// no gap: a field added to the record without its row stops the build.
constexpr bool campos_seguidos()
{
    size_t fin = offsetof(dv_linea_ajustes_t, respuesta_ms);
    for (const CampoAjuste &c : kCampos) {
        if (c.fin != fin + sizeof(int))
            return false;
        fin = c.fin;
    }
    return sizeof(dv_linea_ajustes_t) == (fin + alignof(dv_linea_ajustes_t) - 1) / alignof(dv_linea_ajustes_t) *
                                             alignof(dv_linea_ajustes_t);
}
static_assert(campos_seguidos(), "every field of the settings has its row in kCampos, in order");
// A record whose last field ends before its size has end padding, which a
// caller's initialiser need not set: a field added there later would be read
// from an older caller's stray bytes.  An int reserved, and 0, fills it.
static_assert(sizeof(dv_linea_ajustes_t) == kCampos[std::size(kCampos) - 1].fin,
              "the settings record has no end padding: fill it with an int reserved as 0");

// How many fields the aggregate T has: the most initialisers that it takes.
// (The size alone cannot tell: a field in what was the end padding leaves
// it as it was.)
struct CualquierValor {
    template <typename T>
    constexpr operator T() const;  // only named in unevaluated braces
};
template <typename T, typename... Valores>
constexpr size_t campos_de()
{
    if constexpr (requires { T{Valores{}..., CualquierValor{}}; })
        return campos_de<T, Valores..., CualquierValor>();
    else
        return sizeof...(Valores);
}
static_assert(campos_de<dv_linea_ajustes_t>() == 1 + sizeof kCampos / sizeof kCampos[0],
              "every field of the settings after tam has its row in kCampos");

// A record whose size and covered values the calls take.
bool ajustes_validos(const dv_linea_ajustes_t *a, bool con_valores)
{
    if (a == nullptr || a->tam < DV_LINEA_AJUSTES_TAM_MIN || a->tam > sizeof(dv_linea_ajustes_t))
        return false;
    if (con_valores)
        for (const CampoAjuste &c : kCampos)
            if (a->tam >= c.fin && (a->*c.campo < c.minimo || a->*c.campo > c.maximo))
                return false;
    return true;
}

// Sets the fields that `a` covers on `l`.  Only the serving caller.
void poner_ajustes(dv_linea_s *l, const dv_linea_ajustes_t *a)
{
    for (const CampoAjuste &c : kCampos)
        if (a->tam >= c.fin)
            l->ajustes.*c.campo = a->*c.campo;
    l->estado.limite_ns = static_cast<long long>(l->ajustes.respuesta_ms) * kNsPorMs;
    l->estado.reposo_ns = static_cast<long long>(l->ajustes.pausa_ms) * kNsPorMs;
}

// Writes the fields that `a` covers from `l`.  Only the serving caller.
void leer_ajustes(const dv_linea_s *l, dv_linea_ajustes_t *a)
{
    for (const CampoAjuste &c : kCampos)
        if (a->tam >= c.fin)
            a->*c.campo = l->ajustes.*c.campo;
}

// Runs request `e` on `l`: a change of limits, a batch or one exchange.
// Only the serving caller runs this.
void ejecutar(dv_linea_s *l, Encargo *e)
{
    if (e->limites != 0) {
        if (e->ajustes != nullptr)
            poner_ajustes(l, e->ajustes);
        else
            leer_ajustes(l, e->leer);
        e->r = DV_OK;
        return;
    }
    if (e->ops != nullptr) {
        ejecutar_lote(l, e);
        return;
    }
    if (e->control != 0) {
        // A shared line's control lines change under its lock, as an
        // exchange does.
        if (l->compartida != 0 && dv_serial_cerrojo(l->estado.fd, fin_de_espera(l->ajustes.espera_ms)) != 0) {
            e->r = DV_ERROR;
            e->causa = errno;
            return;
        }
        e->r = l->estado.transporte->control(&l->estado, e->dtr, e->rts) == 0 ? DV_OK : DV_ERROR;
        e->causa = errno;
        if (l->compartida != 0)
            dv_serial_soltar(l->estado.fd);
        return;
    }
    e->r = intercambiar(l, e->servicio, e->dir, e->valor, e->respuesta, &e->causa);
}

// Ends every request still queued on `l` with EBADF.  Under l->m.
void vaciar_cola(dv_linea_s *l)
{
    for (Encargo *e = l->primero; e != nullptr;) {
        Encargo *siguiente = e->siguiente;
        e->r = DV_ERROR;
        e->causa = EBADF;
        for (size_t i = 0; i < e->n_ops; ++i) {
            e->ops[i].r = DV_ERROR;
            e->ops[i].causa = EBADF;
            e->ops[i].erroneo = -1;
        }
        e->hecho = 1;
        pthread_cond_signal(&e->cv);
        e = siguiente;
    }
    l->primero = l->ultimo = nullptr;
}

// How many exchanges a caller serves before it asks the next waiting caller
// to take over (its own among them): enough that the line is seldom idle
// while the next one wakes, few enough that no caller serves for long.  4
// measured best against 1, 8 and 16 with 64 callers on one line.
constexpr int kTanda = 4;

// `yo` serves the queue of `l` until it is empty or another caller has taken
// over.  Under l->m, which it lets go for each exchange.
void servir_cola(dv_linea_s *l, Encargo *yo)
{
    for (int servidas = 1;; ++servidas) {
        if (l->cerrando != 0)
            vaciar_cola(l);
        Encargo *e = l->primero;
        if (e == nullptr) {
            // Nobody left to serve: a caller asked to take over has had its
            // answer and just returns (it cannot have taken over yet: that
            // happens only during an exchange).
            if (l->pedido != nullptr) {
                l->pedido->relevar = 0;
                l->pedido = nullptr;
            }
            l->servidor = nullptr;
            return;
        }
        l->primero = e->siguiente;
        if (l->primero == nullptr)
            l->ultimo = nullptr;
        l->en_linea = 1;
        pthread_mutex_unlock(&l->m);
        ejecutar(l, e);
        pthread_mutex_lock(&l->m);
        l->en_linea = 0;
        if (e->limites == 0 && e->control == 0)
            l->erronea = l->estado.erroneo;
        e->hecho = 1;
        if (e != yo)
            pthread_cond_signal(&e->cv);
        if (l->relevo != nullptr) {
            // The caller asked to take over is awake: the line is its now.
            l->servidor = l->relevo;
            l->relevo = nullptr;
            l->pedido = nullptr;
            pthread_cond_broadcast(&l->libre);
            return;
        }
        if (yo->hecho != 0 && servidas >= kTanda && l->pedido == nullptr && l->primero != nullptr) {
            l->pedido = l->primero;
            l->pedido->relevar = 1;
            pthread_cond_signal(&l->pedido->cv);
        }
    }
}

// A caller asked to take over: it says that it is awake, and the server
// hands it the line when its exchange in course ends.  Under l->m.
void tomar_relevo(dv_linea_s *l, Encargo *yo)
{
    yo->relevar = 0;
    if (l->pedido != yo || l->servidor == nullptr) {
        // Not asked, or nobody serves any more (neither happens: a server
        // that runs out of requests withdraws its request first).
        if (l->pedido == yo)
            l->pedido = nullptr;
        if (yo->hecho != 0)
            return;
        if (l->servidor == nullptr) {
            l->servidor = yo;
            servir_cola(l, yo);
            return;
        }
        while (yo->hecho == 0)
            pthread_cond_wait(&yo->cv, &l->m);
        return;
    }
    l->relevo = yo;
    while (l->servidor != yo)
        pthread_cond_wait(&l->libre, &l->m);
    servir_cola(l, yo);
}

// The whole of one call on the line `h`: queues `e`, serves or waits, and
// returns with its answer in `e` (r, causa and the answer's bytes).
void pedir(dv_linea_t *h, Encargo *e)
{
    const SinCancelar sin_cancelar;
    std::uintptr_t apertura;
    dv_linea_s *l = registro(h, &apertura);
    if (l != nullptr)
        pthread_mutex_lock(&l->m);
    if (l == nullptr || !vigente(l, apertura) || l->cerrando != 0 || l->generacion != generacion) {
        if (l != nullptr)
            pthread_mutex_unlock(&l->m);
        e->r = DV_ERROR;
        e->causa = EBADF;
        return;
    }
    ++l->dentro;
    e->siguiente = nullptr;
    e->hecho = 0;
    e->relevar = 0;
    if (l->ultimo != nullptr)
        l->ultimo->siguiente = e;
    else
        l->primero = e;
    l->ultimo = e;
    if (l->servidor == nullptr) {
        l->servidor = e;
        servir_cola(l, e);
    } else {
        while (e->hecho == 0 && e->relevar == 0)
            pthread_cond_wait(&e->cv, &l->m);
        if (e->relevar != 0)
            tomar_relevo(l, e);
    }
    if (--l->dentro == 0 && l->cerrando != 0)
        pthread_cond_signal(&l->vacia);
    pthread_mutex_unlock(&l->m);
}

// A request record of the caller's, empty, with its condition variable
// ready; the caller owns it for the length of one call.
class Peticion {
public:
    Peticion()
    {
        std::memset(&e, 0, sizeof e);
        const pthread_cond_t c = PTHREAD_COND_INITIALIZER;
        e.cv = c;
    }
    ~Peticion() { pthread_cond_destroy(&e.cv); }
    Peticion(const Peticion &) = delete;
    Peticion &operator=(const Peticion &) = delete;

    // Runs it on the line `l`: its result, with errno set on failure.
    int en(dv_linea_t *l)
    {
        pedir(l, &e);
        if (e.r != DV_OK)
            errno = e.causa;
        return e.r;
    }

    Encargo e;
};

// A request of service `s` on `l`; its result, with errno set on failure.
int servir(dv_linea_t *l, dv_servicio_t s, unsigned dir, unsigned valor,
           byte respuesta[DV_RESPUESTA_MAX])
{
    if (l == nullptr) {
        errno = EINVAL;
        return DV_ERROR;
    }
    Peticion p;
    p.e.servicio = s;
    p.e.dir = dir;
    p.e.valor = valor;
    const int r = p.en(l);
    if (r == DV_OK)
        std::memcpy(respuesta, p.e.respuesta, sizeof p.e.respuesta);
    return r;
}

// --- Opening.

// A free record, with the number of a new open; nullptr when all are taken.
dv_linea_s *tomar_registro()
{
    pthread_mutex_lock(&tabla_mutex);
    dv_linea_s *libre = nullptr;
    for (auto &l : tabla)
        if (l.en_uso == 0) {
            l.en_uso = 1;
            libre = &l;
            break;
        }
    pthread_mutex_unlock(&tabla_mutex);
    if (libre != nullptr) {
        pthread_mutex_lock(&libre->m);
        libre->apertura = libre->apertura % kAperturasMax + 1;
        pthread_mutex_unlock(&libre->m);
    }
    return libre;
}

void dejar_registro(dv_linea_s *l)
{
    pthread_mutex_lock(&l->m);
    static_cast<RegistroLinea &>(*l) = RegistroLinea{};
    pthread_mutex_unlock(&l->m);
    pthread_mutex_lock(&tabla_mutex);
    l->en_uso = 0;
    pthread_mutex_unlock(&tabla_mutex);
}

}  // namespace

extern "C" const dv_transporte_t *const dv_transportes[DV_TRANSPORTES] = {
    &dv_transporte_tcp,
    &dv_transporte_rfc2217,
    &dv_transporte_darvel,
    &dv_transporte_terminal,
};

namespace {

// The transport whose prefix starts `ruta` (the terminal's, "", takes any).
const dv_transporte_t *transporte_de(const char *ruta)
{
    for (const dv_transporte_t *t : dv_transportes)
        if (std::strncmp(ruta, t->prefijo, std::strlen(t->prefijo)) == 0)
            return t;
    return &dv_transporte_terminal;
}

// Why the calling thread's last open failed, when a transport said.
thread_local char motivo[160];

}  // namespace

extern "C" dv_linea_t *dv_linea_abrir(const char *ruta, int banderas, int espera_ms)
{
    return dv_linea_abrir_en(ruta, banderas, espera_ms, dv_carpetas_cerrojo);
}

extern "C" dv_linea_t *dv_linea_abrir_en(const char *ruta, int banderas, int espera_ms,
                                         const char *const *carpetas)
{
    // A caller cancelled in its waits would leave the record taken and, in
    // a shared open, the descriptor and its marks.
    const SinCancelar sin_cancelar;
    dv_transporte_motivo_poner(nullptr);
    if (ruta == nullptr || *ruta == '\0' ||
        (banderas & ~(DV_COMPARTIDA | DV_LATENCIA_NORMAL | DV_SIN_REINICIO)) != 0 || espera_ms < 0) {
        errno = EINVAL;
        return nullptr;
    }
    pthread_once(&atfork_una_vez, registrar_atfork);
    dv_linea_s *l = tomar_registro();
    if (l == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    const dv_transporte_t *t = transporte_de(ruta);
    const int compartida = (banderas & DV_COMPARTIDA) != 0 && t->compartible != 0 ? 1 : 0;
    dv_linea_estado_t estado = dv_linea_estado(-1);
    estado.transporte = t;
    if (t->abrir(&estado, ruta + std::strlen(t->prefijo),
                 compartida != 0 ? banderas : banderas & ~DV_COMPARTIDA, fin_de_espera(espera_ms),
                 carpetas) != 0) {
        const int causa = errno;
        dejar_registro(l);
        errno = causa;
        return nullptr;
    }
    pthread_mutex_lock(&l->m);
    l->estado = estado;
    l->compartida = compartida;
    l->ajustes.tam = sizeof l->ajustes;
    l->ajustes.respuesta_ms = static_cast<int>(estado.limite_ns / kNsPorMs);
    l->ajustes.pausa_ms = static_cast<int>(estado.reposo_ns / kNsPorMs);
    l->ajustes.espera_ms = espera_ms;
    l->generacion = generacion;
    l->erronea = -1;
    l->abierta = 1;
    dv_linea_t *h = asa(l);
    pthread_mutex_unlock(&l->m);
    return h;
}

extern "C" void dv_linea_cerrar(dv_linea_t *h)
{
    const SinCancelar sin_cancelar;
    std::uintptr_t apertura;
    dv_linea_s *l = registro(h, &apertura);
    if (l == nullptr)
        return;
    pthread_mutex_lock(&l->m);
    if (!vigente(l, apertura) || l->cerrando != 0) {
        // Closed already, or closing on another thread.
        pthread_mutex_unlock(&l->m);
        return;
    }
    l->cerrando = 1;
    vaciar_cola(l);
    while (l->dentro > 0)
        pthread_cond_wait(&l->vacia, &l->m);
    // A line of the parent process, closed in a child made by fork, shares
    // the terminal with the parent's: its modes are the parent's to keep.
    const int propia = l->generacion == generacion ? 1 : 0;
    pthread_mutex_unlock(&l->m);
    // A late answer must not meet the next program on the line: what is
    // left of the window after a time-out passes while the line is still
    // held.  (A shared line let it pass before it let its lock go.)
    if (propia != 0 && l->compartida == 0)
        dv_intercambio_asentar(&l->estado);
    if (l->estado.fd >= 0)
        l->estado.transporte->cerrar(&l->estado, propia);
    dejar_registro(l);
}

extern "C" int dv_linea_ajustar(dv_linea_t *l, const dv_linea_ajustes_t *a)
{
    if (l == nullptr || !ajustes_validos(a, true)) {
        errno = EINVAL;
        return DV_ERROR;
    }
    Peticion p;
    p.e.limites = 1;
    p.e.ajustes = a;
    return p.en(l);
}

extern "C" int dv_linea_ajustes(dv_linea_t *l, dv_linea_ajustes_t *a)
{
    if (l == nullptr || !ajustes_validos(a, false)) {
        errno = EINVAL;
        return DV_ERROR;
    }
    Peticion p;
    p.e.limites = 1;
    p.e.leer = a;
    return p.en(l);
}

extern "C" const char *dv_linea_ajustes_campo(size_t i, size_t *desplazamiento)
{
    const size_t n = sizeof kCampos / sizeof kCampos[0];
    if (desplazamiento != nullptr)
        *desplazamiento = i < n ? kCampos[i].fin - sizeof(int) : sizeof(dv_linea_ajustes_t);
    return i < n ? kCampos[i].nombre : nullptr;
}

extern "C" int dv_linea_limites(dv_linea_t *l, int respuesta_ms, int pausa_ms)
{
    dv_linea_ajustes_t a{};
    a.tam = offsetof(dv_linea_ajustes_t, pausa_ms) + sizeof a.pausa_ms;
    a.respuesta_ms = respuesta_ms;
    a.pausa_ms = pausa_ms;
    return dv_linea_ajustar(l, &a);
}

extern "C" const char *dv_transporte_motivo(void) { return motivo; }

extern "C" void dv_transporte_motivo_poner(const char *texto)
{
    if (texto == nullptr)
        motivo[0] = '\0';
    else
        std::snprintf(motivo, sizeof motivo, "%s", texto);
}

extern "C" const char *dv_linea_motivo(void) { return motivo; }

extern "C" int dv_linea_control(dv_linea_t *l, int dtr, int rts)
{
    if (l == nullptr || dtr < -1 || dtr > 1 || rts < -1 || rts > 1) {
        errno = EINVAL;
        return DV_ERROR;
    }
    Peticion p;
    p.e.control = 1;
    p.e.dtr = dtr;
    p.e.rts = rts;
    return p.en(l);
}

extern "C" int dv_linea_respuesta_erronea(dv_linea_t *h)
{
    std::uintptr_t apertura;
    dv_linea_s *l = registro(h, &apertura);
    if (l == nullptr)
        return -1;
    pthread_mutex_lock(&l->m);
    const int b = !vigente(l, apertura) || l->cerrando != 0 || l->generacion != generacion ? -1 : l->erronea;
    pthread_mutex_unlock(&l->m);
    return b;
}

extern "C" int dv_linea_ping(dv_linea_t *l)
{
    byte respuesta[DV_RESPUESTA_MAX];
    return servir(l, DV_SERVICIO_PING, 0, 0, respuesta);
}

extern "C" int dv_linea_id(dv_linea_t *l, byte *is, byte *im, byte *ipv)
{
    byte respuesta[DV_RESPUESTA_MAX];
    const int r = servir(l, DV_SERVICIO_ID, 0, 0, respuesta);
    byte *salidas[] = {is, im, ipv};
    static_assert(std::size(salidas) == dv_protocolo[DV_SERVICIO_ID].n_salidas);
    if (r == DV_OK)
        for (int k = 0; k < dv_protocolo[DV_SERVICIO_ID].n_salidas; ++k)
            *salidas[k] = dv_protocolo_salida(DV_SERVICIO_ID, k, respuesta);
    return r;
}

extern "C" int dv_linea_store(dv_linea_t *l, unsigned dir, byte valor)
{
    if (dir > kDireccionMax) {
        errno = EINVAL;
        return DV_ERROR;
    }
    byte respuesta[DV_RESPUESTA_MAX];
    return servir(l, DV_SERVICIO_STORE, dir, valor, respuesta);
}

extern "C" int dv_linea_load(dv_linea_t *l, unsigned dir, byte *valor)
{
    if (dir > kDireccionMax) {
        errno = EINVAL;
        return DV_ERROR;
    }
    byte respuesta[DV_RESPUESTA_MAX];
    const int r = servir(l, DV_SERVICIO_LOAD, dir, 0, respuesta);
    static_assert(dv_protocolo[DV_SERVICIO_LOAD].n_salidas == 1);
    if (r == DV_OK)
        *valor = dv_protocolo_salida(DV_SERVICIO_LOAD, 0, respuesta);
    return r;
}

extern "C" int dv_linea_lote(dv_linea_t *l, dv_lote_op_t *ops, size_t n, int banderas)
{
    if (l == nullptr || (ops == nullptr && n > 0) || (banderas & ~DV_LOTE_PARAR) != 0) {
        errno = EINVAL;
        return DV_ERROR;
    }
    for (size_t i = 0; i < n; ++i)
        if (dv_protocolo_en_lote(ops[i].servicio) == 0 || ops[i].dir > kDireccionMax) {
            errno = EINVAL;
            return DV_ERROR;
        }
    if (n == 0)
        return DV_OK;
    for (size_t i = 0; i < n; ++i) {
        // What a closing line leaves them with; each request run writes its own.
        ops[i].r = DV_ERROR;
        ops[i].causa = EBADF;
        ops[i].erroneo = -1;
    }
    Peticion p;
    p.e.ops = ops;
    p.e.n_ops = n;
    p.e.parar = (banderas & DV_LOTE_PARAR) != 0 ? 1 : 0;
    return p.en(l);
}
