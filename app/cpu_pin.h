#ifndef APP_CPU_PIN_H
#define APP_CPU_PIN_H

/* Pinning the calling thread to one CPU, for the threads that must not
 * share a core. Each caller has its own place for the report lines, so they
 * go to a callback: the kind tells which line it is, the text is complete
 * (with its newline where it has one). */

enum {
    JRN_CPU_COUNT = 0,     /* "cpu number=%d": processors configured */
    JRN_CPU_SET_ERROR = 1, /* "pthread_setaffinity_np error %d!\n" */
    JRN_CPU_GET_ERROR = 2, /* "pthread_getaffinity_np error %d!\n" */
    JRN_CPU_SET_HEAD = 3,  /* "Set returned by pthread_getaffinity_np() contained:\n" */
    JRN_CPU_SET_ITEM = 4,  /* "    CPU %d\n", for CPU 0 and 1 only */
};

typedef void (*jrn_cpu_report_f)(void *user, int kind, const char *text);

/* Applies the set {cpu} (empty for cpu < 0 or >= 1024) to the calling
 * thread, reads it back and reports. 0, or -1 when the set could not be
 * applied or read; the thread keeps running either way. */
int jrn_cpu_pin(int cpu, jrn_cpu_report_f report, void *user);

#endif
