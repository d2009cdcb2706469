/*
 * Tests the mask net, which chains layers of any of the five kinds, by feeding frames and
 * recording what its callback delivers. Cfg parses a model from memory, and the net is then built
 * from that configuration together with the input width. The expected output comes from the
 * single-layer nets, driven by hand on records made from the same specs, so both routes use
 * identical weights. Further tests cover a first CNN with more channels than the input supplies,
 * neighbouring layers whose sizes clash, and frame lengths that end the process.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/layer_parse.h"
#include "tests/support/model_writer.h"
#include "ysp/nnet/masknet.h"

namespace masknet_test {

namespace {

using namespace ysptest;

/* A mask-net configuration read from model-file bytes, as a pack load
 * would read it. */
struct Cfg {
    ysp_masknet_cfg_t cfg;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // parse is only reported here and the object still gets built and later cleaned.
    explicit Cfg(const std::string &model)
    {
        // init has to come first: the update adds layers to this configuration, and the destructor
        // cleans it even when the update failed.
        ysp_masknet_cfg_init(&cfg);
        ysp_source_t src;
        ysp_source_init_str(&src, model.data(), (int)model.size());
        EXPECT_EQ(ysp_masknet_cfg_update_mdl(&cfg, &src), 0);
        ysp_source_clean_str(&src);
    }
    // The nets are built from the address of cfg, so each test deletes its net before this object
    // goes out of scope.
    ~Cfg() { ysp_masknet_cfg_clean(&cfg); }
};

// One call of the output callback. The end flag takes part in the comparison, so an end signalled
// on the wrong frame fails a test even when the values agree.
struct Delivery {
    Floats v;
    int is_end;
    bool operator==(const Delivery &o) const { return v == o.v && is_end == o.is_end; }
};
using Deliveries = std::vector<Delivery>;

// Copies the values out, so the record does not depend on what the net later does with its buffer.
void collect(void *user, void *, float *out, int len, int is_end)
{
    ((Deliveries *)user)->push_back({Floats(out, out + len), is_end});
}

// Joins the channels one after the other: 2 channels of width 10 become 20 values with channel 1
// starting at index 10. This is the flat form in which by_hand feeds the TDNN.
void collect_rows(void *user, void *, float **rows, int channels, int width, int is_end)
{
    Delivery d{{}, is_end};
    for (int c = 0; c < channels; ++c)
        d.v.insert(d.v.end(), rows[c], rows[c] + width);
    ((Deliveries *)user)->push_back(d);
}

/* The five kinds in a row: cnn (1 x 12 in, 2 x 10 out) -> tdnn (20 -> 8)
 * -> lstm (8 -> 6) -> gru (6 -> 5) -> dnn (5 -> 3). */
struct Chain {
    CnnSpec cnn;
    TdnnSpec tdnn;
    RecurrentSpec lstm, gru;
    DenseSpec dnn;
    Chain()
    {
        std::mt19937 rng(17);
        cnn.out_channels = 2;
        cnn.kernel_t = 2;
        // Three taps over 12 inputs fit at 12 - 3 + 1 = 10 positions, which gives the width of 10
        // per output channel.
        cnn.kernel_f = 3;
        cnn.lead_frames = 1;
        cnn.tail_frames = 2;
        cnn.act = "use_relu";
        randomize(cnn, rng);
        tdnn.left = 1;
        tdnn.right = 1;
        tdnn.rows = 8;
        // The window holds left + 1 + right = 3 frames, and each frame is the CNN's 2 * 10 = 20
        // values.
        tdnn.cols = 3 * 20;
        tdnn.act = "use_tanh";
        randomize(tdnn, rng, 0.2f);
        lstm.lstm = true;
        lstm.in = 8;
        lstm.hidden = 6;
        lstm.layers = 1;
        randomize(lstm, rng);
        gru.in = 6;
        gru.hidden = 5;
        gru.layers = 2;
        randomize(gru, rng);
        dnn.in = 5;
        dnn.out = 3;
        dnn.act = "use_sigmoid";
        randomize(dnn, rng);
    }
    std::string model() const
    {
        // The records are simply joined without anything between them, and their order is the
        // order of the chain.
        return cnn_record(cnn) + tdnn_record(tdnn) + recurrent_record(lstm) + recurrent_record(gru) +
               dense_record(dnn);
    }
};

/* The same stream through the five nets fed by hand, one after the other. */
Deliveries by_hand(const Chain &c, const std::vector<Floats> &frames)
{
    auto *cl = parse_record<ysp_cnnnet_layer_t>(cnn_record(c.cnn), ysp_cnnnet_layer_new);
    auto *tl = parse_record<ysp_tdnnnet_layer_t>(tdnn_record(c.tdnn), ysp_tdnnnet_layer_new);
    auto *ll = parse_record<ysp_lstmnet_layer_t>(recurrent_record(c.lstm), ysp_lstmnet_layer_new);
    auto *gl = parse_record<ysp_grunet_layer_t>(recurrent_record(c.gru), ysp_grunet_layer_new);
    auto *dl = parse_record<ysp_dnnnet_layer_t>(dense_record(c.dnn), ysp_dnnnet_layer_new);
    // Only the CNN needs the frame width as an argument; the other nets are built from their
    // records alone.
    ysp_cnnnet_t *cn = ysp_cnnnet_new(cl, 12, nullptr);
    ysp_tdnnnet_t *tn = ysp_tdnnnet_new(tl, nullptr);
    ysp_lstmnet_t *ln = ysp_lstmnet_new(ll, nullptr);
    ysp_grunet_t *gn = ysp_grunet_new(gl, nullptr);
    ysp_dnnnet_t *dn = ysp_dnnnet_new(dl, nullptr);
    Deliveries a, b, d, e, out;
    ysp_cnnnet_set_notify(cn, &a, collect_rows);
    for (size_t t = 0; t < frames.size(); ++t) {
        // The feed call takes non-const pointers, so the frame is copied, and it is wrapped as the
        // single row of a one-channel input.
        Floats f = frames[t];
        float *rows[] = {f.data()};
        ysp_cnnnet_feed(cn, rows, 12, t + 1 == frames.size());
    }
    ysp_tdnnnet_set_notify(tn, &b, collect);
    // Each net processes the whole stream before the next one starts. Passing on every delivery's
    // end flag lets each net see the end at the same point of its input as in the chain.
    for (Delivery &x : a)
        ysp_tdnnnet_feed(tn, x.v.data(), (int)x.v.size(), x.is_end);
    ysp_lstmnet_set_notify(ln, &d, collect);
    for (Delivery &x : b)
        ysp_lstmnet_feed(ln, x.v.data(), (int)x.v.size(), x.is_end);
    ysp_grunet_set_notify(gn, &e, collect);
    for (Delivery &x : d)
        ysp_grunet_feed(gn, x.v.data(), (int)x.v.size(), x.is_end);
    ysp_dnnnet_set_notify(dn, &out, collect);
    for (Delivery &x : e)
        ysp_dnnnet_feed(dn, x.v.data(), (int)x.v.size(), x.is_end);
    // The nets go first, because they were built on the layer records released after them.
    ysp_cnnnet_delete(cn);
    ysp_tdnnnet_delete(tn);
    ysp_lstmnet_delete(ln);
    ysp_grunet_delete(gn);
    ysp_dnnnet_delete(dn);
    ysp_cnnnet_layer_delete(cl);
    ysp_tdnnnet_layer_delete(tl);
    ysp_lstmnet_layer_delete(ll);
    ysp_grunet_layer_delete(gl);
    ysp_dnnnet_layer_delete(dl);
    return out;
}

TEST(MaskNet, ChainsTheFiveKindsInFileOrder)
{
    Chain c;
    Cfg cfg(c.model());
    ASSERT_EQ(cfg.cfg.layer_count, 5);
    ysp_masknet_t *m = ysp_masknet_new(&cfg.cfg, 12);
    ASSERT_NE(m, nullptr);
    Deliveries got;
    ysp_masknet_set_notify(m, &got, collect);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<Floats> frames(9, Floats(12));
    for (Floats &f : frames)
        for (float &v : f)
            v = d(rng);
    for (size_t t = 0; t < frames.size(); ++t)
        ASSERT_EQ(ysp_masknet_feed(m, frames[t].data(), 12, t + 1 == frames.size()), 0);
    Deliveries want = by_hand(c, frames);
    // 9 frames and the CNN's two tail frames; the TDNN's tail frame makes up
    // for the frame its window takes to fill.
    ASSERT_EQ(want.size(), 11u);
    EXPECT_EQ(want.back().is_end, 1);
    // Exact equality is intended: both routes should do the same arithmetic on the same weights.
    EXPECT_EQ(got, want);
    ysp_masknet_delete(m);
}

/* A first CNN with two input channels: the frame fills channel 0, the other
 * channel stays zero, and the net goes on after its message. */
TEST(MaskNet, FirstCnnWithTwoChannelsReadsZeroRows)
{
    CnnSpec s;
    s.in_channels = 2;
    s.out_channels = 2;
    s.kernel_f = 2;
    std::mt19937 rng(5);
    randomize(s, rng);
    Cfg cfg(cnn_record(s));
    ysp_masknet_t *m = ysp_masknet_new(&cfg.cfg, 6);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_rows, 2);
    Deliveries got;
    ysp_masknet_set_notify(m, &got, collect);
    Floats x = {1, -2, 3, -4, 5, -6};
    testing::internal::CaptureStdout();
    // The frame is accepted with a return of 0 although the message reports 1 channel supplied
    // where 2 are wanted.
    EXPECT_EQ(ysp_masknet_feed(m, x.data(), 6, 0), 0);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("ysp_masknet_feed:"), std::string::npos) << said;
    EXPECT_NE(said.find("error: depth 1 cnn in!=ich 1/2\n"), std::string::npos) << said;

    auto *l = parse_record<ysp_cnnnet_layer_t>(cnn_record(s), ysp_cnnnet_layer_new);
    ysp_cnnnet_t *n = ysp_cnnnet_new(l, 6, nullptr);
    Deliveries want;
    ysp_cnnnet_set_notify(n, &want, collect_rows);
    Floats zero(6, 0.0f);
    // Reference input: the frame as channel 0 and an explicit row of zeros as channel 1.
    float *rows[] = {x.data(), zero.data()};
    ysp_cnnnet_feed(n, rows, 6, 0);
    EXPECT_EQ(got, want);
    ysp_cnnnet_delete(n);
    ysp_cnnnet_layer_delete(l);

    // A frame longer than the input rows is refused, not copied past them.
    Floats big(7, 1.0f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_masknet_feed(m, big.data(), 7, 0), -1);
    said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("error: 7 values, the input row holds 6"), std::string::npos) << said;
    // The refused frame produced no delivery, so the count still stands at the one from the first
    // frame.
    EXPECT_EQ(got.size(), 1u);
    ysp_masknet_delete(m);
}

TEST(MaskNet, RefusesLayersThatDoNotFitTogether)
{
    std::mt19937 rng(9);
    DenseSpec a;
    a.in = 4;
    a.out = 5;
    randomize(a, rng);
    RecurrentSpec g;
    g.in = 4;
    g.hidden = 3;
    g.layers = 1;
    randomize(g, rng);
    CnnSpec c;
    c.in_channels = 2;
    randomize(c, rng);
    CnnSpec wide;
    wide.kernel_f = 9;
    randomize(wide, rng);
    const std::string cases[] = {
        dense_record(a) + recurrent_record(g), // 5 values into a GRU of 4
        dense_record(a) + cnn_record(c),       // 5 values into 2 channels
        dense_record(a) + cnn_record(wide),    // 5 values under a 9-tap kernel
    };
    for (const std::string &model : cases) {
        Cfg cfg(model);
        testing::internal::CaptureStdout();
        // The input width 4 matches the first dense layer, so the refusal must come from the step
        // between the two layers.
        EXPECT_EQ(ysp_masknet_new(&cfg.cfg, 4), nullptr);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("ysp_masknet_new:"), std::string::npos) << said;
    }
    // A dense layer of 5 into a CNN of one channel and 5 taps fits.
    CnnSpec fits;
    // This is the limit case: 5 taps over 5 values leave exactly 5 - 5 + 1 = 1 position.
    fits.kernel_f = 5;
    randomize(fits, rng);
    Cfg cfg(dense_record(a) + cnn_record(fits));
    ysp_masknet_t *m = ysp_masknet_new(&cfg.cfg, 4);
    EXPECT_NE(m, nullptr);
    ysp_masknet_delete(m);
}

void feed_with_stdout_on_stderr(ysp_masknet_t *m, int len)
{
    // EXPECT_EXIT matches its pattern against stderr, while the message is expected on stdout, so
    // stdout is redirected. Flushing first keeps text already buffered from ending up in the
    // matched stream.
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // One value more than announced: in the cases with length 7 the buffer still holds the 8
    // values that the layer is wide.
    Floats x((size_t)len + 1, 0.5f);
    ysp_masknet_feed(m, x.data(), len, 0);
    // Reached only if the feed returns; code 3 then fails the expectation of exit code 0.
    exit(3);
}

// gtest runs suites whose name ends in DeathTest before the others.
TEST(MaskNetDeathTest, LengthErrorsEndTheProcessWithZero)
{
    std::mt19937 rng(2);
    RecurrentSpec g;
    g.in = 8;
    g.hidden = 3;
    g.layers = 1;
    randomize(g, rng);
    RecurrentSpec l = g;
    l.lstm = true;
    // An LSTM has 4 gate blocks where a GRU has 3, so the copied weights would be too few and are
    // drawn again.
    randomize(l, rng);
    TdnnSpec t;
    t.left = 1;
    t.rows = 2;
    // The window is the current frame plus one on the left, 2 frames of 8 values, which makes 16
    // columns.
    t.cols = 16;
    randomize(t, rng);
    struct {
        std::string model;
        int len;
        const char *said;
    } cases[] = {
        // The message carries no function-and-line prefix.
        {recurrent_record(g), 7, "(^|\n)ifeat len error  7/8\n"},
        {recurrent_record(l), 9, "(^|\n)ifeat len error  9/8\n"},
        {tdnn_record(t), 7, "ysp_tdnnnet_update_layer:[0-9]+:error feat_len != input_dim"},
    };
    for (auto &c : cases) {
        Cfg cfg(c.model);
        // Width 8 suits all three models, so construction succeeds and only the length of the fed
        // frame is wrong.
        ysp_masknet_t *m = ysp_masknet_new(&cfg.cfg, 8);
        ASSERT_NE(m, nullptr);
        // The feed runs in a child process, so the net in this process is unaffected and still has
        // to be deleted.
        EXPECT_EXIT(feed_with_stdout_on_stderr(m, c.len), testing::ExitedWithCode(0), c.said);
        ysp_masknet_delete(m);
    }
}

} // namespace

} // namespace masknet_test
