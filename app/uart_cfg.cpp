#include "app/uart_cfg.h"

#include <stdio.h>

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
    ysp_cfg_value_string(section, "dev", &cfg->dev);
    ysp_cfg_value_int(section, "baude", &cfg->baude);
    ysp_cfg_value_int(section, "c_flow", &cfg->c_flow);
    ysp_cfg_value_int(section, "bits", &cfg->bits);
    ysp_cfg_value_int(section, "parity", &cfg->parity);
    ysp_cfg_value_int(section, "stop", &cfg->stop);
    ysp_cfg_value_int(section, "step_size", &cfg->step_size);
    ysp_cfg_value_int(section, "read_buf_size", &cfg->read_buf_size);
    printf("dev=%.*s\n", cfg->dev.len > 0 ? cfg->dev.len : 0, cfg->dev.data ? cfg->dev.data : "");
    fflush(stdout);
    return 0;
}

int jrn_uart_cfg_update(jrn_uart_cfg_t *)
{
    return 0;
}
