// Names of the identification codes: server type, microcontroller, board.
#include "darvel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every name goes into a heap buffer of exactly 9 bytes, the least that the
// calls may be given: a copy that runs past it shows under the sanitizers.
constexpr std::size_t kBufferMinimo = 9;

struct CasoCodigo {
    byte codigo;
    const char *nombre;
};

TEST(Nombres, TipoDeServidor)
{
    const CasoCodigo casos[] = {
        {0x10, "NULL"}, {0x20, "GENERIC"}, {0x30, "TALOSK"}, {0x40, "QUIRB"},
        {0x00, "XXXX"}, {0x11, "XXXX"},    {0x50, "XXXX"},   {0x01, "XXXX"},
        {0x41, "XXXX"}, {0xFF, "XXXX"},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(testing::Message() << "is 0x" << std::hex << int{c.codigo});
        std::vector<char> cad(kBufferMinimo, 'Z');
        dv_tramas_is_to_string(c.codigo, cad.data());
        EXPECT_STREQ(cad.data(), c.nombre);
    }
}

TEST(Nombres, Microcontrolador)
{
    const CasoCodigo casos[] = {
        {0x10, "68HC11E2"}, {0x20, "68HC08"}, {0x30, "P16F876"}, {0x40, "XXXX"},
        {0x00, "XXXX"},     {0x31, "XXXX"},   {0x03, "XXXX"},    {0xFF, "XXXX"},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(testing::Message() << "im 0x" << std::hex << int{c.codigo});
        std::vector<char> cad(kBufferMinimo, 'Z');
        dv_tramas_im_to_string(c.codigo, cad.data());
        EXPECT_STREQ(cad.data(), c.nombre);
    }
}

TEST(Nombres, Placa)
{
    struct Caso {
        byte im, ipv;
        const char *nombre;
    };
    const Caso casos[] = {
        // Board number 0: "USER" whatever the microcontroller.
        {0x10, 0x05, "USER"},
        {0x00, 0x05, "USER"},
        {0x40, 0x0F, "USER"},
        {0xFF, 0x00, "USER"},
        // Board 1 on a known microcontroller; the version nibble is ignored.
        {0x10, 0x13, "BRAMEL"},
        {0x10, 0x10, "BRAMEL"},
        {0x20, 0x1F, "KESTOR"},
        {0x30, 0x11, "VANTIO"},
        // Any other key.
        {0x10, 0x21, "XXX"},  // board 2
        {0x40, 0x11, "XXX"},  // unknown microcontroller, board 1
        {0x11, 0x11, "XXX"},  // key 0x111
        {0x10, 0xF0, "XXX"},  // key 0x10F
        {0x00, 0x10, "XXX"},  // key 0x001
        {0x01, 0x01, "USER"}, // low nibble only: still board 0
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(testing::Message() << "im 0x" << std::hex << int{c.im} << " ipv 0x"
                                        << int{c.ipv});
        std::vector<char> cad(kBufferMinimo, 'Z');
        dv_tramas_ipv_to_string(c.im, c.ipv, cad.data());
        EXPECT_STREQ(cad.data(), c.nombre);
    }
}

// A buffer that held a longer name holds only the new one: the copy brings
// its own terminator and leaves nothing of the old text in the string.
TEST(Nombres, UnNombreCortoTapaAUnoLargo)
{
    char cad[80];
    std::memset(cad, 'Z', sizeof cad);

    dv_tramas_im_to_string(0x10, cad);
    EXPECT_STREQ(cad, "68HC11E2");
    dv_tramas_is_to_string(0x10, cad);
    EXPECT_STREQ(cad, "NULL");

    dv_tramas_is_to_string(0x20, cad);
    EXPECT_STREQ(cad, "GENERIC");
    dv_tramas_im_to_string(0x77, cad);
    EXPECT_STREQ(cad, "XXXX");

    dv_tramas_ipv_to_string(0x30, 0x11, cad);
    EXPECT_STREQ(cad, "VANTIO");
    dv_tramas_ipv_to_string(0x30, 0x21, cad);
    EXPECT_STREQ(cad, "XXX");
}

}  // namespace
