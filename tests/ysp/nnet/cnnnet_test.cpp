#include <gtest/gtest.h>
#include <limits.h>
#include <random>
#include <string>
#include <vector>

#include "tests/support/layer_parse.h"
#include "tests/support/model_writer.h"
#include "tests/support/py_oracle.h"
#include "ysp/nnet/cnnnet.h"

namespace cnnnet_test {

namespace {

using namespace ysptest;

struct Delivery {
    Floats v; // channels rows of width, row 0 first
    int channels, width, is_end;
};

/* A record, a net over it and everything it delivers. Frames are fed
 * through rows the fixture keeps, so a test can see what the net wrote. */
struct Cnn {
    ysp_cnnnet_layer_t *layer = nullptr;
    ysp_cnnnet_t *net = nullptr;
    std::vector<Delivery> got;
    std::vector<Floats> rows;

    Cnn(const CnnSpec &s, int width)
    {
        layer = parse_record<ysp_cnnnet_layer_t>(cnn_record(s), ysp_cnnnet_layer_new);
        if (layer)
            net = ysp_cnnnet_new(layer, width, nullptr);
        if (net)
            ysp_cnnnet_set_notify(net, this, notify);
    }
    ~Cnn()
    {
        ysp_cnnnet_delete(net);
        ysp_cnnnet_layer_delete(layer);
    }
    static void notify(void *user, void *, float **out, int channels, int width, int is_end)
    {
        Delivery d{{}, channels, width, is_end};
        for (int c = 0; c < channels; ++c)
            d.v.insert(d.v.end(), out[c], out[c] + width);
        ((Cnn *)user)->got.push_back(d);
    }
    /* frame: in_channels rows of width values, back to back. */
    int feed(const Floats &frame, int width, int is_end)
    {
        rows.assign((size_t)layer->in_channels, Floats());
        std::vector<float *> p;
        for (int c = 0; c < layer->in_channels; ++c) {
            rows[c].assign(frame.begin() + (size_t)c * width, frame.begin() + (size_t)(c + 1) * width);
            p.push_back(rows[c].data());
        }
        return ysp_cnnnet_feed(net, p.data(), width, is_end);
    }
};

struct OracleCase {
    int in, out, kt, kf, dt, df, st, sf, pl, pr, lead, tail;
    int width, feed_width, frames;
    const char *act;
    bool bias;
};

void PrintTo(const OracleCase &c, std::ostream *os)
{
    *os << "in " << c.in << " out " << c.out << " kernel " << c.kt << "x" << c.kf << " dilation " << c.dt << "x"
        << c.df << " stride " << c.st << "x" << c.sf << " pad " << c.pl << "/" << c.pr << " lead " << c.lead
        << " tail " << c.tail << " width " << c.width << " fed " << c.feed_width << " " << c.act;
}

const char *kConv2d = R"(
C, O, kt, kf, dt, df, st, sf, pl, pr, lead, tail, W, Wf, T, kind, slope, ow = a[3]
C, O, kt, kf, dt, df, st, sf, pl, pr, lead, tail, W, Wf, T, kind, ow = [int(v) for v in (C, O, kt, kf, dt, df, st, sf, pl, pr, lead, tail, W, Wf, T, kind, ow)]
K = a[0].reshape(O, C, kt, kf); b = a[1]; X = a[2].reshape(T, C, Wf)
# The stream as the net sees it: lead and tail zero frames in time, the
# asymmetric zero padding in frequency.
Xp = np.zeros((lead + T + tail, C, pl + Wf + pr)); Xp[lead:lead + T, :, pl:pl + Wf] = X
win = dt * (kt - 1) + 1
To = (len(Xp) - win) // st + 1 if len(Xp) >= win else 0
y = np.zeros((To, O, ow))
for j in range(kt):
    for k in range(kf):
        S = Xp[j*dt : j*dt + st*(To - 1) + 1 : st, :, k*df : k*df + sf*(ow - 1) + 1 : sf]
        y += np.einsum('tcp,oc->top', S, K[:, :, j, k])
y += b[None, :, None]
if kind == 1: y = 1 / (1 + np.exp(-y))
if kind == 2: y = np.maximum(y, 0)
if kind == 3: y = np.where(y > 0, y, slope * y)
if kind == 4: y = np.tanh(y)
out = y
)";

int act_code(const std::string &a)
{
    const char *names[] = {"", "use_sigmoid", "use_relu", "use_prelu", "use_tanh"};
    for (int i = 1; i < 5; ++i)
        if (a == names[i])
            return i;
    return 0;
}

class CnnOracle : public testing::TestWithParam<OracleCase> {};

/* Two streams, each closed by is_end, against a direct convolution in double
 * of the zero-padded stream (torch's conv2d with the [out, in, kt, kf] view). */
TEST_P(CnnOracle, StreamsMatchNumpyConv2d)
{
    const OracleCase c = GetParam();
    CnnSpec s;
    s.in_channels = c.in;
    s.out_channels = c.out;
    s.kernel_t = c.kt;
    s.kernel_f = c.kf;
    s.dilation_t = c.dt;
    s.dilation_f = c.df;
    s.stride_t = c.st;
    s.stride_f = c.sf;
    s.pad_left = c.pl;
    s.pad_right = c.pr;
    s.lead_frames = c.lead;
    s.tail_frames = c.tail;
    s.act = c.act;
    s.slope = -0.25f;
    s.bias = c.bias;
    std::mt19937 rng(c.kt * 100 + c.kf * 10 + c.in);
    randomize(s, rng, 0.5f);
    Cnn n(s, c.width);
    ASSERT_NE(n.net, nullptr);
    const int ow = (c.width + c.pl + c.pr - c.df * (c.kf - 1) - 1) / c.sf + 1;
    EXPECT_EQ(n.net->out_width, ow);

    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const int frame_len = c.in * c.feed_width;
    Floats x((size_t)c.frames * frame_len);
    for (float &v : x)
        v = d(rng);
    for (int pass = 0; pass < 2; ++pass)
        for (int t = 0; t < c.frames; ++t)
            ASSERT_EQ(n.feed(Floats(x.begin() + (size_t)t * frame_len, x.begin() + (size_t)(t + 1) * frame_len),
                             c.feed_width, t == c.frames - 1),
                      0);

    std::vector<double> bias = c.bias ? to_doubles(s.b) : std::vector<double>((size_t)c.out, 0.0);
    std::vector<double> sizes = {(double)c.in, (double)c.out, (double)c.kt,   (double)c.kf,   (double)c.dt,
                                 (double)c.df, (double)c.st,  (double)c.sf,   (double)c.pl,   (double)c.pr,
                                 (double)c.lead, (double)c.tail, (double)c.width, (double)c.feed_width,
                                 (double)c.frames, (double)act_code(c.act), (double)s.slope, (double)ow};
    std::vector<double> want = py_oracle(kConv2d, {to_doubles(s.w), bias, to_doubles(x), sizes});
    const size_t per_out = (size_t)c.out * ow;
    ASSERT_GT(want.size(), 0u);
    ASSERT_EQ(want.size() % per_out, 0u);
    const size_t outs = want.size() / per_out;
    // The second stream starts over, so it repeats the first exactly.
    ASSERT_EQ(n.got.size(), 2 * outs);
    const int padded = c.lead + c.frames + c.tail, window = c.dt * (c.kt - 1) + 1;
    for (size_t i = 0; i < n.got.size(); ++i) {
        const Delivery &g = n.got[i];
        const size_t t = i % outs;
        EXPECT_EQ(g.channels, c.out);
        EXPECT_EQ(g.width, ow);
        // Only the output of the stream's very last frame carries the end.
        EXPECT_EQ(g.is_end, (int)t * c.st + window == padded) << i;
        for (size_t k = 0; k < per_out; ++k)
            ASSERT_NEAR(g.v[k], want[t * per_out + k], 2e-5) << "output " << i << " value " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CnnOracle,
    testing::Values(
        // in out kt kf dt df st sf pl pr lead tail width feed frames
        OracleCase{1, 4, 3, 3, 1, 1, 1, 1, 1, 1, 2, 0, 16, 16, 10, "use_relu", true},
        OracleCase{2, 3, 2, 5, 2, 2, 1, 2, 0, 3, 1, 2, 20, 20, 12, "use_sigmoid", true},
        OracleCase{3, 2, 4, 2, 1, 3, 2, 3, 2, 0, 0, 3, 17, 17, 15, "use_tanh", true},
        // Rows wider than the creation width: the outputs stay out_width wide.
        OracleCase{1, 2, 3, 3, 2, 1, 3, 1, 1, 2, 4, 1, 9, 30, 14, "use_prelu", true},
        OracleCase{2, 2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 7, 7, 5, "use_no_nonlinearity", false},
        // Built for kernel_f x dilation_f values, fed whole frames.
        OracleCase{1, 3, 3, 3, 1, 2, 3, 1, 1, 1, 0, 0, 6, 40, 9, "use_no_nonlinearity", true}));

/* One channel, one value per frame, time taps weighted 1, 10, 100, ...:
 * an output names the frames it saw (frame f carries the value f). */
CnnSpec tap_spec(int kt, int dt, int st, int lead, int tail)
{
    CnnSpec s;
    s.kernel_t = kt;
    s.dilation_t = dt;
    s.stride_t = st;
    s.lead_frames = lead;
    s.tail_frames = tail;
    s.bias = false;
    float w = 1.0f;
    for (int j = 0; j < kt; ++j, w *= 10.0f)
        s.w.push_back(w);
    return s;
}

TEST(CnnNet, WhichFrameYieldsWhichOutput)
{
    struct {
        int kt, dt, st, lead;
        std::vector<std::pair<int, float>> want; // (frame fed, output)
    } cases[] = {
        // Every frame alone.
        {1, 1, 1, 0, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
        // Lead frames fill taps 0 and 1; tap 2 meets the first real frame.
        {3, 1, 1, 2, {{1, 100}, {2, 210}, {3, 321}, {4, 432}, {5, 543}, {6, 654}}},
        // Dilated: the third frame yields frames 1 and 3.
        {2, 2, 1, 0, {{3, 31}, {4, 42}, {5, 53}, {6, 64}}},
        // Strided: outputs with frames 3, 5, ...
        {3, 1, 2, 0, {{3, 321}, {5, 543}}},
    };
    for (auto &c : cases) {
        Cnn n(tap_spec(c.kt, c.dt, c.st, c.lead, 0), 1);
        ASSERT_NE(n.net, nullptr);
        std::vector<std::pair<int, float>> got;
        for (int f = 1; f <= 6; ++f) {
            size_t before = n.got.size();
            n.feed({(float)f}, 1, 0);
            for (size_t i = before; i < n.got.size(); ++i)
                got.emplace_back(f, n.got[i].v[0]);
        }
        EXPECT_EQ(got, c.want) << "kt " << c.kt << " dt " << c.dt << " st " << c.st << " lead " << c.lead;
    }
}

TEST(CnnNet, OutputWidthTruncates)
{
    CnnSpec s;
    s.pad_left = s.pad_right = 1;
    s.kernel_f = 3;
    s.stride_f = 2;
    std::mt19937 rng(3);
    randomize(s, rng);
    Cnn n(s, 40);
    ASSERT_NE(n.net, nullptr);
    EXPECT_EQ(n.net->out_width, 20); // (40 + 2 - 2 - 1) / 2 + 1
    n.feed(Floats(40, 1.0f), 40, 0);
    ASSERT_EQ(n.got.size(), 1u);
    EXPECT_EQ(n.got[0].width, 20);
}

TEST(CnnNet, EndOfStreamFlushesTailFrames)
{
    // The end comes with the last frame, or after it by ysp_cnnnet_flush:
    // the same outputs either way.
    for (bool by_flush : {false, true}) {
        SCOPED_TRACE(by_flush ? "flushed" : "is_end");
        // Window 2 with one lead frame: every frame yields an output.
        Cnn n(tap_spec(2, 1, 1, 1, 2), 1);
        ASSERT_NE(n.net, nullptr);
        n.feed({1}, 1, 0);
        n.feed({2}, 1, 0);
        n.feed({3}, 1, !by_flush);
        if (by_flush) {
            EXPECT_EQ(ysp_cnnnet_flush(n.net), 0);
        }
        // The last real frame's output, then one per zero frame; only the last ends.
        ASSERT_EQ(n.got.size(), 5u);
        const float want_v[] = {10, 21, 32, 3, 0};
        const int want_end[] = {0, 0, 0, 0, 1};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(n.got[i].v[0], want_v[i]) << i;
            EXPECT_EQ(n.got[i].is_end, want_end[i]) << i;
        }
        if (!by_flush) {
            EXPECT_EQ(n.rows[0], Floats{0.0f}); // the caller's row was zeroed
        }
        // The queue went with the end: lead frame, then the new frame alone.
        n.feed({7}, 1, 0);
        EXPECT_EQ(n.got.back().v[0], 70.0f);
    }
}

TEST(CnnNet, UnfilledWindowAtEndOrResetStartsOver)
{
    for (bool by_reset : {false, true}) {
        Cnn n(tap_spec(3, 1, 1, 1, 0), 1);
        ASSERT_NE(n.net, nullptr);
        n.feed({1}, 1, by_reset ? 0 : 1);
        if (by_reset)
            ysp_cnnnet_reset(n.net);
        EXPECT_TRUE(n.got.empty());
        // Frame 1 is gone and a lead frame is queued again before frame 5.
        n.feed({5}, 1, 0);
        EXPECT_TRUE(n.got.empty());
        n.feed({6}, 1, 0);
        ASSERT_EQ(n.got.size(), 1u);
        EXPECT_EQ(n.got[0].v[0], 650.0f);
    }
}

TEST(CnnNet, BiasComesBeforeTheActivation)
{
    CnnSpec s;
    s.act = "use_relu";
    s.w = {1.0f};
    s.b = {-2.0f};
    Cnn n(s, 2);
    ASSERT_NE(n.net, nullptr);
    n.feed({1.0f, 3.0f}, 2, 0);
    ASSERT_EQ(n.got.size(), 1u);
    EXPECT_EQ(n.got[0].v, (Floats{0.0f, 1.0f}));
}

TEST(CnnNet, PaddedFrames)
{
    float a[] = {1, 2}, b[] = {3, 4};
    float *rows[] = {a, b};
    ysp_cnnnet_in_t *in = ysp_cnnnet_in_new(rows, 2, 2, 1, 2);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->row_len, 5);
    EXPECT_EQ(Floats(in->rows[0], in->rows[0] + 5), (Floats{0, 1, 2, 0, 0}));
    EXPECT_EQ(Floats(in->rows[1], in->rows[1] + 5), (Floats{0, 3, 4, 0, 0}));
    ysp_cnnnet_in_delete(in);
    in = ysp_cnnnet_in_new(nullptr, 1, 3, 0, 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(Floats(in->rows[0], in->rows[0] + 3), Floats(3, 0.0f));
    ysp_cnnnet_in_delete(in);
}

/* Layers and widths the net cannot run are refused where it is built. */
TEST(CnnNet, RefusesWhatWouldOverrunOrNeverOutput)
{
    struct {
        const char *why;
        int kt, kf, dt, st, sf, lead, pl, pr, width, tail = 0;
    } cases[] = {
        {"stride_t beyond the window", 2, 1, 1, 3, 1, 0, 0, 0, 4},
        {"lead frames fill the window", 2, 1, 1, 1, 1, 2, 0, 0, 4},
        {"lead frames beyond a dilated window", 2, 1, 3, 1, 1, 5, 0, 0, 4},
        // (2 - 2 - 1) / 2 + 1 truncates to 1 although the kernel overhangs.
        {"kernel wider than the padded row", 1, 3, 1, 1, 2, 0, 0, 0, 2},
        {"kernel wider than the padded row, stride 1", 1, 4, 1, 1, 1, 0, 1, 0, 2},
        {"no width", 1, 1, 1, 1, 1, 0, 0, 0, 0},
        {"negative width", 1, 1, 1, 1, 1, 0, 0, 0, -3},
        {"padding past any allocation", 1, 1, 1, 1, 1, 0, INT_MAX, INT_MAX, INT_MAX},
        // Only zero frames left to flush: hundreds of millions of outputs at the end.
        {"tail frames beyond the window", 2, 1, 1, 1, 1, 0, 0, 0, 4, 3},
        {"tail frames by the hundred million", 2, 1, 1, 1, 1, 0, 0, 0, 4, 626842624},
    };
    for (auto &c : cases) {
        CnnSpec s;
        s.kernel_t = c.kt;
        s.kernel_f = c.kf;
        s.dilation_t = c.dt;
        s.stride_t = c.st;
        s.stride_f = c.sf;
        s.lead_frames = c.lead;
        s.tail_frames = c.tail;
        s.pad_left = c.pl;
        s.pad_right = c.pr;
        std::mt19937 rng(1);
        randomize(s, rng);
        testing::internal::CaptureStdout();
        Cnn n(s, c.width);
        std::string said = testing::internal::GetCapturedStdout();
        ASSERT_NE(n.layer, nullptr) << c.why;
        EXPECT_EQ(n.net, nullptr) << c.why;
        EXPECT_NE(said.find("ysp_cnnnet_new:"), std::string::npos) << c.why << ": " << said;
    }
    // At the limits the net runs.
    CnnSpec s = tap_spec(2, 1, 2, 1, 0);
    Cnn n(s, 1);
    EXPECT_NE(n.net, nullptr);
}

TEST(CnnNet, RefusesRowsNarrowerThanItsWidth)
{
    CnnSpec s;
    s.kernel_f = 3;
    std::mt19937 rng(2);
    randomize(s, rng);
    Cnn n(s, 8);
    ASSERT_NE(n.net, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(n.feed(Floats(7, 1.0f), 7, 0), -1);
    float row[7] = {};
    float *rows[] = {row};
    EXPECT_EQ(ysp_cnnnet_update_layer(n.net, rows, 7), nullptr);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("frame width 7 below the net's 8"), std::string::npos) << said;
    EXPECT_TRUE(n.got.empty());
    EXPECT_EQ(n.net->frames.length, 0);
    EXPECT_EQ(n.feed(Floats(8, 1.0f), 8, 0), 0);
    EXPECT_EQ(n.got.size(), 1u);
}

} // namespace

} // namespace cnnnet_test
