// Test and benchmark support: a TCP proxy on 127.0.0.1 that holds every
// byte back for a fixed delay in each direction, as a network between two
// buildings does.  It serves its connections one after another until it is
// destroyed.
#pragma once

#include "bucle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace prueba {

class Retraso {
public:
    // Forwards to 127.0.0.1:`destino`, each byte `retraso` late each way.
    Retraso(int destino, std::chrono::milliseconds retraso) : destino_(destino), retraso_(retraso)
    {
        escucha_ = escuchar_en_bucle(8, &puerto_);
        if (escucha_ < 0)
            return;
        hilo_ = std::thread([this] { servir(); });
    }
    ~Retraso()
    {
        parar_ = true;
        if (hilo_.joinable())
            hilo_.join();
        if (escucha_ >= 0)
            close(escucha_);
    }
    Retraso(const Retraso &) = delete;
    Retraso &operator=(const Retraso &) = delete;

    int puerto() const { return puerto_; }

private:
    using Reloj = std::chrono::steady_clock;
    struct Tramo {
        Reloj::time_point cuando;
        std::string bytes;
    };

    static int conectar(int puerto)
    {
        const int s = conectar_en_bucle(puerto);
        if (s >= 0) {
            const int si = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
        }
        return s;
    }

    void servir()
    {
        while (!parar_) {
            pollfd p{escucha_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int cliente = accept4(escucha_, nullptr, nullptr, SOCK_CLOEXEC);
            if (cliente < 0)
                continue;
            const int si = 1;
            setsockopt(cliente, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
            const int otro = conectar(destino_);
            if (otro >= 0)
                pasar(cliente, otro);
            close(cliente);
            if (otro >= 0)
                close(otro);
        }
    }

    // Both directions of one connection, until either side closes (the
    // bytes in flight toward the other are still delivered) or the end.
    void pasar(int a, int b)
    {
        const int fds[2] = {a, b};
        std::deque<Tramo> hacia[2];  // hacia[i]: bytes to write to fds[i]
        bool cerrado[2] = {false, false};
        while (!parar_) {
            const auto ahora = Reloj::now();
            for (int i = 0; i < 2; ++i)
                while (!hacia[i].empty() && hacia[i].front().cuando <= ahora) {
                    const std::string &s = hacia[i].front().bytes;
                    if (send(fds[i], s.data(), s.size(), MSG_NOSIGNAL) < 0)
                        cerrado[i] = true;
                    hacia[i].pop_front();
                }
            for (int i = 0; i < 2; ++i)
                if (cerrado[i] && hacia[1 - i].empty())
                    return;  // what it sent has all arrived
            int espera = 50;
            for (int i = 0; i < 2; ++i)
                if (!hacia[i].empty()) {
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        hacia[i].front().cuando - ahora).count();
                    espera = std::min<int>(espera, static_cast<int>(std::max<long long>(ms, 0)) + 1);
                }
            pollfd p[2] = {{a, static_cast<short>(cerrado[0] ? 0 : POLLIN), 0},
                           {b, static_cast<short>(cerrado[1] ? 0 : POLLIN), 0}};
            if (poll(p, 2, espera) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0 || cerrado[i])
                    continue;
                char buf[4096];
                const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
                if (n <= 0) {
                    cerrado[i] = true;
                    continue;
                }
                hacia[1 - i].push_back({Reloj::now() + retraso_, std::string(buf, static_cast<std::size_t>(n))});
            }
        }
    }

    int destino_;
    std::chrono::milliseconds retraso_;
    int escucha_ = -1;
    int puerto_ = -1;
    std::atomic<bool> parar_{false};
    std::thread hilo_;
};

}  // namespace prueba
