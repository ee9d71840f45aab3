// The table of commands: each row comes from the command's own file.  A
// new command's file is built by itself (the folder's files are found), and
// named here, in its place in the help and the man page: a test
// (prueba_ordenes.cpp) finds a file whose row is not here.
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
