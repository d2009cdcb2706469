/*
 * Exercises a pool of message nodes and the functions that scale 16-bit samples by a gain. The
 * pool tests pop nodes, fill or outgrow their buffers, push them back and read the pool's counters
 * through a wrapper that owns the pool for one test. The gain tests scale blocks in place:
 * hand-picked values first, then the whole 16-bit range against numpy, then interleaved frames
 * with one gain per channel group. Block lengths go to the gain functions in bytes, twice the
 * number of samples.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include "app/msg.h"
#include "tests/support/py_oracle.h"

namespace msg_test {

namespace {

struct Pool {
    jrn_msg_t *p;
    // Zero selects the default pool, so a refused size of 0 cannot be tried through this wrapper;
    // the test of larger nodes calls jrn_msg_new2(0) directly.
    explicit Pool(int bytes = 0) : p(bytes ? jrn_msg_new2(bytes) : jrn_msg_new()) {}
    ~Pool() { jrn_msg_delete(p); }
    // The counters are read without a lock, so the threaded test looks at them only after its
    // joins.
    int free_count() const { return p->hoard.hoard.free_count; }
    int use_count() const { return p->hoard.hoard.use_count; }
};

TEST(MsgPool, FreshNodeAndGrownNodeComeBackEmptyAtTheirSize)
{
    Pool pool;
    ASSERT_NE(pool.p, nullptr);
    jrn_msg_node_t *n = jrn_msg_pop_node(pool.p);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, -1);
    EXPECT_EQ(n->aux, 0);
    EXPECT_EQ(n->buf->pos, 0);
    EXPECT_EQ(n->buf->length, 10240);
    std::vector<char> big(20000, 'x');
    ASSERT_EQ(ysp_strbuf_push(n->buf, big.data(), 20000), 0);
    n->type = 9;
    n->aux = 7;
    EXPECT_EQ(jrn_msg_push_node(pool.p, n), 0);
    EXPECT_EQ(pool.free_count(), 1);
    jrn_msg_node_t *again = jrn_msg_pop_node(pool.p);
    EXPECT_EQ(again, n);
    EXPECT_EQ(again->type, -1);
    // The round trip resets type and empties the buffer but leaves aux at 7: whoever pops a
    // recycled node must set aux before relying on it.
    EXPECT_EQ(again->aux, 7);
    EXPECT_EQ(again->buf->pos, 0);
    EXPECT_EQ(again->buf->length, 10240);
    /* A buffer that did not outgrow its size keeps its storage. */
    char *data = again->buf->data;
    ysp_strbuf_push(again->buf, big.data(), 10240);
    jrn_msg_push_node(pool.p, again);
    // The free list holds this one node, so the pop returns again itself and the next line may
    // push it through the old pointer.
    EXPECT_EQ(jrn_msg_pop_node(pool.p)->buf->data, data);
    jrn_msg_push_node(pool.p, again);
}

TEST(MsgPool, KeepsAtMostOneHundredFreeAndHandsOutWithoutBound)
{
    Pool pool;
    std::vector<jrn_msg_node_t *> nodes;
    for (int i = 0; i < 1000; ++i) {
        nodes.push_back(jrn_msg_pop_node(pool.p));
        ASSERT_NE(nodes.back(), nullptr);
    }
    // A set drops duplicates, so 1000 entries mean that no node was handed out twice while in use.
    EXPECT_EQ(std::set<jrn_msg_node_t *>(nodes.begin(), nodes.end()).size(), 1000u);
    EXPECT_EQ(pool.use_count(), 1000);
    for (int i = 0; i < 1000; ++i) {
        jrn_msg_push_node(pool.p, nodes[i]);
        // The push at i = 99 brings the count to 100. Later pushes leave it there, yet they still
        // lower use_count, which ends at 0.
        EXPECT_EQ(pool.free_count(), i < 100 ? i + 1 : 100);
    }
    EXPECT_EQ(pool.use_count(), 0);
}

TEST(MsgPool, PoolOfLargerNodesKeepsItsSize)
{
    Pool pool(19200);
    jrn_msg_node_t *n = jrn_msg_pop_node(pool.p);
    EXPECT_EQ(n->buf->length, 19200);
    std::vector<char> period(19200, 1);
    char *data = n->buf->data;
    ysp_strbuf_push(n->buf, period.data(), 19200);
    EXPECT_EQ(n->buf->data, data);
    // The buffer is full at 19200, so 100 bytes more outgrow it. The next pop must show 19200
    // again, not the 10240 of a default pool.
    ysp_strbuf_push(n->buf, period.data(), 100);
    jrn_msg_push_node(pool.p, n);
    EXPECT_EQ(jrn_msg_pop_node(pool.p)->buf->length, 19200);
    jrn_msg_push_node(pool.p, n);
    EXPECT_EQ(jrn_msg_new2(0), nullptr);
}

TEST(MsgPoolThreaded, ConcurrentPopAndPushConserveNodes)
{
    Pool pool;
    std::vector<std::thread> threads;
    std::vector<int> errors(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run. Each
        // thread counts in its own slot of errors, which needs no lock.
        threads.emplace_back([&, t] {
            jrn_msg_node_t *held[3] = {};
            for (int i = 0; i < 100000; ++i) {
                jrn_msg_node_t *n = jrn_msg_pop_node(pool.p);
                if (!n || n->type != -1 || n->buf->pos != 0) {
                    ++errors[t];
                    continue;
                }
                n->type = (int16_t)t;
                // The thread's number goes into both type and buffer. A node given to two threads
                // at once would show a foreign number when it leaves held three rounds later.
                ysp_strbuf_push(n->buf, &t, sizeof(t));
                /* Hold a few so the pool creates, keeps and reuses nodes. */
                jrn_msg_node_t *out = held[i % 3];
                held[i % 3] = n;
                if (out) {
                    int v = -1;
                    memcpy(&v, out->buf->data, sizeof(v));
                    if (out->type != t || v != t)
                        ++errors[t];
                    jrn_msg_push_node(pool.p, out);
                }
            }
            for (jrn_msg_node_t *n : held)
                if (n)
                    jrn_msg_push_node(pool.p, n);
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(errors, std::vector<int>(4, 0));
    EXPECT_EQ(pool.use_count(), 0);
    EXPECT_LE(pool.free_count(), 100);
    // Before it pushes the old node, a thread has four out: three in held and the new one. So at
    // least four exist at the end.
    EXPECT_GE(pool.free_count(), 4);
}

TEST(Gain, KnownValues)
{
    // -3 x 0.5 is -1.5 and gives -1, so fractions are cut toward zero, not rounded down. -32768 x
    // -1 is 32768, one too many for a short, and clips to 32767.
    const struct {
        short in;
        float gain;
        short out;
    } cases[] = {{20000, 1.0f, 20000}, {-32768, 1.0f, -32768}, {32767, 1.0f, 32767}, {20000, 2.0f, 32767},
                 {-20000, 2.0f, -32768}, {-3, 0.5f, -1},       {3, 0.5f, 1},          {-32768, -1.0f, 32767},
                 {7, 0.0f, 0}};
    for (const auto &c : cases) {
        short s = c.in;
        jrn_data_change_vol(&s, 2, c.gain);
        EXPECT_EQ(s, c.out) << c.in << " x " << c.gain;
    }
}

TEST(Gain, EverySampleAndGainMatchesFloatProductTruncatedAndClipped)
{
    std::vector<short> all(65536);
    for (int i = 0; i < 65536; ++i)
        all[i] = (short)(i - 32768);
    // 3.7 and 1e-3 have no exact binary form. Both sides narrow the gain to float before
    // multiplying, since a double product could truncate to another sample.
    const std::vector<double> gains = {0, 0.5, 1, 2, -1, 1e-3, 3.7};
    std::vector<double> ours;
    for (double g : gains) {
        std::vector<short> s = all;
        jrn_data_change_vol(s.data(), (int)s.size() * 2, (float)g);
        ours.insert(ours.end(), s.begin(), s.end());
    }
    /* The oracle counts, per gain, the samples where numpy disagrees. */
    const auto bad = py_oracle("x = np.arange(-32768, 32768).astype(np.float32)\n"
                               "want = np.concatenate([np.clip(np.trunc(x * np.float32(g)), -32768, 32767)"
                               " for g in a[1]])\n"
                               "out = (want != a[0]).reshape(len(a[1]), -1).sum(axis=1)",
                               {ours, gains});
    EXPECT_EQ(bad, std::vector<double>(gains.size(), 0.0));
}

TEST(Gain, MicrophoneAndReferenceGainsGoToTheirChannels)
{
    std::vector<short> block(10 * 4);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (short)(100 + i);
    std::vector<short> s = block;
    jrn_data_change_vol2(s.data(), (int)s.size() * 2, 8, 2, 2.0f, 0.5f);
    // i % 10 is the channel within a frame of 8 + 2. Sample 8 holds 108 and is halved to 54;
    // sample 10 opens the next frame with 110 and becomes 220.
    for (size_t i = 0; i < s.size(); ++i)
        EXPECT_EQ(s[i], i % 10 < 8 ? block[i] * 2 : block[i] / 2) << i;
}

TEST(Gain, TrailingPartialFrameIsLeftAlone)
{
    /* 3 frames of 10 channels and 6 bytes more, in a block of exactly that
     * size so a write past it is caught. */
    const int bytes = 3 * 20 + 6;
    short *s = (short *)malloc(bytes);
    for (int i = 0; i < bytes / 2; ++i)
        s[i] = 1000;
    jrn_data_change_vol2(s, bytes, 8, 2, 2.0f, 3.0f);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(s[i], i % 10 < 8 ? 2000 : 3000) << i;
    for (int i = 30; i < 33; ++i)
        EXPECT_EQ(s[i], 1000) << i;
    /* Frame shapes with no sound meaning change nothing. */
    for (auto [m, k] : {std::pair{-1, 2}, {2, -1}, {0, 0}}) {
        // A gain of 0 would silence any sample it reached, so s[0] still at 2000 shows that it was
        // not scaled.
        jrn_data_change_vol2(s, bytes, m, k, 0.0f, 0.0f);
        EXPECT_EQ(s[0], 2000) << m << " " << k;
    }
    free(s);
}

} // namespace

} // namespace msg_test
