// Every text that darvel prints for people, in one place.  Spanish, written
// here in UTF-8 and printed in the character set of the user's locale (see
// local()).  The machine formats (PING lines, the identification line, the
// hex dump, JSON, watch lines) are not here: they stay as scripts read them.
#pragma once

#include "registros.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace mensajes {

// Usage and help.  The help is made of these: the head, each option's
// line (the -d one with the build's default device), the commands' lines
// and the foot (with the formats' names).
inline constexpr char kUso[] = "uso: darvel [OPCIONES] ORDEN [ARGUMENTOS]  (darvel --help: ayuda)\n";
inline constexpr char kAyudaCabeza[] =
    "uso: darvel [OPCIONES] ORDEN [ARG...]   (placas por la línea serie; darvel(1))\n";
inline constexpr char kAyudaDevice[] =
    "ruta, tcp|rfc2217|darvel://H:P, usb:VID:PID, serie:SERIE,\n"
    "ubicacion:, placa:; varias; o $DARVEL_DEVICE o %s";
inline constexpr char kAyudaJson[] = "un documento JSON en la salida en lugar de texto";
inline constexpr char kAyudaRetries[] = "intentos de más si no hay respuesta o es mala (2; 0..10)";
inline constexpr char kAyudaWait[] = "esperar a que exista y quede libre, hasta SEG (0)";
inline constexpr char kAyudaTimeout[] = "límite de la respuesta de la placa (100; 1..60000)";
inline constexpr char kAyudaShared[] = "línea compartida con otros programas, por petición";
inline constexpr char kAyudaReconnect[] = "si se corta, esperar hasta SEG a que vuelva y seguir (0)";
inline constexpr char kAyudaLatencia[] = "no bajar la latencia del adaptador USB";
inline constexpr char kAyudaReset[] = "D0/D1 DTR, R0/R1 RTS, W+SEG, con |; --no-reset: no tocarlas";
inline constexpr char kMalReset[] = "--reset: el paso «%s» no es D0, D1, R0, R1 ni W y segundos (0..60)";
inline constexpr char kReinicio[] = "no se puede reiniciar la placa por %s: %s";
inline constexpr char kAyudaQuiet[] = "sin barra ni resumen; --json: en JSON; --version; -h: ayuda";
inline constexpr char kAyudaOrdenes[] = "Órdenes (darvel ORDEN --help: sus opciones):\n";
// darvel ORDEN --help: its line and what it does, then its options.
inline constexpr char kAyudaOrden[] = "uso: darvel [OPCIONES] %s\n%s\n";
inline constexpr char kAyudaPing[] = "N PING (1), SEG segundos entre ellos (0)";
inline constexpr char kAyudaId[] = "la línea de identificación de la placa";
inline constexpr char kAyudaLoad[] = "N bytes desde DIR (1), o a FICH";
inline constexpr char kAyudaStore[] = "escribe bytes desde DIR";
inline constexpr char kAyudaUpload[] = "escribe FICH y lo relee";
inline constexpr char kAyudaWatch[] = "una línea por cambio del byte en DIR (0.1 s)";
inline constexpr char kAyudaPorts[] = "los puertos serie; con --probe, la placa de cada uno";
inline constexpr char kAyudaServe[] = "sirve DISP a darvel:// (127.0.0.1:7650)";
// The help's last lines: the first, which names the formats (%s), is
// wrapped to the help's width by envolver(); the exit statuses follow.
inline constexpr char kAyudaPie[] = "Números en decimal o 0x hexadecimal; FORMATO: %s.";
inline constexpr char kAyudaSalidas[] =
    "Salida: 0 bien, 1 sin respuesta, 2 respuesta mala o diferencia, 64 uso,\n"
    "65 fichero malo, 66 ilegible, 74 dispositivo o salida, 75 línea ocupada.\n";

// Usage errors: one line behind "darvel: ".
inline constexpr char kFaltaOrden[] = "falta la orden";
inline constexpr char kFaltaArgumento[] = "falta %s";
inline constexpr char kSobraArgumento[] = "sobra el argumento %s";
inline constexpr char kOrdenDesconocida[] = "orden desconocida: %s";
inline constexpr char kOpcionDesconocida[] = "opción desconocida: %s";
inline constexpr char kFaltaValor[] = "falta el valor de %s";
inline constexpr char kSobraValor[] = "%s no lleva valor";
inline constexpr char kLineaMal[] = "la línea de órdenes no se entiende";
inline constexpr char kDispositivoVacio[] = "%s: la ruta del dispositivo está vacía";
inline constexpr char kNoNumero[] = "%s no es un número (decimal, o hexadecimal con 0x): %s";
inline constexpr char kNoSegundos[] = "%s no es un número de segundos: %s";
inline constexpr char kMalDireccion[] = "dirección fuera de 0..0xFFFF: %s";
inline constexpr char kMalByte[] = "byte fuera de 0..255: %s";
inline constexpr char kMalCuenta[] = "cantidad fuera de 1..65536: %s";
inline constexpr char kMalRango[] = "0x%04x + %u pasa de 0x10000";
inline constexpr char kMalReintentos[] = "reintentos fuera de 0..10: %s";
inline constexpr char kMalVeces[] = "número de veces fuera de 1..%u: %s";
inline constexpr char kMalSegundos[] = "segundos fuera de 0..%g: %s";
// What kNoNumero and kNoSegundos name.
inline constexpr char kLaDireccion[] = "la dirección";
inline constexpr char kLaCantidad[] = "la cantidad";
inline constexpr char kElByte[] = "el byte";
inline constexpr char kLosReintentos[] = "el número de reintentos";
inline constexpr char kLasVeces[] = "el número de veces";
inline constexpr char kElIntervalo[] = "el intervalo";
inline constexpr char kLaEspera[] = "la espera";
inline constexpr char kLaReconexion[] = "la espera de la reconexión";
inline constexpr char kElLimite[] = "el límite de respuesta";
inline constexpr char kMalLimite[] = "límite de respuesta fuera de 1..60000 ms: %s";
inline constexpr char kMalFormato[] = "formato desconocido (%s): %s";
inline constexpr char kAddrSinBin[] = "--addr sólo vale para ficheros bin";
inline constexpr char kSalidaVarios[] = "load -o sólo vale con un dispositivo";
inline constexpr char kDispositivoRepetido[] = "el dispositivo %s se ha dado dos veces";
inline constexpr char kMismoDispositivo[] = "%s y %s son el mismo dispositivo";
inline constexpr char kMalEscucha[] = "dirección de escucha mal escrita ([HOST:]PUERTO): %s";
inline constexpr char kMalRed[] = "red mal escrita (DIRECCIÓN[/BITS]): %s";
inline constexpr char kMalClientes[] = "número de clientes fuera de 1..1024: %s";
inline constexpr char kLosClientes[] = "el número de clientes";
inline constexpr char kLaInactividad[] = "la inactividad";

// Files.
inline constexpr char kFicheroAusente[] = "no se puede leer %s: %s";
inline constexpr char kFicheroMalLinea[] = "%s:%zu: %s";
inline constexpr char kFicheroMal[] = "%s: %s";
inline constexpr char kSalidaMal[] = "no se puede escribir %s: %s";
inline constexpr char kGrande[] = "%s: más de %zu bytes, más de lo que cabe en la placa";
// The file, the formats that show in a file's content ("un S-record ni
// Intel HEX"), what a binary file is.
inline constexpr char kSinFormato[] = "%s: no es %s (%s: -f bin o la extensión .bin)";
inline constexpr char kElf[] =
    "%s: es un fichero ELF, no una imagen de memoria (conviértalo con objcopy -O srec)";
inline constexpr char kSalidaEstandar[] = "no se puede escribir la salida estándar: %s";
inline constexpr char kDispositivo[] = "no se puede abrir el dispositivo %s: %s";
inline constexpr char kOcupado[] = "%s está en uso por el proceso %ld (%s)";
inline constexpr char kOcupadoSinOrden[] = "%s está en uso por el proceso %ld";
inline constexpr char kOcupadoSinQuien[] = "%s está en uso por otro programa";
inline constexpr char kEsperando[] = "esperando hasta %g s a que quede libre";
inline constexpr char kEsperandoQueAparezca[] = "esperando hasta %g s a que aparezca %s";
inline constexpr char kLineaPerdida[] = "se perdió la línea %s; esperando hasta %g s a que vuelva";
inline constexpr char kLineaVuelta[] = "la línea %s ha vuelto; sigue";
inline constexpr char kNoEscucha[] = "no se puede escuchar en %s: %s";
inline constexpr char kSirviendo[] = "%s: sirviendo en %s";

// The board.  Why a request failed: the words of the line's errno
// (dv_razon(): ETIMEDOUT, EBADMSG, EPIPE, any other) and the request.
inline constexpr char kSinRespuesta[] = "%s (%s, %d intento%s)";
inline constexpr char kRespuestaInesperada[] = "%s a %s (%d intento%s)";
// The same, with the byte that the board sent in place of the answer letter.
inline constexpr char kRespuestaInesperadaByte[] = "%s 0x%02x a %s (%d intento%s)";
inline constexpr char kLineaCerrada[] = "%s en %s";
inline constexpr char kErrorLinea[] = "error de la línea en %s: %s";
inline constexpr char kDiferencia[] =
    "diferencia en 0x%04x: escrito 0x%02x, leído 0x%02x";
inline constexpr char kParcialEscritos[] = "escritos %zu de %zu bytes antes de parar";
inline constexpr char kParcialLeidos[] = "leídos %zu de %zu bytes antes de parar";
inline constexpr char kParcialComprobados[] =
    "escritos %zu bytes; comprobados %zu de %zu antes de parar";

// Summaries on standard error (not with -q).
inline constexpr char kResumenPing[] = "%u PING: %u respondidos, %u sin respuesta, %u erróneos";
inline constexpr char kResumenLeidos[] = "%zu bytes leídos desde 0x%04x en %.2f s";
inline constexpr char kResumenGuardados[] = "%zu bytes leídos desde 0x%04x a %s (%s)";
inline constexpr char kResumenEscritos[] = "%zu bytes escritos desde 0x%04x%s";
inline constexpr char kResumenSubidos[] = "%s: %zu bytes en %zu bloque%s escritos%s en %.2f s";
inline constexpr char kYComprobados[] = " y comprobados";

// A run cut short by a signal: what it had done.
inline constexpr char kInterrumpido[] = "interrumpido: %s";
inline constexpr char kInterno[] = "error interno: %s";

// The progress bar: what, done, total, bar, bytes/s, time left.
inline constexpr char kProgreso[] = "%s %zu/%zu bytes [%s] %.0f B/s, quedan %s";
inline constexpr char kLeyendo[] = "leyendo";
inline constexpr char kEscribiendo[] = "escribiendo";
inline constexpr char kComprobando[] = "comprobando";
inline constexpr char kPlacas[] = "%zu placas";

// The operation named in board failures.
inline constexpr char kOpPing[] = "PING";
inline constexpr char kOpId[] = "ID";
inline constexpr char kOpLoad[] = "LOAD de 0x%04x";
inline constexpr char kOpStore[] = "STORE de 0x%04x";

// Ports, selectors and the latency timer (puertos.h).
inline constexpr char kPuertos[] = "%zu puertos";
inline constexpr char kSelectorNinguno[] = "ningún puerto responde a %s; los puertos son:";
inline constexpr char kSelectorVarios[] = "%s señala %zu puertos; elija uno con su -d:";
// (A malformed selector: the library's dv_selector_motivo().)

// The reason of a bad file.
const char *fallo(registros::Fallo f);

// printf into a string (UTF-8 like the texts here).
std::string texto(const char *formato, ...) __attribute__((format(printf, 1, 2)));

// `texto` (UTF-8, one paragraph) cut at blanks into lines of at most `ancho`
// characters, each ending in '\n'; a word longer than `ancho` stands alone.
std::string envolver(std::string_view texto, std::size_t ancho);

// Reads the user's locale (setlocale) and its character set; numbers stay
// as the C locale writes them.  Called once, first thing.
void iniciar_locale();
// `s`, UTF-8, in the locale's character set: as it is on a UTF-8 locale,
// else converted (ISO-8859-1 for the C locale, as the console clients
// write).  Bytes that are not UTF-8 (a file's name in another encoding)
// pass unchanged; characters that the set lacks become '?'.
std::string local(const std::string &s);
// Whether the locale's character set is UTF-8.
bool es_utf8();

// "darvel: " + the text + "\n" on standard error, in the locale's set.
void error(const std::string &s);

}  // namespace mensajes
