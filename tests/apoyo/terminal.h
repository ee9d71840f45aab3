// Test support: whether two terminal settings records are the same.
#pragma once

#include <termios.h>

#include <cstring>

namespace prueba {

// Every field of a settings record that tcsetattr carries.
inline bool mismos_ajustes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace prueba
