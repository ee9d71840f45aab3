// Every text that darvel prints for people, in one place.  Spanish, with the
// accented letters as ISO-8859-1 bytes like the console clients.  The
// machine formats (PING lines, the identification line, the hex dump, JSON,
// watch lines) are not here: they stay as scripts read them.
#pragma once

#include "registros.h"

#include <string>

namespace mensajes {

// Usage and help; %s is the build's default device.
inline constexpr char kUso[] = "uso: darvel [OPCIONES] ORDEN [ARGUMENTOS]  (darvel --help: ayuda)\n";
inline constexpr char kAyuda[] =
    "uso: darvel [OPCIONES] ORDEN [ARGUMENTOS]\n"
    "Maneja una placa darvel por la l\xEDnea serie, una orden por llamada.\n"
    "\n"
    "Opciones (antes de la orden):\n"
    "  -d, --device RUTA  dispositivo serie; si no, $DARVEL_DEVICE; si no,\n"
    "                     %s\n"
    "      --json         un documento JSON en la salida en lugar de texto\n"
    "  -r, --retries N    intentos de m\xE1s si no hay respuesta o es mala (2; 0..10)\n"
    "  -q, --quiet        sin barra de progreso ni resumen\n"
    "  -h, --help         esta ayuda\n"
    "      --version      la versi\xF3n\n"
    "\n"
    "\xD3rdenes:\n"
    "  ping [-c N] [-i SEG]   N PING (1), SEG segundos entre ellos (0)\n"
    "  id                     la l\xEDnea de identificaci\xF3n de la placa\n"
    "  load DIR [N] [-o FICH] [-f FORMATO]  N bytes desde DIR (1), o a FICH\n"
    "  store DIR BYTE... [--verify]         escribe bytes desde DIR\n"
    "  upload FICH [-f FORMATO] [--addr DIR] [--no-verify]\n"
    "                         escribe un S-record, Intel HEX o bin y lo relee\n"
    "  watch DIR [-i SEG] [-c N]  una l\xEDnea por cambio del byte en DIR (0.1 s)\n"
    "\n"
    "N\xFAmeros en decimal o 0x hexadecimal; FORMATO: bin, s19 o ihex.\n"
    "Salida: 0 bien, 1 sin respuesta, 2 respuesta mala o diferencia, 64 uso,\n"
    "65 fichero malo, 66 fichero ausente, 74 dispositivo.  M\xE1s en darvel(1).\n";

// Usage errors: one line behind "darvel: ".
inline constexpr char kFaltaOrden[] = "falta la orden";
inline constexpr char kFaltaArgumento[] = "falta %s";
inline constexpr char kSobraArgumento[] = "sobra el argumento %s";
inline constexpr char kMalArgumento[] = "argumentos incorrectos (%s)";
inline constexpr char kMalDireccion[] = "direcci\xF3n fuera de 0..0xFFFF: %s";
inline constexpr char kMalByte[] = "byte fuera de 0..255: %s";
inline constexpr char kMalCuenta[] = "cantidad fuera de 1..65536: %s";
inline constexpr char kMalRango[] = "0x%04x + %u pasa de 0x10000";
inline constexpr char kMalReintentos[] = "reintentos fuera de 0..10: %s";
inline constexpr char kMalVeces[] = "n\xFAmero de veces fuera de 1..%u: %s";
inline constexpr char kMalSegundos[] = "segundos fuera de 0..%g: %s";
inline constexpr char kMalFormato[] = "formato desconocido (bin, s19 o ihex): %s";
inline constexpr char kAddrSinBin[] = "--addr s\xF3lo vale para ficheros bin";

// Files.
inline constexpr char kFicheroAusente[] = "no se puede leer %s: %s";
inline constexpr char kFicheroMalLinea[] = "%s:%zu: %s";
inline constexpr char kFicheroMal[] = "%s: %s";
inline constexpr char kSalidaMal[] = "no se puede escribir %s: %s";
inline constexpr char kDispositivo[] = "no se puede abrir el dispositivo %s: %s";

// The board.
inline constexpr char kSinRespuesta[] = "la placa no responde (%s, %d intento%s)";
inline constexpr char kRespuestaMala[] = "respuesta incorrecta de la placa (%s, %d intento%s)";
inline constexpr char kDiferencia[] =
    "diferencia en 0x%04x: escrito 0x%02x, le\xED" "do 0x%02x";
inline constexpr char kParcialEscritos[] = "escritos %zu de %zu bytes antes de parar";
inline constexpr char kParcialLeidos[] = "le\xED" "dos %zu de %zu bytes antes de parar";
inline constexpr char kParcialComprobados[] =
    "escritos %zu bytes; comprobados %zu de %zu antes de parar";

// Summaries on standard error (not with -q).
inline constexpr char kResumenPing[] = "%u PING: %u respondidos, %u sin respuesta, %u err\xF3neos";
inline constexpr char kResumenLeidos[] = "%zu bytes le\xED" "dos desde 0x%04x en %.2f s";
inline constexpr char kResumenGuardados[] = "%zu bytes le\xED" "dos desde 0x%04x a %s (%s)";
inline constexpr char kResumenEscritos[] = "%zu bytes escritos desde 0x%04x%s";
inline constexpr char kResumenSubidos[] = "%s: %zu bytes en %zu bloque%s escritos%s en %.2f s";
inline constexpr char kYComprobados[] = " y comprobados";

// The progress bar: what, done, total, bar, bytes/s, time left.
inline constexpr char kProgreso[] = "\r%s %zu/%zu bytes [%s] %.0f B/s, quedan %s ";
inline constexpr char kLeyendo[] = "leyendo";
inline constexpr char kEscribiendo[] = "escribiendo";
inline constexpr char kComprobando[] = "comprobando";

// The operation named in board failures.
inline constexpr char kOpPing[] = "PING";
inline constexpr char kOpId[] = "ID";
inline constexpr char kOpLoad[] = "LOAD de 0x%04x";
inline constexpr char kOpStore[] = "STORE de 0x%04x";

// The reason of a bad file.
const char *fallo(registros::Fallo f);

// printf into a string.
std::string texto(const char *formato, ...) __attribute__((format(printf, 1, 2)));

// "darvel: " + the text + "\n" on standard error.
void error(const std::string &s);

}  // namespace mensajes
