#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/tempdir.h"
#include "ysp/bfio/jenvelope.h"

namespace jenvelope_test {

namespace {

struct Released {
    intptr_t item; // 0 for the final call
    int state;
    float value;
    int is_end;
};

struct Gate {
    ysp_jenvelope_cfg_t cfg;
    ysp_jenvelope_t *g = nullptr;
    std::vector<Released> out;

    explicit Gate(void (*tune)(ysp_jenvelope_cfg_t *) = nullptr, bool listen = true)
    {
        ysp_jenvelope_cfg_init(&cfg);
        if (tune)
            tune(&cfg);
        g = ysp_jenvelope_new(&cfg);
        if (g && listen)
            ysp_jenvelope_set_notify(g, this, notify);
    }
    ~Gate() { ysp_jenvelope_delete(g); }
    static void notify(void *user, ysp_jenvelope_msg_t *m, int state, int is_end, int)
    {
        ((Gate *)user)->out.push_back({m ? (intptr_t)m->item : 0, state, m ? m->value : 0.0f, is_end});
    }
    void feed(const std::vector<float> &scores, intptr_t first_item = 1)
    {
        for (size_t i = 0; i < scores.size(); ++i)
            ysp_jenvelope_feed(g, (void *)(first_item + (intptr_t)i), 0, scores[i]);
    }
    std::vector<int> states() const
    {
        std::vector<int> s;
        for (const Released &r : out)
            if (!r.is_end)
                s.push_back(r.state);
        return s;
    }
};

TEST(Jenvelope, WindowsReleaseWithAnInterpolatedEnvelope)
{
    Gate t;
    std::vector<float> scores;
    for (int i = 0; i < 36; ++i)
        scores.push_back((float)((i * 7919) % 2500));
    t.feed(std::vector<float>(scores.begin(), scores.begin() + 11));
    EXPECT_TRUE(t.out.empty()); // fewer than N frames: nothing yet
    t.feed({scores[11]}, 12);
    ASSERT_EQ(t.out.size(), 8u); // K = N - L
    t.feed(std::vector<float>(scores.begin() + 12, scores.begin() + 36), 13);
    ASSERT_EQ(t.out.size(), 8u + 12u + 12u);

    // Independent envelope: window maxima joined by straight lines, starting
    // from min_speccrest; the first window ends at frame N - L.
    auto wmax = [&](int from, int to) {
        float m = scores[from];
        for (int i = from; i < to; ++i)
            m = std::max(m, scores[i]);
        return m;
    };
    std::vector<double> env;
    double prev = 1000.0, m = wmax(0, 12);
    for (int j = 1; j <= 8; ++j)
        env.push_back(prev + j * (m - prev) / 8);
    for (int w = 1; w <= 2; ++w) {
        prev = m;
        m = wmax(12 * w, 12 * w + 12);
        for (int j = 1; j <= 12; ++j)
            env.push_back(prev + j * (m - prev) / 12);
    }
    for (size_t i = 0; i < t.out.size(); ++i) {
        EXPECT_EQ(t.out[i].item, (intptr_t)i + 1);
        EXPECT_NEAR(t.out[i].value, env[i], 1e-3) << i;
        EXPECT_EQ(t.out[i].state, t.out[i].value < 600.0f ? 1 : 0) << i;
    }
    EXPECT_EQ(t.out[7].value, wmax(0, 12)); // the K-th is the window maximum
    EXPECT_EQ(t.g->released, 32u);
}

TEST(Jenvelope, PlainEndOfStreamJudgesRawScores)
{
    Gate t;
    t.feed({700, 100, 650, 50, 3000});
    ysp_jenvelope_feed(t.g, nullptr, 1, 0.0f);
    ASSERT_EQ(t.out.size(), 6u);
    EXPECT_EQ(t.states(), (std::vector<int>{0, 1, 0, 1, 0}));
    EXPECT_EQ(t.out[1].value, 100.0f);
    EXPECT_EQ(t.out.back().item, 0);
    EXPECT_EQ(t.out.back().is_end, 1);
    EXPECT_EQ(t.g->frames.length, 0);
}

/* N = 1, L = 0: every frame is released at once with its own score, so the
 * crest/trough machine sees the scores themselves. */
void crest_mode(ysp_jenvelope_cfg_t *c)
{
    c->envelope_nf = 1;
    c->left_nf = 0;
    c->use_envelope2 = 1;
}

TEST(Jenvelope, CrestTroughSequences)
{
    struct {
        const char *what;
        std::vector<float> scores;
        std::vector<int> states; // before the end of stream
    } cases[] = {
        // After a crest, three quiet frames above right_min_thresh stay speech.
        {"hang-over", {200, 1500, 500, 400, 300, 250}, {1, 0, 0, 0, 0, 1}},
        {"quiet below right_min", {200, 1500, 500, 90}, {1, 0, 0, 1}},
        // A rise that never reaches a crest is held back, then let go as noise.
        {"long rise", {700, 710, 720, 730, 740, 750, 760}, {1, 1, 1, 1, 1, 1}},
        // Crest, fall, second rise: released as crest, then the falling
        // branch runs on the hang-over (state 2).
        {"second rise after crest", {100, 1500, 800, 900, 700, 650, 80}, {1, 0, 0, 0, 2, 2, 1}},
        // Falling without a crest: a second rise keeps its newest frame back.
        {"second rise without crest", {500, 400, 300, 350}, {1, 1, 1}},
    };
    for (auto &c : cases) {
        Gate t(crest_mode);
        t.feed(c.scores);
        EXPECT_EQ(t.states(), c.states) << c.what;
    }
}

TEST(Jenvelope, CrestTroughEndOfStreamDrainsWithoutDecrement)
{
    Gate t(crest_mode);
    t.feed({100, 1500, 700, 760}); // the last two: crest/falling, then a second rise
    size_t before = t.out.size();
    ysp_jenvelope_feed(t.g, (void *)99, 1, 650.0f);
    std::vector<int> s = t.states();
    ASSERT_GT(t.out.size(), before);
    EXPECT_EQ(t.out.back().item, 0);
    EXPECT_EQ(t.out.back().is_end, 1);
    EXPECT_EQ(t.g->crest_queue.length, 0);
    EXPECT_EQ(t.g->frames.length, 0);
    // Every fed item came back exactly once.
    std::vector<intptr_t> items;
    for (const Released &r : t.out)
        if (!r.is_end)
            items.push_back(r.item);
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<intptr_t>{1, 2, 3, 4, 99}));
}

TEST(Jenvelope, WithoutAListenerMessagesGoBackToThePool)
{
    for (auto tune : {(void (*)(ysp_jenvelope_cfg_t *)) nullptr, crest_mode}) {
        Gate t(tune, false);
        for (int i = 0; i < 40; ++i)
            ysp_jenvelope_feed(t.g, (void *)(intptr_t)(i + 1), 0, (float)((i * 37) % 1700));
        ysp_jenvelope_feed(t.g, nullptr, 1, 0.0f);
        // Only what the crest/trough drain keeps without a listener stays in use.
        EXPECT_EQ(t.g->pool.use_count, t.g->crest_queue.length + t.g->frames.length);
        EXPECT_LE(t.g->pool.free_count, 10);
    }
}

TEST(Jenvelope, ResetReturnsQueuedMessagesAndStartsOver)
{
    Gate t;
    t.feed({1, 2, 3, 4, 5});
    EXPECT_EQ(t.g->pool.use_count, 5);
    ysp_jenvelope_reset(t.g);
    EXPECT_EQ(t.g->pool.use_count, 0);
    EXPECT_EQ(t.g->frames.length, 0);
    EXPECT_TRUE(t.out.empty()); // no notification
    t.feed(std::vector<float>(12, 700.0f));
    EXPECT_EQ(t.out.size(), 8u); // a fresh first window
    EXPECT_EQ(t.g->released, 8.0f);
    // A null item without the end flag only re-checks the window.
    ysp_jenvelope_feed(t.g, nullptr, 0, 5.0f);
    EXPECT_EQ(t.out.size(), 8u);
    // Deleting with frames still queued frees them (sanitizer build).
}

TEST(JenvelopeCfg, ReadsKeysAndRefusesWindowsThatCannotWork)
{
    ysptest::CfgTree tree("jenvelope={envelope_nf=8; left_nf=2.9; right_nf=3.2; envelope_thresh=550;"
                          " use_envelope2=1; debug=2; idx=3; max_rise_nf=7;};");
    ysp_jenvelope_cfg_t c;
    ysp_jenvelope_cfg_init(&c);
    ASSERT_EQ(ysp_jenvelope_cfg_update_local(&c, tree.section("jenvelope")), 0);
    EXPECT_EQ(c.envelope_nf, 8);
    EXPECT_EQ(c.left_nf, 2);
    EXPECT_EQ(c.right_nf, 3);
    EXPECT_EQ(c.envelope_thresh, 550.0f);
    EXPECT_EQ(c.use_envelope2, 1u);
    EXPECT_EQ(c.debug, 0u);
    EXPECT_EQ(c.idx, 3);
    EXPECT_EQ(c.max_rise_nf, 7);
    EXPECT_EQ(c.min_speccrest, 1000.0f); // default kept
    EXPECT_EQ(ysp_jenvelope_cfg_update(&c), 0);

    for (auto bad : {std::make_pair(0, 4), std::make_pair(-3, 4), std::make_pair(12, -1)}) {
        ysp_jenvelope_cfg_init(&c);
        c.envelope_nf = bad.first;
        c.left_nf = bad.second;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_jenvelope_cfg_update(&c), -1);
        EXPECT_EQ(ysp_jenvelope_new(&c), nullptr);
        testing::internal::GetCapturedStdout();
    }
}

TEST(Jenvelope, DebugFileLinesAndNoFollowingLinks)
{
    TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    {
        Gate t([](ysp_jenvelope_cfg_t *c) { c->debug = 1; });
        t.feed(std::vector<float>(12, 2000.0f));
        ysp_jenvelope_feed(t.g, nullptr, 1, 0.0f); // end of stream writes no lines
    }
    {
        Gate t([](ysp_jenvelope_cfg_t *c) {
            c->debug = 1;
            c->idx = 3;
        });
    }
    // A link planted under the debug name is not followed.
    ASSERT_EQ(symlink((dir / "target").c_str(), "jenvl7.dat"), 0);
    {
        Gate t([](ysp_jenvelope_cfg_t *c) {
            c->debug = 1;
            c->idx = 7;
        });
        EXPECT_EQ(t.g->file, nullptr);
    }
    ASSERT_EQ(chdir(old), 0);
    std::string want;
    for (int j = 1; j <= 8; ++j) {
        char line[64];
        snprintf(line, sizeof line, "%d %f\n", j, 1000.0 + j * 1000.0 / 8);
        want += line;
    }
    EXPECT_EQ(read_file(dir / "jenvl.dat"), want);
    EXPECT_EQ(read_file(dir / "jenvl3.dat"), "");
    EXPECT_EQ(read_file(dir / "target"), "<missing>");
}

} // namespace

} // namespace jenvelope_test
