/*
 * Checks a WAV writer from three sides: the header bytes it builds, the files it leaves on disk,
 * and what sox and Python read from them. The writer counts the bytes written and rewrites the
 * size fields at the front of the file during writes, at close, or both, depending on its
 * interval. Tests therefore set the layout and interval first, then open, write and close, looking
 * at the disk in between. Failure cases check that a refused call leaves the header or the
 * counters as they were.
 */
#include "ysp/core/wavfile.h"

#include "tests/support/tempdir.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wavfile_test {

namespace {

// Lets unique_ptr release the writer through its own delete call, also when an ASSERT leaves the
// test early.
struct WavDelete {
    void operator()(ysp_wavfile_t *w) const { ysp_wavfile_delete(w); }
};
using Wav = std::unique_ptr<ysp_wavfile_t, WavDelete>;

/* What a reader sees of a file: channels, rate, bits, frames. */
struct Seen {
    // -1 marks a value the reader did not report, so a tool that is absent or rejects the file
    // cannot match a real expectation.
    long channels = -1, rate = -1, bits = -1, frames = -1;
    bool operator==(const Seen &o) const
    {
        return channels == o.channels && rate == o.rate && bits == o.bits && frames == o.frames;
    }
};

// Used by gtest to print both sides when a comparison of two Seen values fails.
std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << s.channels << " ch, " << s.rate << " Hz, " << s.bits << " bits, " << s.frames << " frames";
}

// Returns what the command prints. The exit status is dropped, and a failed popen gives an empty
// string; both show up later as fields left at -1.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

Seen seen_by_python(const std::string &path)
{
    Seen s;
    // The path sits between single quotes in a shell command, so it must not contain one. Error
    // text merged in by 2>&1 does not start with a number, so sscanf stores nothing.
    const std::string out = run("/usr/bin/python3 -c 'import sys, wave\n"
                                "w = wave.open(sys.argv[1])\n"
                                "print(w.getnchannels(), w.getframerate(), 8 * w.getsampwidth(), w.getnframes())' '" +
                                path + "' 2>&1");
    sscanf(out.c_str(), "%ld %ld %ld %ld", &s.channels, &s.rate, &s.bits, &s.frames);
    return s;
}

Seen seen_by_sox(const std::string &path)
{
    Seen s;
    const std::string out = run("soxi '" + path + "' 2>&1");
    // Reads the number behind the colon that follows a label; a missing label leaves the field at
    // -1.
    auto field = [&](const char *key, const char *fmt, long *v) {
        const size_t at = out.find(key);
        if (at != std::string::npos)
            sscanf(out.c_str() + out.find(':', at) + 1, fmt, v);
    };
    field("Channels", "%ld", &s.channels);
    field("Sample Rate", "%ld", &s.rate);
    field("Precision", "%ld", &s.bits);
    // The duration line gives the time first and the sample count after " = ". If the label is
    // missing, the outer search starts at npos and finds nothing either.
    const size_t eq = out.find(" = ", out.find("Duration"));
    if (eq != std::string::npos)
        sscanf(out.c_str() + eq + 3, "%ld samples", &s.frames);
    return s;
}

// Each byte passes through uint8_t first: a plain char may be signed, and 0x80 would then spread
// ones over the upper bits. The caller must make sure that at + 3 is inside the string.
uint32_t le32_at(const std::string &b, size_t at)
{
    return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 | (uint32_t)(uint8_t)b[at + 2] << 16 |
           (uint32_t)(uint8_t)b[at + 3] << 24;
}

std::string le16(unsigned v)
{
    return {(char)(v & 0xff), (char)(v >> 8 & 0xff)};
}

// Low half first, and low byte first within each half: 3236 is 0x0CA4 and becomes a4 0c 00 00.
std::string le32(uint32_t v)
{
    return le16(v & 0xffff) + le16(v >> 16);
}

std::string header_bytes(const wavehdr_t &h)
{
    unsigned char b[WAVEHDR_BYTES];
    wavehdr_to_bytes(&h, b);
    return std::string((const char *)b, sizeof(b));
}

TEST(Wavfile, HeaderBytes)
{
    Wav w(ysp_wavfile_new(16000));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->interval, -1);
    EXPECT_EQ(w->file, nullptr);
    ASSERT_EQ(ysp_wavfile_set_channel2(w.get(), 2, 2), 0);
    wavehdr_set_size(&w->header, 3200);
    // The RIFF size is the data plus 36 header bytes, 3200 + 36. Two channels of two bytes make a
    // 4-byte frame, and 16000 frames a second make 64000 bytes.
    const std::string want = "RIFF" + le32(3236) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(2) + le32(16000) +
                             le32(64000) + le16(4) + le16(16) + "data" + le32(3200);
    EXPECT_EQ(header_bytes(w->header), want);

    /* Three channels of 24 bits, then back to 16 bits with the rate kept. */
    ASSERT_EQ(ysp_wavfile_set_channel2(w.get(), 3, 3), 0);
    // Bytes 22 to 35 run from the channel count to the bits per sample. Three channels of three
    // bytes give a 9-byte frame and 16000 * 9 = 144000 bytes a second.
    EXPECT_EQ(header_bytes(w->header).substr(22, 14), le16(3) + le32(16000) + le32(144000) + le16(9) + le16(24));
    ASSERT_EQ(ysp_wavfile_set_channel(w.get(), 1), 0);
    EXPECT_EQ(header_bytes(w->header).substr(22, 14), le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16));

    /* Sizes past the 32-bit fields are clamped, not wrapped. */
    wavehdr_set_size(&w->header, 5000000000LL);
    EXPECT_EQ(w->header.riff_size, 0xFFFFFFFFu);
    // The data size stops 36 short of the 32-bit maximum, so that the RIFF size, which adds 36,
    // just fits.
    EXPECT_EQ(w->header.data_size, 0xFFFFFFFFu - 36);
    wavehdr_set_size(&w->header, -5);
    EXPECT_EQ(w->header.data_size, 0u);
    EXPECT_EQ(w->header.riff_size, 36u);

    wavehdr_init(nullptr);
    EXPECT_EQ(wavehdr_set_fmt(nullptr, 1, 16000, 2), nullptr);
    EXPECT_EQ(wavehdr_set_fmt(&w->header, 1, 8000, 2), &w->header);
}

TEST(Wavfile, RefusesLayoutsTheHeaderCannotHold)
{
    EXPECT_EQ(ysp_wavfile_new(0), nullptr);
    EXPECT_EQ(ysp_wavfile_new(-16000), nullptr);
    Wav w(ysp_wavfile_new(16000));
    const std::string before = header_bytes(w->header);
    // The channel and frame size fields have 16 bits: 65536 channels overflow the first, and 40000
    // channels of 2 bytes make an 80000-byte frame that overflows the second. Sample widths of 0
    // and 5 bytes are refused as well.
    for (auto [ch, bytes] : {std::pair{0, 2}, {-1, 2}, {65536, 1}, {40000, 2}, {1, 0}, {1, 5}})
        EXPECT_EQ(ysp_wavfile_set_channel2(w.get(), ch, bytes), -1) << ch << " " << bytes;
    EXPECT_EQ(ysp_wavfile_set_channel(w.get(), 0), -1);
    EXPECT_EQ(header_bytes(w->header), before);
}

/* Interval 0: after every write the file on disk is complete, for us, for sox
 * and for Python. */
TEST(Wavfile, EveryWriteLeavesAValidFile)
{
    TempDir dir;
    // The test does not create these nested directories, so open has to.
    const std::string path = dir / "rec/deeper/in.wav";
    Wav w(ysp_wavfile_new(16000));
    ASSERT_EQ(ysp_wavfile_set_channel2(w.get(), 2, 2), 0);
    w->interval = 0;
    ASSERT_EQ(ysp_wavfile_open(w.get(), path.c_str()), 0);

    // 800 shorts are 1600 bytes, exactly the longest write below. The largest sample, 799 * 37 =
    // 29563, still fits a short.
    std::vector<short> block(800);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (short)(i * 37);
    int total = 0;
    for (int len : {800, 800, 1600}) {
        ASSERT_EQ(ysp_wavfile_write(w.get(), block.data(), len), 0);
        total += len;
        // Read without an fflush here, so the writer itself must have flushed both data and
        // header.
        const std::string disk = read_file(path);
        ASSERT_EQ(disk.size(), 44u + total);
        EXPECT_EQ(le32_at(disk, 40), (uint32_t)total);
        EXPECT_EQ(le32_at(disk, 4), (uint32_t)total + 36);
        // The new block must be at the end: after rewriting the header, the writer has to return
        // there, or the next block would land in the wrong place.
        EXPECT_EQ(disk.substr(44 + total - len), std::string((const char *)block.data(), len));
        const Seen want{2, 16000, 16, total / 4};
        EXPECT_EQ(seen_by_sox(path), want) << "after " << total << " bytes";
        EXPECT_EQ(seen_by_python(path), want) << "after " << total << " bytes";
    }
    EXPECT_EQ(w->total, 3200);
    EXPECT_EQ(w->since, 0);
    EXPECT_EQ(ysp_wavfile_close(w.get()), 0);
    EXPECT_EQ(w->file, nullptr);
    EXPECT_EQ(read_file(path).size(), 44u + 3200);
}

TEST(Wavfile, HeaderRewrittenOnlyAsTheIntervalSays)
{
    TempDir dir;
    const std::vector<char> data(400, 'x');
    /* Data size on disk after each of four 400-byte writes. */
    const struct {
        int interval;
        // With interval 400 the first write leaves 400 pending, which is not more than 400. The
        // second makes 800, so the header is rewritten and the pending count restarts, which puts
        // the next rewrite at the fourth write.
        uint32_t sizes[4];
    } table[] = {
        {-1, {0, 0, 0, 0}},
        {0, {400, 800, 1200, 1600}},
        {400, {0, 800, 800, 1600}}, /* strictly more than the interval */
        {1000, {0, 0, 1200, 1200}},
    };
    for (const auto &c : table) {
        const std::string path = dir / ("i" + std::to_string(c.interval) + ".wav");
        Wav w(ysp_wavfile_new(8000));
        w->interval = c.interval;
        ASSERT_EQ(ysp_wavfile_open(w.get(), path.c_str()), 0);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(ysp_wavfile_write(w.get(), data.data(), 400), 0);
            fflush(w->file); /* what a crash right now would leave, stdio buffer aside */
            const std::string disk = read_file(path);
            EXPECT_EQ(le32_at(disk, 40), c.sizes[i]) << "interval " << c.interval << " write " << i;
            /* Until the first rewrite both sizes are the fresh writer's zeros. */
            EXPECT_EQ(le32_at(disk, 4), c.sizes[i] ? c.sizes[i] + 36 : 0) << "interval " << c.interval << " write " << i;
        }
        ASSERT_EQ(ysp_wavfile_close(w.get()), 0);
        // Close stores the final size whatever the interval, even -1.
        EXPECT_EQ(le32_at(read_file(path), 40), 1600u) << c.interval;
        EXPECT_EQ(seen_by_sox(path), (Seen{1, 8000, 16, 800})) << c.interval;
    }
}

TEST(Wavfile, FailedWritesChangeNothing)
{
    TempDir dir;
    Wav w(ysp_wavfile_new(16000));
    const char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(ysp_wavfile_write(w.get(), data, 4), -1); /* no file */
    EXPECT_EQ(ysp_wavfile_close(w.get()), 0);
    w->interval = 0;
    ASSERT_EQ(ysp_wavfile_open(w.get(), (dir / "a.wav").c_str()), 0);
    EXPECT_EQ(ysp_wavfile_write(w.get(), data, 0), -1);
    EXPECT_EQ(ysp_wavfile_write(w.get(), data, -4), -1);
    EXPECT_EQ(w->total, 0);
    fflush(w->file);
    EXPECT_EQ(read_file(dir / "a.wav").size(), 44u);

    /* A path under a regular file cannot be created. */
    EXPECT_EQ(ysp_wavfile_open(w.get(), (dir / "a.wav/b.wav").c_str()), -1);
    // The failed open has already let go of a.wav, so the next write is refused instead of going
    // to the old file.
    EXPECT_EQ(w->file, nullptr);
    EXPECT_EQ(ysp_wavfile_write(w.get(), data, 4), -1);
}

TEST(Wavfile, ReopeningStartsWithThePreviousSizes)
{
    TempDir dir;
    const std::string a = dir / "a.wav", b = dir / "b.wav";
    const std::vector<char> data(3200, 'y');
    Wav w(ysp_wavfile_new(16000));
    ASSERT_EQ(ysp_wavfile_open(w.get(), a.c_str()), 0);
    ASSERT_EQ(ysp_wavfile_write(w.get(), data.data(), 3200), 0);
    /* Opening the next file closes this one with its final sizes. */
    ASSERT_EQ(ysp_wavfile_open(w.get(), b.c_str()), 0);
    EXPECT_EQ(le32_at(read_file(a), 40), 3200u);
    EXPECT_EQ(w->total, 0);
    fflush(w->file);
    const std::string fresh = read_file(b);
    ASSERT_EQ(fresh.size(), 44u);
    // The counter restarts at 0, but the header keeps the last sizes until it is rewritten. With
    // the default interval of -1 that happens at close, which then stores 320.
    EXPECT_EQ(le32_at(fresh, 40), 3200u);
    ASSERT_EQ(ysp_wavfile_write(w.get(), data.data(), 320), 0);
    ASSERT_EQ(ysp_wavfile_close(w.get()), 0);
    EXPECT_EQ(le32_at(read_file(b), 40), 320u);
    EXPECT_EQ(seen_by_python(b), (Seen{1, 16000, 16, 160}));
}

TEST(Wavfile, CountersPastTwoGigabytes)
{
    TempDir dir;
    const std::string path = dir / "long.wav";
    Wav w(ysp_wavfile_new(16000));
    ASSERT_EQ(ysp_wavfile_open(w.get(), path.c_str()), 0);
    /* As if 3 GiB had been written: counted, and the header says so. */
    w->total = 3LL << 30;
    ASSERT_EQ(ysp_wavfile_close(w.get()), 0);
    // 3 GiB is too large for a signed 32-bit integer but fits the unsigned field, so it must
    // appear unchanged.
    EXPECT_EQ(le32_at(read_file(path), 40), 3u << 30);
    ASSERT_EQ(ysp_wavfile_open(w.get(), path.c_str()), 0);
    // 5 GiB does not fit 32 bits at all, so the RIFF size is expected at its clamp.
    w->total = 5LL << 30;
    ASSERT_EQ(ysp_wavfile_close(w.get()), 0);
    EXPECT_EQ(le32_at(read_file(path), 4), 0xFFFFFFFFu);
}

/* A device that takes no data: the header cannot be written at close, so the
 * file stays open; delete closes it anyway. */
TEST(Wavfile, CloseFailureKeepsTheFileOpen)
{
    struct stat st;
    if (stat("/dev/full", &st) != 0)
        GTEST_SKIP() << "no /dev/full";
    // A raw pointer, because the return value of delete is itself checked at the end.
    ysp_wavfile_t *w = ysp_wavfile_new(16000);
    ASSERT_EQ(ysp_wavfile_open(w, "/dev/full"), 0);
    const char data[8] = {};
    ASSERT_EQ(ysp_wavfile_write(w, data, 8), 0); /* still in the stdio buffer */
    EXPECT_EQ(ysp_wavfile_close(w), -1);
    EXPECT_NE(w->file, nullptr);
    // Interval 0 makes the write update the header and flush at once, so the device error surfaces
    // in this call.
    w->interval = 0;
    EXPECT_EQ(ysp_wavfile_write(w, data, 8), -1);
    EXPECT_EQ(ysp_wavfile_delete(w), 0);
}

} // namespace

} // namespace wavfile_test
