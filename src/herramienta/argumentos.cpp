// The command line: the global options and each command's, read by CLI11
// into their records, CLI11's errors as Spanish usage errors, and the help.
#include "argumentos.h"

#include "mensajes.h"
#include "registros.h"
#include "reinicio.h"
#include "salida.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#ifndef DARVEL_DISPOSITIVO
#error "DARVEL_DISPOSITIVO: the build's default device"
#endif

namespace herramienta {

using mensajes::texto;

namespace {

// --help, in Spanish: the global options from CLI11's list (an option of
// the group "" is shown as another name of the option with its
// description), then a line for each command from the table; CMD --help:
// the command's line, what it does and its own options.
class Ayuda : public CLI::Formatter {
public:
    explicit Ayuda(const std::vector<DefOrden> &ordenes) : ordenes_(ordenes) {}

    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override
    {
        if (app->get_parent() != nullptr)
            return de_la_orden(app);
        std::string s = mensajes::kAyudaCabeza;
        opciones(s, app);
        s += mensajes::kAyudaOrdenes;
        for (const auto &d : ordenes_)
            fila(s, std::string("  ") + d.sintaxis, d.ayuda, 25);
        s += mensajes::envolver(texto(mensajes::kAyudaPie, registros::nombres_formatos().c_str()),
                                kAncho - 1);
        s += mensajes::kAyudaSalidas;
        return s;
    }

private:
    static constexpr std::size_t kColumna = 21;
    static constexpr std::size_t kAncho = 80;

    std::string de_la_orden(const CLI::App *app) const
    {
        for (const auto &d : ordenes_) {
            if (app->get_name() != d.nombre)
                continue;
            std::string s = texto(mensajes::kAyudaOrden, d.sintaxis, d.ayuda);
            opciones(s, app);
            return s;
        }
        return {};
    }

    // `izquierda` padded to the column, then `derecha`, whose further
    // lines start at that column.
    static void fila(std::string &s, std::string izquierda, const std::string &derecha, std::size_t columna)
    {
        const std::size_t primera = std::min(derecha.find('\n'), derecha.size());
        if (izquierda.size() + 2 <= columna)
            izquierda.resize(columna, ' ');
        else if (izquierda.size() + 2 + primera < kAncho)
            izquierda += "  ";
        else
            izquierda += "\n" + std::string(columna, ' ');
        std::string d;
        for (char c : derecha)
            d += c == '\n' ? "\n" + std::string(columna, ' ') : std::string(1, c);
        s += izquierda + d + "\n";
    }

    // A row for each option of `app` that has its group: its names (with
    // those of the hidden options of the same description), its value and
    // what it is; an argument by its name.
    static void opciones(std::string &s, const CLI::App *app)
    {
        const auto opciones = app->get_options();
        for (const CLI::Option *o : opciones) {
            if (o->get_group().empty() || o->get_description().empty())
                continue;
            std::vector<std::string> nombres;
            for (const CLI::Option *otro : opciones)
                if (otro == o || (otro->get_group().empty() && otro->get_description() == o->get_description()))
                    for (const auto &n : otro->get_snames())
                        nombres.push_back("-" + n);
            for (const CLI::Option *otro : opciones)
                if (otro == o || (otro->get_group().empty() && otro->get_description() == o->get_description()))
                    for (const auto &n : otro->get_lnames())
                        nombres.push_back("--" + n);
            if (nombres.empty())
                nombres.push_back(o->get_name());  // an argument
            std::string izquierda = nombres.front().size() == 2 || o->get_lnames().empty() ? "  " : "      ";
            for (std::size_t i = 0; i < nombres.size(); ++i)
                izquierda += (i ? ", " : "") + nombres[i];
            if (!o->get_option_text().empty())
                izquierda += " " + o->get_option_text();
            fila(s, izquierda, o->get_description(), kColumna);
        }
    }

    const std::vector<DefOrden> &ordenes_;
};

// The options of every command and the global ones, by any of their names.
const CLI::Option *buscar_opcion(CLI::App &app, const std::string &nombre)
{
    std::vector<CLI::App *> apps{&app};
    for (CLI::App *s : app.get_subcommands([](CLI::App *) { return true; }))
        apps.push_back(s);
    for (CLI::App *a : apps)
        for (const CLI::Option *o : a->get_options()) {
            if (o->get_name() == nombre)
                return o;
            for (const auto &n : o->get_lnames())
                if (nombre == "--" + n || nombre == n)
                    return o;
            for (const auto &n : o->get_snames())
                if (nombre == "-" + n)
                    return o;
        }
    return nullptr;
}

// An argument of the line that is an option, not a value ("-1" is a number).
bool es_opcion(const std::string &arg)
{
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// A CLI11 error as the Spanish usage error that says what is wrong.
[[noreturn]] void uso_de(CLI::App &app, const CLI::ParseError &e)
{
    const std::string que = e.what();
    if (dynamic_cast<const CLI::ValidationError *>(&e)) {
        // "NAME: the validator's own message"
        const auto p = que.find(": ");
        uso(p == std::string::npos ? que : que.substr(p + 2));
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
        // The first argument that nothing took: the top level's come first
        // (a command's own fall through to it).
        std::vector<std::string> sobran = app.remaining();
        for (CLI::App *s : app.get_subcommands())
            for (const auto &r : s->remaining())
                sobran.push_back(r);
        const bool con_orden = !app.get_subcommands().empty();
        const std::string arg = sobran.empty() ? std::string() : sobran.front();
        if (!es_opcion(arg))
            uso(texto(con_orden ? mensajes::kSobraArgumento : mensajes::kOrdenDesconocida, arg.c_str()));
        uso(texto(mensajes::kOpcionDesconocida, arg.c_str()));
    }
    if (dynamic_cast<const CLI::RequiredError *>(&e)) {
        for (CLI::App *s : app.get_subcommands())
            for (const CLI::Option *o : s->get_options())
                if (o->get_required() && o->count() == 0)
                    uso(texto(mensajes::kFaltaArgumento, o->get_name().c_str()));
        uso(mensajes::kFaltaOrden);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
        // "NAME: 1 required TEXT missing", "NAME was given a disallowed flag override"
        const std::string nombre = que.substr(0, que.find_first_of(": "));
        if (const CLI::Option *o = buscar_opcion(app, nombre)) {
            std::string escrito = o->get_name();
            if (!o->get_lnames().empty())
                escrito = "--" + o->get_lnames().front();
            if (o->get_expected_max() == 0)
                uso(texto(mensajes::kSobraValor, escrito.c_str()));
            if (!o->get_snames().empty())
                escrito = "-" + o->get_snames().front();
            uso(texto(mensajes::kFaltaValor, escrito.c_str()));
        }
    }
    uso(mensajes::kLineaMal);
}

// The global options.
void opciones_globales(CLI::App &app, Opciones &o, std::vector<std::string> &cortas,
                       std::vector<std::string> &largas)
{
    using namespace mensajes;
    const std::string d = texto(kAyudaDevice, DARVEL_DISPOSITIVO);
    // -d and --device are two options only so that an empty path names
    // the one that was written.
    app.add_option("-d", cortas, d)
        ->option_text("DISP")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(dispositivo("-d"));
    app.add_option("--device", largas, d)
        ->group("")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(dispositivo("--device"));
    app.add_flag("--json", en_json, kAyudaJson)->group("")->disable_flag_override();
    app.add_option("-r,--retries", o.reintentos, kAyudaRetries)
        ->option_text("N")
        ->transform(entero(0, 10, kLosReintentos, kMalReintentos));
    app.add_option("-w,--wait", o.espera, kAyudaWait)->option_text("SEG")->transform(segundos(kLaEspera));
    app.add_option("--timeout", o.limite_ms, kAyudaTimeout)
        ->option_text("MS")
        ->transform(entero(1, 60000, kElLimite, kMalLimite));
    app.add_flag("--shared", o.compartida, kAyudaShared)->disable_flag_override();
    app.add_option("--reconnect", o.reconectar, kAyudaReconnect)
        ->option_text("SEG")
        ->transform(segundos(kLaReconexion));
    app.add_flag("--latencia-normal", o.latencia_normal, kAyudaLatencia)->disable_flag_override();
    app.add_option_function<std::string>(
           "--reset",
           [&o](const std::string &s) {
               std::string malo;
               const auto pasos = reinicio::leer(s, malo);
               if (!pasos)
                   uso(texto(kMalReset, malo.c_str()));
               o.reinicio = *pasos;
           },
           kAyudaReset)
        ->option_text("PASOS");
    app.add_flag("--no-reset", o.sin_reinicio)->group("")->disable_flag_override();
    app.add_flag("-q,--quiet", o.silencio, kAyudaQuiet)->disable_flag_override();
    app.add_flag("--version", o.version)->group("")->disable_flag_override();
}

// A device given twice (by the same name, or by two names of one device
// node) would wait for itself: a usage error that names it.
void sin_repetidos(const std::vector<std::string> &ds)
{
    for (std::size_t i = 0; i < ds.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            if (ds[i] == ds[j])
                uso(texto(mensajes::kDispositivoRepetido, ds[i].c_str()));
            struct stat a, b;
            if (stat(ds[i].c_str(), &a) == 0 && stat(ds[j].c_str(), &b) == 0 && S_ISCHR(a.st_mode) &&
                S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev)
                uso(texto(mensajes::kMismoDispositivo, ds[j].c_str(), ds[i].c_str()));
        }
}

// -d and --device in the order given.
std::vector<std::string> en_orden(const CLI::App &app, const std::vector<std::string> &cortas,
                                  const std::vector<std::string> &largas)
{
    // By the options themselves: CLI11 gives a hidden option (--device,
    // of the group "") no name.
    const CLI::Option *corta = app.get_option("-d"), *larga = app.get_option("--device");
    std::vector<std::string> v;
    std::size_t c = 0, l = 0;
    for (const CLI::Option *o : app.parse_order()) {
        if (o == corta && c < cortas.size())
            v.push_back(cortas[c++]);
        else if (o == larga && l < largas.size())
            v.push_back(largas[l++]);
    }
    return v;
}

}  // namespace

Argumentos::Argumentos(const std::vector<DefOrden> &tabla, Opciones &o) : tabla_(tabla), o_(o), app_("darvel")
{
    app_.set_help_flag();
    auto ayuda = std::make_shared<Ayuda>(tabla_);
    app_.formatter(ayuda);
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    opciones_globales(app_, o_, cortas_, largas_);
    app_.require_subcommand(0, 1);
    for (const auto &d : tabla_) {
        CLI::App *s = app_.add_subcommand(d.nombre, d.ayuda);
        s->set_help_flag();
        s->formatter(ayuda);
        // The global options are taken after the command too.
        s->fallthrough();
        d.opciones(*s);
        subs_.push_back(s);
    }
}

std::optional<std::string> Argumentos::leer(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    CLI::App *orden = nullptr;  // the command named so far
    bool valor = false;         // args[i] is the value of the option before
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        // Help before anything else, wherever it is asked: the command's
        // if one was named before.
        if (args[i] == "-h" || args[i] == "--help")
            return mensajes::local(orden ? orden->help() : app_.help());
        const bool es_valor = valor;
        valor = false;
        const auto igual = args[i].find('=');
        const std::string nombre = args[i].substr(0, igual);
        const CLI::Option *op = es_opcion(args[i]) ? buscar_opcion(app_, nombre) : nullptr;
        if (es_valor)
            continue;
        if (op) {
            valor = igual == std::string::npos && op->get_expected_min() > 0;
        } else if (!orden) {
            for (CLI::App *s : subs_)
                if (s->get_name() == args[i])
                    orden = s;
        }
        // "--device=" is an empty value (CLI11 would take the next
        // argument instead).
        if (args[i].rfind("--", 0) == 0 && igual + 1 == args[i].size() && op && op->get_expected_min() > 0) {
            args[i] = nombre;
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "");
            ++i;
        }
    }
    std::reverse(args.begin(), args.end());  // as CLI11 takes them
    try {
        app_.parse(args);
    } catch (const CLI::ParseError &e) {
        // --json counts for the failure's document.
        en_json = app_.get_option("--json")->count() > 0;
        uso_de(app_, e);
    }
    o_.dispositivos = en_orden(app_, cortas_, largas_);
    if (o_.dispositivos.empty()) {
        const char *e = std::getenv("DARVEL_DEVICE");
        o_.dispositivos.push_back((e && *e) ? e : DARVEL_DISPOSITIVO);
    }
    return std::nullopt;
}

const DefOrden *Argumentos::orden() const
{
    for (std::size_t i = 0; i < tabla_.size(); ++i)
        if (subs_[i]->parsed())
            return &tabla_[i];
    return nullptr;
}

bool Argumentos::dada(const char *opcion) const
{
    for (std::size_t i = 0; i < tabla_.size(); ++i)
        if (subs_[i]->parsed())
            if (const CLI::Option *op = subs_[i]->get_option_no_throw(opcion); op && op->count())
                return true;
    return false;
}

void Argumentos::sin_repetidos() const
{
    herramienta::sin_repetidos(o_.dispositivos);
}

}  // namespace herramienta
