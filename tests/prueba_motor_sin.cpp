// A program that never starts the engine: every engine-backed call fails at
// once with -1 and leaves its outputs alone, from one thread or many.
#include "darvelh.h"
#include "prueba_motor_apoyo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using prueba::con_plazo;

TEST(SinMotor, CadaLlamadaFallaEnseguidaSinTocarSalidas)
{
    con_plazo([] {
        EXPECT_EQ(dvm_ping(), -1);
        byte is = 1, im = 2, ipv = 3;
        EXPECT_EQ(dvm_id(&is, &im, &ipv), -1);
        EXPECT_EQ(is, 1);
        EXPECT_EQ(im, 2);
        EXPECT_EQ(ipv, 3);
        int v = 77;
        EXPECT_EQ(dvm_load(0x10, &v), -1);
        EXPECT_EQ(v, 77);
        EXPECT_EQ(dvm_store(0x10, 5), -1);
    });
}

TEST(SinMotor, MuchosHilosALaVezTambienVuelven)
{
    con_plazo([] {
        constexpr int kHilos = 16;
        std::vector<int> malos(kHilos, 0);
        std::vector<std::thread> hilos;
        for (int t = 0; t < kHilos; ++t)
            hilos.emplace_back([&malos, t] {
                for (int i = 0; i < 50; ++i) {
                    int v = 5;
                    if (dvm_ping() != -1 || dvm_load(i, &v) != -1 || v != 5)
                        ++malos[t];
                }
            });
        for (auto &h : hilos)
            h.join();
        for (int t = 0; t < kHilos; ++t)
            EXPECT_EQ(malos[t], 0) << t;
    });
}

}  // namespace
