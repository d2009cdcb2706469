/*
 * Gives the serial-line settings their defaults and then reads one configuration section over
 * them, the integers through a table of key names and member pointers. Init has to come first,
 * since it overwrites the whole struct, dev included.
 */
#include "app/uart_cfg.h"

#include <stdio.h>

#include "app/cfg_load.h"
#include "ysp/core/cfg_value.h"

int jrn_uart_cfg_init(jrn_uart_cfg_t *cfg)
{
    *cfg = jrn_uart_cfg_t{};
    cfg->baude = 115200;
    cfg->c_flow = 0;
    cfg->bits = 8;
    cfg->parity = 0;
    cfg->stop = 1;
    cfg->step_size = 1536;
    cfg->read_buf_size = 32;
    return 0;
}

int jrn_uart_cfg_clean(jrn_uart_cfg_t *)
{
    return 0;
}

int jrn_uart_cfg_update_local(jrn_uart_cfg_t *cfg, ysp_local_cfg_t *section)
{
    static const jrn_cfg_int_key<jrn_uart_cfg_t> ints[] = {
        {"baude", &jrn_uart_cfg_t::baude},
        {"c_flow", &jrn_uart_cfg_t::c_flow},
        {"bits", &jrn_uart_cfg_t::bits},
        {"parity", &jrn_uart_cfg_t::parity},
        {"stop", &jrn_uart_cfg_t::stop},
        {"step_size", &jrn_uart_cfg_t::step_size},
        {"read_buf_size", &jrn_uart_cfg_t::read_buf_size},
    };
    ysp_cfg_value_string(section, "dev", &cfg->dev);
    const int ret = jrn_cfg_value_ints(section, cfg, ints);
    // The length bounds the print, so dev needs no terminator here; a negative precision would
    // count as none, hence the clamp to 0.
    printf("dev=%.*s\n", cfg->dev.len > 0 ? cfg->dev.len : 0, cfg->dev.data ? cfg->dev.data : "");
    fflush(stdout);
    return ret;
}

int jrn_uart_cfg_update(jrn_uart_cfg_t *)
{
    return 0;
}
