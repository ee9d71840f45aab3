// Wire services of the board's server and the identification names.
#include "dv-tramas.h"

#include "dv-serial.h"

#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// The bound line; 0 until dv_tramas_init.
int serial_fd = 0;

[[maybe_unused]] constexpr std::int64_t kNsPorMs = 1000000;

// The line's three time limits, in nanoseconds.  A build may set shorter
// ones on the compiler's command line (the fuzz target does, so that its
// time-outs and settles cost milliseconds); the library itself never does.
#ifndef DV_TRAMAS_LIMITE_NS
#define DV_TRAMAS_LIMITE_NS (100 * kNsPorMs)
#endif
#ifndef DV_TRAMAS_RESTO_NS
#define DV_TRAMAS_RESTO_NS (100 * kNsPorMs)
#endif
#ifndef DV_TRAMAS_REPOSO_NS
#define DV_TRAMAS_REPOSO_NS (500 * kNsPorMs)
#endif
constexpr std::int64_t kLimiteRespuestaNs = DV_TRAMAS_LIMITE_NS;  // first byte
constexpr std::int64_t kLimiteRestoNs = DV_TRAMAS_RESTO_NS;       // rest of it
constexpr std::int64_t kReposoNs = DV_TRAMAS_REPOSO_NS;           // settle
constexpr int kTamRespuesta = 10;

constexpr char kPing = 'P', kPong = 'O';
constexpr char kId = 'I';
constexpr char kStore = 'S';
constexpr char kLoad = 'L';

std::int64_t ahora_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits at most `ns` for `fd` to become readable (a hang-up or an error on
// the line also counts: a read then does not block).  A signal neither
// shortens nor ends the wait: it goes on for what is left of the limit.
// Returns 1 readable, 0 time-out, -1 the wait failed.
int esperar_lectura(int fd, std::int64_t ns)
{
    const std::int64_t fin = ahora_ns() + ns;
    std::int64_t queda = ns;
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        struct timespec limite;
        limite.tv_sec = static_cast<time_t>(queda / 1000000000);
        limite.tv_nsec = static_cast<long>(queda % 1000000000);
        const int r = ppoll(&p, 1, &limite, nullptr);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        queda = fin - ahora_ns();
        if (queda <= 0)
            return 0;
    }
}

// One read of at most `tam` bytes, taken again when a signal interrupts it.
ssize_t leer(int fd, unsigned char *destino, std::size_t tam)
{
    ssize_t r;
    do
        r = read(fd, destino, tam);
    while (r < 0 && errno == EINTR);
    return r;
}

// Lets the line settle for the whole pause, a signal notwithstanding.
void reposar()
{
    struct timespec resto;
    resto.tv_sec = static_cast<time_t>(kReposoNs / 1000000000);
    resto.tv_nsec = static_cast<long>(kReposoNs % 1000000000);
    while (nanosleep(&resto, &resto) != 0 && errno == EINTR) {
    }
}

void descartar_linea(int fd) { tcflush(fd, TCIOFLUSH); }

using Respuesta = std::array<unsigned char, kTamRespuesta>;

// One exchange: sends `trama`, waits for the first answer byte and checks it
// against `esperado`.  The first byte tells how long the answer is
// (`necesarios` bytes); missing bytes are awaited for at most 100 ms after
// the first read.  Reads never go past the 10-byte buffer, so the rest of a
// longer answer stays on the line.
// Returns 1 (the answer's fields are in `respuesta`), 0 or -1.
int intercambio(const char *trama, int tam, unsigned char esperado,
                int necesarios, Respuesta &respuesta)
{
    const int fd = serial_fd;
    if (fd < 0)
        return -1;  // no line bound (a failed open): nothing to wait on

    dv_serial_enviar(fd, trama, tam);

    const int ret = esperar_lectura(fd, kLimiteRespuestaNs);
    if (ret == 0) {
        descartar_linea(fd);
        return 0;
    }
    if (ret < 0)
        return -1;

    const ssize_t leido = leer(fd, respuesta.data(), respuesta.size());
    if (leido <= 0)
        return -1;  // readable but nothing came: hang-up or line error
    int n = static_cast<int>(leido);

    if (respuesta[0] != esperado) {
        reposar();
        descartar_linea(fd);
        return -1;
    }

    if (n < necesarios) {
        const std::int64_t fin = ahora_ns() + kLimiteRestoNs;
        while (n < necesarios) {
            const std::int64_t queda = fin - ahora_ns();
            if (queda <= 0)
                break;
            const int r = esperar_lectura(fd, queda);
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            const ssize_t m =
                leer(fd, respuesta.data() + n, respuesta.size() - static_cast<size_t>(n));
            if (m <= 0)
                return -1;
            n += static_cast<int>(m);
        }
        if (n < necesarios) {
            reposar();
            descartar_linea(fd);
            return -1;
        }
    }
    return 1;
}

char byte_bajo(int v) { return static_cast<char>(v & 0xFF); }
char byte_alto(int v) { return static_cast<char>((v >> 8) & 0xFF); }

// Name tables.
struct Nombre {
    byte codigo;
    const char *texto;
};

constexpr std::array<Nombre, 4> kServidores{{
    {0x10, "NULL"}, {0x20, "GENERIC"}, {0x30, "TALOSK"}, {0x40, "QUIRB"}}};
constexpr std::array<Nombre, 3> kMicros{{
    {0x10, "68HC11E2"}, {0x20, "68HC08"}, {0x30, "P16F876"}}};

struct Placa {
    int clave;  // microcontroller code * 16 + board number
    const char *texto;
};
constexpr std::array<Placa, 3> kPlacas{{
    {0x101, "BRAMEL"}, {0x201, "KESTOR"}, {0x301, "VANTIO"}}};

constexpr const char *kDesconocido = "XXXX";
constexpr const char *kPlacaDesconocida = "XXX";
constexpr const char *kPlacaUsuario = "USER";

constexpr std::size_t kNombreMax = 8;
constexpr bool nombres_caben()
{
    auto cabe = [](const char *t) {
        std::size_t n = 0;
        while (t[n] != '\0')
            ++n;
        return n <= kNombreMax;
    };
    for (const auto &s : kServidores)
        if (!cabe(s.texto))
            return false;
    for (const auto &m : kMicros)
        if (!cabe(m.texto))
            return false;
    for (const auto &p : kPlacas)
        if (!cabe(p.texto))
            return false;
    return true;
}
static_assert(nombres_caben(), "a name must fit a 9-byte buffer");

template <std::size_t N>
const char *buscar(const std::array<Nombre, N> &tabla, byte codigo)
{
    for (const auto &e : tabla)
        if (e.codigo == codigo)
            return e.texto;
    return kDesconocido;
}

}  // namespace

extern "C" void dv_tramas_init(int fd) { serial_fd = fd; }

extern "C" int dv_ping(void)
{
    const char trama[1] = {kPing};
    Respuesta respuesta{};
    return intercambio(trama, sizeof trama, kPong, 1, respuesta);
}

extern "C" int dv_id(byte *is, byte *im, byte *ipv)
{
    const char trama[1] = {kId};
    Respuesta respuesta{};
    const int status = intercambio(trama, sizeof trama, kId, 4, respuesta);
    if (status == 1) {
        *is = respuesta[1];
        *im = respuesta[2];
        *ipv = respuesta[3];
    } else {
        *is = 0;
        *im = 0;
        *ipv = 0;
    }
    return status;
}

extern "C" int dv_store(int dir, int valor)
{
    const char trama[4] = {kStore, byte_bajo(dir), byte_alto(dir), byte_bajo(valor)};
    Respuesta respuesta{};
    return intercambio(trama, sizeof trama, kStore, 1, respuesta);
}

extern "C" int dv_load(int dir, int *valor)
{
    const char trama[3] = {kLoad, byte_bajo(dir), byte_alto(dir)};
    Respuesta respuesta{};
    const int status = intercambio(trama, sizeof trama, kLoad, 2, respuesta);
    *valor = status == 1 ? static_cast<int>(static_cast<signed char>(respuesta[1])) : 0;
    return status;
}

extern "C" void dv_tramas_is_to_string(byte is, char *cad)
{
    std::strcpy(cad, buscar(kServidores, is));
}

extern "C" void dv_tramas_im_to_string(byte im, char *cad)
{
    std::strcpy(cad, buscar(kMicros, im));
}

extern "C" void dv_tramas_ipv_to_string(byte im, byte ipv, char *cad)
{
    if ((ipv & 0xF0) == 0) {
        std::strcpy(cad, kPlacaUsuario);
        return;
    }
    const int placa = ((im << 4) & 0xFF0) | ((ipv >> 4) & 0x0F);
    const char *nombre = kPlacaDesconocida;
    for (const auto &p : kPlacas)
        if (p.clave == placa)
            nombre = p.texto;
    std::strcpy(cad, nombre);
}
