// The four services against a normal simulated board.
#include "linea.h"

#include <gtest/gtest.h>

namespace {

TEST(Humo, LosCuatroServiciosContraUnaPlacaNormal)
{
    prueba::Linea l({0x10, 0x30, 0x05, "", false});
    ASSERT_GE(l.fd, 0);
    dv_tramas_init(l.fd);
    EXPECT_EQ(dv_ping(), 1);
    byte is = 9, im = 9, ipv = 9;
    EXPECT_EQ(dv_id(&is, &im, &ipv), 1);
    EXPECT_EQ(is, 0x10);
    EXPECT_EQ(im, 0x30);
    EXPECT_EQ(ipv, 0x05);
    EXPECT_EQ(dv_store(0x1234, 0xAB), 1);
    EXPECT_EQ(l.placa->leer(0x1234), 0xAB);
    int v = 0;
    EXPECT_EQ(dv_load(0x1234, &v), 1);
    EXPECT_EQ(v, static_cast<int>(static_cast<signed char>(0xAB)));
}

}  // namespace
