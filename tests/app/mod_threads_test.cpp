/*
 * Drives the capture, engine, recording, USB and serial roads of a built hub by calling their
 * block, step and callback functions directly, then inspects the nodes left in the queues, the
 * counters, the log and the bytes reaching the serial host. A test builds a Hub from plain() plus
 * its own overrides, feeds it made-up audio through feed() or an engine callback, and drains a
 * queue with take_all() to compare types and payloads. The step functions return 1 for a node
 * handled, so the tests control exactly when a queue empties. Capture state is set up by init
 * before the first block and cleaned before the hub is deleted.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/mod.h"
#include "tests/app/mod_rig.h"
#include "tests/support/wait.h"

namespace mod_threads_test {

using namespace modrig;

namespace {

/* What the engine adapter received; optionally it hands each block's first
 * channel back as the engine output. */
struct FakeEngine {
    // The feed lambda captures nothing and ignores its context argument, so it reaches the fake
    // through this pointer. Only one FakeEngine may therefore live at a time, and feed must not
    // run after its destructor has set this to null.
    static FakeEngine *now;
    jrn_mod_engine_ops_t saved;
    // Must be set before a block is fed with echo on, because the echo path reads the channel
    // count from this hub's configuration and posts its output to it.
    jrn_mod_t *hub = nullptr;
    std::vector<int> fed;
    int ends = 0;
    bool echo = false;
    int sleep_us = 0;
    FakeEngine()
    {
        // The table entry outlives this object, so the whole entry is saved by value before feed
        // is replaced, and the destructor puts it back for the tests that follow.
        saved = *jrn_mod_engine_ops(2);
        jrn_mod_engine_ops(2)->feed = [](void *, char *data, int bytes, int is_end) {
            FakeEngine *f = now;
            // An end marker is counted and returns early, so it never appears in fed as a block of
            // some size.
            if (is_end) {
                ++f->ends;
                return 0;
            }
            f->fed.push_back(bytes);
            if (f->sleep_us)
                usleep((useconds_t)f->sleep_us);
            if (f->echo) {
                // Bytes become frames by dividing by the sample size and the channels: 6400 bytes
                // with k at 10 gives 6400 / 2 / 10 = 320 frames. Index i * k then picks the first
                // channel of each frame.
                const int k = jrn_mod_cfg_block_channels(f->hub->cfg), n = bytes / 2 / k;
                std::vector<short> mono(n);
                for (int i = 0; i < n; ++i)
                    mono[i] = ((short *)data)[i * k];
                // The output callback runs inside feed itself, so the output nodes are already
                // posted when feed returns.
                jrn_mod_on_vboxebf(f->hub, mono.data(), n * 2);
            }
            return 0;
        };
        now = this;
    }
    ~FakeEngine()
    {
        *jrn_mod_engine_ops(2) = saved;
        now = nullptr;
    }
};
FakeEngine *FakeEngine::now = nullptr;

/* A built hub over the rig, deleted at scope end. */
struct Hub {
    // Members are destroyed after the destructor body has run, so the hub is deleted while the rig
    // it was built over still exists.
    Rig rig;
    jrn_mod_t *hub = nullptr;
    std::string out;
    explicit Hub(const Keys &change)
    {
        // A failed build leaves hub null, with the text in out to explain it. The tests check for
        // null first and print out, and the destructor skips the delete in that case.
        hub = rig.build(&out, change);
    }
    ~Hub()
    {
        if (hub)
            jrn_mod_delete(hub);
    }
};

/* Plain 16 kHz capture: 10 channels, no skips, 20 ms periods. */
Keys plain(Keys more = {})
{
    // These values fix the sizes used throughout: 20 ms at 16000 Hz is 320 frames, and 320 frames
    // of 10 channels at 2 bytes make a 6400-byte block. Channel 9, the last one, is measured for
    // loudspeaker energy.
    Keys k = {
        {"rcd", "{snd_name=\"hw:0,0\"; channel=10; sample_rate=16000; buf_time=20;}"},
        {"use_in_resample", "0"},
        {"use_resample", "0"},
        {"use_mul", "0"},
        {"spk_energy_channel", "9"},
        {"consist_fn", in_quotes(consist_pack(8, 2))},
    };
    // Overrides are applied after the defaults, so a key given in more replaces the default value
    // rather than adding a second entry.
    for (const auto &m : more)
        k[m.first] = m.second;
    return k;
}

// Builds interleaved samples: frame f, channel c sits at f * k + c. With loud_channel left at -1
// every channel holds value; otherwise that one channel is overwritten with loud in each frame.
std::vector<short> block(int frames, int k, short value, int loud_channel = -1, short loud = 0)
{
    std::vector<short> b((size_t)frames * k, value);
    if (loud_channel >= 0)
        for (int f = 0; f < frames; ++f)
            b[(size_t)f * k + loud_channel] = loud;
    return b;
}

// Takes the samples by value, since the capture function wants a writable char pointer; the
// caller's block stays untouched whatever happens to the copy. The length passed on is in bytes,
// twice the sample count.
int feed(jrn_mod_t *hub, jrn_mod_rcd_t *st, std::vector<short> b)
{
    return jrn_mod_rcd_block(hub, st, (char *)b.data(), (int)b.size() * 2);
}

/* Every node of a queue: (type, payload). */
std::vector<std::pair<int, std::string>> take_all(jrn_mod_t *hub, ysp_blockqueue_t *q)
{
    std::vector<std::pair<int, std::string>> out;
    // Stops at the first empty pop. The payload is copied out before the node goes back to the
    // pool that belongs to this queue, because a returned node may be reused. The explicit length
    // keeps zero bytes inside the payload.
    while (ysp_queue_node_t *n = ysp_blockqueue_pop(q, 0, nullptr)) {
        jrn_msg_node_t *node = jrn_msg_node_of(n);
        out.emplace_back(node->type, std::string(node->buf->data, (size_t)node->buf->pos));
        jrn_msg_push_node(jrn_mod_pool_of(hub, q), node);
    }
    return out;
}

TEST(ModRoadThreaded, HeadDiscardKeepsTheBlockReachingTheMark)
{
    Hub h(plain());
    ASSERT_NE(h.hub, nullptr) << h.out;
    jrn_mod_rcd_t st;
    ASSERT_EQ(jrn_mod_rcd_init(h.hub, &st), 0);
    // 64000 bytes are ten 6400-byte blocks, or 200 ms. Nine blocks reach only 57600 and are
    // discarded; the tenth brings the count to exactly 64000 and is kept whole.
    EXPECT_EQ(st.head_bytes, 64000);
    // One channel at 16 kHz takes 16 samples of 2 bytes per millisecond, so the window is 128 ms
    // times 32 bytes.
    EXPECT_EQ(st.win, 128 * 32);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(feed(h.hub, &st, block(320, 10, (short)i)), 0) << i;
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->jform_queue), 0);
    EXPECT_EQ(feed(h.hub, &st, block(320, 10, 9)), 1);
    /* From the mark on, every block, even a short one. */
    EXPECT_EQ(feed(h.hub, &st, block(10, 10, 10)), 1);
    // A negative length stands in for a failed read. It must return 0 and post nothing, which the
    // count of two nodes below confirms.
    std::string skipped = stdout_of([&] { EXPECT_EQ(jrn_mod_rcd_block(h.hub, &st, nullptr, -5), 0); });
    auto nodes = take_all(h.hub, &h.hub->jform_queue);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].first, -1);
    EXPECT_EQ(nodes[0].second.size(), 6400u);
    // Blocks are filled with their own index, so a first sample of 9 proves that the block
    // reaching the mark was posted, not the one after it.
    EXPECT_EQ(((const short *)nodes[0].second.data())[0], 9);
    jrn_mod_rcd_clean(&st);
}

TEST(ModRoadThreaded, LoudspeakerReportsFromTheEleventhLoudWindow)
{
    /* Windows of 10 ms: two per 20 ms block. */
    Hub h(plain({{"spk_energy_time", "10"}, {"skip_head_tm", "0"}}));
    ASSERT_NE(h.hub, nullptr) << h.out;
    jrn_mod_rcd_t st;
    ASSERT_EQ(jrn_mod_rcd_init(h.hub, &st), 0);
    ASSERT_EQ(st.win, 320);
    /* 160 samples of 7: sum 1120 > 1000, loud; 6 gives 960, quiet. */
    std::vector<int> reports;
    auto run = [&](int blocks, short level) {
        for (int b = 0; b < blocks; ++b) {
            feed(h.hub, &st, block(320, 10, 0, 9, level));
            // A block adds 320 samples, or 640 bytes, of the measured channel. The bound of one
            // window plus one block shows that finished windows are removed and the buffer does
            // not grow with the run.
            EXPECT_LE(st.det->pos, st.win + 320 * 2);
            reports.push_back((int)take_all(h.hub, &h.hub->uart_queue).size());
        }
    };
    run(5, 7);  /* windows 1-10 */
    run(1, 7);  /* 11 and 12 report */
    run(1, 6);  /* quiet: reset */
    run(6, 7);  /* 1-12 again: reports at 11 and 12 */
    // One entry per block. The sixth block holds windows 11 and 12 and gives 2; the quiet seventh
    // resets the count, so the next 2 comes only at the thirteenth block, again after ten silent
    // windows.
    EXPECT_EQ(reports, (std::vector<int>{0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 2}));
    // The loud run continues from above, so windows 13 and 14 report as well: past the eleventh,
    // each loud window sends its own report.
    feed(h.hub, &st, block(320, 10, 0, 9, 7));
    auto nodes = take_all(h.hub, &h.hub->uart_queue);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].first, 4);
    // The last byte is the sum of the four between it and the leading FF: 00 + E7 + 01 + 00 = E8.
    // The length is given because the text holds zero bytes.
    EXPECT_EQ(nodes[0].second, std::string("\xFF\x00\xE7\x01\x00\xE8", 6));
    jrn_mod_rcd_clean(&st);
}

TEST(ModRoadThreaded, NoReportWithoutTheSerialLine)
{
    Hub h(plain({{"spk_energy_time", "10"}, {"skip_head_tm", "0"}, {"use_uart", "0"}}));
    ASSERT_NE(h.hub, nullptr) << h.out;
    jrn_mod_rcd_t st;
    ASSERT_EQ(jrn_mod_rcd_init(h.hub, &st), 0);
    for (int b = 0; b < 20; ++b)
        feed(h.hub, &st, block(320, 10, 0, 9, 7));
    // Twenty blocks of two windows each count to 40, so detection keeps running without the serial
    // line and only the posting is left out.
    EXPECT_EQ(st.loud_count, 40);
    jrn_mod_rcd_clean(&st);
}

TEST(ModRoadThreaded, MicrophoneCopyForUsbWithUseMul)
{
    struct Case {
        const char *usb;
        int usb_on;
        size_t bytes; /* of the type-9 node, none when 0 */
    } cases[] = {
        {"{snd_name=\"hw:1,0\"; use_uac=1; channel=2;}", 1, 1280},
        {"{snd_name=\"hw:1,0\"; use_uac=0; channel=2;}", 1, 640},
        {"{snd_name=\"hw:1,0\"; use_uac=1; channel=1;}", 1, 640},
        {"{snd_name=\"hw:1,0\"; use_uac=1; channel=2;}", 0, 0},
    };
    for (const Case &c : cases) {
        // The single microphone channel is 320 samples, 640 bytes. It doubles to 1280 only when
        // use_uac is 1 and the device has two channels; either condition alone leaves one copy.
        Hub h(plain({{"use_mul", "1"}, {"skip_head_tm", "0"}, {"usbaudio", c.usb},
                     {"use_usbaudio", c.usb_on ? "1" : "0"}}));
        ASSERT_NE(h.hub, nullptr) << h.out;
        jrn_mod_rcd_t st;
        ASSERT_EQ(jrn_mod_rcd_init(h.hub, &st), 0);
        std::vector<short> b = block(320, 10, 3);
        // Channel 0 gets a ramp while the others hold 3, so a wrong channel, a shifted frame or a
        // swapped order would show up in the comparison below.
        for (int f = 0; f < 320; ++f)
            b[(size_t)f * 10] = (short)f;
        feed(h.hub, &st, b);
        if (!c.usb_on) {
            // Bit 2 of made stays clear when the USB queue was not created, so this case ends
            // before anything is taken from it.
            EXPECT_EQ(h.hub->made & 2u, 0u);
            jrn_mod_rcd_clean(&st);
            continue;
        }
        auto nodes = take_all(h.hub, &h.hub->usbaudio_queue);
        ASSERT_EQ(nodes.size(), 1u) << c.usb;
        EXPECT_EQ(nodes[0].first, 9);
        ASSERT_EQ(nodes[0].second.size(), c.bytes) << c.usb;
        // With two copies, samples 2f and 2f + 1 must both equal f; with one copy the check is a
        // plain sample-by-sample comparison.
        const int copies = (int)c.bytes / 640;
        const short *s = (const short *)nodes[0].second.data();
        for (int f = 0; f < 320; ++f)
            for (int k = 0; k < copies; ++k)
                ASSERT_EQ(s[f * copies + k], f);
        jrn_mod_rcd_clean(&st);
    }
}

TEST(ModRoadThreaded, EngineOutputFanOut)
{
    struct Case {
        Keys keys;
        size_t usb_bytes; /* 0: no USB node */
        short first;      /* of line-out */
    } cases[] = {
        {plain(), 640, 1000},                                         /* 2 channels, use_uac: duplicated */
        {plain({{"use_mul", "1"}}), 0, 1000},                         /* the USB side carries the microphone */
        {plain({{"usbaudio", "{snd_name=\"hw:1,0\"; use_uac=0; channel=2;}"}}), 320, 1000},
        {plain({{"echo_shift", "2.0"}}), 640, 2000},
        {plain({{"echo_shift", "40.0"}}), 640, 32767},
    };
    for (const Case &c : cases) {
        Hub h(c.keys);
        ASSERT_NE(h.hub, nullptr) << h.out;
        // 160 samples are 320 bytes, which become 640 when duplicated for USB. A positive and a
        // negative sample are set so that scaling and clipping are checked at both ends.
        std::vector<short> pcm(160, 1000);
        pcm[1] = -1000;
        jrn_mod_on_vboxebf(h.hub, pcm.data(), 320);
        auto usb = take_all(h.hub, &h.hub->usbaudio_queue);
        auto lo = take_all(h.hub, &h.hub->lineout_queue);
        auto wav = take_all(h.hub, &h.hub->savepcm_queue);
        if (c.usb_bytes) {
            ASSERT_EQ(usb.size(), 1u);
            EXPECT_EQ(usb[0].first, 1);
            EXPECT_EQ(usb[0].second.size(), c.usb_bytes);
        } else {
            EXPECT_TRUE(usb.empty());
        }
        ASSERT_EQ(lo.size(), 1u);
        EXPECT_EQ(((const short *)lo[0].second.data())[0], c.first);
        // The 16-bit range is not symmetric. A factor of 40 turns 1000 into 40000, clipped to
        // 32767, and -1000 into -40000, clipped to -32768; the comparison adds the extra 1 for
        // that case.
        EXPECT_EQ(((const short *)lo[0].second.data())[1], -c.first - (c.first == 32767));
        ASSERT_EQ(wav.size(), 1u);
        EXPECT_EQ(wav[0].first, 7);
        // The recording gets the same bytes as line-out, so it holds the sound after scaling and
        // clipping.
        EXPECT_EQ(wav[0].second, lo[0].second);
    }
}

TEST(ModRoadThreaded, OutputQueueLimitDropsEverything)
{
    Hub h(plain());
    ASSERT_NE(h.hub, nullptr) << h.out;
    std::vector<short> pcm(160, 1);
    // Thirty blocks may wait. The next callback leaves both output queues at 0, so the waiting
    // blocks and the new one are all gone.
    for (int i = 0; i < 30; ++i)
        jrn_mod_on_vboxebf(h.hub, pcm.data(), 320);
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->lineout_queue), 30);
    jrn_mod_on_vboxebf(h.hub, pcm.data(), 320);
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->lineout_queue), 0);
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->usbaudio_queue), 0);
}

TEST(ModRoadThreaded, NoWavNodeWithoutRecordings)
{
    Hub h(plain({{"use_log_wav", "0"}}));
    ASSERT_NE(h.hub, nullptr) << h.out;
    std::vector<short> pcm(160, 1);
    jrn_mod_on_vboxebf(h.hub, pcm.data(), 320);
    EXPECT_EQ(h.hub->made & 1u, 1u); /* the queue exists with a cache path */
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->savepcm_queue), 0);
}

TEST(ModRoadThreaded, EngineQueueShedsLoad)
{
    Hub h(plain());
    ASSERT_NE(h.hub, nullptr) << h.out;
    // Declared after the hub, so it is destroyed first and the saved engine entry is back in place
    // before the hub is deleted.
    FakeEngine fake;
    fake.hub = h.hub;
    jrn_mod_jform_t st;
    ASSERT_EQ(jrn_mod_jform_init(h.hub, &st), 0);
    EXPECT_EQ(st.conv_bytes, 6400);
    std::vector<short> b = block(320, 10, 1);
    // Posts straight to the engine queue, without the capture road, so neither the head discard
    // nor the detector influences how many nodes wait.
    auto push = [&](int n) {
        for (int i = 0; i < n; ++i) {
            jrn_msg_node_t *node = jrn_msg_pop_node(h.hub->msg);
            ysp_strbuf_push(node->buf, b.data(), 6400);
            ysp_blockqueue_push(&h.hub->jform_queue, &node->q_n);
        }
    };
    // 161 is one over the limit. The step drops the whole backlog, returns 0 and feeds the engine
    // nothing, and it prints a single line with the count rather than one per node.
    push(161);
    int r = -1;
    std::string out = stdout_of([&] { r = jrn_mod_jform_step(h.hub, &st, 0); });
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("jform clean=============>>161\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("jform clean", out.find("jform clean") + 1), std::string::npos);
    EXPECT_TRUE(logged(h.rig.log(), 0, "jform clean=============>>161"));
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->jform_queue), 0);
    EXPECT_TRUE(fake.fed.empty());
    /* Within the limit: one node fed per step, its copy to the recording. */
    push(160);
    EXPECT_EQ(jrn_mod_jform_step(h.hub, &st, 0), 1);
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->jform_queue), 159);
    EXPECT_EQ(fake.fed, std::vector<int>{6400});
    auto wav = take_all(h.hub, &h.hub->savepcm_queue);
    ASSERT_EQ(wav.size(), 1u);
    EXPECT_EQ(wav[0].first, 6);
    EXPECT_EQ(wav[0].second, std::string((const char *)b.data(), 6400));
    jrn_mod_jform_clean(h.hub, &st);
}

TEST(ModRoadThreaded, RecordingStopsShortOfTheFreeSpace)
{
    struct Case {
        long long free_kib;
        bool some, all;
    } cases[] = {{10000, true, false}, {3000000, true, true}, {8192, false, false}, {0, false, false}};
    for (const Case &c : cases) {
        Hub h(plain());
        ASSERT_NE(h.hub, nullptr) << h.out;
        h.hub->free_space = c.free_kib;
        // For 10000 KiB the limit is (10000 - 8192) * 1024 = 1851392 bytes. The 400 blocks come to
        // 2560000, so writing stops at block 290 with 1856000 bytes: the last block may pass the
        // limit by less than its own size. At 8192 KiB and below, the limit is zero or negative
        // and nothing is written.
        const long long limit = (c.free_kib - 8192) * 1024;
        std::string payload(6400, '\x01');
        long long written = 0;
        for (int i = 0; i < 400; ++i) {
            jrn_msg_node_t *n = jrn_msg_pop_node(h.hub->msg);
            ysp_strbuf_push(n->buf, payload.data(), 6400);
            n->type = 7;
            ysp_blockqueue_push(&h.hub->savepcm_queue, &n->q_n);
            // The step returns 1 even once the limit is reached: the node is still taken from the
            // queue, so a full disk does not make the queue back up.
            ASSERT_EQ(jrn_mod_savepcm_step(h.hub, &written, 0), 1);
        }
        EXPECT_EQ(jrn_mod_savepcm_step(h.hub, &written, 0), 0);
        EXPECT_EQ(written > 0, c.some) << c.free_kib;
        EXPECT_EQ(written == 400 * 6400, c.all) << c.free_kib;
        if (c.some && !c.all) {
            EXPECT_GE(written, limit);
            EXPECT_LT(written, limit + 6400);
        }
        /* A wake-up without a node ends the thread. */
        ysp_blockqueue_wake(&h.hub->savepcm_queue);
        EXPECT_EQ(jrn_mod_savepcm_step(h.hub, &written, 0), -1);
    }
}

/* A df line beyond any disk, or below zero, must neither overflow the limit
 * nor stop the recording of a disk that has room. */
TEST(ModRoadThreaded, FreeSpaceBeyondTheCountableIsClamped)
{
    // Each value strains a different step: the second is too large for a long long at all, the
    // third fits but passes 2^63 when multiplied by 1024, and the fourth leaves no room to
    // subtract the reserve.
    const struct {
        const char *df;
        bool all;
    } cases[] = {{"9223372036854775807\n", true}, {"99999999999999999999\n", true}, {"9007199254740993\n", true},
                 {"-9223372036854775808\n", false}, {"-5\n", false}};
    for (const auto &c : cases) {
        Hub h(plain());
        ASSERT_NE(h.hub, nullptr) << h.out;
        // Presents the text as a stream, as the parser expects. It is opened for reading only, so
        // the cast that drops const leads to no write.
        FILE *f = fmemopen((void *)c.df, strlen(c.df), "r");
        ASSERT_NE(f, nullptr);
        h.hub->free_space = jrn_mod_read_free_space(f);
        fclose(f);
        long long written = 0;
        for (int i = 0; i < 3; ++i) {
            jrn_msg_node_t *n = jrn_msg_pop_node(h.hub->msg);
            ysp_strbuf_push(n->buf, std::string(640, '\x02').data(), 640);
            n->type = JRN_MSG_WAV_OUTPUT;
            ysp_blockqueue_push(&h.hub->savepcm_queue, &n->q_n);
            ASSERT_EQ(jrn_mod_savepcm_step(h.hub, &written, 0), 1);
        }
        EXPECT_EQ(written, c.all ? 3 * 640 : 0) << c.df;
    }
}

/* Reports beyond the serial queue's length push the oldest out; each one
 * travels in a small node. */
TEST(ModRoadThreaded, SerialQueueKeepsTheNewestReports)
{
    Hub h(plain({{"use_thetaup", "0"}}));
    ASSERT_NE(h.hub, nullptr) << h.out;
    ASSERT_NE(h.hub->report_msg, nullptr);
    for (int theta = 0; theta < 100; ++theta)
        jrn_mod_on_vboxebf_ssl(h.hub, theta, 5.0f);
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->uart_queue), JRN_MOD_UART_QUEUE_MAX);
    EXPECT_EQ(h.hub->uart_dropped.load(), 100 - JRN_MOD_UART_QUEUE_MAX);
    std::vector<int> kept;
    while (ysp_queue_node_t *q = ysp_blockqueue_pop(&h.hub->uart_queue, 0, nullptr)) {
        jrn_msg_node_t *node = jrn_msg_node_of(q);
        EXPECT_EQ(node->type, JRN_MSG_REPORT);
        EXPECT_LE(node->buf->length, JRN_MOD_REPORT_NODE_BYTES);
        // Byte 2 carries the low part of the angle. The angles stay below 100, so this one byte
        // identifies the report.
        kept.push_back((uint8_t)node->buf->data[2]);
        jrn_msg_push_node(h.hub->report_msg, node);
    }
    std::vector<int> newest;
    for (int theta = 100 - JRN_MOD_UART_QUEUE_MAX; theta < 100; ++theta)
        newest.push_back(theta);
    EXPECT_EQ(kept, newest);
    /* The log counts the drops, at 1, 2, 4, ... */
    const std::string log = h.rig.log();
    EXPECT_TRUE(logged(log, 1, "uart queue full: 1 dropped")) << log;
    // Drops are logged at powers of two only, so 64 appears while 3 must not.
    EXPECT_TRUE(logged(log, 1, "uart queue full: 64 dropped")) << log;
    EXPECT_EQ(log.find("uart queue full: 3 dropped"), std::string::npos) << log;
    /* The writer still sends what is queued. */
    jrn_mod_on_vboxebf_ssl(h.hub, 77, 5.0f);
    EXPECT_EQ(jrn_mod_uart_step(h.hub, 0), 1);
    // The bytes reach the host side with some delay, so the test waits for all six before
    // comparing. 77 is 4D, and the sum byte is 4D + 01 = 4E.
    ASSERT_TRUE(h.rig.host.wait_for(6, 2000));
    EXPECT_EQ(h.rig.host.received(), std::string("\xFF\x00\x4D\x01\x00\x4E", 6));
}

/* The recordings' queue keeps the newest blocks when the writer falls
 * behind, and says how many it dropped. */
TEST(ModRoadThreaded, RecordingQueueKeepsTheNewestBlocks)
{
    Hub h(plain());
    ASSERT_NE(h.hub, nullptr) << h.out;
    // Each block is filled with its index, so 44 posts beyond the bound must push out blocks 0 to
    // 43 and leave 44 at the front and n - 1 at the back.
    const int n = JRN_MOD_SAVEPCM_QUEUE_MAX + 44;
    for (int i = 0; i < n; ++i) {
        std::vector<short> pcm(160, (short)i);
        jrn_mod_on_vboxebf(h.hub, pcm.data(), 320);
    }
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->savepcm_queue), JRN_MOD_SAVEPCM_QUEUE_MAX);
    EXPECT_EQ(h.hub->savepcm_dropped.load(), 44);
    auto wav = take_all(h.hub, &h.hub->savepcm_queue);
    ASSERT_EQ(wav.size(), (size_t)JRN_MOD_SAVEPCM_QUEUE_MAX);
    EXPECT_EQ(((const short *)wav.front().second.data())[0], 44);
    EXPECT_EQ(((const short *)wav.back().second.data())[159], n - 1);
    // 32 is the largest power of two not above 44, so it is the last drop line of this run.
    EXPECT_TRUE(logged(h.rig.log(), 1, "savepcm queue full: 32 dropped")) << h.rig.log();
    /* Below the bound nothing is dropped. */
    std::vector<short> pcm(160, 1);
    jrn_mod_on_vboxebf(h.hub, pcm.data(), 320);
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->savepcm_queue), 1);
    // take_all() pops the nodes without the writer's step, so the drop count keeps its 44; the
    // step is what sets it back to 0, as the next test shows.
    EXPECT_EQ(h.hub->savepcm_dropped.load(), 44);
}

/* A stall ends when the writer empties the queue: the stall's last line
 * gives its exact total, not the last power of two it passed, and a later
 * stall counts from 1 again. */
TEST(ModRoadThreaded, DrainedQueueLogsTheStallTotal)
{
    // Both bounded queues run through the same checks. Each row gives the way to post, the
    // writer's step and a member pointer to the drop counter; the lambdas capture nothing, so they
    // fit plain function pointers.
    const struct {
        const char *what;
        int max;
        void (*post)(jrn_mod_t *, int);
        int (*step)(jrn_mod_t *);
        std::atomic<long long> jrn_mod_t::*dropped;
    } roads[] = {
        {"uart", JRN_MOD_UART_QUEUE_MAX, [](jrn_mod_t *hub, int i) { jrn_mod_on_vboxebf_ssl(hub, i % 360, 5.0f); },
         [](jrn_mod_t *hub) { return jrn_mod_uart_step(hub, 0); }, &jrn_mod_t::uart_dropped},
        {"savepcm", JRN_MOD_SAVEPCM_QUEUE_MAX,
         [](jrn_mod_t *hub, int i) {
             std::vector<short> pcm(160, (short)i);
             jrn_mod_on_vboxebf(hub, pcm.data(), 320);
         },
         [](jrn_mod_t *hub) {
             // Starting from 0 on each call keeps the free-space limit from adding up over the
             // many blocks written here.
             long long written = 0;
             return jrn_mod_savepcm_step(hub, &written, 0);
         },
         &jrn_mod_t::savepcm_dropped},
    };
    for (const auto &r : roads) {
        SCOPED_TRACE(r.what);
        Hub h(plain({{"use_thetaup", "0"}}));
        ASSERT_NE(h.hub, nullptr) << h.out;
        const std::string tag = std::string(r.what) + " queue ";
        /* The queue's lines, from tag on. */
        auto lines = [&] {
            std::vector<std::string> out;
            const std::string log = h.rig.log();
            size_t at = 0;
            while ((at = log.find(tag, at)) != std::string::npos) {
                const size_t end = log.find('\n', at);
                out.push_back(log.substr(at, end - at));
                at = end;
            }
            return out;
        };
        int posted = 0;
        // 4956 lies between 4096 and 8192, and 3 between 2 and 4, so neither total is a power of
        // two and only the drained line can give it. Filling the queue takes max posts, so max +
        // stall posts drop exactly stall.
        for (int stall : {4956, 3}) {
            for (int i = 0; i < r.max + stall; ++i)
                r.post(h.hub, posted++);
            EXPECT_EQ((h.hub->*r.dropped).load(), stall);
            int written = 0;
            // The loop ends with the step that finds the queue empty. After it the counter is back
            // at 0, which is why the second stall logs from 1 again.
            while (r.step(h.hub) == 1)
                ++written;
            EXPECT_EQ(written, r.max); // the newest are still written
            EXPECT_EQ((h.hub->*r.dropped).load(), 0);
        }
        const std::vector<std::string> want = {"full: 1 dropped",    "full: 2 dropped",    "full: 4 dropped",
                                               "full: 8 dropped",    "full: 16 dropped",   "full: 32 dropped",
                                               "full: 64 dropped",   "full: 128 dropped",  "full: 256 dropped",
                                               "full: 512 dropped",  "full: 1024 dropped", "full: 2048 dropped",
                                               "full: 4096 dropped", "drained: 4956 dropped", "full: 1 dropped",
                                               "full: 2 dropped",    "drained: 3 dropped"};
        std::vector<std::string> tagged;
        for (const auto &w : want)
            tagged.push_back(tag + w);
        EXPECT_EQ(lines(), tagged);
        EXPECT_TRUE(logged(h.rig.log(), 1, tag + "drained: 4956 dropped")) << h.rig.log();
    }
}

/* Sizes made from the USB device's width and rate: a block whose copy
 * would not fit an int is not posted, a silence buffer that would not fit
 * is refused, instead of writing past a node. The checks at loading keep
 * such values out; these hold behind them. */
TEST(ModRoadThreaded, UsbSizesThatDoNotFitAreRefused)
{
    Hub h(plain({{"usbaudio", "{snd_name=\"hw:1,0\"; use_uac=1; channel=3;}"}}));
    ASSERT_NE(h.hub, nullptr) << h.out;
    std::vector<short> pcm(320, 5);
    jrn_mod_on_vboxebf(h.hub, pcm.data(), 640);
    auto usb = take_all(h.hub, &h.hub->usbaudio_queue);
    ASSERT_EQ(usb.size(), 1u);
    /* Three copies of every sample. */
    const std::vector<short> tripled(960, 5);
    EXPECT_EQ(usb[0].second, std::string((const char *)tripled.data(), 1920));
    take_all(h.hub, &h.hub->lineout_queue);

    // Changed in the live configuration, past the checks at loading. 640 bytes times 4194304 is
    // 2684354560, above the int maximum of 2147483647, so no USB node may be posted.
    h.rig.cfg()->usbaudio.channel = 4194304;
    jrn_mod_on_vboxebf(h.hub, pcm.data(), 640);
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->usbaudio_queue), 0);
    /* The capture thread's microphone copy, the same way. */
    h.rig.cfg()->use_mul = 1;
    jrn_mod_rcd_t st;
    ASSERT_EQ(jrn_mod_rcd_init(h.hub, &st), 0);
    // Marks the head as already discarded, so the very first block goes through the full path
    // instead of being dropped before the copy is tried.
    st.head_count = st.head_bytes;
    EXPECT_EQ(feed(h.hub, &st, block(320, 10, 1)), 1);
    EXPECT_EQ(jrn_mod_queue_length(&h.hub->usbaudio_queue), 0);
    jrn_mod_rcd_clean(&st);

    h.rig.cfg()->usbaudio.sample_rate = 2147483647;
    h.rig.cfg()->usbaudio.channel = 32;
    jrn_mod_usb_t usb_st;
    EXPECT_EQ(jrn_mod_usb_init(h.hub, &usb_st), -1);
    // A refused init must leave the buffer pointer null, not unset.
    EXPECT_EQ(usb_st.zero, nullptr);
}

TEST(ModRoadThreaded, ConsistencyCallbackMarksMicrophones)
{
    Hub h(plain({{"consist_fn", in_quotes(consist_pack(2, 8))}}));
    ASSERT_NE(h.hub, nullptr) << h.out;
    ASSERT_NE(h.hub->consist, nullptr);
    uint8_t r[11];
    jrn_mod_consist_report(h.hub, r);
    EXPECT_EQ(std::string((char *)r, 11), std::string("\xFF\0\0\0\0\0\0\0\0\0\0", 11));
    std::string out = stdout_of([&] {
        for (int code = 0; code <= 11; ++code)
            jrn_mod_on_consist(h.hub, code, code + 1, 1.0f);
    });
    /* Codes 0-3 mark microphones 1-4; 5-8 print with the reference's place. */
    jrn_mod_consist_report(h.hub, r);
    // The last byte is 4, the sum of the four marks before it.
    EXPECT_EQ(std::string((char *)r, 11), std::string("\xFF\1\1\1\1\0\0\0\0\0\4", 11));
    for (int code = 0; code <= 3; ++code)
        EXPECT_NE(out.find("schannel=" + std::to_string(code) + "\n"), std::string::npos) << out;
    // These codes print code + 2, so 5 gives 7 and 8 gives 10, while codes 0 to 3 print the code
    // itself. Code 4 and codes 9 to 11 print nothing, which leaves the 8 lines counted below.
    for (int code = 5; code <= 8; ++code)
        EXPECT_NE(out.find("schannel=" + std::to_string(code + 1 + 2 - 1) + "\n"), std::string::npos) << out;
    /* The hub's threads may print their pinning into the same capture. */
    size_t lines = 0;
    for (size_t at = out.find("schannel="); at != std::string::npos; at = out.find("schannel=", at + 1))
        ++lines;
    EXPECT_EQ(lines, 8u) << out;
    /* Out of range channels mark nothing. */
    jrn_mod_on_consist(h.hub, 0, 0, 0.0f);
    jrn_mod_on_consist(h.hub, 0, 1000, 0.0f);
}

TEST(ModRoadThreaded, DirectionReportsOnlyWithTheSerialLine)
{
    for (int uart : {1, 0}) {
        Hub h(plain({{"use_uart", uart ? "1" : "0"}, {"use_thetaup", "0"}}));
        ASSERT_NE(h.hub, nullptr) << h.out;
        std::string out = stdout_of([&] { jrn_mod_on_vboxebf_ssl(h.hub, 95, 5.0f); });
        if (!uart) {
            // Bit 16 of made is clear when the serial queue was not created, so there is nothing
            // to drain in this case.
            EXPECT_EQ(h.hub->made & 16u, 0u);
            continue;
        }
        auto nodes = take_all(h.hub, &h.hub->uart_queue);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].first, 4);
        EXPECT_EQ(nodes[0].second, std::string("\xFF\x00\x5F\x01\x00\x60", 6));
    }
}

TEST(ModRoadThreaded, WriterHoldsReportsDuringATest)
{
    Hub h(plain({{"use_thetaup", "0"}}));
    ASSERT_NE(h.hub, nullptr) << h.out;
    ASSERT_NE(h.hub->uart, nullptr);
    h.hub->run_flags.fetch_or(JRN_MOD_RUN_CONSIST);
    jrn_mod_on_vboxebf_ssl(h.hub, 95, 5.0f);
    // A return of 1 means a node was taken, not that it was sent. During a consistency run the
    // report is consumed and dropped, so it does not come out late when the run ends.
    EXPECT_EQ(jrn_mod_uart_step(h.hub, 0), 1);
    // The upgrade flag is raised before the consistency flag is cleared, so the second report is
    // held back by the upgrade alone.
    h.hub->uart_cmd.upgrading.store(1);
    h.hub->run_flags.fetch_and((uint8_t)~JRN_MOD_RUN_CONSIST);
    jrn_mod_on_vboxebf_ssl(h.hub, 95, 5.0f);
    EXPECT_EQ(jrn_mod_uart_step(h.hub, 0), 1);
    h.hub->uart_cmd.upgrading.store(0);
    jrn_mod_on_vboxebf_ssl(h.hub, 96, 5.0f);
    EXPECT_EQ(jrn_mod_uart_step(h.hub, 0), 1);
    ASSERT_TRUE(h.rig.host.wait_for(6, 2000));
    // wait_for() returns once six bytes are there. The extra 100 ms lets any bytes of the two held
    // reports arrive, so that the exact comparison would catch them.
    usleep(100 * 1000);
    EXPECT_EQ(h.rig.host.received(), std::string("\xFF\x00\x60\x01\x00\x61", 6));
}

TEST(ModRoadThreaded, ReaderRunsHostCommands)
{
    Hub h(plain());
    ASSERT_NE(h.hub, nullptr) << h.out;
    ASSERT_NE(h.hub->uart, nullptr) << h.out;
    /* A command split over two reads, after garbage. */
    h.rig.host.send(std::string("\x00\x81\x09\x04", 4));
    std::string out = stdout_of([&] {
        EXPECT_TRUE(ysp_test::wait_until([&] { return jrn_mod_uart_read_step(h.hub) != 0; }, 10));
        h.rig.host.send(std::string("\xE5\x00\x00\xFF", 4));
        EXPECT_TRUE(ysp_test::wait_until([&] { return jrn_mod_uart_read_step(h.hub) != 0; }, 10));
    });
    EXPECT_NE(out.find("get fw version"), std::string::npos) << out;
    ASSERT_TRUE(h.rig.host.wait_for(3, 2000));
    const std::string got = h.rig.host.received();
    // Only the two leading bytes and the closing FF of the reply are checked, so the version text
    // in between may change freely.
    EXPECT_EQ(got.substr(0, 2), "\x90\x50");
    EXPECT_EQ(got.back(), '\xFF');
}

} // namespace

} // namespace mod_threads_test
