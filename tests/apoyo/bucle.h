// Test and benchmark support: TCP sockets on 127.0.0.1, the loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace prueba {

// A socket listening on 127.0.0.1, at a port that the system picks, with
// room for `cola` waiting connections; its port in `*puerto`.  -1 (and
// `*puerto` untouched) when it cannot be made.
inline int escuchar_en_bucle(int cola, int *puerto)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &largo) != 0 || listen(s, cola) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    *puerto = ntohs(a.sin_port);
    return s;
}

// A socket connected to 127.0.0.1:`puerto`, or -1.
inline int conectar_en_bucle(int puerto)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(puerto));
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

}  // namespace prueba
