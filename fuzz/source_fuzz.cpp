// Byte sources over a string: tokens, numbers and float blocks, text and
// binary, as the model-file readers pull them.
#include "fuzz/harness.h"
#include "ysp/core/source.h"

namespace source_fuzz {

YSP_FUZZ_TARGET(source)
{
    if (size < 1)
        return 0;
    yspfuzz::Bytes in(data + 1, size - 1);
    ysp_source_t src;
    ysp_source_init_str(&src, in.data, in.len);
    if (data[0] & 1)
        src.flags ^= YSP_SOURCE_SWAP;
    ysp_strbuf_t *buf = ysp_strbuf_new(16, 0.5f);
    float f[8];
    for (int step = 0; step < 4096; ++step) {
        int v = 0;
        double d = 0.0;
        int r;
        // Bits 1 to 7 of the first byte shift the cycle of readers: a value of 6 starts at case 3.
        switch (((data[0] >> 1) + step) & 7) {
        case 0: r = ysp_source_read_string(&src, buf); break;
        case 1: r = ysp_source_atoi(&src, &v); break;
        case 2: r = ysp_source_atof(&src, &d); break;
        // The count runs from 1 to 8, the size of f.
        case 3: r = ysp_source_read_float(&src, f, 1 + step % 8, step & 1); break;
        case 4: r = ysp_source_read_float_little(&src, f, 1 + step % 8, step & 1); break;
        default: r = ysp_source_read_char(&src) == -1 ? -1 : 0; break;
        }
        // A failed read consumes one more character, so refused text cannot stall the loop; it
        // ends early only when that read finds nothing left.
        if (r != 0 && ysp_source_read_char(&src) == -1)
            break;
    }
    ysp_strbuf_delete(buf);
    ysp_source_clean_str(&src);
    return 0;
}

} // namespace source_fuzz
