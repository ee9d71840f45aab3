// serve: each device's line served to darvel:// clients, a thread each,
// until SIGINT or SIGTERM (status 0 then, everything closed).
#include "ordenes.h"

#include "mensajes.h"
#include "opciones.h"
#include "salida.h"
#include "senales.h"
#include "servidor.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace herramienta {

using mensajes::texto;

namespace {

struct OpServe {
    std::vector<std::string> dispositivos;  // DISP or DISP@[HOST:]PORT
    std::string escucha = "127.0.0.1:7650";
    std::vector<std::string> permitidas;
    bool solo_lectura = false;
    int max_clientes = 16;
    double ocioso = 300;
    std::string registro;
};

void opciones_serve(CLI::App &s, OpServe &a)
{
    s.add_option("DISP", a.dispositivos, "cada dispositivo, o DISP@[HOST:]PUERTO (si no, los -d)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    s.add_option("--listen", a.escucha, "dónde escucha (127.0.0.1:7650)")
        ->option_text("H:P")
        ->transform(validador([](std::string &v) {
            return servidor::escucha(v) ? std::string() : texto(mensajes::kMalEscucha, v.c_str());
        }));
    s.add_option("--allow", a.permitidas, "solo clientes de RED (varias --allow)")
        ->option_text("RED")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(validador([](std::string &v) {
            return servidor::red(v) ? std::string() : texto(mensajes::kMalRed, v.c_str());
        }));
    s.add_flag("--read-only", a.solo_lectura, "sin escrituras de los clientes")->disable_flag_override();
    s.add_option("--max-clients", a.max_clientes, "clientes a la vez (16; 1..1024)")
        ->option_text("N")
        ->transform(entero(1, 1024, mensajes::kLosClientes, mensajes::kMalClientes));
    s.add_option("--idle", a.ocioso, "cierra un cliente callado SEG (300)")
        ->option_text("SEG")
        ->transform(segundos(mensajes::kLaInactividad));
    s.add_option("--log", a.registro, "registro de clientes en FICH (-: la salida de errores)")
        ->option_text("FICH");
}

int orden_serve(Orden &ord, const OpServe &a)
{
    std::vector<std::string> pedidos = a.dispositivos;
    if (pedidos.empty())
        pedidos = ord.o_.dispositivos;
    // Each device's line and its listening sockets, all ready before any
    // client is served: a device that does not open ends the run.
    struct Servido {
        std::string nombre;
        std::unique_ptr<Orden> orden;
        std::vector<int> escuchas;
    };
    std::vector<Servido> servidos;
    struct Cerrar {
        std::vector<Servido> &v;
        ~Cerrar()
        {
            for (auto &s : v)
                for (int fd : s.escuchas)
                    close(fd);
        }
    } cerrar{servidos};
    for (const auto &p : pedidos) {
        const auto arroba = p.rfind('@');
        std::string disp = arroba == std::string::npos ? p : p.substr(0, arroba);
        const std::string donde = arroba == std::string::npos ? a.escucha : p.substr(arroba + 1);
        const auto e = servidor::escucha(donde);
        if (disp.empty())
            uso(texto(mensajes::kDispositivoVacio, "serve"));
        if (!e)
            uso(texto(mensajes::kMalEscucha, donde.c_str()));
        Servido s{disp, std::make_unique<Orden>(ord.o_, disp), {}};
        s.orden->sin_tramos();
        s.orden->placa();
        try {
            s.escuchas = servidor::escuchar(*e);
        } catch (const std::system_error &x) {
            terminar(kDispositivo, texto(mensajes::kNoEscucha, donde.c_str(), std::strerror(x.code().value())));
        }
        servidos.push_back(std::move(s));
        for (int fd : servidos.back().escuchas)
            ord.resumen(texto(mensajes::kSirviendo, disp.c_str(), servidor::direccion_local(fd).c_str()));
    }
    std::FILE *f = nullptr;
    if (a.registro == "-") {
        f = stderr;
    } else if (!a.registro.empty()) {
        f = std::fopen(a.registro.c_str(), "ae");
        if (f == nullptr)
            terminar(kDispositivo, texto(mensajes::kSalidaMal, a.registro.c_str(), std::strerror(errno)));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> fichero(f != stderr ? f : nullptr, std::fclose);
    servidor::Registro registro(f);
    servidor::Config c;
    for (const auto &r : a.permitidas)
        c.permitidas.push_back(*servidor::red(r));
    c.solo_lectura = a.solo_lectura;
    c.max_clientes = a.max_clientes;
    c.ocioso_s = a.ocioso;
    c.registro = &registro;
    c.parar_fd = tubo_senal[0];
    std::vector<std::string> fallos(servidos.size());
    {
        std::vector<std::jthread> hilos;
        for (std::size_t i = 0; i < servidos.size(); ++i)
            hilos.emplace_back([&, i] {
                try {
                    servidor::servir(servidos[i].orden->placa().linea(), servidos[i].nombre,
                                     servidos[i].escuchas, c);
                } catch (const std::exception &x) {
                    fallos[i] = x.what();
                }
                servidos[i].escuchas.clear();  // closed by servir()
                // One line's server that fails stops the others.
                if (!fallos[i].empty())
                    al_recibir(SIGTERM);
            });
    }
    for (const auto &x : fallos)
        if (!x.empty())
            terminar(70, texto(mensajes::kInterno, x.c_str()));
    if (senal_recibida == SIGINT || senal_recibida == SIGTERM)
        senal_recibida = 0;  // the way to stop it: status 0
    return kBien;
}

// Its synopsis and its entry in the man page (generar-manual).
constexpr Manual kManual = {
    .sinopsis = R"(.RB [ \-\-listen
.RI [ HOST\c
.BR : ] \c
.IR PORT ]
.RB [ \-\-allow
.IR CIDR ]...
.RB [ \-\-read\-only ]
.RB [ \-\-max\-clients
.IR N ]
.RB [ \-\-idle
.IR SECONDS ]
.RB [ \-\-log
.IR FILE ]
.IR DEVICE [ @\c
.RI [ HOST\c
.BR : ] \c
.IR PORT ]...
)",
    .entrada = R"(Serves each
.I DEVICE
(a path,
.BR tcp:// ,
or a selector; opened once, with the options above:
.BR \-\-timeout ,
.BR \-\-shared ,
.BR \-w )
to clients of
.BI darvel:// HOST : PORT
on
.B \-\-listen
(default
.BR 127.0.0.1:7650 ;
another address must be named, and the protocol has no encryption: put it
behind an SSH tunnel or the lab's VPN), or on the address after its
.BR @ .
Without
.IR DEVICE ,
the
.B \-d
devices are served.
Each client's request is one exchange on the device's line, in turn with
every other client's (first come, first served, one request each in turn)
and with the local programs that share the line
.RB ( \-\-shared );
the board's limits apply here, next to the board.
.B \-\-read\-only
refuses STORE;
.B \-\-allow
.I ADDRESS\c
.RI [/ BITS ]
(repeatable, IPv4 or IPv6) takes clients from those networks only;
.B \-\-max\-clients
(default 16, 1 to 1024) refuses more;
a client silent for
.B \-\-idle
seconds (default 300; 0 never) is closed, and so is one that stops reading
what it is sent (its output is held to 4 KiB).
A connection that does not open with a client's greeting (a terminal
program, a raw
.B tcp://
client) is refused, and nothing of it reaches the board.
.B \-\-log
.I FILE
(or
.B \-
for standard error) appends one JSON object a line:
.BR time ,
.BR client ,
.BR device ,
.B what
.RB ( conexion ,
.B fin
with
.B why
and
.BR requests ,
.B rechazo
with
.BR why ),
never the data bytes.
Each listening address is said on standard error
.RB ( "DEVICE: sirviendo en ADDRESS" ;
not with
.BR \-q ).
SIGINT and SIGTERM stop it: the listening sockets and the clients are
closed, the lines closed (their settings put back), status 0.
)",
};

}  // namespace

// Its row in the table of commands (lista.cpp).
namespace orden {
DefOrden serve()
{
    return definir("serve", "serve [--listen H:P] DISP...", mensajes::kAyudaServe, kManual, opciones_serve,
                   orden_serve, false);
}
}  // namespace orden

}  // namespace herramienta
