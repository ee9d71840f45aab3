/**
 * @file dv-api.h
 * @brief dv-api: the mark of the library's exported calls.
 *
 * The library is built with hidden visibility; DV_API makes a call part of
 * its public interface.  Users need not define anything.
 *
 * @since 1.1.0
 */
#ifndef DV_API_H
#define DV_API_H

#ifndef DV_API
#if defined(__GNUC__)
#define DV_API __attribute__((visibility("default")))
#else
#define DV_API
#endif
#endif

#endif /* DV_API_H */
