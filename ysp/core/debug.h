#ifndef YSP_CORE_DEBUG_H
#define YSP_CORE_DEBUG_H
#include <stdio.h>

/* Every diagnostic is "function:line:" and the message on standard output,
 * flushed at once so a crash right after it still leaves the line behind. */
#define ysp_debug(...)                                                                                       \
    do {                                                                                                     \
        printf("%s:%d:", __FUNCTION__, __LINE__);                                                            \
        printf(__VA_ARGS__);                                                                                 \
        fflush(stdout);                                                                                      \
    } while (0)

#endif
