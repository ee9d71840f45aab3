// The table of commands: each row comes from the command's own file.
#include "ordenes.h"

namespace herramienta {

namespace orden {
DefOrden ping();
DefOrden id();
DefOrden load();
DefOrden store();
DefOrden upload();
DefOrden watch();
DefOrden ports();
DefOrden serve();
}  // namespace orden

std::vector<DefOrden> ordenes()
{
    using namespace orden;
    return {ping(), id(), load(), store(), upload(), watch(), ports(), serve()};
}

}  // namespace herramienta
