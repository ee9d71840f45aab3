/*
 * darvelh: the threaded board-link library (engine-backed calls, names,
 * serial line); the header of libdarvelh.
 */
#ifndef DARVELH_H
#define DARVELH_H

#include "dv-motor.h"
#include "dv-serial.h"

#endif /* DARVELH_H */
