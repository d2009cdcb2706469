/*
 * Runs the three gain models on small random networks and compares their callback output with the
 * same graphs computed in numpy. A test model is built twice from one set of weights: as the bytes
 * of a model file, which is packed, loaded into a configuration and run, and as plain arrays for
 * the oracle script. Callbacks land in a Sink, which keeps their order, values and end flag for
 * later comparison. A type-erased Runner lets the shared tests cover reset, independence, width
 * mismatches and allocations on each model in turn. A model is deleted before the configuration it
 * was made from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/py_oracle.h"
#include "ysp/nnet/gain_chain.h"
#include "ysp/nnet/gainnet.h"
#include "ysp/nnet/gainnet5.h"
#include "ysp/nnet/gainnet7.h"

namespace gainnet_test {

namespace
{

using namespace ysptest;

/* The in and out widths of every slot of a model file. */
using Dims = std::map<std::string, std::pair<int, int>>;

/* A chain of output width out on an input of width u. */
void chain_dims(Dims &d, const std::string &x, int u, int out)
{
    // The recurrent stages also take earlier outputs and the chain's input u, so their input
    // widths are sums. For u = 7, gru2 reads 4 + 5 + 7 = 16 values and gru3 reads 6 + 4 + 7 = 17.
    // These sums have to agree with the concatenations in the oracle's chain(), whose nets assert
    // their input length.
    const int dw = 5, h1 = 4, h2 = 6, h3 = 3;
    d[x + "_dnn"] = {u, dw};
    d[x + "_gru"] = {dw, h1};
    d[x + "_gru2"] = {h1 + dw + u, h2};
    d[x + "_gru3"] = {h2 + h1 + u, h3};
    d[x + "_odnn"] = {h3, out};
}

/* Sizes of the test models: input X, second input F (gainnet5), outputs. */
const int X = 7, F = 3, NS = 4, DE = 5, GAINS = 6, AGC = 2;

// Slot names carry the recurrent kind, so the same widths serve both variants under different
// keys. The noise stage reads 4 + 5 + 7 = 16 values and the denoise stage 6 + 4 + 7 = 17, matching
// the order [v, i, x] and [n, v, x] in the oracle.
Dims gainnet_dims(bool lstm)
{
    std::string r = lstm ? "lstm" : "gru";
    const int in = 5, vad = 4, noise = 6, den = 5;
    return {{"in_dnn", {X, in}},
            {"vad_" + r, {in, vad}},
            {"noise_" + r, {vad + in + X, noise}},
            {"denoise_" + r, {noise + vad + X, den}},
            {"denoise_odnn", {den, GAINS}}};
}

// Each chain after the first sees x followed by an earlier chain's output: de reads 7 + 4 + 3 = 14
// values including the second input, der 7 + 5 = 12 and agc 7 + 6 = 13. The agc entries may stay
// in the map when the model has no agc, since make_model looks up only the slots in its sequence.
Dims gainnet5_dims()
{
    Dims d;
    chain_dims(d, "ns", X, NS);
    chain_dims(d, "de", X + NS + F, DE);
    chain_dims(d, "der", X + DE, GAINS);
    chain_dims(d, "agc", X + GAINS, AGC);
    return d;
}

// Here der reads x and the ns output directly, 7 + 4 = 11 values, with no de chain and no second
// input between them.
Dims gainnet7_dims()
{
    Dims d;
    chain_dims(d, "ns", X, NS);
    chain_dims(d, "der", X + NS, GAINS);
    chain_dims(d, "agc", X + GAINS, AGC);
    return d;
}

// The returned numbers are those tested by act() in the oracle script, so the two must change
// together. A name not in the table, such as use_no_nonlinearity, gives 0, which the oracle treats
// as the identity.
int act_code(const std::string &a)
{
    const char *names[] = {"", "use_sigmoid", "use_relu", "use_prelu", "use_tanh"};
    for (int i = 1; i < 5; ++i)
        if (a == names[i]) return i;
    return 0;
}

/* A model file with random weights, and the same weights for the oracle:
 * per net in file order a meta row, then its arrays. */
struct Model {
    std::string file;
    // Consumed strictly in sequence by the oracle's take(), so one array too many or too few
    // shifts everything after it, including the input frames at the end.
    std::vector<std::vector<double>> arrays;
};

// Walks the slots in the order model_sequence gives and appends each net to both forms of the
// model in the same step, which keeps file and oracle aligned. The weights depend on the seed and
// on the slot order, as one generator is shared by all nets.
Model make_model(ModelFamily family, bool agc, bool lstm, const Dims &dims, unsigned seed)
{
    std::mt19937 rng(seed);
    Model m;
    for (const ModelSlot &s : model_sequence(family, agc, false, lstm)) {
        // at() throws when the sequence names a slot that the width map lacks, so a missing entry
        // stops the test instead of yielding a net of width zero.
        auto [in, out] = dims.at(s.name);
        // Only names ending in "odnn" are output layers and get a sigmoid. "ns_odnn" and
        // "denoise_odnn" match, while "ns_dnn" and "in_dnn" end in "_dnn" and get tanh.
        const bool last = s.name.size() > 4 && s.name.compare(s.name.size() - 4, 4, "odnn") == 0;
        if (s.kind == "dnn") {
            DenseSpec d;
            d.in = in;
            d.out = out;
            d.act = last ? "use_sigmoid" : "use_tanh";
            // The weights must be drawn before the record and the arrays are made, because both
            // are taken from d and have to hold the same numbers.
            randomize(d, rng);
            m.file += dense_record(d);
            // The meta row is kind, input width, output width, activation code and slope. Kind 0
            // tells the oracle to take two more arrays, weights then bias.
            m.arrays.push_back({0, (double)in, (double)out, (double)act_code(d.act), 0});
            m.arrays.push_back(to_doubles(d.w));
            m.arrays.push_back(to_doubles(d.b));
        } else {
            RecurrentSpec r;
            r.lstm = s.kind == "lstm";
            r.in = in;
            r.hidden = out;
            r.layers = 1;
            // a prelu output on some stages shows the activation reaches the next net
            bool prelu = s.name.find("gru2") != std::string::npos || s.name.find("noise") == 0;
            r.act = prelu ? "use_prelu" : "use_no_nonlinearity";
            // The slope is passed for all recurrent nets but matters only under prelu, where an
            // output of -0.4 becomes -0.1. The oracle activates a copy of the hidden state, so the
            // state carried to the next frame is the value before activation.
            r.slope = 0.25f;
            randomize(r, rng);
            m.file += recurrent_record(r);
            m.arrays.push_back(
                {r.lstm ? 2.0 : 1.0, (double)in, (double)out, (double)act_code(r.act), r.slope});
            // The order is input weights, input bias, recurrent weights, recurrent bias, as the
            // oracle unpacks them. Index 0 is enough because the spec has a single layer.
            for (const Floats *f : {&r.wih[0], &r.bih[0], &r.whh[0], &r.bhh[0]})
                m.arrays.push_back(to_doubles(*f));
        }
    }
    return m;
}

/* The graphs in double. a[0]: family (0 gainnet, 5, 7), frames T, X, F,
 * agc in file; then the nets; then the frames x (T*X) and f2 (T*F). out:
 * the gains of every frame, then the agc outputs of every frame. */
const char *kOracle = R"(
fam, T, X, F, agc = [int(v) for v in a[0]]
k = 1
def take():
    global k
    k += 1
    return a[k - 1]
def act(v, kind, slope):
    if kind == 1: return 1/(1+np.exp(-v))
    if kind == 2: return np.maximum(v, 0)
    if kind == 3: return np.where(v > 0, v, slope*v)
    if kind == 4: return np.tanh(v)
    return v
sig = lambda v: 1/(1+np.exp(-v))
def net():
    kind, n, H, ak, slope = take()
    n, H = int(n), int(H)
    if kind == 0:
        W = take().reshape(H, n); b = take()
        def f(x):
            assert len(x) == n
            return act(W @ x + b, ak, slope)
        return f
    G = 4 if kind == 2 else 3
    wih = take().reshape(G*H, n); bih = take(); whh = take().reshape(G*H, H); bhh = take()
    st = {'h': np.zeros(H), 'c': np.zeros(H)}
    def r(x):
        assert len(x) == n
        gi = wih @ x + bih; gh = whh @ st['h'] + bhh
        if G == 4:
            i, f, g, o = sig(gi[:H]+gh[:H]), sig(gi[H:2*H]+gh[H:2*H]), np.tanh(gi[2*H:3*H]+gh[2*H:3*H]), sig(gi[3*H:]+gh[3*H:])
            st['c'] = f*st['c'] + i*g; st['h'] = o*np.tanh(st['c'])
        else:
            rr, z = sig(gi[:H]+gh[:H]), sig(gi[H:2*H]+gh[H:2*H])
            nn = np.tanh(gi[2*H:] + rr*gh[2*H:])
            st['h'] = (1-z)*nn + z*st['h']
        return act(st['h'].copy(), ak, slope)
    return r
cat = np.concatenate
def chain():
    d, g, g2, g3, o = [net() for _ in range(5)]
    def run(u):
        dv = d(u); g1 = g(dv); h2 = g2(cat([g1, dv, u])); h3 = g3(cat([h2, g1, u]))
        return o(h3)
    return run
if fam == 0:
    nets = [net() for _ in range(5)]
elif fam == 5:
    ns, de, der = chain(), chain(), chain()
    ag = chain() if agc else None
else:
    ns, der = chain(), chain()
    if agc: chain()
xs = a[k].reshape(T, X); fs = a[k + 1].reshape(T, F) if F else np.zeros((T, 0))
gains, agcs = [], []
for x, f2 in zip(xs, fs):
    if fam == 0:
        i = nets[0](x); v = nets[1](i); n = nets[2](cat([v, i, x])); e = nets[3](cat([n, v, x]))
        gains.append(nets[4](e))
    elif fam == 5:
        s = ns(x); e = de(cat([x, s, f2])); g = der(cat([x, e])); gains.append(g)
        if agc: agcs.append(ag(cat([x, g])))
    else:
        s = ns(x); gains.append(der(cat([x, s])))
out = cat(gains + agcs)
)";

Floats random_floats(std::mt19937 &rng, size_t n)
{
    std::uniform_real_distribution<float> d(-1.5f, 1.5f);
    Floats v(n);
    for (float &x : v)
        x = d(rng);
    return v;
}

/* Every callback in order: which output (1 main, 2 agc), its values, is_end. */
struct Event {
    int which;
    Floats v;
    int is_end;
};
struct Sink {
    std::vector<Event> events;
    // Passed as the plain function pointer the models expect, with the Sink travelling in user.
    // Which is fixed at compile time, so the main and agc callbacks can share one sink and still
    // be told apart. The gains are copied, so an event does not depend on the model's buffer after
    // the callback returns.
    template <int Which> static void notify(void *user, float *gains, int len, int is_end)
    {
        ((Sink *)user)->events.push_back({Which, Floats(gains, gains + len), is_end});
    }
    int count(int which) const
    {
        int n = 0;
        for (const Event &e : events)
            n += e.which == which;
        return n;
    }
};

/* The configurations and models behind one face, to share the tests. */
struct Family {
    ModelFamily family;
    bool agc, lstm;
    Dims dims;
    int f2; // width of gainnet5's second input, 0 elsewhere
};

// The primary template has no definition, so Loaded compiles only for configuration types that
// have a specialisation below.
template <class Cfg> struct CfgOps;
// The prefix is pasted onto the loader and deleter names: ysp_gainnet5_cfg yields
// ysp_gainnet5_cfg_new_bin2 and ysp_gainnet5_cfg_delete_bin2.
#define YSP_CFG_OPS(C, pfx)                                                                        \
    template <> struct CfgOps<C> {                                                                 \
        static C *load(const std::string &p) { return pfx##_new_bin2(p.c_str()); }                 \
        static void free(C *c) { pfx##_delete_bin2(c); }                                           \
    };
YSP_CFG_OPS(ysp_gainnet_cfg_t, ysp_gainnet_cfg)
YSP_CFG_OPS(ysp_gainnet5_cfg_t, ysp_gainnet5_cfg)
YSP_CFG_OPS(ysp_gainnet7_cfg_t, ysp_gainnet7_cfg)
#undef YSP_CFG_OPS

/* A loaded configuration for a test model, freed at scope end. */
template <class Cfg> struct Loaded {
    // Owned by this object. A failed load surfaces only where a test checks the pointer, so the
    // tests that use a Loaded directly mostly assert on it before making a model.
    Cfg *cfg = nullptr;
    // Kept after loading because the oracle needs the same weights as the file.
    Model model;
    Loaded(ModelFamily family, bool agc, bool lstm, const Dims &dims, unsigned seed)
    {
        model = make_model(family, agc, lstm, dims, seed);
        ModelPack p;
        p.family = family;
        // The flags are written as text settings and must agree with those given to make_model,
        // which decide the nets present in the file. With both off the text is empty.
        p.cfg_text = std::string(agc ? "use_agc=1;" : "") + (lstm ? "use_lstm=1;" : "");
        p.model = model.file;
        cfg = CfgOps<Cfg>::load(write_model_pack("gain.pack", p));
    }
    ~Loaded() { CfgOps<Cfg>::free(cfg); }
};

/* The oracle's gains for frames x (and f2), main outputs then agc. */
std::vector<double> oracle(int fam, const Model &m, int T, bool agc, const Floats &x,
                           const Floats &f2)
{
    // The header row sets how the script reads the rest. A second-input width of 0 makes it use T
    // empty rows, so its loop over frame pairs still runs T times. The agc flag has to say whether
    // the file holds an agc chain, even where the model ignores it, or the script would look for
    // the frames at the wrong index.
    std::vector<std::vector<double>> in = {
        {(double)fam, (double)T, (double)X, (double)(f2.empty() ? 0 : F), agc ? 1.0 : 0.0}};
    in.insert(in.end(), m.arrays.begin(), m.arrays.end());
    in.push_back(to_doubles(x));
    in.push_back(to_doubles(f2));
    return py_oracle(kOracle, in);
}

/* Compares the events of output which, frames of skip excluded, against
 * the oracle rows starting at row0. */
void expect_rows(const Sink &s, int which, const std::vector<double> &want, size_t row0, int width,
                 int T, int skip = -1)
{
    // A cursor over the events that only moves forward. Events of the other output are stepped
    // over, so main and agc values can be checked separately from one interleaved sink.
    size_t e = 0;
    for (int t = 0; t < T; ++t) {
        // The skipped frame has an oracle row but no event, so the cursor stays put while t moves
        // on. With skip = 6, the seventh event belongs to frame 7 and, for 6 gains, is compared
        // with the values from row0 + 42.
        if (t == skip) continue;
        while (e < s.events.size() && s.events[e].which != which)
            ++e;
        // A failed ASSERT leaves only this helper, and the calling test carries on with its next
        // statement.
        ASSERT_LT(e, s.events.size()) << "frame " << t;
        const Event &ev = s.events[e++];
        ASSERT_EQ((int)ev.v.size(), width);
        EXPECT_EQ(ev.is_end, t == T - 1 ? 1 : 0);
        for (int k = 0; k < width; ++k)
            ASSERT_NEAR(ev.v[k], want[row0 + (size_t)t * width + k], 1e-4)
                << "frame " << t << " value " << k;
    }
}

const int T = 20;

/* gainnet, GRU through feed2 (split inside x) and LSTM through feed, with
 * the callback dropped for one frame: the state still advances. */
TEST(Gainnet, MatchesNumpyForGruAndLstm)
{
    for (bool lstm : {false, true}) {
        SCOPED_TRACE(lstm ? "lstm" : "gru");
        Loaded<ysp_gainnet_cfg_t> l(ModelFamily::gainnet, false, lstm, gainnet_dims(lstm),
                                    11 + lstm);
        ASSERT_NE(l.cfg, nullptr);
        ASSERT_EQ(l.cfg->use_lstm, lstm ? 1u : 0u);
        ysp_gainnet_t *g = ysp_gainnet_new(l.cfg);
        ASSERT_NE(g, nullptr);
        // Just one recurrent variant may be instantiated: the pointers of the kind not chosen by
        // the configuration stay null.
        EXPECT_EQ(g->vad_gru == nullptr, lstm);
        EXPECT_EQ(g->vad_lstm == nullptr, !lstm);
        std::mt19937 rng(5);
        Floats x = random_floats(rng, (size_t)T * X);
        Sink s;
        for (int t = 0; t < T; ++t) {
            // Frame 6 is fed with no callback. Frames 7 onward match the oracle, which ran all 20
            // frames, only if the model updated its recurrent state on that frame too.
            ysp_gainnet_set_notify(g, &s, t == 6 ? nullptr : Sink::notify<1>);
            const float *f = &x[(size_t)t * X];
            // The gru pass hands over each frame as 3 and then 4 values, which must act as one
            // vector of 7. The lstm pass gives the same width in one piece.
            if (lstm)
                ysp_gainnet_feed(g, f, X, t == T - 1);
            else
                ysp_gainnet_feed2(g, f, 3, f + 3, X - 3, t == T - 1);
        }
        // expect_rows does not look past the events it needs, so this count is what catches a
        // surplus callback.
        EXPECT_EQ((int)s.events.size(), T - 1);
        expect_rows(s, 1, oracle(0, l.model, T, false, x, {}), 0, GAINS, T, 6);
        ysp_gainnet_delete(g);
    }
}

/* gainnet5 with and without agc: main callback before agc in every feed,
 * exactly one of each; one frame without the main callback, another
 * without the agc callback. */
TEST(Gainnet5, MatchesNumpyWithAndWithoutAgc)
{
    for (bool agc : {false, true}) {
        SCOPED_TRACE(agc ? "agc" : "no agc");
        Loaded<ysp_gainnet5_cfg_t> l(ModelFamily::gainnet5, agc, false, gainnet5_dims(), 21 + agc);
        ASSERT_NE(l.cfg, nullptr);
        ysp_gainnet5_t *g = ysp_gainnet5_new(l.cfg);
        ASSERT_NE(g, nullptr);
        std::mt19937 rng(6);
        Floats x = random_floats(rng, (size_t)T * X), f2 = random_floats(rng, (size_t)T * F);
        Sink s;
        ysp_gainnet5_set_notify2(g, &s, Sink::notify<2>);
        for (int t = 0; t < T; ++t) {
            ysp_gainnet5_set_notify(g, &s, t == 4 ? nullptr : Sink::notify<1>);
            // The agc callback is missing for frame 9 only and returns at frame 10. The main
            // callback is set again on each frame, with null at frame 4, so the two gaps fall on
            // different frames.
            if (t == 9) ysp_gainnet5_set_notify2(g, nullptr, nullptr);
            if (t == 10) ysp_gainnet5_set_notify2(g, &s, Sink::notify<2>);
            // Marks where this feed's events begin, so that order and number are checked per frame
            // instead of over the whole run.
            size_t before = s.events.size();
            ysp_gainnet5_feed(g, &x[(size_t)t * X], X, &f2[(size_t)t * F], F, t == T - 1);
            std::vector<int> order;
            for (size_t e = before; e < s.events.size(); ++e)
                order.push_back(s.events[e].which);
            // With agc the expected list is {1, 2}, except {2} at frame 4 and {1} at frame 9.
            // Without agc no 2 may appear even though a second callback is registered.
            std::vector<int> want;
            if (t != 4) want.push_back(1);
            if (agc && t != 9) want.push_back(2);
            EXPECT_EQ(order, want) << "frame " << t;
        }
        auto want = oracle(5, l.model, T, agc, x, f2);
        ASSERT_EQ(want.size(), (size_t)T * (GAINS + (agc ? AGC : 0)));
        expect_rows(s, 1, want, 0, GAINS, T, 4);
        // All main gains come first in the oracle's result, so the agc rows start at 20 * 6 = 120,
        // and frame 10 is found at 120 + 10 * 2 = 140.
        if (agc) expect_rows(s, 2, want, (size_t)T * GAINS, AGC, T, 9);
        ysp_gainnet5_delete(g);
    }
}

/* gainnet7 on a configuration carrying an agc chain, which takes no part;
 * loaded nested in an outer pack. */
TEST(Gainnet7, MatchesNumpyAndIgnoresAgcChain)
{
    Model m = make_model(ModelFamily::gainnet7, true, false, gainnet7_dims(), 31);
    ModelPack p;
    p.family = ModelFamily::gainnet7;
    p.cfg_text = "use_agc=1;";
    p.model = m.file;
    int offset = 0;
    std::string path = write_nested_model_pack("g7.pack", p, &offset);
    ysp_gainnet7_cfg_t *cfg = ysp_gainnet7_cfg_new_bin3(path.c_str(), offset);
    ASSERT_NE(cfg, nullptr);
    // Shows that the agc chain really was loaded. Without it the test could pass on a
    // configuration that had nothing to ignore.
    ASSERT_NE(cfg->agc_dnn, nullptr);
    ysp_gainnet7_t *g = ysp_gainnet7_new(cfg);
    ASSERT_NE(g, nullptr);
    std::mt19937 rng(7);
    Floats x = random_floats(rng, (size_t)T * X);
    Sink s;
    for (int t = 0; t < T; ++t) {
        ysp_gainnet7_set_notify(g, &s, t == 12 ? nullptr : Sink::notify<1>);
        ysp_gainnet7_feed(g, &x[(size_t)t * X], X, t == T - 1);
    }
    EXPECT_EQ(s.count(1), T - 1);
    // The agc flag is true so that the oracle reads past the unused chain. A chain takes 21
    // arrays, so after the header come ns at 1 to 21, der at 22 to 42 and agc at 43 to 63, with
    // the frames at 64. With false it would take index 43 for the frames.
    expect_rows(s, 1, oracle(7, m, T, true, x, {}), 0, GAINS, T, 12);
    ysp_gainnet7_delete(g);
    ysp_gainnet7_cfg_delete_bin3(cfg);
}

/* One face over the three models for the behaviour they share. */
struct Runner {
    // The handle is a bare void pointer, so it may only be passed to the functions of the same
    // Runner that made it.
    std::function<void *()> make;
    std::function<void(void *)> drop;
    std::function<void(void *)> reset;
    std::function<void(void *, Sink *)> notify;
    std::function<void(void *, const float *, int, int)> feed; // x of n values; f2 fixed
};

// Cfg and Gm are deduced from the function pointers alone. Callers wrap the feed lambda in braces,
// which keeps that argument out of deduction, as a bare lambda does not match std::function there.
// The lambdas returned hold copies of the pointers, so cfg must outlive the Runner. Only the main
// output is connected, even when the model has an agc chain.
template <class Cfg, class Gm>
Runner runner(Cfg *cfg, Gm *(*make)(Cfg *), int (*drop)(Gm *), int (*reset)(Gm *),
              int (*set)(Gm *, void *, ysp_gainnet_notify_f),
              std::function<void(Gm *, const float *, int, int)> feed)
{
    return {[=] { return (void *)make(cfg); }, [=](void *g) { drop((Gm *)g); },
            [=](void *g) { reset((Gm *)g); },
            [=](void *g, Sink *s) { set((Gm *)g, s, Sink::notify<1>); },
            [=](void *g, const float *x, int n, int e) { feed((Gm *)g, x, n, e); }};
}

struct AllModels {
    Loaded<ysp_gainnet_cfg_t> gru{ModelFamily::gainnet, false, false, gainnet_dims(false), 41};
    Loaded<ysp_gainnet_cfg_t> lstm{ModelFamily::gainnet, false, true, gainnet_dims(true), 42};
    Loaded<ysp_gainnet5_cfg_t> g5{ModelFamily::gainnet5, true, false, gainnet5_dims(), 43};
    Loaded<ysp_gainnet7_cfg_t> g7{ModelFamily::gainnet7, false, false, gainnet7_dims(), 44};
    Floats f2 = Floats(F, 0.5f);

    // The runners point into this object, at its configurations and at f2, so it has to stay alive
    // while they are used. The order of the list matters too: the width mismatch test pairs it by
    // position with the names of the first nets.
    std::vector<std::pair<std::string, Runner>> runners()
    {
        auto gn = [](ysp_gainnet_t *g, const float *x, int n, int e) {
            ysp_gainnet_feed(g, x, n, e);
        };
        const float *b = f2.data();
        return {
            {"gainnet gru", runner(gru.cfg, ysp_gainnet_new, ysp_gainnet_delete, ysp_gainnet_reset,
                                   ysp_gainnet_set_notify, {gn})},
            {"gainnet lstm", runner(lstm.cfg, ysp_gainnet_new, ysp_gainnet_delete,
                                    ysp_gainnet_reset, ysp_gainnet_set_notify, {gn})},
            {"gainnet5",
             runner(g5.cfg, ysp_gainnet5_new, ysp_gainnet5_delete, ysp_gainnet5_reset,
                    ysp_gainnet5_set_notify, {[b](ysp_gainnet5_t *g, const float *x, int n, int e) {
                        ysp_gainnet5_feed(g, x, n, b, F, e);
                    }})},
            {"gainnet7",
             runner(g7.cfg, ysp_gainnet7_new, ysp_gainnet7_delete, ysp_gainnet7_reset,
                    ysp_gainnet7_set_notify, {[](ysp_gainnet7_t *g, const float *x, int n, int e) {
                        ysp_gainnet7_feed(g, x, n, e);
                    }})},
        };
    }
};

/* The main outputs of feeding frames [from, to) of x, each of width n. */
std::vector<Floats> run(const Runner &r, void *g, const Floats &x, int from, int to, int n = X)
{
    // The model still points at this local sink after the function returns, so a new one must be
    // set before the next feed, as each call here does.
    Sink s;
    r.notify(g, &s);
    // Frame t starts at t * n, so the data must be laid out with the width being fed. The end flag
    // stays 0, and recurrent state carries over from one call to the next on the same model.
    for (int t = from; t < to; ++t)
        r.feed(g, &x[(size_t)t * n], n, 0);
    std::vector<Floats> out;
    for (const Event &e : s.events)
        out.push_back(e.v);
    return out;
}

/* Reset (twice in a row) gives what a fresh model gives, and two models
 * on one configuration, fed in turn, give what each gives alone. */
TEST(GainModels, ResetEqualsFreshAndModelsStayIndependent)
{
    AllModels all;
    std::mt19937 rng(8);
    // Two separate stretches of T frames, the first for a and the second for b. State leaking
    // between the models would then show up as different gains.
    Floats x = random_floats(rng, (size_t)2 * T * X);
    for (auto &[name, r] : all.runners()) {
        SCOPED_TRACE(name);
        void *a = r.make(), *b = r.make();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::vector<Floats> alone_a = run(r, a, x, 0, T);
        std::vector<Floats> alone_b = run(r, b, x, T, 2 * T);
        ASSERT_EQ(alone_a.size(), (size_t)T);
        // Both models have run T frames by now, so the resets have real state to clear before the
        // same frames are fed again.
        r.reset(a);
        r.reset(a);
        r.reset(b);
        std::vector<Floats> turn_a, turn_b;
        for (int t = 0; t < T; ++t) {
            auto oa = run(r, a, x, t, t + 1);
            auto ob = run(r, b, x, T + t, T + t + 1);
            turn_a.insert(turn_a.end(), oa.begin(), oa.end());
            turn_b.insert(turn_b.end(), ob.begin(), ob.end());
        }
        // Equality is exact, with no tolerance, since the same frames and weights pass through the
        // same arithmetic in both runs.
        EXPECT_EQ(turn_a, alone_a);
        EXPECT_EQ(turn_b, alone_b);
        r.drop(a);
        r.drop(b);
    }
}

TEST(Gainnet, Feed2WithEmptySecondPartEqualsFeed)
{
    Loaded<ysp_gainnet_cfg_t> l(ModelFamily::gainnet, false, false, gainnet_dims(false), 51);
    ysp_gainnet_t *a = ysp_gainnet_new(l.cfg), *b = ysp_gainnet_new(l.cfg);
    std::mt19937 rng(9);
    Floats x = random_floats(rng, (size_t)T * X);
    Sink sa, sb;
    ysp_gainnet_set_notify(a, &sa, Sink::notify<1>);
    ysp_gainnet_set_notify(b, &sb, Sink::notify<1>);
    for (int t = 0; t < 5; ++t) {
        ysp_gainnet_feed(a, &x[(size_t)t * X], X, t == 4);
        ysp_gainnet_feed2(b, &x[(size_t)t * X], X, nullptr, 0, t == 4);
    }
    ASSERT_EQ(sa.events.size(), 5u);
    for (size_t e = 0; e < 5; ++e) {
        EXPECT_EQ(sa.events[e].v, sb.events[e].v);
        EXPECT_EQ(sb.events[e].is_end, e == 4 ? 1 : 0);
    }
    ysp_gainnet_delete(a);
    ysp_gainnet_delete(b);
}

/* The fit of a mismatched vector: truncated or zero-padded, in place or
 * copied, with the message naming the net. */
TEST(GainChain, FitTruncatesOrPadsWithMessage)
{
    struct Case {
        // len is the number of values given and width the number wanted. A nonzero sizes asks for
        // both numbers in the message and also picks the net name used below.
        int len, width, sizes;
        bool in_place;
        const char *msg;
    } cases[] = {
        {4, 4, 0, false, ""},
        {2, 4, 0, false, "ns_gru ifeat len error\n"},
        {6, 4, 1, false, "ns_gru2 ifeat len error 6 4\n"},
        {2, 5, 0, true, "ns_gru ifeat len error\n"},
        {6, 3, 1, true, "ns_gru2 ifeat len error 6 3\n"},
        {0, 2, 0, false, "ns_gru ifeat len error\n"},
    };
    const float v[6] = {1, 2, 3, 4, 5, 6};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        // The deleter frees the buffer at the end of each case, also when an ASSERT returns early.
        // The largest length or width in the table is 6, below the 8 it is created with.
        std::unique_ptr<ysp_strbuf_t, int (*)(ysp_strbuf_t *)> buf(ysp_gainnet_buf_new(8),
                                                                   ysp_strbuf_delete);
        const float *in = v;
        // In this mode the input already lies in the buffer that receives the result, so fitting
        // has to work with source and destination in the same storage.
        if (c.in_place) {
            ysp_gainnet_concat(buf.get(), {{v, c.len}});
            in = ysp_gainnet_floats(buf.get());
        }
        char *storage = buf->data;
        testing::internal::CaptureStdout();
        const float *got =
            ysp_gainnet_fit(buf.get(), in, c.len, c.width, c.sizes ? "ns_gru2" : "ns_gru", c.sizes);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(buf->data, storage); // never grows
        // With matching widths the caller's own pointer comes back and nothing is printed.
        if (!*c.msg) {
            EXPECT_EQ(got, in);
            EXPECT_EQ(out, "");
            continue;
        }
        ASSERT_GE(out.size(), strlen(c.msg));
        // Only the tail is compared, because the text before it contains a source line number that
        // shifts with edits.
        EXPECT_EQ(out.substr(out.size() - strlen(c.msg)), c.msg);
        EXPECT_EQ(out.find("ysp_gainnet_fit:"), 0u);
        ASSERT_EQ(ysp_gainnet_count(buf.get()), c.width);
        // For 2 values fitted to 5 the result is 1, 2, 0, 0, 0, and for 6 fitted to 3 it is 1, 2,
        // 3.
        for (int k = 0; k < c.width; ++k)
            EXPECT_EQ(got[k], k < c.len ? v[k] : 0.0f) << k;
    }
}

std::string captured_messages(const std::string &out)
{
    // drop the "function:line:" prefixes
    std::string msgs;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        // Finds the second colon, so "f:12:in_dnn ifeat len error" keeps only what follows "12:".
        // With fewer than two colons the search gives npos, npos + 1 wraps to 0, and the whole
        // line is kept.
        size_t colon = line.find(':', line.find(':') + 1);
        msgs += line.substr(colon + 1) + "\n";
        // A last line without a newline ends the loop here, and the text returned has one added.
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return msgs;
}

/* A frame of the wrong width prints its message once and still reaches the
 * callback once, computed as the frame truncated or padded with zeros. */
TEST(GainModels, WidthMismatchPrintsOnceAndFitsTheFrame)
{
    AllModels all;
    std::mt19937 rng(10);
    Floats x = random_floats(rng, (size_t)T * (X + 2));
    // One entry per runner, in the order of runners(): the first net each model feeds x into,
    // which is where a wrong width is noticed.
    const char *first[] = {"in_dnn", "in_dnn", "ns_dnn", "ns_dnn"};
    int i = 0;
    for (auto &[name, r] : all.runners()) {
        SCOPED_TRACE(name);
        std::string msg = std::string(first[i++]) + " ifeat len error\n";
        for (int n : {X - 2, X + 2}) {
            void *bad = r.make(), *good = r.make();
            Floats fitted((size_t)T * X, 0.0f);
            // Builds by hand the frames the model should see. For n = 5, frame 1 is x[5] to x[9]
            // and two zeros; for n = 9 it is x[9] to x[15], with x[16] and x[17] dropped.
            for (int t = 0; t < T; ++t)
                for (int k = 0; k < X && k < n; ++k)
                    fitted[(size_t)t * X + k] = x[(size_t)t * n + k];
            std::vector<Floats> want = run(r, good, fitted, 0, 3);
            testing::internal::CaptureStdout();
            std::vector<Floats> got = run(r, bad, x, 0, 3, n);
            std::string out = testing::internal::GetCapturedStdout();
            // Three frames give three messages. Later nets also take x, so a frame that was not
            // fitted once for all of them would print more.
            EXPECT_EQ(captured_messages(out), msg + msg + msg);
            EXPECT_EQ(got, want);
            r.drop(bad);
            r.drop(good);
        }
    }
    // gainnet5's second vector shows first at de_dnn
    ysp_gainnet5_t *g = ysp_gainnet5_new(all.g5.cfg);
    Sink s;
    ysp_gainnet5_set_notify(g, &s, Sink::notify<1>);
    ysp_gainnet5_set_notify2(g, &s, Sink::notify<2>);
    testing::internal::CaptureStdout();
    // With one value short, de_dnn gets 7 + 4 + 2 = 13 values instead of 14. The ns chain depends
    // on x alone and stays silent.
    ysp_gainnet5_feed(g, x.data(), X, all.f2.data(), F - 1, 1);
    EXPECT_EQ(captured_messages(testing::internal::GetCapturedStdout()),
              "de_dnn ifeat len error\n");
    EXPECT_EQ(s.count(1), 1);
    EXPECT_EQ(s.count(2), 1);
    ysp_gainnet5_delete(g);
}

/* A configuration whose ns_gru2 is wider than [g1, d, u]: gainnet5 names
 * the sizes, gainnet7 does not; both still deliver every frame. */
TEST(GainModels, InconsistentLayerWidthMessages)
{
    Dims d5 = gainnet5_dims(), d7 = gainnet7_dims();
    // The consistent width is 4 + 5 + 7 = 16, the same in both models as their ns chains read only
    // x. The file then declares 18, so the expected gainnet5 message ends in "16 18", the actual
    // size before the wanted one.
    int w = d5["ns_gru2"].first;
    d5["ns_gru2"].first = d7["ns_gru2"].first = w + 2;
    Loaded<ysp_gainnet5_cfg_t> l5(ModelFamily::gainnet5, false, false, d5, 61);
    Loaded<ysp_gainnet7_cfg_t> l7(ModelFamily::gainnet7, false, false, d7, 62);
    ASSERT_NE(l5.cfg, nullptr);
    ASSERT_NE(l7.cfg, nullptr);
    ysp_gainnet5_t *g5 = ysp_gainnet5_new(l5.cfg);
    ysp_gainnet7_t *g7 = ysp_gainnet7_new(l7.cfg);
    Sink s5, s7;
    ysp_gainnet5_set_notify(g5, &s5, Sink::notify<1>);
    ysp_gainnet7_set_notify(g7, &s7, Sink::notify<1>);
    Floats x(X, 0.3f), f2(F, -0.2f);
    testing::internal::CaptureStdout();
    ysp_gainnet5_feed(g5, x.data(), X, f2.data(), F, 0);
    std::string m5 = captured_messages(testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
    ysp_gainnet7_feed(g7, x.data(), X, 0);
    std::string m7 = captured_messages(testing::internal::GetCapturedStdout());
    EXPECT_EQ(m5,
              "ns_gru2 ifeat len error " + std::to_string(w) + " " + std::to_string(w + 2) + "\n");
    EXPECT_EQ(m7, "ns_gru2 ifeat len error\n");
    EXPECT_EQ(s5.count(1), 1);
    EXPECT_EQ(s7.count(1), 1);
    ysp_gainnet5_delete(g5);
    ysp_gainnet7_delete(g7);
}

TEST(GainModels, NoAllocationPerFrame)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    AllModels all;
    std::mt19937 rng(12);
    Floats x = random_floats(rng, (size_t)T * X);
    for (auto &[name, r] : all.runners()) {
        SCOPED_TRACE(name);
        void *g = r.make();
        Sink s;
        // Room for all T events is set aside first, so growth of the event list does not enter the
        // count.
        s.events.reserve(T);
        r.notify(g, &s);
        // Counting starts before the first feed, so a buffer that a model allocates or grows on
        // first use would also be caught.
        long before = alloc_count();
        for (int t = 0; t < T; ++t)
            r.feed(g, &x[(size_t)t * X], X, 0);
        long after = alloc_count();
        // the sink's vectors of gains are the only allocations
        EXPECT_EQ(after - before, T);
        r.drop(g);
    }
}

} // namespace

} // namespace gainnet_test
