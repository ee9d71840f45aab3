// The table of commands against the tool's sources and its help: every
// command's file has its row in the table, and darvel --help has one line
// for each row whatever their number, beside a fixed part that stays short.
#include "ejecutar.h"

#include "ordenes/ordenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using ejecutar::lineas;

// The commands that the files of ordenes/ define (definir("NAME", ...)),
// with the file of each.
std::vector<std::pair<std::string, std::string>> definidas()
{
    const std::string llamada = "definir(";
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto &f : std::filesystem::directory_iterator(DARVEL_FUENTES_ORDENES)) {
        if (f.path().extension() != ".cpp")
            continue;
        const std::string t = ejecutar::leer_fichero(f.path());
        for (auto p = t.find(llamada); p != std::string::npos; p = t.find(llamada, p + 1)) {
            const auto a = t.find_first_not_of(" \n", p + llamada.size());
            if (a == std::string::npos || t[a] != '"')
                continue;
            v.emplace_back(t.substr(a + 1, t.find('"', a + 1) - a - 1), f.path().filename());
        }
    }
    return v;
}

// A command whose file is there but whose row lista.cpp does not give
// would be built and never offered.
TEST(Ordenes, CadaFicheroTieneSuFilaEnLaLista)
{
    const auto tabla = herramienta::ordenes();
    std::set<std::string> nombres;
    for (const auto &d : tabla)
        EXPECT_TRUE(nombres.insert(d.nombre).second) << "dos filas " << d.nombre;
    const auto ds = definidas();
    EXPECT_EQ(ds.size(), tabla.size());
    for (const auto &[nombre, fichero] : ds)
        EXPECT_TRUE(nombres.count(nombre))
            << "ordenes/" << fichero << " define la orden " << nombre << ", que lista.cpp no da";
}

// darvel --help: the fixed part (usage, global options, the commands'
// head, the foot) and then exactly one line for each row, in the table's
// order; every line within 80 columns.  The fixed part is kept to 15 lines,
// so that a screen shows it with 9 commands; more commands only make the
// help longer.  darvel CMD --help: the command's line first, on one screen.
TEST(Ordenes, AyudaConUnaLineaPorOrden)
{
    const auto tabla = herramienta::ordenes();
    ejecutar::Opciones o;
    o.entorno = {{"LC_ALL", "C"}};  // Latin-1: a byte a column
    const auto r = ejecutar::correr(DARVEL_PROGRAMA, {"--help"}, o);
    ASSERT_EQ(r.estado, 0) << r.errores;
    const auto ls = lineas(r.salida);
    for (const auto &l : ls)
        EXPECT_LE(l.size(), 80u) << l;
    std::vector<std::size_t> de_orden;  // the line of each row
    for (const auto &d : tabla) {
        SCOPED_TRACE(d.nombre);
        const std::string cabeza = std::string("  ") + d.nombre;
        std::vector<std::size_t> suyas;
        for (std::size_t i = 0; i < ls.size(); ++i)
            if (ls[i].rfind(cabeza, 0) == 0 && (ls[i].size() == cabeza.size() || ls[i][cabeza.size()] == ' '))
                suyas.push_back(i);
        ASSERT_EQ(suyas.size(), 1u) << r.salida;
        EXPECT_EQ(ls[suyas[0]].rfind(std::string("  ") + d.sintaxis, 0), 0u) << ls[suyas[0]];
        de_orden.push_back(suyas[0]);
    }
    for (std::size_t i = 1; i < de_orden.size(); ++i)
        EXPECT_EQ(de_orden[i], de_orden[i - 1] + 1) << "las órdenes van juntas, en el orden de la tabla";
    EXPECT_LE(ls.size() - tabla.size(), 15u) << r.salida;

    for (const auto &d : tabla) {
        SCOPED_TRACE(d.nombre);
        const auto s = ejecutar::correr(DARVEL_PROGRAMA, {d.nombre, "--help"}, o);
        EXPECT_EQ(s.estado, 0) << s.errores;
        const auto ms = lineas(s.salida);
        ASSERT_FALSE(ms.empty());
        EXPECT_EQ(ms[0], std::string("uso: darvel [OPCIONES] ") + d.sintaxis);
        EXPECT_LE(ms.size(), 24u);
        for (const auto &l : ms)
            EXPECT_LE(l.size(), 80u) << l;
    }
}

}  // namespace
