// Number parsers over text that need not end in a NUL.
#include "fuzz/harness.h"
#include "ysp/core/str.h"

namespace str_fuzz {

YSP_FUZZ_TARGET(str)
{
    yspfuzz::Bytes in(data, size);
    int rest = 0;
    volatile int64_t i = ysp_str_atoi(in.data, in.len);
    volatile double d = ysp_str_atof(in.data, in.len);
    volatile int a = ysp_str_atoi2(in.data, in.len, &rest);
    a = ysp_chnstr_atoi(in.data, in.len, &rest);
    (void)i;
    (void)d;
    (void)a;
    return 0;
}

} // namespace str_fuzz
