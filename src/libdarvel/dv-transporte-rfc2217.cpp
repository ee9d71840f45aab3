// The RFC 2217 transport, "rfc2217://HOST:PORT": a serial port served by
// telnet (RFC 854) with the COM-PORT-OPTION (RFC 2217), as ser2net's
// telnet(rfc2217) accepter serves one.
//
// The stream carries the board's bytes with every 0xFF doubled, and the
// server's commands among them: each read runs through a small telnet
// reader that keeps the data, answers the option negotiation (BINARY and
// SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION ours; every other option
// refused) and notes the server's COM-PORT answers.  Nothing ever waits for
// the negotiation: the options are offered and the port's settings sent in
// the open's first write, and only the settings' answers are waited for.
#include "dv-intercambio.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr long long kNsPorMs = 1000000;

// Telnet (RFC 854).
constexpr byte kIac = 255;
constexpr byte kDont = 254;
constexpr byte kDo = 253;
constexpr byte kWont = 252;
constexpr byte kWill = 251;
constexpr byte kSb = 250;
constexpr byte kSe = 240;

// Options: BINARY (RFC 856), SUPPRESS-GO-AHEAD (RFC 858), COM-PORT (RFC 2217).
constexpr byte kBinario = 0;
constexpr byte kSinGa = 3;
constexpr byte kPuerto = 44;

// COM-PORT commands of the client; the server answers each with its code
// plus kRespuesta.
constexpr byte kBaudios = 1;
constexpr byte kDatos = 2;
constexpr byte kParidad = 3;
constexpr byte kParada = 4;
constexpr byte kControl = 5;
constexpr byte kModem = 7;
constexpr byte kPurgar = 12;
constexpr byte kRespuesta = 100;

// Values: the board's line (9600 8N1, no flow control), DTR and RTS.
constexpr unsigned long kBaudiosPlaca = 9600;
constexpr byte kOchoBits = 8;
constexpr byte kSinParidad = 1;
constexpr byte kUnBitParada = 1;
constexpr byte kSinFlujo = 1;
constexpr byte kDtrSi = 8;
constexpr byte kDtrNo = 9;
constexpr byte kRtsSi = 11;
constexpr byte kRtsNo = 12;
// PURGE-DATA: the server's buffer of what the port received, of what it is
// to send, both.
constexpr int kPurgarEntrada = 1;
constexpr int kPurgarTodo = 3;

// The options that we take, one bit each.
constexpr unsigned bit_de(byte opcion)
{
    return opcion == kBinario ? 1u : opcion == kSinGa ? 2u : opcion == kPuerto ? 4u : 0u;
}
constexpr unsigned kNuestras = bit_de(kBinario) | bit_de(kSinGa) | bit_de(kPuerto);
constexpr unsigned kSuyas = bit_de(kBinario) | bit_de(kSinGa);
// In dv_telnet_t::vistas beside the answers' bits: the server refused the
// COM-PORT-OPTION.
constexpr unsigned kRechazada = 1u << 31;

constexpr unsigned visto(byte orden) { return 1u << orden; }
constexpr unsigned kAjustesVistos = visto(kBaudios) | visto(kDatos) | visto(kParidad) | visto(kParada);

// Phases of the telnet reader.
enum Fase { kEnDatos, kTrasIac, kTrasVerbo, kEnSub, kEnSubTrasIac };

// Bytes to send: the reader's replies, a request with what goes ahead of it.
struct Salida {
    byte b[96];
    int n = 0;
    void poner(byte c)
    {
        if (n < static_cast<int>(sizeof b))
            b[n++] = c;
    }
    void orden(byte verbo, byte opcion)
    {
        poner(kIac);
        poner(verbo);
        poner(opcion);
    }
    void puerto(byte orden, const byte *valor, int largo)
    {
        poner(kIac);
        poner(kSb);
        poner(kPuerto);
        poner(orden);
        for (int k = 0; k < largo; ++k) {
            poner(valor[k]);
            if (valor[k] == kIac)
                poner(kIac);
        }
        poner(kIac);
        poner(kSe);
    }
    void puerto(byte orden, byte valor) { puerto(orden, &valor, 1); }
};

void negociar(dv_telnet_t *t, byte verbo, byte opcion, Salida *r)
{
    const unsigned b = bit_de(opcion);
    switch (verbo) {
    case kDo:
        if ((kNuestras & b) == 0)
            r->orden(kWont, opcion);
        else if ((t->nuestras & b) == 0) {
            t->nuestras |= b;
            r->orden(kWill, opcion);
        }
        break;
    case kDont:
        if ((t->nuestras & b) != 0) {
            t->nuestras &= ~b;
            r->orden(kWont, opcion);
        }
        if (opcion == kPuerto)
            t->vistas |= kRechazada;
        break;
    case kWill:
        if ((kSuyas & b) == 0)
            r->orden(kDont, opcion);
        else if ((t->suyas & b) == 0) {
            t->suyas |= b;
            r->orden(kDo, opcion);
        }
        break;
    default:  // kWont
        if ((t->suyas & b) != 0) {
            t->suyas &= ~b;
            r->orden(kDont, opcion);
        }
        break;
    }
}

// A whole subnegotiation: the server's COM-PORT answers are noted.
void subnegociacion(dv_telnet_t *t)
{
    if (t->largo_sub < 3 || t->sub[0] != kPuerto || t->sub[1] <= kRespuesta)
        return;
    const int orden = t->sub[1] - kRespuesta;
    const byte *v = t->sub + 2;
    switch (orden) {
    case kBaudios:
        if (t->largo_sub < 6)
            return;
        t->baudios = (static_cast<unsigned long>(v[0]) << 24) | (static_cast<unsigned long>(v[1]) << 16) |
                     (static_cast<unsigned long>(v[2]) << 8) | v[3];
        break;
    case kDatos:
        t->datos = v[0];
        break;
    case kParidad:
        t->paridad = v[0];
        break;
    case kParada:
        t->parada = v[0];
        break;
    case kControl:
        t->control = v[0];
        break;
    case kModem:
        t->modem = v[0];
        break;
    default:
        break;
    }
    if (orden < 31)
        t->vistas |= visto(static_cast<byte>(orden));
}

// Takes one byte of the stream: true when it is a data byte (in `*dato`).
bool alimentar(dv_telnet_t *t, byte c, byte *dato, Salida *r)
{
    switch (t->fase) {
    case kEnDatos:
        if (c == kIac) {
            t->fase = kTrasIac;
            return false;
        }
        *dato = c;
        return true;
    case kTrasIac:
        t->fase = kEnDatos;
        if (c == kIac) {
            *dato = c;
            return true;
        }
        if (c >= kWill && c <= kDont) {
            t->verbo = c;
            t->fase = kTrasVerbo;
        } else if (c == kSb) {
            t->largo_sub = 0;
            t->fase = kEnSub;
        }
        return false;  // any other command (NOP, GA...) is just taken
    case kTrasVerbo:
        negociar(t, t->verbo, c, r);
        t->fase = kEnDatos;
        return false;
    case kEnSub:
        if (c == kIac)
            t->fase = kEnSubTrasIac;
        else if (t->largo_sub < static_cast<int>(sizeof t->sub))
            t->sub[t->largo_sub++] = c;
        return false;
    default:  // kEnSubTrasIac
        if (c == kIac) {
            t->fase = kEnSub;
            if (t->largo_sub < static_cast<int>(sizeof t->sub))
                t->sub[t->largo_sub++] = c;
            return false;
        }
        if (c == kSe)
            subnegociacion(t);
        t->fase = kEnDatos;
        return false;
    }
}

// Runs `n` bytes of the stream at `b` through the reader: the data stays at
// the front of `b`; how many data bytes there are.
int descifrar(dv_telnet_t *t, byte *b, int n, Salida *r)
{
    int datos = 0;
    for (int k = 0; k < n; ++k) {
        byte d;
        if (alimentar(t, b[k], &d, r))
            b[datos++] = d;
    }
    return datos;
}

// The reader's replies go out at once; they are small, and a server that
// does not read them loses nothing that the line needs.
void responder(const dv_linea_estado_t *l, const Salida &r)
{
    if (r.n > 0)
        (void)!send(l->fd, r.b, static_cast<std::size_t>(r.n), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int leer(dv_linea_estado_t *l, byte *destino, int tam)
{
    const int n = dv_tcp_leer(l, destino, tam);
    if (n <= 0)
        return n;
    Salida r;
    const int datos = descifrar(&l->telnet, destino, n, &r);
    responder(l, r);
    return datos;
}

// Whether data is there unread: what is there is looked at with a copy of
// the reader, so that a notification behind an answer is not taken for the
// board's bytes.  More than a look holds counts as data.
int pendientes(dv_linea_estado_t *l)
{
    int n = 0;
    if (ioctl(l->fd, FIONREAD, &n) != 0 || n <= 0)
        return 0;
    byte b[128];
    const ssize_t r = recv(l->fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
    if (r <= 0)
        return 0;
    dv_telnet_t copia = l->telnet;
    Salida nada;
    return descifrar(&copia, b, static_cast<int>(r), &nada) > 0 || n > static_cast<int>(r) ? 1 : 0;
}

// Drops what has come; data among it means the server's buffer may hold
// more of the same, which the next request purges.
int descartar_entrada(dv_linea_estado_t *l)
{
    byte b[256];
    Salida r;
    int datos = 0;
    ssize_t n;
    while ((n = recv(l->fd, b, sizeof b, MSG_DONTWAIT)) > 0) {
        datos += descifrar(&l->telnet, b, static_cast<int>(n), &r);
        responder(l, r);
        r.n = 0;
    }
    if (datos > 0)
        l->telnet.purgar |= kPurgarEntrada;
    return datos;
}

int descartar_todo(dv_linea_estado_t *l)
{
    const int n = descartar_entrada(l);
    l->telnet.purgar = kPurgarTodo;
    return n;
}

// The request, 0xFF doubled, behind the PURGE-DATA that the line owes.
int enviar(dv_linea_estado_t *l, const char *trama, int tam, long long fin_ns)
{
    Salida s;
    if (l->telnet.purgar != 0)
        s.puerto(kPurgar, static_cast<byte>(l->telnet.purgar));
    for (int k = 0; k < tam; ++k) {
        const byte c = static_cast<byte>(trama[k]);
        s.poner(c);
        if (c == kIac)
            s.poner(kIac);
    }
    if (dv_tcp_enviar(l, s.b, s.n, fin_ns) != 0)
        return -1;
    l->telnet.purgar = 0;
    return 0;
}

int control(dv_linea_estado_t *l, int dtr, int rts)
{
    Salida s;
    if (dtr >= 0)
        s.puerto(kControl, dtr != 0 ? kDtrSi : kDtrNo);
    if (rts >= 0)
        s.puerto(kControl, rts != 0 ? kRtsSi : kRtsNo);
    return s.n == 0 ? 0 : dv_tcp_enviar(l, s.b, s.n, dv_ahora_ns() + l->limite_ns);
}

void cerrar(dv_linea_estado_t *l, int) { close(l->fd); }

// --- Opening.

// The open's first write: the options offered, then the board's settings
// and a purge of both of the server's buffers.
Salida apertura()
{
    Salida s;
    s.orden(kWill, kBinario);
    s.orden(kDo, kBinario);
    s.orden(kWill, kSinGa);
    s.orden(kDo, kSinGa);
    s.orden(kWill, kPuerto);
    const byte baudios[4] = {0, 0, (kBaudiosPlaca >> 8) & 0xFF, kBaudiosPlaca & 0xFF};
    s.puerto(kBaudios, baudios, 4);
    s.puerto(kDatos, kOchoBits);
    s.puerto(kParidad, kSinParidad);
    s.puerto(kParada, kUnBitParada);
    s.puerto(kControl, kSinFlujo);
    s.puerto(kPurgar, kPurgarTodo);
    return s;
}

// Reads what has come, waiting for it until `fin` (not at all when `fin`
// is past): 1 something was read, 0 nothing came, -1 the stream failed.
int leer_apertura(dv_linea_estado_t *l, long long fin)
{
    struct pollfd p = {l->fd, POLLIN, 0};
    int e;
    do {
        const long long queda = fin - dv_ahora_ns();
        e = poll(&p, 1, queda <= 0 ? 0 : static_cast<int>(queda / kNsPorMs) + 1);
    } while (e < 0 && errno == EINTR);
    if (e <= 0)
        return e;
    byte b[256];
    return leer(l, b, sizeof b) < 0 ? -1 : 1;
}

// The first of the settings that the server answered otherwise or not at
// all, said in `texto`; false when there is none.
bool ajuste_erroneo(const dv_telnet_t &t, char *texto, std::size_t tam)
{
    if ((t.vistas & kRechazada) != 0) {
        std::snprintf(texto, tam, "el servidor no acepta la COM-PORT-OPTION (RFC 2217)");
        return true;
    }
    struct Ajuste {
        byte orden;
        const char *nombre;
        unsigned long pedido, dado;
    };
    const Ajuste ajustes[] = {
        {kBaudios, "SET-BAUDRATE", kBaudiosPlaca, t.baudios},
        {kDatos, "SET-DATASIZE", kOchoBits, t.datos},
        {kParidad, "SET-PARITY", kSinParidad, t.paridad},
        {kParada, "SET-STOPSIZE", kUnBitParada, t.parada},
        {kControl, "SET-CONTROL", kSinFlujo, t.control},
    };
    for (const Ajuste &a : ajustes) {
        if ((t.vistas & visto(a.orden)) == 0) {
            if (a.orden == kControl)
                continue;  // a server may keep the flow control to itself
            std::snprintf(texto, tam, "el servidor RFC 2217 no respondió a %s", a.nombre);
            return true;
        }
        if (a.dado != a.pedido) {
            std::snprintf(texto, tam, "el servidor RFC 2217 respondió %s %lu en lugar de %lu",
                          a.nombre, a.dado, a.pedido);
            return true;
        }
    }
    return false;
}

int fallar_apertura(dv_linea_estado_t *l, int causa, const char *texto)
{
    close(l->fd);
    l->fd = -1;
    dv_transporte_motivo_poner(texto);
    errno = causa;
    return -1;
}

int abrir(dv_linea_estado_t *l, const char *destino, int, long long, const char *const *)
{
    const long long fin = dv_ahora_ns() + DV_CONEXION_MS * kNsPorMs;
    const int fd = dv_tcp_conectar(destino, fin);
    if (fd < 0)
        return -1;
    l->fd = fd;
    std::memset(&l->telnet, 0, sizeof l->telnet);
    l->telnet.nuestras = kNuestras;
    l->telnet.suyas = kSuyas;
    const Salida s = apertura();
    if (dv_tcp_enviar(l, s.b, s.n, fin) != 0)
        return fallar_apertura(l, errno, nullptr);
    // The answers as they come, until the four settings are in; then what
    // else is there already (the flow control's answer, which some servers
    // never give, comes beside them).
    int e = 1;
    while ((l->telnet.vistas & kAjustesVistos) != kAjustesVistos &&
           (l->telnet.vistas & kRechazada) == 0 && e > 0)
        e = leer_apertura(l, fin);
    while (e > 0)
        e = leer_apertura(l, 0);
    if (e < 0)
        return fallar_apertura(l, errno, nullptr);
    char texto[160];
    if (ajuste_erroneo(l->telnet, texto, sizeof texto))
        return fallar_apertura(l, EPROTO, texto);
    // What came with the answers is the board's from before the open.
    l->telnet.purgar = 0;
    dv_linea_estado_red(l);
    return 0;
}

}  // namespace

extern "C" const dv_transporte_t dv_transporte_rfc2217 = {
    "rfc2217", "rfc2217://", 0, abrir, enviar, leer, pendientes, descartar_entrada,
    descartar_todo, control, cerrar, nullptr, nullptr,
};
