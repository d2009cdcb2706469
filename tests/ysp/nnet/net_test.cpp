/*
 * Checks the dense, GRU and LSTM nets against the same equations written in numpy, and against
 * small cases whose answers can be worked out by hand. In the numpy comparisons a randomized spec
 * becomes a record, parse_record turns the record into a layer, and a net built on that layer is
 * fed one frame at a time. A callback gathers the outputs into one flat vector, which is compared
 * with what the script leaves in out. The net refers to a layer that it does not free, so the
 * tests delete the net first and the layer after it.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "tests/support/layer_parse.h"
#include "tests/support/model_writer.h"
#include "tests/support/py_oracle.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"
#include "ysp/nnet/lstmnet.h"

namespace net_test {

namespace {

using namespace ysptest;

/* Collects every output the callback delivers. */
struct Sink {
    std::vector<float> all;
    int calls = 0;
    // Starting at -1 keeps "no callback yet" distinct from a real length or an end flag of 0.
    int last_len = -1;
    int last_end = -1;
    static void notify(void *user, void *, float *out, int len, int is_end)
    {
        auto *s = (Sink *)user;
        // Copies the frame onto the end, so the vector holds frames in time order, each with its
        // outputs side by side. That is the row order of the oracle's out array.
        s->all.insert(s->all.end(), out, out + len);
        ++s->calls;
        s->last_len = len;
        s->last_end = is_end;
    }
};

// Draws advance the caller's generator, so adding or reordering calls changes the data that later
// draws produce under the same seed.
Floats random_frames(std::mt19937 &rng, int n, float scale)
{
    std::uniform_real_distribution<float> d(-scale, scale);
    Floats v(n);
    for (float &x : v)
        x = d(rng);
    return v;
}

void expect_close(const std::vector<float> &got, const std::vector<double> &want, double tol)
{
    // The size check comes first because the loop indexes want by got's length. An ASSERT here
    // leaves this helper but not the calling test. A NaN output also fails, since no comparison
    // with NaN holds.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
}

// Activations as the oracle applies them to the output only.
const char *kPyAct = R"(
def act(v, kind, slope):
    if kind == 1: return 1/(1+np.exp(-v))
    if kind == 2: return np.maximum(v, 0)
    if kind == 3: return np.where(v > 0, v, slope*v)
    if kind == 4: return np.tanh(v)
    if kind == 5: return v - np.log(np.sum(np.exp(v - v.max()))) - v.max()
    return v
)";

int act_code(const std::string &a)
{
    // The position in this table must equal the kind number tested in kPyAct, for example
    // "use_prelu" gives 3. Slot 0 is a placeholder that the loop skips; a name not found, such as
    // "use_no_nonlinearity", gives 0, for which act returns its input unchanged.
    const char *names[] = {"", "use_sigmoid", "use_relu", "use_prelu", "use_tanh", "use_log_softmax"};
    for (int i = 1; i < 6; ++i)
        if (a == names[i])
            return i;
    return 0;
}

TEST(DenseNet, MatchesNumpyForEveryActivation)
{
    std::mt19937 rng(21);
    for (const char *act : {"use_sigmoid", "use_relu", "use_prelu", "use_tanh", "use_log_softmax",
                            "use_no_nonlinearity"}) {
        DenseSpec s;
        s.in = 83;
        s.out = 22;
        s.act = act;
        // A negative slope turns negative inputs positive (-2 becomes 0.6), so a prelu mistaken
        // for relu or for the identity shows up.
        s.slope = -0.3f;
        randomize(s, rng, 0.3f);
        ysp_dnnnet_layer_t *l = parse_record<ysp_dnnnet_layer_t>(dense_record(s), ysp_dnnnet_layer_new);
        ASSERT_NE(l, nullptr);
        ysp_dnnnet_t *net = ysp_dnnnet_new(l, nullptr);
        Sink sink;
        ysp_dnnnet_set_notify(net, &sink, Sink::notify);
        Floats x = random_frames(rng, 83 * 5, 2.0f);
        for (int t = 0; t < 5; ++t)
            ysp_dnnnet_feed(net, &x[(size_t)t * 83], 83, 0);
        std::string code = std::string(kPyAct) + R"(
W = a[0].reshape(22, 83); b = a[1]; X = a[2].reshape(5, 83)
out = np.array([act(W @ x + b, int(a[3][0]), a[3][1]) for x in X])
)";
        // The order here is what the script indexes: a[0] weights as 22 rows of 83, a[1] bias,
        // a[2] the five frames, a[3] the activation code and slope.
        auto want = py_oracle(code.c_str(), {to_doubles(s.w), to_doubles(s.b), to_doubles(x),
                                             {(double)act_code(act), (double)s.slope}});
        // Five frames of 22 outputs make 110 values. The tolerance covers float arithmetic against
        // the oracle's doubles.
        expect_close(sink.all, want, 2e-5);
        EXPECT_EQ(sink.calls, 5);
        EXPECT_EQ(sink.last_len, 22);
        ysp_dnnnet_delete(net);
        ysp_dnnnet_layer_delete(l);
    }
}

TEST(DenseNet, EdgeCases)
{
    DenseSpec s;
    s.in = 3;
    s.out = 4;
    // With unit weights each output is the sum of the inputs plus its own bias, so the expected
    // values are exact in float.
    s.w = Floats(12, 1.0f);
    s.b = {0.5f, -1.0f, 2.0f, 0.0f};
    ysp_dnnnet_layer_t *l = parse_record<ysp_dnnnet_layer_t>(dense_record(s), ysp_dnnnet_layer_new);
    ysp_dnnnet_t *net = ysp_dnnnet_new(l, nullptr);
    float x[4] = {1, 2, 3, 100};
    // len 0: the bias alone.
    float *out = ysp_dnnnet_update_layer(net, x, 0);
    EXPECT_EQ(std::vector<float>(out, out + 4), s.b);
    // len beyond the layer's width is clamped: x[3] never read.
    out = ysp_dnnnet_update_layer(net, x, 4);
    // 1 + 2 + 3 + 0.5 = 6.5; including x[3] would give 106.5.
    EXPECT_EQ(out[0], 6.5f);

    // Log-softmax: equal inputs give ln(1/out); huge inputs stay finite.
    l->use_no_nonlinearity = 0;
    l->use_log_softmax = 1;
    // Without the bias all four outputs are 6, hence a probability of 1/4 each.
    l->use_bias = 0;
    out = ysp_dnnnet_update_layer(net, x, 3);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(out[k], std::log(0.25f), 1e-6);
    float big[3] = {3e4f, 3e4f, 3e4f};
    l->use_bias = 1;
    // Raising this bias from -1 to 5 makes output 1 the clear maximum. The inputs sum to 90000, so
    // the values before softmax are 90000.5, 90005, 90002 and 90000.
    l->bias[1] = 5.0f;
    out = ysp_dnnnet_update_layer(net, big, 3);
    // Without the shift by the maximum, e^90000 overflows and all are NaN.
    double z[4] = {90000.5, 90005.0, 90002.0, 90000.0}, sum = 0.0;
    for (double v : z)
        sum += std::exp(v - 90005.0);
    // The shifted sum is about 1.0676 with logarithm 0.0654, so output 1 is near -0.065 and output
    // 0 near -4.565.
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(out[k], z[k] - 90005.0 - std::log(sum), 1e-5) << k;
    ysp_dnnnet_delete(net);
    ysp_dnnnet_layer_delete(l);
}

struct RecurrentCase {
    bool lstm;
    const char *act;
};

class RecurrentNet : public testing::TestWithParam<RecurrentCase> {};

/* Two stacked layers, 30 frames: torch's GRU/LSTM equations in double. */
TEST_P(RecurrentNet, MatchesNumpyOverThirtyFrames)
{
    const RecurrentCase c = GetParam();
    std::mt19937 rng(c.lstm ? 7 : 8);
    RecurrentSpec s;
    s.lstm = c.lstm;
    s.in = 12;
    s.hidden = 9;
    s.layers = 2;
    s.act = c.act;
    s.slope = -0.2f;
    // Sizes, layer count and cell kind are set before this call because the weight shapes depend
    // on them.
    randomize(s, rng, 0.4f);
    const int T = 30;
    Floats x = random_frames(rng, T * s.in, 1.5f);
    Sink sink;
    std::string bytes = recurrent_record(s);
    if (c.lstm) {
        auto *l = parse_record<ysp_lstmnet_layer_t>(bytes, ysp_lstmnet_layer_new);
        ASSERT_NE(l, nullptr);
        ysp_lstmnet_t *net = ysp_lstmnet_new(l, nullptr);
        ysp_lstmnet_set_notify(net, &sink, Sink::notify);
        for (int t = 0; t < T; ++t)
            ysp_lstmnet_feed(net, &x[(size_t)t * s.in], s.in, t == T - 1);
        ysp_lstmnet_delete(net);
        ysp_lstmnet_layer_delete(l);
    } else {
        auto *l = parse_record<ysp_grunet_layer_t>(bytes, ysp_grunet_layer_new);
        ASSERT_NE(l, nullptr);
        ysp_grunet_t *net = ysp_grunet_new(l, nullptr);
        ysp_grunet_set_notify(net, &sink, Sink::notify);
        for (int t = 0; t < T; ++t)
            ysp_grunet_feed(net, &x[(size_t)t * s.in], s.in, t == T - 1);
        ysp_grunet_delete(net);
        ysp_grunet_layer_delete(l);
    }
    EXPECT_EQ(sink.calls, T);
    // The end flag is raised on the last frame alone, so seeing 1 here shows it reached the
    // callback.
    EXPECT_EQ(sink.last_end, 1);
    // Gate blocks are stacked by rows of H: r, z, n for GRU and i, f, g, o for LSTM. In the GRU, r
    // scales the recurrent product after its bias is added, and z weights the old state. The
    // activation is applied to a copy of the top layer's h, so it does not feed back into the
    // recurrence. The sizes are read from the fixed slot a[9], which matches the input list as
    // long as there are two layers.
    std::string code = std::string(kPyAct) + R"(
IN, H, L, T, lstm, kind, slope = [v for v in a[9]]
IN, H, L, T = int(IN), int(H), int(L), int(T)
G = 4 if lstm else 3
sig = lambda v: 1/(1+np.exp(-v))
W = [(a[4*l].reshape(G*H, -1), a[4*l+1], a[4*l+2].reshape(G*H, H), a[4*l+3]) for l in range(L)]
h = [np.zeros(H) for _ in range(L)]; c = [np.zeros(H) for _ in range(L)]
X = a[4*L].reshape(T, IN); res = []
for x in X:
    for l in range(L):
        wih, bih, whh, bhh = W[l]
        gi = wih @ x + bih; gh = whh @ h[l] + bhh
        if lstm:
            i, f, g, o = sig(gi[:H]+gh[:H]), sig(gi[H:2*H]+gh[H:2*H]), np.tanh(gi[2*H:3*H]+gh[2*H:3*H]), sig(gi[3*H:]+gh[3*H:])
            c[l] = f*c[l] + i*g; h[l] = o*np.tanh(c[l])
        else:
            r, z = sig(gi[:H]+gh[:H]), sig(gi[H:2*H]+gh[H:2*H])
            n = np.tanh(gi[2*H:] + r*gh[2*H:])
            h[l] = (1-z)*n + z*h[l]
        x = h[l]
    res.append(act(h[-1].copy(), int(kind), slope))
out = np.array(res)
)";
    std::vector<std::vector<double>> in;
    // Four entries per layer, in the order the script unpacks them: layer 0 fills slots 0 to 3 and
    // layer 1 fills 4 to 7.
    for (int l = 0; l < s.layers; ++l)
        for (const Floats *f : {&s.wih[l], &s.bih[l], &s.whh[l], &s.bhh[l]})
            in.push_back(to_doubles(*f));
    // Slot 4*L = 8 holds the frames, slot 9 the sizes.
    in.push_back(to_doubles(x));
    in.push_back({(double)s.in, (double)s.hidden, (double)s.layers, (double)T, c.lstm ? 1.0 : 0.0,
             (double)act_code(c.act), (double)s.slope});
    auto want = py_oracle(code.c_str(), in);
    // Looser than the dense test, since rounding differences carry from frame to frame through the
    // state.
    expect_close(sink.all, want, 5e-5);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecurrentNet,
                         testing::Values(RecurrentCase{false, "use_no_nonlinearity"},
                                         RecurrentCase{false, "use_sigmoid"}, RecurrentCase{false, "use_prelu"},
                                         RecurrentCase{true, "use_tanh"}, RecurrentCase{true, "use_relu"}),
                         [](const testing::TestParamInfo<RecurrentCase> &i) {
                             // Skipping four characters drops "use_", so a case reads "lstm_tanh".
                             // The names must stay unique and use characters that gtest accepts.
                             return std::string(i.param.lstm ? "lstm_" : "gru_") + (i.param.act + 4);
                         });

/* Zero weights: r = z = 0.5, n = 0, so h halves each frame (GRU); i = f = o
 * = 0.5, g = 0, so an LSTM from reset stays at 0. */
TEST(RecurrentNet, ZeroWeightIdentities)
{
    RecurrentSpec s;
    s.in = 2;
    s.hidden = 3;
    s.layers = 1;
    std::mt19937 rng(1);
    // A scale of 0 makes all weights and biases zero, so the input values have no effect.
    randomize(s, rng, 0.0f);
    auto *l = parse_record<ysp_grunet_layer_t>(recurrent_record(s), ysp_grunet_layer_new);
    ysp_grunet_t *net = ysp_grunet_new(l, nullptr);
    // Points at the first layer's state inside the net, so it is valid only until the net is
    // deleted.
    ysp_grunet_state_t *st = ysp_queue_data(net->states.head, ysp_grunet_state_t, node);
    float x[2] = {5, -5};
    ysp_grunet_feed(net, x, 2, 0);
    EXPECT_EQ(st->h[0], 0.0f);
    // Plants a nonzero state for the next feeds to halve: 0.5, 0.25, 0.125, 0.0625. Powers of two
    // are exact in float, so equality can be tested without a tolerance.
    st->h[0] = 1.0f;
    for (int t = 1; t <= 4; ++t) {
        ysp_grunet_feed(net, x, 2, 0);
        EXPECT_EQ(st->h[0], std::ldexp(1.0f, -t));
    }
    ysp_grunet_delete(net);
    ysp_grunet_layer_delete(l);

    s.lstm = true;
    // An LSTM has four gate blocks where the GRU has three, so the weights are generated again
    // before the record is built.
    randomize(s, rng, 0.0f);
    auto *ll = parse_record<ysp_lstmnet_layer_t>(recurrent_record(s), ysp_lstmnet_layer_new);
    ysp_lstmnet_t *lnet = ysp_lstmnet_new(ll, nullptr);
    Sink sink;
    ysp_lstmnet_set_notify(lnet, &sink, Sink::notify);
    for (int t = 0; t < 3; ++t)
        ysp_lstmnet_feed(lnet, x, 2, 0);
    for (float v : sink.all)
        EXPECT_EQ(v, 0.0f);
    ysp_lstmnet_delete(lnet);
    ysp_lstmnet_layer_delete(ll);
}

/* Reset gives exactly a fresh net; the end flag changes nothing inside. */
TEST(RecurrentNet, ResetAndEndOfStream)
{
    std::mt19937 rng(4);
    for (bool lstm : {false, true}) {
        RecurrentSpec s;
        s.lstm = lstm;
        s.in = 5;
        s.hidden = 4;
        s.layers = 2;
        s.act = "use_tanh";
        randomize(s, rng);
        Floats x = random_frames(rng, 5 * 6, 1.0f);
        std::string bytes = recurrent_record(s);
        // Generic over the net type, with its functions passed in, so both kinds run the same
        // sequence. If the end flag at frame 2 disturbed the state, frames 3 to 5 of the first
        // pass would differ from the second.
        auto run = [&](auto *net, auto feed, auto reset, auto set_notify) {
            Sink a, b, c;
            set_notify(net, &a, Sink::notify);
            for (int t = 0; t < 6; ++t)
                feed(net, &x[(size_t)t * 5], 5, t == 2); // an end in the middle
            // Without this the second pass would start from the state left by six frames instead
            // of from zero.
            reset(net);
            // A second sink keeps the two passes apart, so they can be compared whole. Both do the
            // same arithmetic, hence exact equality.
            set_notify(net, &b, Sink::notify);
            for (int t = 0; t < 6; ++t)
                feed(net, &x[(size_t)t * 5], 5, 0);
            EXPECT_EQ(a.all, b.all) << (lstm ? "lstm" : "gru");
        };
        if (lstm) {
            auto *l = parse_record<ysp_lstmnet_layer_t>(bytes, ysp_lstmnet_layer_new);
            ysp_lstmnet_t *net = ysp_lstmnet_new(l, nullptr);
            run(net, ysp_lstmnet_feed, ysp_lstmnet_reset, ysp_lstmnet_set_notify);
            ysp_lstmnet_delete(net);
            ysp_lstmnet_layer_delete(l);
        } else {
            auto *l = parse_record<ysp_grunet_layer_t>(bytes, ysp_grunet_layer_new);
            ysp_grunet_t *net = ysp_grunet_new(l, nullptr);
            run(net, ysp_grunet_feed, ysp_grunet_reset, ysp_grunet_set_notify);
            ysp_grunet_delete(net);
            ysp_grunet_layer_delete(l);
        }
    }
}

TEST(NnetDot, FourLanesThenTail)
{
    // Against a double sum: lane order may differ from a plain loop, the value may not.
    std::mt19937 rng(2);
    // Taken four at a time, 0 does nothing, 1 and 3 are all tail, 4 and 256 have no tail, and 7
    // and 83 leave three over.
    for (int n : {0, 1, 3, 4, 7, 83, 256}) {
        Floats w = random_frames(rng, n, 1.0f), v = random_frames(rng, n, 1.0f);
        double want = 0.0;
        // The product of two floats is exact in double, so the reference carries far less rounding
        // than the float result.
        for (int i = 0; i < n; ++i)
            want += (double)w[i] * v[i];
        EXPECT_NEAR(ysp_nnet_dot(w.data(), v.data(), n), want, 1e-5) << n;
    }
}

} // namespace

} // namespace net_test
