// Board requests with retries.
#include "enlace.h"

#include "darvelh.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace enlace {

std::optional<Dueno> dueno(const std::string &dispositivo)
{
    struct stat st;
    if (stat(dispositivo.c_str(), &st) != 0)
        return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 4321 00:1a:5 0 EOF": the holder's pid, then
    // the file as major:minor (hexadecimal) of its file system and inode.
    // Waiters have "->" before the type; they hold nothing.
    std::ifstream locks("/proc/locks");
    for (std::string l; std::getline(locks, l);) {
        std::istringstream in(l);
        std::string n, tipo, clase, modo, archivo;
        long pid = 0;
        if (!(in >> n >> tipo >> clase >> modo >> pid >> archivo) || tipo != "FLOCK")
            continue;
        unsigned mayor = 0, menor = 0;
        unsigned long long inodo = 0;
        if (std::sscanf(archivo.c_str(), "%x:%x:%llu", &mayor, &menor, &inodo) != 3)
            continue;
        if (mayor != major(st.st_dev) || menor != minor(st.st_dev) || inodo != st.st_ino || pid <= 0)
            continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string orden;
        if (!std::getline(comm, orden) || orden.empty())
            return std::nullopt;
        return Dueno{static_cast<pid_t>(pid), orden};
    }
    return std::nullopt;
}

Placa::Placa(int fd, int reintentos) : fd_(fd), reintentos_(reintentos)
{
    // The engine thread inherits this mask: interrupts reach the main
    // thread only, never the engine's wait on the line.
    sigset_t senales, antes;
    sigemptyset(&senales);
    sigaddset(&senales, SIGINT);
    sigaddset(&senales, SIGTERM);
    sigaddset(&senales, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &senales, &antes);
    dvm_motor_init(fd_);
    pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

Placa::~Placa()
{
    // The engine thread ends with the process; the line is only closed.
    // The exclusive mode outlives this descriptor while another one keeps
    // the terminal open (a pseudo-terminal's other side, a getty): cleared
    // here, so that the next program that is not root can open it.
    if (fd_ >= 0) {
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }
}

template <typename F>
int Placa::con_reintentos(F llamada)
{
    int r = DV_ERROR;
    for (intentos_ = 1; intentos_ <= reintentos_ + 1; ++intentos_) {
        r = llamada();
        if (r == DV_OK)
            break;
    }
    if (intentos_ > reintentos_ + 1)
        intentos_ = reintentos_ + 1;
    return r;
}

int Placa::ping(double &ms)
{
    return con_reintentos([&] {
        const auto t0 = std::chrono::steady_clock::now();
        const int r = dvm_ping();
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return r;
    });
}

int Placa::id(Id &id)
{
    return con_reintentos([&] {
        byte is = 0, im = 0, ipv = 0;
        const int r = dvm_id(&is, &im, &ipv);
        if (r == DV_OK)
            id = Id{is, im, ipv};
        return r;
    });
}

int Placa::load(std::uint32_t dir, std::uint8_t &valor)
{
    return con_reintentos([&] {
        int v = 0;
        const int r = dvm_load(static_cast<int>(dir), &v);
        if (r == DV_OK)
            valor = static_cast<std::uint8_t>(v & 0xFF);  // the library's byte is signed
        return r;
    });
}

int Placa::store(std::uint32_t dir, std::uint8_t valor)
{
    return con_reintentos([&] { return dvm_store(static_cast<int>(dir), valor); });
}

}  // namespace enlace
