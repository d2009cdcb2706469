#ifndef YSP_CORE_SEM_H
#define YSP_CORE_SEM_H
#include <semaphore.h>
#include <time.h>

/* Counting-semaphore helpers. A wait with a time-out waits against the
 * realtime clock, so setting the system clock moves pending deadlines. */

/* ms < 0 waits without limit. 0 when taken; non-zero on time-out,
 * interruption or any other failure. */
int ysp_sem_acquire(sem_t *sem, int ms);
/* Posts n times; the first failing post's result is returned. */
int ysp_sem_release(sem_t *sem, int n);

/* The absolute deadline ms milliseconds after now (ms >= 0), normalised so
 * that tv_nsec stays below one second. */
void ysp_sem_deadline(const struct timespec *now, int ms, struct timespec *deadline);

#endif
