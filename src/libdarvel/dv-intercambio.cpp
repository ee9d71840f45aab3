// One exchange of the board's protocol on a line record.
#include "dv-intercambio.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

[[maybe_unused]] constexpr std::int64_t kNsPorMs = 1000000;
constexpr std::int64_t kNsPorS = 1000000000;

// A build may shorten the default limits on the compiler's command line (the
// fuzz target does, so that its time-outs and settles cost milliseconds);
// the library itself never does.
#ifndef DV_TRAMAS_LIMITE_NS
#define DV_TRAMAS_LIMITE_NS (DV_LIMITE_RESPUESTA_MS * kNsPorMs)
#endif
#ifndef DV_TRAMAS_REPOSO_NS
#define DV_TRAMAS_REPOSO_NS (DV_PAUSA_MS * kNsPorMs)
#endif

// The read takes more than any answer holds, so that bytes behind an answer
// show in the same read.
constexpr int kTamLectura = 10;
static_assert(kTamLectura > DV_RESPUESTA_MAX, "a read must show what follows an answer");

// A byte's time on the board's line: 10 bits (start, 8 data, stop) at the
// 9600 baud that dv_serial_open sets.
constexpr std::int64_t kNsPorByte = (10 * kNsPorS + 9599) / 9600;

// The least that an answer that could be its own request's echo waits for
// the rest of that echo: a real line delivers an echo a byte at a time, a
// USB adapter at its 1 ms latency timer a byte or two at a time.
constexpr std::int64_t kEsperaEcoNs = 3 * kNsPorByte;

// A network line's quiet period after a time-out: a stalled link or server
// hands on an answer that long after it was due.
constexpr std::int64_t kQuietoRedNs = kNsPorS;


std::int64_t ahora_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * kNsPorS + t.tv_nsec;
}

struct timespec instante(std::int64_t ns)
{
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ns / kNsPorS);
    t.tv_nsec = static_cast<long>(ns % kNsPorS);
    return t;
}

// Sleeps until the monotonic instant `fin`; a signal does not cut it short.
void dormir_hasta(std::int64_t fin)
{
    const struct timespec t = instante(fin);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Waits until `fd` is readable or the monotonic instant `fin` (a hang-up or
// an error on the line also counts as readable: a read then does not block).
// A signal neither shortens nor ends the wait.
// Returns 1 readable, 0 time-out, -1 the wait failed (errno set).
int esperar_lectura(int fd, std::int64_t fin)
{
    for (;;) {
        std::int64_t queda = fin - ahora_ns();
        if (queda < 0)
            queda = 0;
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        const struct timespec limite = instante(queda);
        const int r = ppoll(&p, 1, &limite, nullptr);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Waits for answer bytes and reads them, until the monotonic instant `fin`:
// how many (at most `tam`), 0 at the time-out, -1 with errno.  A transport's
// own traffic (a telnet command) is read and waited past.
int recibir(dv_linea_estado_t *l, byte *destino, int tam, std::int64_t fin)
{
    for (;;) {
        const int e = esperar_lectura(l->fd, fin);
        if (e <= 0)
            return e;
        const int n = l->transporte->leer(l, destino, tam);
        if (n != 0)
            return n;
        if (ahora_ns() >= fin)
            return 0;  // readable and nothing read: a wait at its end still ends
    }
}

// What the line has received and not yet read, dropped; how many answer
// bytes that was.
int descartar_entrada(dv_linea_estado_t *l) { return l->transporte->descartar_entrada(l); }

// After a time-out or a wrong answer: both directions dropped; how many
// received answer bytes that was.
int descartar_todo(dv_linea_estado_t *l) { return l->transporte->descartar_todo(l); }

// The line's quiet period: how long it stays unsettled after a time-out,
// and how long a suspect line's exchange waits for a second answer.
std::int64_t quieto(const dv_linea_estado_t *l) { return std::max(l->limite_ns, l->quieto_ns); }

// `n` more answer bytes are owed: a request went out.
void deber(dv_linea_estado_t *l, int n)
{
    if (l->debidos >= 0)
        l->debidos += n;
}

// `n` bytes came (read or discarded).  Once every byte owed has come, the
// late answers are gone and the line is in step again: no longer suspect.
void contar(dv_linea_estado_t *l, int n)
{
    if (n <= 0 || l->debidos < 0)
        return;
    l->debidos -= n;
    if (l->debidos < 0)
        l->debidos = -1;  // more than was owed: the count tells nothing any more
    else if (l->debidos == 0)
        l->sospechosa = 0;
}

int fallar(int causa)
{
    errno = causa;
    return DV_ERROR;
}

// Whether the line has hung up (a terminal whose other side is gone, a
// connection closed by the other end), without waiting.
bool colgada(const dv_linea_estado_t *l)
{
    struct pollfd p;
    p.fd = l->fd;
    p.events = POLLIN | POLLRDHUP;
    p.revents = 0;
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// A wrong answer: the line settles for the whole pause, then both of its
// directions are discarded.  A line that hung up before or during the
// settle (a board that went away part way through its answer) fails with
// EPIPE, as a hang-up does anywhere else in the exchange.
int respuesta_erronea(dv_linea_estado_t *l)
{
    if (!colgada(l)) {
        dormir_hasta(ahora_ns() + l->reposo_ns);
        contar(l, descartar_todo(l));
    }
    if (!colgada(l))
        return fallar(EBADMSG);
    l->erroneo = -1;
    return fallar(EPIPE);
}

// Whether `respuesta`, whole now, its request `trama` having been sent at
// `enviada`, may be the first bytes of what a line that echoes brings: that
// request's echo, arriving a byte at a time, and then (on a half-duplex
// line) the board's answer.  Its bytes must be the request's first ones,
// and where the answer is the longer, the answer letter must follow the
// request's.  On a line that keeps byte timing an echo of n bytes is whole
// no sooner than n byte times after the send: an answer in hand in half
// that time is none (an unpaced line's answer never waits).  A one-letter
// answer (STORE's) matches every time, so there it counts only when it
// came sooner than a board could have answered on the line (the request's
// and the answer's byte times): a board's answer never waits, an echo's
// first byte does.  A line that keeps no timing (a network) cannot tell.
bool podria_ser_eco(const dv_linea_estado_t *l, const dv_protocolo_t &p, const byte *respuesta,
                    const char *trama, std::int64_t enviada)
{
    const int comunes = std::min(p.largo_peticion, p.largo_respuesta);
    if (std::memcmp(respuesta, trama, static_cast<std::size_t>(comunes)) != 0)
        return false;
    if (p.largo_respuesta > p.largo_peticion && respuesta[p.largo_peticion] != p.letra_respuesta)
        return false;
    if (l->ritmo_ns == 0)
        return true;
    const std::int64_t tardo = ahora_ns() - enviada;
    if (tardo < p.largo_respuesta * l->ritmo_ns / 2)
        return false;
    return p.largo_respuesta > 1 || tardo < (p.largo_peticion + p.largo_respuesta) * l->ritmo_ns;
}

// How long an answer that may be its echo waits for the rest of that echo:
// twice the largest gap seen between the bytes of one answer on the line,
// at least three byte times, at most the answer limit; the whole limit on
// a line whose spread is not known until an answer has come right on it.
std::int64_t espera_eco(const dv_linea_estado_t *l)
{
    const std::int64_t e =
        l->sin_medir != 0 ? l->limite_ns : std::max<std::int64_t>(2 * l->dispersion_ns, kEsperaEcoNs);
    return std::min<std::int64_t>(e, l->limite_ns);
}

}  // namespace

extern "C" long long dv_ahora_ns(void) { return ahora_ns(); }

extern "C" int dv_intercambio_trama(dv_servicio_t s, unsigned dir, unsigned valor,
                                    char trama[DV_PETICION_MAX])
{
    return dv_protocolo_trama(s, dir, valor, trama);
}

extern "C" void dv_intercambio_a_trama(dv_servicio_t s, const byte respuesta[DV_RESPUESTA_MAX],
                                       dv_trama_t *trama)
{
    const dv_protocolo_t &p = dv_protocolo[s];
    auto *destino = reinterpret_cast<unsigned char *>(trama);
    for (int k = 0; k < p.n_salidas; ++k) {
        const dv_salida_t &o = p.salidas[k];
        const byte b = respuesta[o.en_respuesta];
        switch (o.clase) {
        case DV_CLASE_BYTE:
            std::memcpy(destino + o.en_trama, &b, sizeof b);
            break;
        case DV_CLASE_ENTERO_CON_SIGNO: {
            const int v = static_cast<signed char>(b);
            std::memcpy(destino + o.en_trama, &v, sizeof v);
            break;
        }
        }
    }
}

extern "C" void dv_intercambio_a_lote(dv_servicio_t s, const byte respuesta[DV_RESPUESTA_MAX],
                                      dv_lote_op_t *o)
{
    const dv_protocolo_t &p = dv_protocolo[s];
    auto *destino = reinterpret_cast<unsigned char *>(o);
    for (int k = 0; k < p.n_salidas; ++k)
        std::memcpy(destino + p.salidas[k].en_lote, &respuesta[p.salidas[k].en_respuesta], 1);
}

extern "C" void dv_dormir_hasta(long long fin_ns) { dormir_hasta(fin_ns); }

extern "C" dv_linea_estado_t dv_linea_estado(int fd)
{
    dv_linea_estado_t l = DV_LINEA_ESTADO_NINGUNA;
    l.fd = fd;
    l.transporte = &dv_transporte_terminal;
    l.limite_ns = DV_TRAMAS_LIMITE_NS;
    l.reposo_ns = DV_TRAMAS_REPOSO_NS;
    l.inquieta_hasta_ns = 0;
    l.erroneo = -1;
    l.quieto_ns = 0;
    l.ritmo_ns = kNsPorByte;
    l.sin_medir = 0;
    l.dispersion_ns = 0;
    l.sospechosa = 0;
    l.debidos = 0;
    return l;
}

extern "C" void dv_linea_estado_red(dv_linea_estado_t *l)
{
    l->quieto_ns = kQuietoRedNs;
    l->ritmo_ns = 0;
    l->sin_medir = 1;
}

extern "C" void dv_intercambio_asentar(dv_linea_estado_t *l)
{
    if (l->inquieta_hasta_ns == 0 || l->fd < 0)
        return;
    if (ahora_ns() < l->inquieta_hasta_ns)
        dormir_hasta(l->inquieta_hasta_ns);
    l->inquieta_hasta_ns = 0;
    contar(l, descartar_entrada(l));
}

extern "C" int dv_intercambio(dv_linea_estado_t *l, dv_servicio_t s, unsigned dir,
                              unsigned valor, byte respuesta[DV_RESPUESTA_MAX])
{
    l->erroneo = -1;
    if (l->fd < 0)
        return fallar(EBADF);  // no line bound (a failed open): nothing to wait on
    const dv_protocolo_t &p = dv_protocolo[s];

    // A late answer to a request that timed out may still be on its way:
    // let its time pass, then drop it with whatever else came meanwhile.
    dv_intercambio_asentar(l);
    if (l->sospechosa == 0)
        l->debidos = 0;  // in step: nothing is owed
    contar(l, descartar_entrada(l));

    char trama[DV_PETICION_MAX];
    const int largo = dv_protocolo_trama(s, dir, valor, trama);
    if (l->transporte->enviar(l, trama, largo, ahora_ns() + l->limite_ns) != 0) {
        // A request that the line would not take in time is a time-out.
        return errno == ETIMEDOUT ? DV_TIMEOUT : DV_ERROR;
    }
    const std::int64_t enviada = ahora_ns();
    deber(l, p.largo_respuesta);

    byte leido[kTamLectura];
    const int r = recibir(l, leido, kTamLectura, enviada + l->limite_ns);
    if (r == 0) {
        // Its answer is owed now, and may come however late.
        l->sospechosa = 1;
        contar(l, descartar_todo(l));
        l->inquieta_hasta_ns = ahora_ns() + quieto(l);
        errno = ETIMEDOUT;
        return DV_TIMEOUT;
    }
    if (r < 0)
        return DV_ERROR;
    int n = r;
    if (leido[0] != p.letra_respuesta) {
        l->erroneo = leido[0];
        contar(l, n);
        return respuesta_erronea(l);
    }

    // The rest of the answer, for at most the limit again; the gaps between
    // its reads are the line's spread.
    std::int64_t ultima = 0;  // when the last read of the answer returned, if there were several
    if (n < p.largo_respuesta) {
        ultima = ahora_ns();
        const std::int64_t fin = ultima + l->limite_ns;
        while (n < p.largo_respuesta) {
            const int m = recibir(l, leido + n, kTamLectura - n, fin);
            if (m < 0)
                return DV_ERROR;
            if (m == 0) {
                // It stopped short: the rest is owed, and may come late.
                contar(l, n);
                l->sospechosa = 1;
                return respuesta_erronea(l);
            }
            n += m;
            const std::int64_t t = ahora_ns();
            l->dispersion_ns = std::max<std::int64_t>(l->dispersion_ns, t - ultima);
            ultima = t;
        }
    }
    contar(l, n);

    // Bytes behind the answer, in the same read or already there: no board
    // that answers this request sends them, a line that echoes it does.
    if (n > p.largo_respuesta || l->transporte->pendientes(l) != 0)
        return respuesta_erronea(l);

    // More may still come behind it: the rest of an echo, when the answer
    // may be the first bytes of its request's echo, within the line's
    // spread; on a suspect line the answer owed to this request, when the
    // one taken was an earlier request's, within the quiet period.
    const std::int64_t eco = podria_ser_eco(l, p, leido, trama, enviada) ? espera_eco(l) : 0;
    const std::int64_t espera = l->sospechosa != 0 ? std::max(eco, quieto(l)) : eco;
    if (espera > 0) {
        const std::int64_t desde = ultima != 0 ? ultima : ahora_ns();
        byte mas[kTamLectura];
        const int e = recibir(l, mas, kTamLectura, desde + espera);
        if (e < 0)
            return DV_ERROR;
        if (e > 0) {
            contar(l, e);
            // An echo's next byte is a gap of the line's spread, a second
            // answer is not.
            const std::int64_t hueco = ahora_ns() - desde;
            if (hueco <= eco)
                l->dispersion_ns = std::max<std::int64_t>(l->dispersion_ns, hueco);
            return respuesta_erronea(l);
        }
    }

    // In step: nothing owed, and the line's answers have been seen.
    l->sospechosa = 0;
    l->debidos = 0;
    l->sin_medir = 0;
    for (int k = 0; k < p.largo_respuesta; ++k)
        respuesta[k] = leido[k];
    return DV_OK;
}
