// Test support: a program run as a child process, its standard output and
// error on pipes of their own.  The child is killed and reaped at the end if
// it still runs.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace prueba {

class Proceso {
public:
    explicit Proceso(std::vector<std::string> args)
    {
        int sal[2], err[2];
        if (pipe(sal) != 0)
            return;
        if (pipe(err) != 0) {
            close(sal[0]);
            close(sal[1]);
            return;
        }
        posix_spawn_file_actions_t acc;
        posix_spawn_file_actions_init(&acc);
        posix_spawn_file_actions_adddup2(&acc, sal[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&acc, err[1], STDERR_FILENO);
        for (int fd : {sal[0], sal[1], err[0], err[1]})
            posix_spawn_file_actions_addclose(&acc, fd);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &acc, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&acc);
        close(sal[1]);
        close(err[1]);
        salida_ = sal[0];
        errores_ = err[0];
    }
    ~Proceso()
    {
        if (pid_ > 0 && !terminado_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {salida_, errores_})
            if (fd >= 0)
                close(fd);
    }
    Proceso(const Proceso &) = delete;
    Proceso &operator=(const Proceso &) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output, without its line end; empty when
    // the output ends or `plazo` runs out first.
    std::string linea(std::chrono::milliseconds plazo = std::chrono::seconds(10))
    {
        const auto fin = std::chrono::steady_clock::now() + plazo;
        std::string l;
        for (;;) {
            const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   fin - std::chrono::steady_clock::now())
                                   .count();
            pollfd p{salida_, POLLIN, 0};
            if (queda <= 0 || poll(&p, 1, static_cast<int>(queda)) <= 0)
                return {};
            char c;
            if (read(salida_, &c, 1) != 1)
                return {};
            if (c == '\n')
                return l;
            l += c;
        }
    }

    void senal(int s)
    {
        if (pid_ > 0 && !terminado_)
            kill(pid_, s);
    }

    // Waits for the end; false when `plazo` runs out first.
    bool esperar(std::chrono::milliseconds plazo = std::chrono::seconds(10))
    {
        const auto fin = std::chrono::steady_clock::now() + plazo;
        while (!terminado_ && pid_ > 0) {
            const pid_t w = waitpid(pid_, &estado_, WNOHANG);
            if (w == pid_)
                terminado_ = true;
            else if (std::chrono::steady_clock::now() > fin)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return terminado_;
    }
    int estado() const { return estado_; }  // wait status, once ended

    // Everything on standard error, once the process has ended.
    std::string errores()
    {
        std::string e;
        char buf[256];
        ssize_t n;
        while ((n = read(errores_, buf, sizeof buf)) > 0)
            e.append(buf, static_cast<std::size_t>(n));
        return e;
    }

private:
    pid_t pid_ = -1;
    int salida_ = -1;
    int errores_ = -1;
    bool terminado_ = false;
    int estado_ = 0;
};

}  // namespace prueba
