// Bounds for the engine tests: a call or a group of threads that never
// comes back ends the program with a message instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace prueba {

// Runs `f` on a thread of its own and returns its result; aborts when it has
// not returned within `plazo`.
template <class F>
auto con_plazo(F f, std::chrono::seconds plazo = std::chrono::seconds{10})
{
    auto fut = std::async(std::launch::async, f);
    if (fut.wait_for(plazo) != std::future_status::ready) {
        std::fprintf(stderr, "a call did not return within %lld s\n",
                     static_cast<long long>(plazo.count()));
        std::abort();
    }
    return fut.get();
}

// Aborts the program unless it is destroyed within `plazo`.
class Vigia {
public:
    explicit Vigia(std::chrono::seconds plazo = std::chrono::seconds{60})
        : hilo_([this, plazo] {
              std::unique_lock<std::mutex> l(m_);
              if (!cv_.wait_for(l, plazo, [this] { return fin_; })) {
                  std::fprintf(stderr, "the threads did not end within %lld s\n",
                               static_cast<long long>(plazo.count()));
                  std::abort();
              }
          })
    {
    }
    ~Vigia()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            fin_ = true;
        }
        cv_.notify_one();
        hilo_.join();
    }
    Vigia(const Vigia &) = delete;
    Vigia &operator=(const Vigia &) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool fin_ = false;
    std::thread hilo_;
};

}  // namespace prueba
