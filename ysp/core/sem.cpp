#include "ysp/core/sem.h"

static constexpr long ns_per_s = 1000000000L;

void ysp_sem_deadline(const struct timespec *now, int ms, struct timespec *deadline)
{
    long extra = (long)(ms % 1000) * 1000000L;
    long left = ns_per_s - now->tv_nsec;
    deadline->tv_sec = now->tv_sec + ms / 1000;
    /* Carry also when the extra time fills the second exactly: tv_nsec of one
     * whole second is refused by sem_timedwait. */
    if (extra >= left) {
        deadline->tv_sec += 1;
        deadline->tv_nsec = extra - left;
    } else {
        deadline->tv_nsec = now->tv_nsec + extra;
    }
}

int ysp_sem_acquire(sem_t *sem, int ms)
{
    if (ms < 0)
        return sem_wait(sem);
    struct timespec now, deadline;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    ysp_sem_deadline(&now, ms, &deadline);
    return sem_timedwait(sem, &deadline);
}

int ysp_sem_release(sem_t *sem, int n)
{
    for (int i = 0; i < n; ++i) {
        int ret = sem_post(sem);
        if (ret != 0)
            return ret;
    }
    return 0;
}
