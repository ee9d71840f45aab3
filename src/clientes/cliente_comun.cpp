// Result printers, menu, start-up and key actions of the console clients.
#include "cliente_comun.h"

#include <stdio.h>

namespace {

constexpr signed char kEsc = 27;
constexpr int kIntentos = 3;
constexpr int kValorStore1 = 255;
constexpr int kValorStore2 = 0;

bool con_memoria()
{
    return cliente_variante.srv_load != nullptr && cliente_variante.srv_store != nullptr;
}

}  // namespace

extern "C" void ping(void)
{
    const int status = cliente_variante.srv_ping();
    if (status == DV_OK)
        printf("PING OK\n");
    else if (status == DV_TIMEOUT)
        printf("[TIMEOUT]\n");
    else
        printf("[ERROR]\n");
}

extern "C" int id(void)
{
    byte is = 0, im = 0, ipv = 0;
    char is_cad[80], im_cad[80], placa_cad[80];
    const int status = cliente_variante.srv_id(&is, &im, &ipv);
    if (status == DV_OK) {
        dv_tramas_is_to_string(is, is_cad);
        dv_tramas_im_to_string(im, im_cad);
        dv_tramas_ipv_to_string(im, ipv, placa_cad);
        printf("DV-%s-%s-%s-%d\n", is_cad, im_cad, placa_cad, ipv & 0x0F);
    } else if (status == DV_TIMEOUT) {
        printf("[TIMEOUT]\n");
    } else {
        printf("[ERROR]\n");
    }
    return status;
}

extern "C" void store(int dir, int valor)
{
    const int status = cliente_variante.srv_store(dir, valor);
    if (status == DV_OK)
        printf("Store OK\n");
    else
        printf("Error en Store. Status: %d\n", status);
}

extern "C" void load(int dir)
{
    int valor = 0;
    const int status = cliente_variante.srv_load(dir, &valor);
    if (status == DV_OK)
        printf("Load OK. Valor: %x\n", static_cast<unsigned>(valor & 0xFF));
    else
        printf("Error en Load. Status: %d\n", status);
}

extern "C" void print_menu(void)
{
    printf("\n");
    printf("Men\xFA de Opciones\n");
    printf("----------------\n");
    printf("1.-   PING\n");
    printf("2.-   IDENTIFICACION\n");
    if (con_memoria()) {
        printf("3.-   LOAD\n");
        printf("4.-   STORE 1\n");
        printf("5.-   STORE 2\n");
    }
    printf("\n");
    printf("SP.-  Volver a sacar el menu\n");
    printf("ESC.- Terminar\n\n");
}

extern "C" void inicio(void)
{
    int status;
    int intentos = 0;
    printf("\n");
    fputs(cliente_variante.banner, stdout);
    do {
        printf("Conectando...");
        fflush(stdout);
        status = id();
        intentos++;
    } while (status != DV_OK && intentos < kIntentos);
    if (status == DV_OK)
        printf("Conexi\xF3n establecida\n");
    else
        fputs(cliente_variante.linea_fallo, stdout);
}

extern "C" int cliente_atender_tecla(signed char tecla)
{
    const int dir = cliente_variante.dir_prueba;
    switch (tecla) {
    case ' ':
        if (cliente_variante.espacio_menu)
            print_menu();
        break;
    case '1':
        ping();
        break;
    case '2':
        id();
        break;
    case '3':
        if (con_memoria())
            load(dir);
        break;
    case '4':
        if (con_memoria())
            store(dir, kValorStore1);
        break;
    case '5':
        if (con_memoria())
            store(dir, kValorStore2);
        break;
    case kEsc:
        return 1;
    default:
        break;
    }
    return 0;
}
