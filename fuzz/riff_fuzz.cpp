// WAV files: the header walk and the per-channel split of the samples.
#include "fuzz/harness.h"
#include "ysp/core/riff.h"
#include "ysp/core/strbuf.h"

namespace riff_fuzz {

YSP_FUZZ_TARGET(riff)
{
    std::string path = yspfuzz::write_input("in.wav", data, size);
    ysp_riff_t reader;
    if (ysp_riff_open(&reader, path.c_str()) == 0)
        fclose(reader.file);
    int channels = 0;
    ysp_strbuf_t **bufs = ysp_riff_read_channel(path.c_str(), &channels);
    if (bufs)
        ysp_strbufs_delete(bufs, channels);
    return 0;
}

} // namespace riff_fuzz
