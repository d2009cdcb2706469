/*
 * Limits the calling thread to a single CPU, reads the mask back from the system and passes each
 * step's outcome to the caller's callback as finished text.
 */
#include "app/cpu_pin.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

namespace {

__attribute__((format(printf, 4, 5))) void say(jrn_cpu_report_f report, void *user, int kind, const char *fmt,
                                               ...)
{
    char text[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    report(user, kind, text);
}

} // namespace

int jrn_cpu_pin(int cpu, jrn_cpu_report_f report, void *user)
{
    say(report, user, JRN_CPU_COUNT, "cpu number=%d", (int)sysconf(_SC_NPROCESSORS_CONF));
    cpu_set_t set;
    CPU_ZERO(&set);
    // The range test keeps CPU_SET inside the set. With cpu = -1 the mask stays empty, which the
    // kernel refuses.
    if (cpu >= 0 && cpu < CPU_SETSIZE)
        CPU_SET(cpu, &set);
    pthread_t self = pthread_self();
    int ret = pthread_setaffinity_np(self, sizeof(set), &set);
    if (ret != 0)
        say(report, user, JRN_CPU_SET_ERROR, "pthread_setaffinity_np error %d!\n", ret);
    // This overwrites the requested set, so the lines below show the mask in force, even after a
    // refused request.
    int got = pthread_getaffinity_np(self, sizeof(set), &set);
    if (got != 0) {
        say(report, user, JRN_CPU_GET_ERROR, "pthread_getaffinity_np error %d!\n", got);
        return -1;
    }
    say(report, user, JRN_CPU_SET_HEAD, "Set returned by pthread_getaffinity_np() contained:\n");
    for (int c = 0; c < 2; ++c)
        if (CPU_ISSET(c, &set))
            say(report, user, JRN_CPU_SET_ITEM, "    CPU %d\n", c);
    return ret != 0 ? -1 : 0;
}
