/*
 * Checks the ysp_tdnnnet streaming network against a numpy convolution, hand-computed splices and
 * the input it must refuse. A spec becomes a model record, is parsed into a layer and wrapped in a
 * net; fed frames come back through a callback that stores them in arrival order for comparison. A
 * stream counts as zero frames, the input, then more zero frames, so a finished stream of n frames
 * delivers n outputs.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/layer_parse.h"
#include "tests/support/model_writer.h"
#include "tests/support/py_oracle.h"
#include "ysp/nnet/tdnnnet.h"

namespace tdnnnet_test {

namespace {

using namespace ysptest;

struct Delivery {
    Floats v;
    int is_end;
};

// The net keeps the address of this object for its callback, so an instance must stay where it was
// built and must not be copied. Net creation is skipped when parsing fails and may itself return
// null, so both delete calls can receive null.
struct Tdnn {
    ysp_tdnnnet_layer_t *layer = nullptr;
    ysp_tdnnnet_t *net = nullptr;
    std::vector<Delivery> got;

    explicit Tdnn(const TdnnSpec &s)
    {
        layer = parse_record<ysp_tdnnnet_layer_t>(tdnn_record(s), ysp_tdnnnet_layer_new);
        if (layer)
            net = ysp_tdnnnet_new(layer, nullptr);
        if (net)
            ysp_tdnnnet_set_notify(net, this, notify);
    }
    ~Tdnn()
    {
        ysp_tdnnnet_delete(net);
        ysp_tdnnnet_layer_delete(layer);
    }
    // Copies the values during the call, so the stored result does not depend on how long the
    // buffer behind out stays valid.
    static void notify(void *user, void *, float *out, int len, int is_end)
    {
        ((Tdnn *)user)->got.push_back({Floats(out, out + len), is_end});
    }
};

struct OracleCase {
    int left, right, step, in, rows, frames;
    const char *act;
    bool bias;
};

void PrintTo(const OracleCase &c, std::ostream *os)
{
    *os << "left " << c.left << " right " << c.right << " step " << c.step << " in " << c.in << " rows "
        << c.rows << " " << c.act;
}

/* conv1d over the stream with dilation = step, after left x step zero frames
 * and before right x step zero frames. */
const char *kConv1d = R"(
L, R, step, IN, O, T, kind, slope = a[3]
L, R, step, IN, O, T, kind = [int(v) for v in (L, R, step, IN, O, T, kind)]
W = a[0].reshape(O, (L + R + 1) * IN); b = a[1]; X = a[2].reshape(T, IN)
Xp = np.vstack([np.zeros((L * step, IN)), X, np.zeros((R * step, IN))])
span = step * (L + R)
y = np.array([sum(W[:, j*IN:(j+1)*IN] @ Xp[t + j*step] for j in range(L + R + 1)) + b
              for t in range(len(Xp) - span)])
if kind == 1: y = 1 / (1 + np.exp(-y))
if kind == 2: y = np.maximum(y, 0)
if kind == 3: y = np.where(y > 0, y, slope * y)
if kind == 4: y = np.tanh(y)
out = y
)";

class TdnnOracle : public testing::TestWithParam<OracleCase> {};

// The oracle pads T frames with step * (L + R) zero frames and loses the same number to the span,
// leaving T outputs. For the first case that is 12 + 4 - 4 = 12 outputs of 5 rows each.
TEST_P(TdnnOracle, StreamsMatchNumpyConv1d)
{
    const OracleCase c = GetParam();
    TdnnSpec s;
    s.left = c.left;
    s.right = c.right;
    s.step = c.step;
    s.rows = c.rows;
    s.cols = (c.left + c.right + 1) * c.in;
    s.act = c.act;
    // A negative slope turns negative sums positive under use_prelu, -2 becoming 1, so a result
    // clipped to zero or passed through would not match.
    s.slope = -0.5f;
    s.bias = c.bias;
    std::mt19937 rng(c.left * 31 + c.right * 7 + c.step);
    randomize(s, rng, 0.4f);
    Tdnn n(s);
    ASSERT_NE(n.net, nullptr);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    Floats x((size_t)c.frames * c.in);
    for (float &v : x)
        v = d(rng);
    // Both passes run on one net without a reset, so the second also shows that an ended stream
    // leaves no frames behind.
    for (int pass = 0; pass < 2; ++pass)
        for (int t = 0; t < c.frames; ++t) {
            // A copy is fed because the net zeroes the caller's frame when a stream ends, and x is
            // needed again for the second pass and the oracle.
            Floats frame(x.begin() + (size_t)t * c.in, x.begin() + (size_t)(t + 1) * c.in);
            ASSERT_EQ(ysp_tdnnnet_feed(n.net, frame.data(), c.in, t == c.frames - 1), 0);
        }
    const int kinds[] = {0, 1, 2, 3, 4};
    const char *names[] = {"use_no_nonlinearity", "use_sigmoid", "use_relu", "use_prelu", "use_tanh"};
    int kind = 0;
    for (int k : kinds)
        if (std::string(c.act) == names[k])
            kind = k;
    std::vector<double> bias = c.bias ? to_doubles(s.b) : std::vector<double>((size_t)c.rows, 0.0);
    std::vector<double> want =
        py_oracle(kConv1d, {to_doubles(s.w), bias, to_doubles(x),
                            {(double)c.left, (double)c.right, (double)c.step, (double)c.in, (double)c.rows,
                             (double)c.frames, (double)kind, (double)s.slope}});
    // An empty oracle result would make outs 0, and an empty delivery list would then pass
    // unchecked.
    ASSERT_GT(want.size(), 0u);
    const size_t outs = want.size() / c.rows;
    ASSERT_EQ(n.got.size(), 2 * outs);
    for (size_t i = 0; i < n.got.size(); ++i) {
        const size_t t = i % outs;
        EXPECT_EQ(n.got[i].is_end, t == outs - 1) << i;
        ASSERT_EQ(n.got[i].v.size(), (size_t)c.rows);
        for (int k = 0; k < c.rows; ++k)
            ASSERT_NEAR(n.got[i].v[k], want[t * c.rows + k], 2e-5) << "output " << i << " row " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Contexts, TdnnOracle,
                         testing::Values(
                             // left right step in rows frames
                             OracleCase{1, 1, 2, 6, 5, 12, "use_relu", true},
                             OracleCase{2, 0, 1, 9, 4, 8, "use_sigmoid", true},
                             OracleCase{0, 2, 3, 5, 7, 10, "use_tanh", false},
                             OracleCase{2, 1, 1, 40, 16, 20, "use_prelu", true},
                             OracleCase{0, 0, 1, 3, 2, 4, "use_no_nonlinearity", true}));

/* One value per frame, spliced frames weighted 1, 10, 100. */
TEST(TdnnNet, ContextOfOneAtStepTwo)
{
    TdnnSpec s;
    s.left = s.right = 1;
    s.step = 2;
    s.rows = 1;
    s.cols = 3;
    s.bias = false;
    s.w = {1, 10, 100};
    Tdnn n(s);
    ASSERT_NE(n.net, nullptr);
    std::vector<std::pair<int, float>> got; // (frame fed, output)
    // An output waits for the frame two later, so frames 1 and 2 deliver nothing. Frame 3 gives 0
    // + 10 * 1 + 100 * 3 = 310 and frame 4 gives 0 + 10 * 2 + 100 * 4 = 420.
    for (int f = 1; f <= 4; ++f) {
        float v = (float)f;
        ysp_tdnnnet_feed(n.net, &v, 1, 0);
        for (auto &d : n.got)
            got.emplace_back(f, d.v[0]);
        n.got.clear();
    }
    // Frame 3 yields: first zero frame, frame 1, frame 3.
    EXPECT_EQ(got, (std::vector<std::pair<int, float>>{{3, 310}, {4, 420}}));
    float v = 5;
    ysp_tdnnnet_feed(n.net, &v, 1, 1);
    // Frame 5, then two zero frames; only the second ends.
    ASSERT_EQ(n.got.size(), 3u);
    const float want_v[] = {1 + 30 + 500, 2 + 40, 3 + 50};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(n.got[i].v[0], want_v[i]) << i;
        EXPECT_EQ(n.got[i].is_end, i == 2) << i;
    }
    EXPECT_EQ(v, 0.0f); // the caller's frame was zeroed
    EXPECT_EQ(n.net->frames.length, 0);

    // Reset also starts over with the zero frames.
    n.got.clear();
    for (float f : {7.0f, 8.0f}) {
        ysp_tdnnnet_feed(n.net, &f, 1, 0);
        ysp_tdnnnet_reset(n.net);
    }
    EXPECT_TRUE(n.got.empty());
}

// Runs in the child process of the death test, which matches its pattern against stderr only,
// whereas the message goes to stdout. Exit code 3 is reached only if feed returns, so it cannot be
// mistaken for the expected 0.
void feed_with_stdout_on_stderr(ysp_tdnnnet_t *net, int len)
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    Floats x((size_t)len + 1, 1.0f);
    ysp_tdnnnet_feed(net, x.data(), len, 0);
    exit(3);
}

TEST(TdnnNetDeathTest, LengthErrorEndsTheProcessWithZero)
{
    TdnnSpec s;
    s.left = 1;
    s.rows = 2;
    s.cols = 8; // 4 values per frame
    std::mt19937 rng(5);
    randomize(s, rng);
    Tdnn n(s);
    ASSERT_NE(n.net, nullptr);
    for (int len : {3, 5})
        EXPECT_EXIT(feed_with_stdout_on_stderr(n.net, len), testing::ExitedWithCode(0),
                    "ysp_tdnnnet_update_layer:[0-9]+:error feat_len != input_dim");
}

TEST(TdnnNet, RefusesAWindowBeyondMemory)
{
    // A huge step spreads the taps over too many frames; at step 0 a huge
    // context still asks for a tap table beyond memory.
    struct {
        // With 7 taps, a step of 1 << 30 spans 6 * 2^30 = 6442450944 frames, beyond a 32-bit int.
        // The second case has 2^30 + 4 = 1073741828 taps.
        int left, step;
    } cases[] = {{3, 1 << 30}, {1 << 30, 0}};
    for (const auto &c : cases) {
        TdnnSpec s;
        s.left = c.left;
        s.right = 3;
        s.step = c.step;
        s.rows = 1;
        s.cols = 7;
        std::mt19937 rng(6);
        randomize(s, rng);
        testing::internal::CaptureStdout();
        Tdnn n(s);
        std::string said = testing::internal::GetCapturedStdout();
        // A parsed layer shows that the refusal comes from creating the net, not from reading the
        // record.
        ASSERT_NE(n.layer, nullptr) << c.left;
        EXPECT_EQ(n.net, nullptr) << c.left;
        EXPECT_NE(said.find("ysp_tdnnnet_new:"), std::string::npos) << said;
    }
}

} // namespace

} // namespace tdnnnet_test
