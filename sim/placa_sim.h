// Simulated board: a stand-in for the board's server firmware on a
// pseudo-terminal pair.
//
// The library side opens the slave path (ruta()) like any serial device; the
// board serves the master side on a thread of its own.  It answers PING, ID
// (with configurable codes), STORE and LOAD on a 64 KiB memory, records every
// byte it receives with its arrival time, and lets a test choose, request by
// request, how to answer: normally, not at all, late, paced like a 9600-baud
// line, with a wrong first byte, with extra or too many bytes, with any raw
// bytes, or by hanging up the line.  Its configuration plays the faults of
// whole lines too: a loopback plug, a two-wire line that echoes each
// request, a board whose every answer or every Nth answer is late.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace placa_sim {

using Reloj = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Time one byte takes on a 9600-baud 8N1 line (10 bit times).
constexpr microseconds kByte9600{1042};

struct ByteRecibido {
    std::uint8_t valor;
    Reloj::time_point cuando;  // when the board read it
};

// One request frame as the board received it.
struct Peticion {
    std::size_t indice = 0;          // 0 for the first request of the board
    std::uint8_t codigo = 0;         // 'P', 'I', 'S', 'L', or any other byte
    int servicio = -1;               // its dv_servicio_t, or -1 for an unknown byte
    std::vector<std::uint8_t> trama; // the whole frame
    std::uint16_t dir = 0;           // a service's address (STORE and LOAD)
    std::uint16_t valor = 0;         // a service's value, as wide as any request's (STORE's byte)
    Reloj::time_point cuando;        // arrival of its first byte
};

// What the board does with one request.
struct Accion {
    enum class Tipo { normal, silencio, crudo, colgar };
    Tipo tipo = Tipo::normal;
    std::vector<std::uint8_t> bytes;   // crudo: exactly these bytes are sent
    std::optional<std::uint8_t> primero;  // normal: replaces the first answer byte
    std::vector<std::uint8_t> extra;   // sent right behind the answer
    microseconds retraso{0};           // before the first byte
    microseconds ritmo{0};             // between bytes; 0 sends all in one write
    int colgar_tras = -1;              // hang up after this many answer bytes
    microseconds colgar_luego{0};      // colgar_tras: that long after the last of them
    std::size_t total = 0;             // pad the answer to this many bytes
    std::uint8_t relleno = 0x55;       // the padding byte
    bool aplicar = true;               // a STORE changes the memory

    static Accion normal() { return {}; }
    static Accion silencio();
    static Accion primer_byte(std::uint8_t b);
    static Accion tarde(microseconds retraso);
    static Accion ritmo_9600();
    static Accion con_extra(std::vector<std::uint8_t> extra);
    // The right answer padded with filler bytes to `total` bytes.
    static Accion larga(std::size_t total, std::uint8_t relleno = 0x55);
    static Accion colgar();
    static Accion crudo(std::vector<std::uint8_t> bytes);
};

struct Config {
    std::uint8_t is = 0x20, im = 0x10, ipv = 0x11;  // ID answer codes
    // If set, a symbolic link to the slave path.  The path must be absent
    // (the constructor throws otherwise, and touches nothing); the link is
    // made under a temporary name and renamed into place, and the destructor
    // removes it only if it is still the one that was made.
    std::string enlace;
    bool ritmo_9600 = false;  // pace every answer like a real line
    // Keep every received byte and request for recibidos() and peticiones().
    // Without it those stay empty and the board's memory stays flat however
    // long it serves; esperar_peticiones() works either way.
    bool registro = true;
    // Serve requests strictly one after the other, as a firmware with one
    // loop does: an answer starts no earlier than the end of the previous
    // one, so a late answer delays every answer behind it.
    bool en_orden = false;
    // A loopback plug and no board: every byte that comes goes straight back
    // (a byte time apart with ritmo_9600), and nothing is answered.
    bool eco = false;
    // A two-wire line: each request's echo comes back first, then the
    // board's answer (or nothing, if it is silent), every byte a byte time
    // after the one before, as the 9600-baud line would bring them.
    bool semiduplex = false;
    // Every answer this much late, besides what its action asks.
    microseconds retraso{0};
    // Every tarde_cada-th request (the Nth, the 2Nth...) answered `tarde`
    // late, the requests then served in order whatever en_orden says.
    std::size_t tarde_cada = 0;
    microseconds tarde{0};
    // A board that restarts when DTR drops, as one with an auto-reset
    // circuit does: reiniciar_por_dtr() then clears its memory and it is
    // deaf and silent for kSordaTrasReinicio.  Without it that call does
    // nothing, as on a board whose DTR is not wired.
    bool reinicio_dtr = false;
};

// How long a board with reinicio_dtr stays deaf after a DTR drop.
constexpr milliseconds kSordaTrasReinicio{100};

class Placa {
public:
    explicit Placa(Config config = {});
    ~Placa();
    Placa(const Placa &) = delete;
    Placa &operator=(const Placa &) = delete;

    // The device to open: the link if one was asked for, else the slave path.
    const std::string &ruta() const;
    const std::string &ruta_esclavo() const { return esclavo_; }

    // Next requests take the queued actions in order; when the queue is
    // empty the script (if any) decides, then the default action.
    void encolar(Accion a);
    void guion(std::function<std::optional<Accion>(const Peticion &)> g);
    void por_defecto(Accion a);
    void identidad(std::uint8_t is, std::uint8_t im, std::uint8_t ipv);

    std::uint8_t leer(std::uint16_t dir) const;
    void escribir(std::uint16_t dir, std::uint8_t valor);

    std::vector<ByteRecibido> recibidos() const;
    std::vector<std::uint8_t> bytes_recibidos() const;
    std::vector<Peticion> peticiones() const;
    // Requests received since the start or the last borrar_registro().
    std::size_t cuantas_peticiones() const;
    // Waits until at least `n` requests have come; false on time-out.
    bool esperar_peticiones(std::size_t n, milliseconds limite) const;
    void borrar_registro();

    // Sends bytes on the line now (or after `retraso`), outside any answer.
    void enviar(std::vector<std::uint8_t> bytes, microseconds retraso = microseconds{0});
    // Hangs the line up: the master side closes and the board stops serving.
    void colgar();
    bool colgada() const;
    // Answer bytes queued and not yet taken by the line.
    std::size_t por_enviar() const;

    // DTR has just dropped.  A pseudo-terminal carries no modem lines, so
    // whoever sees the drop (a test's ioctl in front of the C library's, the
    // program's SIGUSR1) tells the board through this call.  With
    // reinicio_dtr the board restarts: its memory is cleared, the answers not
    // yet sent and a request half received are dropped, and whatever comes
    // in the next kSordaTrasReinicio is read and neither answered nor
    // counted.  Without reinicio_dtr nothing happens.  Any thread.
    void reiniciar_por_dtr();
    // How many times the board has restarted so.
    std::size_t reinicios() const;

private:
    struct Salida {
        Reloj::time_point cuando;
        std::vector<std::uint8_t> bytes;
        bool colgar = false;
    };

    void servir();
    std::optional<Reloj::time_point> proxima_salida();
    void leer_peticiones(std::vector<Peticion> &completas);
    Peticion peticion_de(const std::vector<std::uint8_t> &trama);
    bool enviar_debidas();
    void atender(const Peticion &p);
    void devolver(const std::uint8_t *bytes, std::size_t n);
    Accion decidir(const Peticion &p);
    void programar(const Accion &a, std::vector<std::uint8_t> respuesta);
    void cerrar_linea();
    void cerrar_todo();
    void enlazar();
    void desenlazar();
    bool es_nuestro_enlace() const;
    void despertar();

    Config config_;
    std::string esclavo_;
    int maestro_ = -1;
    int esclavo_propio_ = -1;  // keeps the slave side alive between opens
    int aviso_[2] = {-1, -1};  // wakes the board's thread

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool parar_ = false;
    bool colgada_ = false;
    bool colgar_pedido_ = false;
    std::array<std::uint8_t, 65536> memoria_{};
    std::deque<Accion> cola_;
    std::function<std::optional<Accion>(const Peticion &)> guion_;
    Accion defecto_;
    std::vector<ByteRecibido> recibidos_;
    std::vector<Peticion> peticiones_;
    std::size_t cuantas_ = 0;  // requests, also when none is recorded
    std::deque<Salida> salidas_;
    Reloj::time_point ocupada_hasta_{};  // en_orden: end of the last answer
    std::size_t reinicios_ = 0;
    Reloj::time_point sorda_hasta_{};    // reinicio_dtr: deaf until then

    // The link that the constructor made (device and inode), if any.
    bool enlace_hecho_ = false;
    struct stat enlace_ {};

    // Board thread only.
    std::vector<std::uint8_t> entrada_;
    Reloj::time_point inicio_trama_;
    std::size_t indice_ = 0;
    std::size_t reinicios_vistos_ = 0;  // entrada_ is dropped when it differs

    std::thread hilo_;
};

}  // namespace placa_sim
