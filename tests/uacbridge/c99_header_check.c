/* The public header compiles as plain C99, its record has the layout callers
 * rely on, and the shared library links and answers from C. */
#include "st_uac.h"

#include <stdio.h>
#include <string.h>

#define CHECK(cond)                                   \
    do {                                              \
        if (!(cond)) {                                \
            fprintf(stderr, "failed: %s\n", #cond);   \
            return 1;                                 \
        }                                             \
    } while (0)

int main(void)
{
    ST_UAC_Config_t cfg;
    ST_UAC_Handle_t forged;
    ST_UAC_Frame_t frame;

    CHECK(sizeof(ST_UAC_Config_t) == 40);
    CHECK(offsetof(ST_UAC_Config_t, flags) == 4);
    CHECK(offsetof(ST_UAC_Config_t, config) == 8);
    CHECK(offsetof(ST_UAC_Config_t, config.silence_threshold) == 36);

    memset(&cfg, 0, sizeof cfg);
    cfg.card = 2;
    CHECK(ST_UAC_Config_m(&cfg, PCM_IN, 2, 48000, 1024, 4, PCM_FORMAT_S16_LE) == 0);
    CHECK(cfg.card == 2 && cfg.config.stop_threshold == 4096);

    memset(&forged, 0, sizeof forged);
    memset(&frame, 0, sizeof frame);
    CHECK(ST_UAC_SendFrame(&forged, &frame) == -1);
    return 0;
}
