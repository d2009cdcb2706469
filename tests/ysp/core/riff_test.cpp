/*
 * Checks the RIFF/WAVE reader against files from three sources: sox, byte strings put together
 * here, and the library's own wav writer. Hand-made files are nested from small helpers, with
 * fmt_body inside chunk and the chunks inside riff, then written to a temporary directory.
 * ysp_riff_open parses up to the samples and leaves the file open, while ysp_riff_read_channel
 * returns one buffer per channel. The expected channel data comes from split, which separates the
 * same interleaved bytes independently.
 */
#include "ysp/core/riff.h"

#include "tests/support/tempdir.h"
#include "ysp/core/wavfile.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace riff_test {

namespace {

std::string le16(unsigned v)
{
    return {(char)(v & 0xff), (char)(v >> 8 & 0xff)};
}

std::string le32(uint32_t v)
{
    return le16(v & 0xffff) + le16(v >> 16);
}

// The size field counts the body without the pad byte. A body of 5 bytes is stored with size 5 but
// takes 8 + 6 = 14 bytes, which keeps the next chunk on an even offset.
std::string chunk(const std::string &id, const std::string &body, bool pad = true)
{
    return id + le32((uint32_t)body.size()) + body + (pad && body.size() % 2 ? std::string(1, '\0') : "");
}

std::string fmt_body(unsigned channels, unsigned bits, unsigned rate = 16000)
{
    // Bytes per frame over all channels: 2 channels of 16 bits give 4, and at 16000 Hz a byte rate
    // of 64000.
    const unsigned align = channels * bits / 8;
    return le16(1) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

std::string riff(const std::string &chunks)
{
    // The RIFF size leaves out its own 8-byte header but includes the 4 bytes of "WAVE".
    return "RIFF" + le32((uint32_t)(4 + chunks.size())) + "WAVE" + chunks;
}

/* Frames of distinct bytes: frame f, byte b is f * 16 + b + 1. */
std::string frames(int count, int frame_bytes)
{
    // Values wrap at 256, so the pattern repeats every 16 frames. Bytes within one frame still
    // differ, which is what reveals swapped channels.
    std::string s;
    for (int f = 0; f < count; ++f)
        for (int b = 0; b < frame_bytes; ++b)
            s += (char)(f * 16 + b + 1);
    return s;
}

/* Channel c's samples of interleaved frames. */
std::vector<std::string> split(const std::string &data, int channels, int width)
{
    std::vector<std::string> out(channels);
    const int frame = channels * width;
    // A partial frame at the end is left out, as the reader is expected to do.
    for (size_t at = 0; at + frame <= data.size(); at += frame)
        for (int c = 0; c < channels; ++c)
            out[c] += data.substr(at + c * width, width);
    return out;
}

void write_file(const std::string &path, const std::string &bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a reader opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

/* ysp_riff_read_channel's result as strings; empty with channels -1 for null. */
struct Read {
    int channels = -1;
    std::vector<std::string> data;
    std::vector<int> capacity;
};

Read read_channels(const std::string &path)
{
    Read r;
    int n = -1;
    ysp_strbuf_t **bufs = ysp_riff_read_channel(path.c_str(), &n);
    if (!bufs)
        return r;
    r.channels = n;
    for (int c = 0; c < n; ++c) {
        // pos is the number of bytes filled and length the capacity. Both are copied out before
        // the buffers are deleted below.
        r.data.emplace_back(bufs[c]->data, bufs[c]->pos);
        r.capacity.push_back(bufs[c]->length);
    }
    ysp_strbufs_delete(bufs, n);
    return r;
}

TEST(Riff, ReadsFilesMadeBySox)
{
    TempDir dir;
    const struct {
        int channels, bits;
        const char *encoding;
    } table[] = {{1, 16, "signed"}, {2, 16, "signed"}, {4, 16, "signed"}, {2, 24, "signed"}, {1, 8, "unsigned"}};
    // The raw input has no header, so sox is told the rate, encoding, width and channels. WAV
    // keeps 8-bit samples unsigned, hence the last row; each format then matches its raw bytes and
    // can be compared directly.
    for (auto c : table) {
        const int width = c.bits / 8, count = 1000;
        const std::string raw = frames(count, c.channels * width);
        const std::string in = dir / "in.raw", out = dir / "out.wav";
        write_file(in, raw);
        const std::string cmd = "sox -t raw -r 16000 -e " + std::string(c.encoding) + " -b " + std::to_string(c.bits) +
                                " -c " + std::to_string(c.channels) + " '" + in + "' '" + out + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

        ysp_riff_t r;
        ASSERT_EQ(ysp_riff_open(&r, out.c_str()), 0) << cmd;
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.sample_rate, 16000u);
        EXPECT_EQ(r.bits_per_sample, c.bits);
        EXPECT_EQ(r.data_size, raw.size());
        EXPECT_EQ(r.data_left, raw.size());
        // A successful open hands the file to the caller, who must close it.
        fclose(r.file);

        const Read got = read_channels(out);
        ASSERT_EQ(got.channels, c.channels) << cmd;
        EXPECT_EQ(got.data, split(raw, c.channels, width)) << cmd;
    }
}

TEST(Riff, ReadsHandMadeLayouts)
{
    TempDir dir;
    const std::string stereo10 = frames(10, 4);
    // Each row must yield the samples in its last field, whatever surrounds or follows the data
    // chunk. A data size of 100000 is cut to the 40 bytes present, and a damaged chunk after the
    // samples is not an error.
    const struct {
        const char *what;
        std::string bytes;
        int channels, width;
        std::string data; /* what the channels are split from */
    } table[] = {
        {"plain stereo", riff(chunk("fmt ", fmt_body(2, 16)) + chunk("data", stereo10)), 2, 2, stereo10},
        {"LIST before data",
         riff(chunk("fmt ", fmt_body(2, 16)) + chunk("LIST", "INFOISFT" + le32(4) + "abc") + chunk("data", stereo10)),
         2, 2, stereo10},
        {"odd LIST with its pad byte",
         riff(chunk("fmt ", fmt_body(2, 16)) + chunk("LIST", "odd!!") + chunk("data", stereo10)), 2, 2, stereo10},
        {"18-byte fmt", riff(chunk("fmt ", fmt_body(2, 16) + le16(0)) + chunk("data", stereo10)), 2, 2, stereo10},
        {"data claims more than the file holds",
         riff(chunk("fmt ", fmt_body(2, 16)) + "data" + le32(100000) + stereo10), 2, 2, stereo10},
        {"partial last frame dropped", riff(chunk("fmt ", fmt_body(2, 16)) + chunk("data", stereo10 + "xy")), 2, 2,
         stereo10},
        {"chunks after the data",
         riff(chunk("fmt ", fmt_body(1, 8)) + chunk("data", "abcde") + chunk("LIST", "xyz") + chunk("id3 ", "")), 1, 1,
         "abcde"},
        {"a cut header after the data",
         riff(chunk("fmt ", fmt_body(1, 16)) + chunk("data", stereo10) + "LIS"), 1, 2, stereo10},
        {"a chunk after the data running past the end",
         riff(chunk("fmt ", fmt_body(1, 16)) + chunk("data", stereo10) + "LIST" + le32(0xFFFFFFF8)), 1, 2,
         stereo10},
        {"three channels of 24 bits", riff(chunk("fmt ", fmt_body(3, 24)) + chunk("data", frames(5, 9))), 3, 3,
         frames(5, 9)},
    };
    for (const auto &c : table) {
        const std::string path = dir / "hand.wav";
        write_file(path, c.bytes);
        const Read got = read_channels(path);
        ASSERT_EQ(got.channels, c.channels) << c.what;
        EXPECT_EQ(got.data, split(c.data, c.channels, c.width)) << c.what;
    }

    /* Ten stereo frames: two 20-byte buffers, left samples first. */
    write_file(dir / "s.wav", table[0].bytes);
    const Read s = read_channels(dir / "s.wav");
    ASSERT_EQ(s.channels, 2);
    // Only the first two left samples are spelled out, 01 02 from frame 0 and 11 12 from frame 1.
    // The rest is taken from the result itself, since the table above has already compared it in
    // full.
    EXPECT_EQ(s.data[0], std::string("\x01\x02\x11\x12", 4) + s.data[0].substr(4));
    EXPECT_EQ(s.data[0].size(), 20u);
    EXPECT_EQ(s.data[1].size(), 20u);

    /* An empty data chunk: empty buffers with room to grow. */
    write_file(dir / "e.wav", riff(chunk("fmt ", fmt_body(2, 16)) + chunk("data", "")));
    const Read e = read_channels(dir / "e.wav");
    ASSERT_EQ(e.channels, 2);
    EXPECT_EQ(e.data, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(e.capacity, (std::vector<int>{10240, 10240}));
}

TEST(Riff, OpenStopsAtTheFirstSampleByte)
{
    TempDir dir;
    const std::string path = dir / "o.wav";
    write_file(path, riff(chunk("fmt ", fmt_body(2, 16) + le16(0)) + chunk("LIST", "odd") + chunk("data", "abcdefgh")));
    ysp_riff_t r;
    ASSERT_EQ(ysp_riff_open(&r, path.c_str()), 0);
    EXPECT_EQ(std::string(r.chunk_id, 4), "data");
    EXPECT_EQ(r.fmt_size, 18u);
    // 12 bytes of RIFF header, 8 + 18 of fmt, 8 + 3 + 1 pad of LIST and 8 of data header make 58.
    EXPECT_EQ(r.data_offset, 12 + 26 + 12 + 8);
    EXPECT_EQ(r.data_size, 8u);
    char first[2];
    ASSERT_EQ(fread(first, 1, 2, r.file), 2u);
    EXPECT_EQ(std::string(first, 2), "ab");
    fclose(r.file);
}

TEST(Riff, RefusesBrokenAndHostileFiles)
{
    TempDir dir;
    // Both chunks are valid, so a row that uses them fails for the reason it names.
    const std::string fmt = chunk("fmt ", fmt_body(2, 16)), data = chunk("data", frames(4, 4));
    // Read as a signed 32-bit number, 0xFFFFFFF8 is -8, and skipping by that would lead back to
    // the same chunk header. Before the data such a size must be refused, although the earlier
    // table accepts it after the data.
    const struct {
        const char *what;
        std::string bytes;
    } table[] = {
        {"empty", ""},
        {"short RIFF header", "RIFF" + le32(4)},
        {"not RIFF", "RIFX" + le32(4) + "WAVE" + fmt + data},
        {"not WAVE", "RIFF" + le32(4) + "AVI " + fmt + data},
        {"fmt cut short", riff("fmt " + le32(16) + "abc")},
        {"first chunk is not fmt", riff(data + fmt)},
        {"fmt under 16 bytes", riff("fmt " + le32(10) + fmt_body(2, 16) + data)},
        {"fmt extension past the end", riff("fmt " + le32(0xFFFFFFF0) + fmt_body(2, 16) + data)},
        {"no data chunk", riff(fmt + chunk("LIST", "abcd"))},
        {"chunk size 0xFFFFFFF8 before the data", riff(fmt + "LIST" + le32(0xFFFFFFF8) + data)},
        {"chunk size 0x7FFFFFFF before the data", riff(fmt + "LIST" + le32(0x7FFFFFFF) + data)},
        {"zero channels", riff(chunk("fmt ", fmt_body(0, 16)) + data)},
        {"4-bit samples", riff(chunk("fmt ", fmt_body(2, 4)) + data)},
    };
    for (const auto &c : table) {
        const std::string path = dir / "bad.wav";
        write_file(path, c.bytes);
        // A marker value: a refused file must leave the caller's count untouched.
        int n = 123;
        EXPECT_EQ(ysp_riff_read_channel(path.c_str(), &n), nullptr) << c.what;
        EXPECT_EQ(n, 123) << c.what;
    }
    int n = 0;
    EXPECT_EQ(ysp_riff_read_channel((dir / "missing.wav").c_str(), &n), nullptr);
}

TEST(Riff, ReadsWhatTheWriterWrote)
{
    TempDir dir;
    const std::string path = dir / "w.wav", raw = frames(300, 6);
    ysp_wavfile_t *w = ysp_wavfile_new(48000);
    // The channel count is set before the file is opened, and the file is read back only after the
    // writer is deleted. Each frame of 6 bytes is 3 channels of 2 bytes.
    ASSERT_EQ(ysp_wavfile_set_channel(w, 3), 0);
    ASSERT_EQ(ysp_wavfile_open(w, path.c_str()), 0);
    ASSERT_EQ(ysp_wavfile_write(w, raw.data(), (int)raw.size()), 0);
    ASSERT_EQ(ysp_wavfile_delete(w), 0);
    const Read got = read_channels(path);
    ASSERT_EQ(got.channels, 3);
    EXPECT_EQ(got.data, split(raw, 3, 2));
}

} // namespace

} // namespace riff_test
