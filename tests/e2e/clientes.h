// What a person sees of the three client programs: the points in which they
// differ and the texts they print, built here byte for byte (ISO-8859-1).
#pragma once

#include <cstdint>
#include <string>

namespace e2e {

struct Cliente {
    std::string nombre;       // program name, e.g. "cliente-directo"
    bool hilos;               // keyboard thread beside a connection monitor
    std::string banner;
    std::string linea_fallo;  // last start-up line without a connection
    bool load_y_store;        // menu lines and keys 3, 4, 5; SP reprints the menu
    int dir;                  // test address of LOAD and STORE
};

inline Cliente cliente_directo()
{
    return {"cliente-directo", false, "Cliente de prueba para servidores Nulo y Generico\n",
            "Conexi\xf3n NO establecida\n", true, 6};
}

inline Cliente cliente_mt_memoria()
{
    return {"cliente-mt-memoria", true, "Cliente de prueba para servidor Nulo\n",
            "Conexi\xf3n NO establecida\n\n", true, 0x1000};
}

inline Cliente cliente_mt_basico()
{
    return {"cliente-mt-basico", true, "Cliente de prueba para servidor Nulo\n",
            "Conexi\xf3n NO establecida\n\n", false, -1};
}

inline const std::string kExito = "Conexi\xf3n establecida\n";
inline const std::string kConectando = "Conectando...";

inline std::string menu(const Cliente &c)
{
    std::string m = "\nMen\xfa de Opciones\n----------------\n1.-   PING\n2.-   IDENTIFICACION\n";
    if (c.load_y_store)
        m += "3.-   LOAD\n4.-   STORE 1\n5.-   STORE 2\n";
    m += "\nSP.-  Volver a sacar el menu\nESC.- Terminar\n\n";
    return m;
}

// How the board answers.
enum class Respuesta { bien, silencio, erronea };

inline std::string linea_fallo_servicio(Respuesta r)
{
    return r == Respuesta::silencio ? "[TIMEOUT]\n" : "[ERROR]\n";
}

inline int status_fallo(Respuesta r)
{
    return r == Respuesta::silencio ? 0 : -1;
}

struct Identidad {
    std::uint8_t is, im, ipv;
    std::string linea;  // the identification line it gives
};

// The line that the identification codes of a board give.
inline const Identidad kIdentidadPorDefecto{0x20, 0x10, 0x11, "DV-GENERIC-68HC11E2-BRAMEL-1\n"};

}  // namespace e2e
