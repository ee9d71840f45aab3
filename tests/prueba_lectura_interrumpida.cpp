// A read of the answer that a signal interrupts is made again.  On a
// terminal a read that a signal cuts short after some bytes returns them, so
// the failure (-1 with EINTR, nothing read) is brought about here: this
// program puts its own `read` in front of the C library's, which fails the
// next reads of one chosen descriptor as an interrupted read does.
#include "linea.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> fd_cortado{-1};
std::atomic<int> saltos{0};  // reads let through before the cuts
std::atomic<int> cortes{0};

}  // namespace

extern "C" ssize_t read(int fd, void *destino, size_t tam)
{
    if (fd == fd_cortado.load() && saltos.fetch_sub(1) <= 0 && cortes.load() > 0) {
        cortes.fetch_sub(1);
        errno = EINTR;
        return -1;
    }
    return syscall(SYS_read, fd, destino, tam);
}

namespace {

using placa_sim::Accion;

// Lets `saltar` reads of `fd` through, then fails the next `n`; for the
// life of the object.
struct Cortar {
    Cortar(int fd, int saltar, int n)
    {
        saltos.store(saltar);
        cortes.store(n);
        fd_cortado.store(fd);
    }
    ~Cortar() { fd_cortado.store(-1); }
    Cortar(const Cortar &) = delete;
    Cortar &operator=(const Cortar &) = delete;
};

TEST(LecturaInterrumpida, SeRetomaYLaLlamadaDaSuRespuesta)
{
    prueba::Linea l;
    ASSERT_GE(l.fd, 0);
    dv_tramas_init(l.fd);
    l.placa->escribir(0x0345, 0x5C);
    l.placa->identidad(0x30, 0x20, 0x1A);
    // The first read of a LOAD, twice.
    {
        Cortar c(l.fd, 0, 2);
        int valor = 0;
        EXPECT_EQ(dv_load(0x0345, &valor), DV_OK);
        EXPECT_EQ(valor, 0x5C);
        EXPECT_EQ(cortes.load(), 0);
    }
    // The read of the rest of an ID whose codes come one every 25 ms: the
    // first read takes 'I' alone.
    Accion poco_a_poco;
    poco_a_poco.ritmo = std::chrono::milliseconds(25);
    l.placa->encolar(poco_a_poco);
    {
        Cortar c(l.fd, 1, 1);
        byte is = 0, im = 0, ipv = 0;
        ASSERT_EQ(dv_id(&is, &im, &ipv), DV_OK);
        EXPECT_EQ(is, 0x30);
        EXPECT_EQ(im, 0x20);
        EXPECT_EQ(ipv, 0x1A);
        EXPECT_EQ(cortes.load(), 0);
    }
    EXPECT_EQ(dv_ping(), DV_OK);
}

}  // namespace
