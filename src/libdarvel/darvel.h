/**
 * @file darvel.h
 * @brief darvel: the direct board-link calls for single-threaded programs.
 *        Includes dv-tramas.h, then dv-serial.h.
 *
 * The wire services, the identification names and the serial line, without
 * the engine.  The calls are those of libdarvelh (link it as darvelh.h
 * says); a program that includes only this header never starts a thread.
 * The services take no lock: one exchange at a time on the line.
 *
 * @since 1.0.1
 */
#ifndef DARVEL_H
#define DARVEL_H

#include "dv-tramas.h"
#include "dv-serial.h"
#include "dv-linea.h"
#include "dv-puertos.h"

#endif /* DARVEL_H */
