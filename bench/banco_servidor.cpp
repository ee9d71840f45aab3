// The board server `darvel serve` and its client darvel:// against the
// simulated board paced like a 9600-baud line: several clients on one
// board, a slow network (a delaying proxy, 60 ms each way) beside ser2net
// and tcp:// on it, an upload, a batch on a local line, and the server's
// memory with clients that never read.  Prints a markdown section.
//   banco-servidor [--cargas N] [--segundos S]
#include "darvelh.h"
#include "retraso.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A program beside the benchmark; its first line that holds `marca` is
// kept (from its stdout, or stderr with `de_errores`).  Ended by SIGTERM.
class Programa {
public:
    Programa(std::vector<std::string> args, const std::string &marca, bool de_errores)
    {
        int tubo[2];
        if (pipe2(tubo, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(tubo[1], de_errores ? 2 : 1);
            const int nulo = open("/dev/null", O_WRONLY);
            dup2(nulo, de_errores ? 1 : 2);
            std::vector<char *> v;
            for (auto &a : args)
                v.push_back(a.data());
            v.push_back(nullptr);
            execvp(v[0], v.data());
            _exit(127);
        }
        close(tubo[1]);
        FILE *f = fdopen(tubo[0], "r");
        char buf[512];
        while (!marca.empty() && f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr)
            if (std::strstr(buf, marca.c_str()) != nullptr) {
                linea_ = buf;
                break;
            }
        // The rest of its output is left unread in the pipe's buffer; it
        // writes little more.
        entrada_ = f;
    }
    ~Programa()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (entrada_ != nullptr)
            std::fclose(entrada_);
    }
    Programa(const Programa &) = delete;
    Programa &operator=(const Programa &) = delete;
    const std::string &linea() const { return linea_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    FILE *entrada_ = nullptr;
    std::string linea_;
};

struct Placa {
    explicit Placa(bool pausada)
        : p(pausada ? std::vector<std::string>{DARVEL_PLACA_SIMULADA, "--linea-9600"}
                    : std::vector<std::string>{DARVEL_PLACA_SIMULADA},
            "/", false)
    {
        ruta = p.linea();
        while (!ruta.empty() && (ruta.back() == '\n' || ruta.back() == ' '))
            ruta.pop_back();
    }
    Programa p;
    std::string ruta;
};

struct Servidor {
    explicit Servidor(const std::string &disp)
        : p({DARVEL_PROGRAMA, "serve", "--listen", "127.0.0.1:0", disp}, "sirviendo en 127.0.0.1:", true)
    {
        const auto q = p.linea().find("127.0.0.1:");
        puerto = q == std::string::npos ? -1 : std::atoi(p.linea().c_str() + q + 10);
    }
    std::string url() const { return "darvel://127.0.0.1:" + std::to_string(puerto); }
    Programa p;
    int puerto;
};

double percentil(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

long memoria_kib(pid_t pid, const char *campo)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(f, l);)
        if (l.rfind(campo, 0) == 0)
            return std::atol(l.c_str() + std::strlen(campo) + 1);
    return -1;
}

double segundos_de(const std::vector<std::string> &args)
{
    std::string orden;
    for (const auto &a : args)
        orden += "'" + a + "' ";
    const auto t0 = Reloj::now();
    const int r = std::system((orden + ">/dev/null 2>&1").c_str());
    const double s = std::chrono::duration<double>(Reloj::now() - t0).count();
    return r == 0 ? s : -s;
}

}  // namespace

int main(int argc, char **argv)
{
    int cargas = 1000;
    double segundos = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--cargas")
            cargas = std::atoi(argv[i + 1]);
        else if (std::string(argv[i]) == "--segundos")
            segundos = std::atof(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("## The board server: `darvel serve` and `darvel://`\n\n"
                "Written by `bench/banco-servidor` (board: `placa-simulada --linea-9600`, a "
                "request and its answer at the pace of a 9600-baud line; clients on 127.0.0.1).\n\n");
    std::printf("| figure | measured | target |\n|---|---|---|\n");

    // 1. One program on the board, then 8 clients through the server.
    {
        Placa placa(true);
        long local = 0;
        {
            dv_linea_t *l = dv_linea_abrir(placa.ruta.c_str(), 0, 0);
            const auto fin = Reloj::now() + std::chrono::duration<double>(segundos);
            byte v;
            while (l != nullptr && Reloj::now() < fin)
                local += dv_linea_load(l, 0x100, &v) == DV_OK;
            dv_linea_cerrar(l);
        }
        Servidor s(placa.ruta);
        std::vector<std::vector<double>> esperas(8);
        std::vector<std::thread> hilos;
        std::atomic<long> total{0}, fallos{0};
        const auto fin = Reloj::now() + std::chrono::duration<double>(segundos);
        for (int k = 0; k < 8; ++k)
            hilos.emplace_back([&, k] {
                dv_linea_t *l = dv_linea_abrir(s.url().c_str(), 0, 0);
                byte v;
                while (l != nullptr && Reloj::now() < fin) {
                    const auto t0 = Reloj::now();
                    const int r = dv_linea_load(l, 0x100, &v);
                    esperas[static_cast<std::size_t>(k)].push_back(ms(Reloj::now() - t0));
                    (r == DV_OK ? total : fallos) += 1;
                }
                dv_linea_cerrar(l);
            });
        for (auto &h : hilos)
            h.join();
        double peor = 0;
        for (const auto &e : esperas)
            peor = std::max(peor, percentil(e, 0.99) / percentil(e, 0.5));
        std::printf("| 8 clients on one paced board: exchanges / one local program's (%.0f s each) | "
                    "%.3f (%ld / %ld, %ld failed) | >= 0.95 |\n",
                    segundos, static_cast<double>(total) / static_cast<double>(local), total.load(), local,
                    fallos.load());
        std::printf("| 8 clients: p99 / median of a client's wait (the worst client) | %.2f | <= 1.5 |\n", peor);
    }

    // 2. 60 ms each way.
    {
        Placa placa(true);
        double local_ms = 0;
        {
            dv_linea_t *l = dv_linea_abrir(placa.ruta.c_str(), 0, 0);
            std::vector<double> t;
            for (int i = 0; i < 200 && l != nullptr; ++i) {
                byte v;
                const auto t0 = Reloj::now();
                dv_linea_load(l, 0x100, &v);
                t.push_back(ms(Reloj::now() - t0));
            }
            for (unsigned k = 0; k < 256 && l != nullptr; ++k)
                dv_linea_store(l, 0x2000 + k, static_cast<byte>(k ^ 0xA5));
            dv_linea_cerrar(l);
            local_ms = percentil(t, 0.5);
        }
        Servidor s(placa.ruta);
        prueba::Retraso red(s.puerto, 60ms);
        const std::string url = "darvel://127.0.0.1:" + std::to_string(red.puerto());
        dv_linea_t *l = dv_linea_abrir(url.c_str(), 0, 0);
        int tiempos = 0, malos = 0, errores = 0;
        std::vector<double> t;
        for (int i = 0; i < cargas && l != nullptr; ++i) {
            byte v = 0;
            const unsigned d = static_cast<unsigned>(i) % 256;
            const auto t0 = Reloj::now();
            const int r = dv_linea_load(l, 0x2000 + d, &v);
            t.push_back(ms(Reloj::now() - t0));
            tiempos += r == DV_TIMEOUT;
            errores += r == DV_ERROR;
            malos += r == DV_OK && v != (d ^ 0xA5);
        }
        dv_linea_cerrar(l);
        double media = 0;
        for (double x : t)
            media += x / static_cast<double>(t.size());
        std::printf("| %d LOADs, 60 ms each way: false time-outs, errors, wrong bytes | %d, %d, %d | 0, 0, 0 |\n",
                    cargas, tiempos, errores, malos);
        std::printf("| each exchange / (120 ms + the board's own %.2f ms) | %.3f (mean %.1f ms) | <= 1.1 |\n",
                    local_ms, media / (120 + local_ms), media);
    }
    {
        // The same network in front of ser2net and tcp://.
        Placa placa(true);
        char carpeta[] = "/tmp/banco-servidor-XXXXXX";
        if (mkdtemp(carpeta) != nullptr && std::system("command -v ser2net >/dev/null 2>&1") == 0) {
            const int puerto = [] {
                const int s = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t largo = sizeof a;
                bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
                getsockname(s, reinterpret_cast<sockaddr *>(&a), &largo);
                close(s);
                return static_cast<int>(ntohs(a.sin_port));
            }();
            const std::string yaml = std::string(carpeta) + "/ser2net.yaml";
            std::ofstream(yaml) << "%YAML 1.1\n---\nconnection: &placa\n  accepter: tcp,127.0.0.1,"
                                << puerto << "\n  connector: serialdev," << placa.ruta
                                << ",9600n81,local\n  options:\n    kickolduser: true\n    chardelay: false\n";
            Programa ser2net({"ser2net", "-n", "-u", "-c", yaml, "-P", std::string(carpeta) + "/ser2net.pid"}, "", false);
            std::this_thread::sleep_for(500ms);
            prueba::Retraso red(puerto, 60ms);
            const std::string url = "tcp://127.0.0.1:" + std::to_string(red.puerto());
            dv_linea_t *l = dv_linea_abrir(url.c_str(), 0, 0);
            const int n = std::min(cargas, 100);
            int tiempos = 0, otros = 0;
            for (int i = 0; i < n && l != nullptr; ++i) {
                byte v;
                const int r = dv_linea_load(l, 0x100, &v);
                tiempos += r == DV_TIMEOUT;
                otros += r == DV_ERROR;
            }
            dv_linea_cerrar(l);
            std::printf("| the same network, ser2net and `tcp://`: time-outs of %d LOADs (100 ms limit) | %d (%d "
                        "other failures)%s | for comparison |\n",
                        n, tiempos, otros, l == nullptr ? " (did not open)" : "");
            std::system(("rm -rf " + std::string(carpeta)).c_str());
        }
    }

    // 3. A 4 KiB upload with its verify.
    {
        Placa placa(true);
        const std::string fichero = "/tmp/banco-servidor-4k.bin";
        {
            std::ofstream f(fichero, std::ios::binary);
            for (int i = 0; i < 4096; ++i)
                f.put(static_cast<char>((i * 7 + 3) & 0xFF));
        }
        const auto subir = [&](const std::string &disp) {
            return segundos_de({DARVEL_PROGRAMA, "-q", "-d", disp, "upload", fichero, "--addr", "0x1000"});
        };
        const double local = subir(placa.ruta);
        Servidor s(placa.ruta);
        const double lazo = subir(s.url());
        prueba::Retraso red(s.puerto, 60ms);
        const double lejos = subir("darvel://127.0.0.1:" + std::to_string(red.puerto()));
        std::printf("| 4 KiB upload with verify: through `darvel://` on 127.0.0.1 / local | %.3f (%.1f s / %.1f s) | <= 1.05 |\n",
                    lazo / local, lazo, local);
        std::printf("| the same, 60 ms each way / local | %.3f (%.1f s) | <= 1.1 |\n", lejos / local, lejos);
        std::remove(fichero.c_str());
    }

    // 4. A batch on a local line (the board unpaced, so that the calls' own
    // cost shows), against the same LOADs one by one.
    {
        Placa placa(false);
        dv_linea_t *l = dv_linea_abrir(placa.ruta.c_str(), 0, 0);
        constexpr unsigned kN = 4096;
        std::vector<dv_lote_op_t> ops(kN);
        for (unsigned k = 0; k < kN; ++k) {
            ops[k] = {};
            ops[k].servicio = DV_REQ_LOAD;
            ops[k].dir = k;
        }
        double uno = 1e9, lote = 1e9;
        for (int vuelta = 0; vuelta < 5 && l != nullptr; ++vuelta) {
            auto t0 = Reloj::now();
            for (unsigned k = 0; k < kN; ++k) {
                byte v;
                dv_linea_load(l, k, &v);
            }
            uno = std::min(uno, ms(Reloj::now() - t0));
            t0 = Reloj::now();
            dv_linea_lote(l, ops.data(), kN, 0);
            lote = std::min(lote, ms(Reloj::now() - t0));
        }
        dv_linea_cerrar(l);
        std::printf("| %u LOADs on a local line, unpaced board: one batch / one by one (best of 5, in turns) | %.3f (%.0f ms / %.0f ms) | <= 1 |\n",
                    kN, lote / uno, lote, uno);
    }

    // 5. The server's memory with 16 clients that send and never read.
    {
        Placa placa(true);
        Servidor s(placa.ruta);
        const long antes = memoria_kib(s.p.pid(), "VmRSS:");
        std::vector<int> fds;
        for (int k = 0; k < 16; ++k) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(s.puerto));
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                const std::string hola = "DARVEL 1 cliente\n" + std::string(4096, 'I');
                send(fd, hola.data(), hola.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            fds.push_back(fd);
        }
        const auto fin = Reloj::now() + std::chrono::duration<double>(segundos);
        const std::string ids(1024, 'I');
        while (Reloj::now() < fin) {
            for (int fd : fds)
                send(fd, ids.data(), ids.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            std::this_thread::sleep_for(10ms);
        }
        const long pico = memoria_kib(s.p.pid(), "VmHWM:");
        for (int fd : fds)
            close(fd);
        std::printf("| the server's memory, 16 clients that send IDs for %.0f s and never read | "
                    "%ld KiB resident at its peak (%ld KiB before them) | bounded: %zu B of output "
                    "each, %d B socket buffers |\n",
                    segundos, pico, antes, static_cast<std::size_t>(4096), 16384);
    }
    return 0;
}
