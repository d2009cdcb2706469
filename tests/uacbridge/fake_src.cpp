/*
 * Stands in for the converter's four calls at link time, driven by one shared State: calls log
 * their arguments or bump a counter there, then answer with what the test has set.
 */
#include "fake_src.h"

#include "src_linux.h"

namespace fake_src {

State &state()
{
    static State s;
    return s;
}

void reset() { state() = State(); }

} // namespace fake_src

extern "C" {

unsigned int IaaSrc_GetBufferSize(int mode, int channels, int src_arg, int in_khz)
{
    fake_src::state().size_calls.push_back({mode, channels, src_arg, in_khz});
    return fake_src::state().buffer_size;
}

IaaSrc_Handle IaaSrc_Init(char *work_buffer, const IaaSrc_Params *p)
{
    fake_src::State &s = fake_src::state();
    s.init_params.push_back({p->in_khz, p->mode, p->one, p->channels, p->src_arg});
    s.init_buffers.push_back(work_buffer);
    // The handle is just a non-null address inside the caller's buffer, so release has nothing to
    // free.
    return s.init_fails ? nullptr : work_buffer + 16;
}

int IaaSrc_Run(IaaSrc_Handle, const short *, short *out, int *count)
{
    fake_src::State &s = fake_src::state();
    ++s.runs;
    // next_sample runs on between calls: 0 to 319 first, then 320 to 639.
    for (int i = 0; i < s.run_count; ++i)
        out[i] = s.next_sample++;
    *count = s.run_count;
    return s.run_result;
}

int IaaSrc_Release(IaaSrc_Handle)
{
    ++fake_src::state().releases;
    return fake_src::state().release_result;
}

} // extern "C"
