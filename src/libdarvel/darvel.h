/*
 * darvel: the direct board-link library (wire services, names, serial line)
 * for single-threaded programs.
 */
#ifndef DARVEL_H
#define DARVEL_H

#include "dv-tramas.h"
#include "dv-serial.h"

#endif /* DARVEL_H */
