// The board server of `darvel serve`: one open line (dv_linea_t) served to
// clients of the darvel:// protocol (dv-protocolo-red.h) on TCP.
//
// One thread per served line runs a poll() loop over its listening sockets
// and its clients, all non-blocking.  A client's request is one exchange on
// the line, run by the loop itself; clients take turns request by request,
// in the order their requests came (a client with several in flight goes
// behind the others after each), so a batch of one client never holds the
// others back for more than one exchange.  What goes back to a client waits
// in an output buffer of at most kSalidaMax bytes: a client whose output
// backs up past it (one that stops reading) is closed, and the loop never
// waits for a client.
#pragma once

#include "darvelh.h"

#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace servidor {

// Bytes of status that may wait for a client before it is closed; with the
// kernel's buffers (kBufferSocket each way) this bounds a client's memory.
constexpr std::size_t kSalidaMax = 4096;
constexpr int kBufferSocket = 16384;

// Where to listen: "[HOST:]PORT"; HOST a name, an IPv4 address or an IPv6
// one in brackets, 127.0.0.1 when it is left out.
struct Escucha {
    std::string host;
    std::string puerto;
};
std::optional<Escucha> escucha(const std::string &s);

// A network of --allow: "ADDRESS[/BITS]", IPv4 or IPv6.
struct Red {
    bool v6 = false;
    std::array<std::uint8_t, 16> dir{};
    int bits = 0;
};
std::optional<Red> red(const std::string &s);

// The log of connections and refusals: one JSON object a line, each with
// its time first; shared by every line's thread.
class Registro {
public:
    // Writes to `f` (not closed here); nullptr writes nothing.
    explicit Registro(std::FILE *f) : f_(f) {}
    void anotar(nlohmann::ordered_json j);

private:
    std::mutex m_;
    std::FILE *f_;
};

struct Config {
    std::vector<Red> permitidas;  // empty: every address
    bool solo_lectura = false;
    int max_clientes = 16;
    double ocioso_s = 300;        // 0: never closed for it
    Registro *registro = nullptr;
    int parar_fd = -1;            // readable: the server stops
};

// The sockets listening on `e` (every address that HOST names), or throws
// std::system_error with the reason.
std::vector<int> escuchar(const Escucha &e);
// "127.0.0.1:4000" or "[::1]:4000": the address that `fd` listens on.
std::string direccion_local(int fd);

// Serves `linea` (named `dispositivo` in the log) on the listening sockets
// `escuchas` until c.parar_fd is readable; then closes every client and
// every listening socket.
void servir(dv_linea_t *linea, const std::string &dispositivo, const std::vector<int> &escuchas,
            const Config &c);

}  // namespace servidor
