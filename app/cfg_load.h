#ifndef APP_CFG_LOAD_H
#define APP_CFG_LOAD_H
#include "ysp/core/main_cfg.h"

/* Loads a configuration record of type T from a text file through its four
 * typed operations: jrn_cfg_load<jrn_uart_cfg_t, jrn_uart_cfg_init,
 * jrn_uart_cfg_clean, jrn_uart_cfg_update_local, jrn_uart_cfg_update>(path).
 * Null when loading fails. */
template <class T, int (*Init)(T *), int (*Clean)(T *), int (*Local)(T *, ysp_local_cfg_t *),
          int (*Update)(T *)>
ysp_main_cfg_t *jrn_cfg_load(const char *path)
{
    return ysp_main_cfg_new(
        (int)sizeof(T), [](void *c) { return Init((T *)c); }, [](void *c) { return Clean((T *)c); },
        [](void *c, ysp_local_cfg_t *s) { return Local((T *)c, s); },
        [](void *c) { return Update((T *)c); }, path);
}

#endif
