/*
 * Ends its main while the engine and four calling threads are still at
 * work: the threads call the engine in a loop, main waits until they have
 * been served a few times, prints "saliendo" and returns 7.  The process must
 * then end at once with that status.
 *
 *   salida-motor DEVICE
 */
#define _POSIX_C_SOURCE 200809L

#include <darvelh.h>

#include <pthread.h>
#include <stdio.h>
#include <time.h>

static pthread_mutex_t cuenta_mutex = PTHREAD_MUTEX_INITIALIZER;
static int vueltas = 0;

static void *llamar(void *arg)
{
    const int dir = *(const int *)arg;
    int valor = 0;
    for (;;) {
        dvm_ping();
        dvm_store(dir, dir & 0xFF);
        dvm_load(dir, &valor);
        pthread_mutex_lock(&cuenta_mutex);
        vueltas++;
        pthread_mutex_unlock(&cuenta_mutex);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    static int dirs[4] = {0x100, 0x101, 0x102, 0x103};
    const struct timespec pausa = {0, 5000000};
    pthread_t hilos[4];
    int fd, i, hechas = 0;

    if (argc < 2)
        return 2;
    fd = dv_serial_open(argv[1]);
    if (fd < 0)
        return 3;
    dvm_motor_init(fd);
    for (i = 0; i < 4; i++)
        if (pthread_create(&hilos[i], NULL, llamar, &dirs[i]) != 0)
            return 4;

    for (i = 0; i < 2000 && hechas < 4; i++) {
        nanosleep(&pausa, NULL);
        pthread_mutex_lock(&cuenta_mutex);
        hechas = vueltas;
        pthread_mutex_unlock(&cuenta_mutex);
    }
    if (hechas < 4)
        return 5;
    printf("saliendo\n");
    return 7;
}
