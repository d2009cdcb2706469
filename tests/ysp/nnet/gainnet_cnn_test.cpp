#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/py_oracle.h"
#include "ysp/nnet/gainnet2.h"
#include "ysp/nnet/gainnet4.h"
#include "ysp/nnet/gainnet6.h"

namespace gainnet_cnn_test {

namespace {

using namespace ysptest;
using Arrays = std::vector<std::vector<double>>;

int act_code(const std::string &a)
{
    const char *names[] = {"", "use_sigmoid", "use_relu", "use_prelu", "use_tanh"};
    for (int i = 1; i < 5; ++i)
        if (a == names[i])
            return i;
    return 0;
}

/* A model file written layer by layer, and the same weights for the oracle:
 * a header array per layer (kind and sizes), then its weight arrays. */
struct ModelFile {
    std::string bytes;
    Arrays arrays{{0}};
    std::mt19937 rng{7};

    void dnn(int in, int out, const char *act)
    {
        DenseSpec s;
        s.in = in;
        s.out = out;
        s.act = act;
        randomize(s, rng);
        bytes += dense_record(s);
        arrays.push_back({0, (double)in, (double)out, (double)act_code(act), 0, 1});
        arrays.push_back(to_doubles(s.w));
        arrays.push_back(to_doubles(s.b));
        arrays[0][0] += 1;
    }
    void gru(int in, int hidden, const char *act = "use_no_nonlinearity")
    {
        RecurrentSpec s;
        s.in = in;
        s.hidden = hidden;
        s.layers = 1;
        s.act = act;
        randomize(s, rng);
        bytes += recurrent_record(s);
        arrays.push_back({1, (double)in, (double)hidden, (double)act_code(act), 0});
        for (const Floats *v : {&s.wih[0], &s.bih[0], &s.whh[0], &s.bhh[0]})
            arrays.push_back(to_doubles(*v));
        arrays[0][0] += 1;
    }
    /* in -> hidden chain with an output layer of out (none when out is 0). */
    void chain(int in, int d, int h1, int h2, int h3, int out)
    {
        dnn(in, d, "use_tanh");
        gru(d, h1);
        gru(h1 + d + in, h2, "use_sigmoid");
        gru(h2 + h1 + in, h3);
        if (out)
            dnn(h3, out, "use_sigmoid");
    }
    /* Returns the flattened output length for rows of kernel_f x dilation_f. */
    int cnn(CnnSpec s)
    {
        s.act = "use_relu";
        randomize(s, rng);
        bytes += cnn_record(s);
        arrays.push_back({2, (double)s.out_channels, (double)s.kernel_t, (double)s.kernel_f, (double)s.dilation_t,
                          (double)s.dilation_f, (double)s.stride_t, (double)s.stride_f, (double)s.pad_left,
                          (double)s.pad_right, (double)s.lead_frames, (double)s.tail_frames,
                          (double)act_code(s.act), 0});
        arrays.push_back(to_doubles(s.w));
        arrays.push_back(to_doubles(s.b));
        arrays[0][0] += 1;
        const int w = s.kernel_f * s.dilation_f;
        return s.out_channels * ((w + s.pad_left + s.pad_right - s.dilation_f * (s.kernel_f - 1) - 1) / s.stride_f + 1);
    }
};

CnnSpec cnn_spec(int out, int kt, int kf, int dt, int df, int st, int sf, int pl, int pr, int lead, int tail)
{
    CnnSpec s;
    s.out_channels = out;
    s.kernel_t = kt;
    s.kernel_f = kf;
    s.dilation_t = dt;
    s.dilation_f = df;
    s.stride_t = st;
    s.stride_f = sf;
    s.pad_left = pl;
    s.pad_right = pr;
    s.lead_frames = lead;
    s.tail_frames = tail;
    return s;
}

/* The models in double precision, straight from their graphs: the CNNs as
 * convolutions over the whole zero-padded stream (lead and tail frames in
 * time, pads around the whole frame in frequency, out_width positions from
 * kernel_f x dilation_f), each output tagged with the feed call that
 * completes its window; x of that call enters the concatenations. */
const char *kModels = R"(
def act(y, k, s):
    if k == 1: return 1 / (1 + np.exp(-y))
    if k == 2: return np.maximum(y, 0)
    if k == 3: return np.where(y > 0, y, s * y)
    if k == 4: return np.tanh(y)
    return y
L = []; i = 1
for _ in range(int(a[0][0])):
    h = a[i]; kind = int(h[0])
    if kind == 0:
        L.append(('dnn', a[i+1].reshape(int(h[2]), int(h[1])), a[i+2], int(h[3]))); i += 3
    elif kind == 1:
        H = int(h[2]); L.append(('gru', a[i+1].reshape(3*H, int(h[1])), a[i+2], a[i+3].reshape(3*H, H), a[i+4], int(h[3]), H)); i += 5
    else:
        O, kt, kf = int(h[1]), int(h[2]), int(h[3])
        L.append(('cnn', [int(v) for v in h[1:13]], a[i+1].reshape(O, kt, kf), a[i+2])); i += 3
X, Y, meta = a[i], a[i+1], a[i+2]
T, n, m, family, flag, lenient = [int(v) for v in meta]
X = X.reshape(T, n); Y = Y.reshape(T, m)

def fit(v, n):
    return np.concatenate([v, np.zeros(max(0, n - len(v)))])[:n] if lenient else v

def dense(l, v):
    IN = l[1].shape[1]
    v = fit(v, IN)
    assert len(v) == IN
    return act(l[1] @ v + l[2], l[3], 0)

class Gru:
    def __init__(s, l): s.l = l; s.h = np.zeros(l[6])
    def __call__(s, x):
        _, Wi, bi, Wh, bh, k, H = s.l
        x = fit(x, Wi.shape[1])
        assert len(x) == Wi.shape[1]
        gi = Wi @ x + bi; gh = Wh @ s.h + bh
        sig = lambda v: 1 / (1 + np.exp(-v))
        r = sig(gi[:H] + gh[:H]); z = sig(gi[H:2*H] + gh[H:2*H])
        nn = np.tanh(gi[2*H:] + r * gh[2*H:])
        s.h = (1 - z) * nn + z * s.h
        return act(s.h, k, 0)

class Chain:
    def __init__(s, ls):
        s.d = ls[0]; s.g = [Gru(l) for l in ls[1:4]]; s.o = ls[4] if len(ls) > 4 else None
    def __call__(s, u):
        # The chain input is fitted where it is kept: [g1, d, u] holds the u dnn saw.
        u = fit(u, s.d[1].shape[1])
        d = dense(s.d, u)
        g1 = s.g[0](d); g2 = s.g[1](np.concatenate([g1, d, u])); g3 = s.g[2](np.concatenate([g2, g1, u]))
        return dense(s.o, g3) if s.o else g3

def stream(l, frames, calls):
    O, kt, kf, dt, df, st, sf, pl, pr, lead, tail, k = l[1]
    K, b = l[2], l[3]
    W = kf * df; ow = (W + pl + pr - df * (kf - 1) - 1) // sf + 1
    N = len(frames); Wf = len(frames[0])
    Xp = np.zeros((lead + N + tail, pl + Wf + pr))
    for t, f in enumerate(frames): Xp[lead + t, pl:pl + Wf] = f
    win = dt * (kt - 1) + 1; res = []; t = 0
    while t * st + win <= len(Xp):
        y = np.zeros((O, ow))
        for j in range(kt):
            for q in range(kf):
                y += np.outer(K[:, j, q], Xp[t*st + j*dt, q*df : q*df + sf*(ow - 1) + 1 : sf])
        y = act(y + b[:, None], k, 0)
        res.append((y.ravel(), int(t * st + win == len(Xp)), calls[min(t*st + win - 1 - lead, N - 1)]))
        t += 1
    return res

res = []
if family == 2:
    icnn, rest = L[0], L[1:]
    sdnn = rest.pop(0) if flag else None
    ch = Chain(rest[:5])
    for y, end, c in stream(icnn, [np.concatenate([X[t], Y[t]]) for t in range(T)], list(range(T))):
        res.append((0, c, end, ch(dense(sdnn, y) if sdnn else y)))
elif family == 4:
    ns, xv, der_cnn, der = Chain(L[0:5]), L[5], L[6], Chain(L[7:12])
    frames = [np.concatenate([X[t], dense(xv, Y[t]), ns(X[t])]) for t in range(T)]
    for y, end, c in stream(der_cnn, frames, list(range(T))):
        res.append((0, c, end, der(y)))
else:
    de_cnn, de, der_cnn, der = L[0], Chain(L[1:5]), L[5], Chain(L[6:11])
    agc = Chain(L[11:16]) if flag else None
    outs = [(np.concatenate([X[c], de(y)]), end, c)
            for y, end, c in stream(de_cnn, [np.concatenate([X[t], Y[t]]) for t in range(T)], list(range(T)))]
    for y, end, c in stream(der_cnn, [f for f, _, _ in outs], [c for _, _, c in outs]):
        g = der(y); res.append((0, c, end, g))
        if agc: res.append((1, c, end, agc(np.concatenate([X[c], g]))))
out = np.concatenate([np.concatenate([[k, c, e, len(v)], v]) for k, c, e, v in res])
)";

/* What a model hands its callbacks, in order: which callback (0 gains,
 * 1 agc), the feed call it came in, is_end and the values. */
struct Delivery {
    int kind, call, is_end;
    Floats v;
    bool operator==(const Delivery &o) const
    {
        return kind == o.kind && call == o.call && is_end == o.is_end && v == o.v;
    }
};

struct Log {
    std::vector<Delivery> got;
    int call = 0;
    int kind = 0;
};

void on_gains(void *user, float *gains, int len, int is_end)
{
    auto *l = (Log *)user;
    l->got.push_back({0, l->call, is_end, Floats(gains, gains + len)});
}

void on_agc(void *user, float *gains, int len, int is_end)
{
    auto *l = (Log *)user;
    l->got.push_back({1, l->call, is_end, Floats(gains, gains + len)});
}

std::vector<Delivery> parse(const std::vector<double> &flat)
{
    std::vector<Delivery> d;
    for (size_t i = 0; i + 4 <= flat.size();) {
        Delivery e{(int)flat[i], (int)flat[i + 1], (int)flat[i + 2], {}};
        const size_t len = (size_t)flat[i + 3];
        i += 4;
        for (size_t k = 0; k < len && i < flat.size(); ++k)
            e.v.push_back((float)flat[i++]);
        d.push_back(e);
    }
    return d;
}

void expect_near(const std::vector<Delivery> &got, const std::vector<Delivery> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("delivery " + std::to_string(i));
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].call, want[i].call);
        EXPECT_EQ(got[i].is_end, want[i].is_end);
        ASSERT_EQ(got[i].v.size(), want[i].v.size());
        for (size_t k = 0; k < got[i].v.size(); ++k)
            EXPECT_NEAR(got[i].v[k], want[i].v[k], 5e-5) << "value " << k;
    }
}

/* T frames of n features and m second values. */
struct Stream {
    int T, n, m;
    Floats x, y;
    Stream(int T_, int n_, int m_, unsigned seed) : T(T_), n(n_), m(m_)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        x.resize((size_t)T * n);
        y.resize((size_t)T * m);
        for (float &v : x)
            v = d(rng);
        for (float &v : y)
            v = d(rng);
    }
    const float *xt(int t) const { return x.data() + (size_t)t * n; }
    const float *yt(int t) const { return y.data() + (size_t)t * m; }
};

/* lenient: every net's input, and a chain's input where it is kept, cut
 * or zero-padded to the net's width. */
std::vector<Delivery> oracle(const ModelFile &f, const Stream &s, int family, int flag, int lenient = 0)
{
    Arrays in = f.arrays;
    in.push_back(to_doubles(s.x));
    in.push_back(to_doubles(s.y));
    in.push_back({(double)s.T, (double)s.n, (double)s.m, (double)family, (double)flag, (double)lenient});
    return parse(py_oracle(kModels, in));
}

/* A loaded configuration of family F and a model over it. */
template <class Cfg, class Model>
struct Fixture {
    Cfg *cfg = nullptr;
    Model *g = nullptr;
    Log log;
};

struct G2 : Fixture<ysp_gainnet2_cfg_t, ysp_gainnet2_t> {
    G2(const ModelFile &f, const std::string &cfg_text)
    {
        ModelPack p;
        p.family = ModelFamily::gainnet2;
        p.cfg_text = cfg_text;
        p.model = f.bytes;
        cfg = ysp_gainnet2_cfg_new_bin2(write_model_pack("g2.pack", p).c_str());
        if (cfg)
            g = ysp_gainnet2_new(cfg);
        if (g)
            ysp_gainnet2_set_notify(g, &log, on_gains);
    }
    ~G2()
    {
        ysp_gainnet2_delete(g);
        ysp_gainnet2_cfg_delete_bin2(cfg);
    }
    void run(const Stream &s)
    {
        for (log.call = 0; log.call < s.T; ++log.call)
            ysp_gainnet2_feed2(g, s.xt(log.call), s.n, s.yt(log.call), s.m, log.call == s.T - 1);
    }
};

struct G4 : Fixture<ysp_gainnet4_cfg_t, ysp_gainnet4_t> {
    explicit G4(const ModelFile &f)
    {
        ModelPack p;
        p.family = ModelFamily::gainnet4;
        p.model = f.bytes;
        cfg = ysp_gainnet4_cfg_new_bin2(write_model_pack("g4.pack", p).c_str());
        if (cfg)
            g = ysp_gainnet4_new(cfg);
        if (g)
            ysp_gainnet4_set_notify(g, &log, on_gains);
    }
    ~G4()
    {
        ysp_gainnet4_delete(g);
        ysp_gainnet4_cfg_delete_bin2(cfg);
    }
    void run(const Stream &s)
    {
        for (log.call = 0; log.call < s.T; ++log.call)
            ysp_gainnet4_feed(g, s.xt(log.call), s.n, s.yt(log.call), s.m, log.call == s.T - 1);
    }
};

struct G6 : Fixture<ysp_gainnet6_cfg_t, ysp_gainnet6_t> {
    G6(const ModelFile &f, bool agc)
    {
        ModelPack p;
        p.family = ModelFamily::gainnet6;
        p.cfg_text = agc ? "use_agc=1;" : "";
        p.model = f.bytes;
        cfg = ysp_gainnet6_cfg_new_bin2(write_model_pack("g6.pack", p).c_str());
        if (cfg)
            g = ysp_gainnet6_new(cfg);
        if (g) {
            ysp_gainnet6_set_notify(g, &log, on_gains);
            ysp_gainnet6_set_notify2(g, &log, on_agc);
        }
    }
    ~G6()
    {
        ysp_gainnet6_delete(g);
        ysp_gainnet6_cfg_delete_bin2(cfg);
    }
    void run(const Stream &s)
    {
        for (log.call = 0; log.call < s.T; ++log.call)
            ysp_gainnet6_feed(g, s.xt(log.call), s.n, s.yt(log.call), s.m, log.call == s.T - 1);
    }
};

/* gainnet2 over rows of 6 + 3 values: icnn reads 4 x 2 = 8 of them (one
 * lead frame, two tail frames, window 3) into 3 x 2 outputs. */
ModelFile gainnet2_file(bool sdnn, int dnn1_in = 0)
{
    ModelFile f;
    int u = f.cnn(cnn_spec(3, 3, 4, 1, 2, 1, 2, 1, 0, 1, 2));
    if (sdnn) {
        f.dnn(u, 5, "use_tanh");
        u = 5;
    }
    f.dnn(dnn1_in ? dnn1_in : u, 4, "use_tanh");
    f.gru(4, 3);
    f.gru(3 + 4 + u, 3, "use_sigmoid");
    f.gru(3 + 3 + u, 3);
    f.dnn(3, 4, "use_sigmoid");
    return f;
}

/* gainnet4 over 5 features and an x-vector of 4: der_cnn reads 3 x 3 = 9
 * of the 10 values [x, v, ns] (dilation 2 in time, two tail frames). */
ModelFile gainnet4_file()
{
    ModelFile f;
    f.chain(5, 4, 3, 3, 3, 2);
    f.dnn(4, 3, "use_tanh");
    int u = f.cnn(cnn_spec(2, 2, 3, 2, 3, 1, 1, 0, 2, 0, 2));
    f.chain(u, 4, 3, 3, 3, 4);
    return f;
}

/* gainnet6 over 5 features and 3 more: de_cnn (window 2, one tail frame),
 * the de stages, der_cnn over [x, g3] (one lead and one tail frame), the
 * chain der, and the agc chain over [x, der]. */
ModelFile gainnet6_file(bool agc, int de_stride = 1, int de_tail = 1)
{
    ModelFile f;
    int u = f.cnn(cnn_spec(2, 2, 4, 1, 2, de_stride, 3, 1, 1, 0, de_tail));
    f.chain(u, 3, 3, 2, 3, 0);
    u = f.cnn(cnn_spec(3, 3, 2, 1, 3, 1, 2, 0, 0, 1, 1));
    f.chain(u, 4, 3, 3, 3, 4);
    if (agc)
        f.chain(5 + 4, 3, 2, 2, 2, 3);
    return f;
}

/* Fifteen frames and the end-of-stream flush against the numpy graph: the
 * gains, the feed call each comes in (none while a window fills, several
 * at the flush) and the is_end of only the very last. */
TEST(Gainnet2, MatchesNumpyThroughFillSteadyStateAndFlush)
{
    for (bool sdnn : {false, true}) {
        SCOPED_TRACE(sdnn ? "with sdnn" : "without sdnn");
        ModelFile f = gainnet2_file(sdnn);
        G2 m(f, sdnn ? "use_sdnn=1;" : "");
        ASSERT_NE(m.g, nullptr);
        Stream s(15, 6, 3, 11);
        m.run(s);
        std::vector<Delivery> want = oracle(f, s, 2, sdnn);
        expect_near(m.log.got, want);
        // One lead frame in a window of 3: nothing on the first call, two
        // tail outputs on the last.
        ASSERT_EQ(m.log.got.size(), 16u);
        EXPECT_EQ(m.log.got.front().call, 1);
        EXPECT_EQ(m.log.got[13].call, 14);
        EXPECT_EQ(m.log.got[15].call, 14);
    }
}

TEST(Gainnet4, MatchesNumpyThroughFillSteadyStateAndFlush)
{
    ModelFile f = gainnet4_file();
    G4 m(f);
    ASSERT_NE(m.g, nullptr);
    Stream s(15, 5, 4, 12);
    m.run(s);
    expect_near(m.log.got, oracle(f, s, 4, 0));
    // Window 3 with no lead frame: the third frame brings the first gains.
    ASSERT_FALSE(m.log.got.empty());
    EXPECT_EQ(m.log.got.front().call, 2);
}

/* Also with de_cnn striding by 2 with two tail frames: its windows end
 * short of the stream's end, so its last output comes without is_end and
 * der_cnn must still run its own tail for the last gains and the end. */
TEST(Gainnet6, MatchesNumpyWithAgcThroughFillSteadyStateAndFlush)
{
    for (int de_stride : {1, 2}) {
        for (bool agc : {true, false}) {
            SCOPED_TRACE((agc ? "with agc, de stride " : "without agc, de stride ") + std::to_string(de_stride));
            ModelFile f = gainnet6_file(agc, de_stride, de_stride);
            G6 m(f, agc);
            ASSERT_NE(m.g, nullptr);
            Stream s(15, 5, 3, 13);
            m.run(s);
            std::vector<Delivery> want = oracle(f, s, 6, agc);
            expect_near(m.log.got, want);
            ASSERT_FALSE(m.log.got.empty());
            // The CNNs in series: de_cnn's first output comes with frame 1,
            // der_cnn's window of 3 with one lead frame needs two of those.
            if (de_stride == 1) {
                EXPECT_EQ(m.log.got.front().call, 2);
            }
            EXPECT_EQ(m.log.got.back().is_end, 1);
            EXPECT_EQ(m.log.got.back().call, 14);
            EXPECT_FALSE(m.g->der_cnn->started);
            if (agc)
                for (size_t i = 0; i + 1 < m.log.got.size(); i += 2) {
                    EXPECT_EQ(m.log.got[i].kind, 0);
                    EXPECT_EQ(m.log.got[i + 1].kind, 1);
                    EXPECT_EQ(m.log.got[i + 1].call, m.log.got[i].call);
                }
        }
    }
}

/* Reset drops the CNN windows and the recurrent states: the same stream
 * gives the same gains again. */
TEST(CnnGainModels, ResetStartsOver)
{
    Stream s(15, 5, 3, 21);
    G6 m(gainnet6_file(true), true);
    ASSERT_NE(m.g, nullptr);
    // A half stream leaves partly filled windows and advanced states.
    for (m.log.call = 0; m.log.call < 7; ++m.log.call)
        ysp_gainnet6_feed(m.g, s.xt(m.log.call), s.n, s.yt(m.log.call), s.m, 0);
    ysp_gainnet6_reset(m.g);
    ysp_gainnet6_reset(m.g);
    m.log.got.clear();
    m.run(s);
    std::vector<Delivery> first = m.log.got;
    ysp_gainnet6_reset(m.g);
    m.log.got.clear();
    m.run(s);
    EXPECT_EQ(m.log.got, first);
}

/* feed2 with m = 0 and feed feed the same row as feed2 split in two. */
TEST(Gainnet2, OneRowHoweverItIsSplit)
{
    ModelFile f = gainnet2_file(true);
    Stream s(8, 9, 0, 31);
    std::vector<std::vector<Delivery>> runs;
    for (int way = 0; way < 3; ++way) {
        G2 m(f, "use_sdnn=1;");
        ASSERT_NE(m.g, nullptr);
        for (m.log.call = 0; m.log.call < s.T; ++m.log.call) {
            const float *r = s.xt(m.log.call);
            const int end = m.log.call == s.T - 1;
            if (way == 0)
                ysp_gainnet2_feed2(m.g, r, 9, nullptr, 0, end);
            else if (way == 1)
                ysp_gainnet2_feed(m.g, r, 123, 9, end);
            else
                ysp_gainnet2_feed2(m.g, r, 6, r + 6, 3, end);
        }
        runs.push_back(m.log.got);
    }
    ASSERT_EQ(runs[0].size(), 9u);
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
}

/* A vector of the wrong width is reported by the net about to be fed, then
 * cut or zero-padded to the net's input width. */
TEST(Gainnet2, WidthMismatchReportsThenPadsOrCuts)
{
    Stream s(6, 6, 3, 41);
    for (int in : {4, 8}) {
        SCOPED_TRACE("dnn1 in " + std::to_string(in));
        ModelFile f = gainnet2_file(false, in);
        G2 m(f, "");
        ASSERT_NE(m.g, nullptr);
        testing::internal::CaptureStdout();
        m.run(s);
        std::string out = testing::internal::GetCapturedStdout();
        size_t count = 0;
        for (size_t p = out.find("dnn1 ifeat len error"); p != std::string::npos;
             p = out.find("dnn1 ifeat len error", p + 1))
            ++count;
        ASSERT_EQ(m.log.got.size(), 7u);
        EXPECT_EQ(count, m.log.got.size());
        expect_near(m.log.got, oracle(f, s, 2, 0, 1));
    }
}

/* The x-vector is checked before anything of chain ns runs; features too
 * short for der_cnn are dropped by the CNN with its own message. */
TEST(Gainnet4, XvectorCheckedFirstShortFrameDropped)
{
    G4 m(gainnet4_file());
    ASSERT_NE(m.g, nullptr);
    Stream s(4, 3, 2, 51);
    testing::internal::CaptureStdout();
    m.run(s);
    std::string out = testing::internal::GetCapturedStdout();
    size_t xv = out.find("xv_dnn ifeat len error"), ns = out.find("ns_dnn ifeat len error");
    ASSERT_NE(xv, std::string::npos);
    ASSERT_NE(ns, std::string::npos);
    EXPECT_LT(xv, ns);
    // [x, v, ns] holds 3 + 3 + 2 = 8 values, der_cnn needs 9.
    EXPECT_NE(out.find("below the net's 9"), std::string::npos);
    EXPECT_TRUE(m.log.got.empty());
}

/* A CNN record with two input channels would be read behind the one row a
 * model feeds: the model is refused. */
TEST(CnnGainModels, TwoInputChannelsRefused)
{
    ModelFile f;
    CnnSpec c = cnn_spec(3, 3, 4, 1, 2, 1, 2, 1, 0, 1, 2);
    c.in_channels = 2;
    f.cnn(c);
    f.dnn(6, 4, "use_tanh");
    f.gru(4, 3);
    f.gru(3 + 4 + 6, 3);
    f.gru(3 + 3 + 6, 3);
    f.dnn(3, 4, "use_sigmoid");
    testing::internal::CaptureStdout();
    G2 m(f, "");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(m.cfg, nullptr);
    EXPECT_EQ(m.g, nullptr);
    EXPECT_NE(out.find("icnn"), std::string::npos);
}

/* Once the buffers have grown, frames and flushes allocate nothing. */
TEST(CnnGainModels, SteadyStateAllocatesNothing)
{
    if (!alloc_count_works())
        GTEST_SKIP();
    Stream s(15, 5, 3, 61);
    G6 m(gainnet6_file(true), true);
    ASSERT_NE(m.g, nullptr);
    m.run(s);
    int calls = 0;
    auto count = [](void *user, float *, int, int) { ++*(int *)user; };
    ysp_gainnet6_set_notify(m.g, &calls, count);
    ysp_gainnet6_set_notify2(m.g, &calls, count);
    long before = alloc_count();
    m.run(s);
    EXPECT_EQ(alloc_count(), before);
    EXPECT_EQ(calls, 2 * 15);
}

} // namespace

} // namespace gainnet_cnn_test
