// The consistency tester's configuration: the input as the "./cfg" item of
// a generated pack, with a small played signal beside it; a configuration
// that loads runs one short test end to end.
#include <string>
#include <vector>

#include "app/consist.h"
#include "fuzz/harness.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/wavfile.h"

namespace consist_cfg_fuzz {

namespace {

// The static makes the file once per process, on the first call. The target ignores the returned
// path and calls this only so that play.wav exists, where a configuration can name it without a
// directory because scratch_dir makes the scratch directory current.
const std::string &played_wav()
{
    static const std::string path = [] {
        std::vector<short> x(64);
        // A fixed pattern, the same in each run: sample 0 is 0 and sample 1 is 2654435761 >> 19 =
        // 5062.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = (short)((i * 2654435761u) >> 19);
        wavehdr_t h;
        wavehdr_init(&h);
        wavehdr_set_fmt(&h, 1, 16000, 2);
        // The size is in bytes, 64 samples * 2 = 128, and has to match the sample data appended
        // below.
        wavehdr_set_size(&h, (int64_t)x.size() * 2);
        unsigned char head[WAVEHDR_BYTES];
        wavehdr_to_bytes(&h, head);
        std::string bytes = std::string((const char *)head, WAVEHDR_BYTES) +
                            std::string((const char *)x.data(), x.size() * 2);
        return yspfuzz::write_input("play.wav", (const uint8_t *)bytes.data(), bytes.size());
    }();
    return path;
}

} // namespace

YSP_FUZZ_TARGET(consist_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    played_wav();
    std::string pack = ysptest::pack_bytes(2, {{"./cfg", std::string((const char *)data, size)}});
    std::string path = yspfuzz::write_input("consist.pack", (const uint8_t *)pack.data(), pack.size());
    ysp_consist_cfg_t *cfg = ysp_consist_cfg_new_bin(path.c_str());
    if (!cfg)
        return 0;
    if (ysp_consist_t *t = ysp_consist_new(cfg)) {
        const int n = cfg->channel + cfg->spchannel, frames = 48;
        std::vector<short> x((size_t)n * frames);
        // Loud spikes over a low signal: index 3, 10, 17 and so on hold 30000, the others stay
        // within -1000 to 1000, so index 1 is 97 - 1000 = -903.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = (short)(i % 7 == 3 ? 30000 : (int)(i * 97 % 2001) - 1000);
        ysp_consist_feed2(t, x.data(), frames, 1);
        // The tester goes first, while the configuration it was built from still exists.
        ysp_consist_delete(t);
    }
    ysp_consist_cfg_delete_bin(cfg);
    return 0;
}

} // namespace consist_cfg_fuzz
