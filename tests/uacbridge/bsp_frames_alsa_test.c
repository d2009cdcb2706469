/* Sends descriptors by value from C, so the call crosses the C ABI the way a
 * program on the device makes it. */
#include "bsp_uac.h"

#include <string.h>

int send_frames_from_c(const char *const *payloads, const uint32_t *sizes, int count)
{
    for (int i = 0; i < count; ++i) {
        BSP_UacFrame_t frame;
        memset(&frame, 0x5A, sizeof frame);
        frame.data = (void *)payloads[i];
        frame.bytes = sizes[i];
        if (BSP_UacSendFrame(frame) != 0)
            return -1;
    }
    return 0;
}
