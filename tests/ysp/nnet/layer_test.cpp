/*
 * Feeds hand-built layer records to the five record readers (dense, GRU, LSTM, CNN, TDNN) and
 * compares the structs they return with the specs the bytes came from. A spec gets its sizes
 * first, is then filled with random weights and turned into bytes; over_string and over_pack open
 * a source on those bytes, consume the kind token and pass source and token buffer to a check.
 * Several checks read one more token after the record, which shows that the reader stopped exactly
 * at its end. The error table feeds broken records and expects a null result and one exact message
 * on stdout.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/rbin2.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"
#include "ysp/nnet/lstmnet.h"
#include "ysp/nnet/tdnnnet.h"

namespace layer_test {

namespace {

using namespace ysptest;

/* Runs fn(source, token buffer) after consuming the kind token, over a
 * string source, as the model configurations do. */
template <class Fn>
void over_string(const std::string &bytes, Fn fn)
{
    ysp_source_t src;
    // The length is passed explicitly because a record mixes text with raw float bytes, and those
    // can contain zeros.
    ysp_source_init_str(&src, bytes.data(), (int)bytes.size());
    ysp_strbuf_t *buf = ysp_strbuf_new(32, 0.5f);
    // The kind token stays in buf, where a check can still read it, and the layer readers go on
    // from the token after it. ASSERT_EQ needs a function returning void, and on failure it leaves
    // only this helper while the calling test carries on.
    ASSERT_EQ(ysp_source_read_string(&src, buf), 0);
    fn(&src, buf);
    ysp_strbuf_delete(buf);
    ysp_source_clean_str(&src);
}

/* The same over a pack item. */
template <class Fn>
void over_pack(const std::string &bytes, Fn fn)
{
    // The model is the pack's only item, and its name has to match the one passed to the load call
    // below.
    std::string path = write_temp_file("model.pack", pack_bytes(2, {{"model.bin", bytes}}));
    ysp_rbin2_t *pack = ysp_rbin2_new();
    ASSERT_EQ(ysp_rbin2_read(pack, path.c_str()), 0);
    // The callback gets its context as a single void pointer, so the lambda below captures nothing
    // and reaches fn through this struct. It lives on this function's stack and must last until
    // the load call returns.
    struct Ctx {
        Fn *fn;
    } ctx{&fn};
    auto reader = [](void *user, ysp_source_t *src) {
        ysp_strbuf_t *buf = ysp_strbuf_new(32, 0.5f);
        // fn runs whatever this read gave; the result goes back as the callback's return value,
        // and the load is expected to return 0.
        int ok = ysp_source_read_string(src, buf);
        (*((Ctx *)user)->fn)(src, buf);
        ysp_strbuf_delete(buf);
        return ok;
    };
    EXPECT_EQ(ysp_rbin2_load_file(pack, &ctx, reader, "model.bin"), 0);
    ysp_rbin2_delete(pack);
}

// Compares a table of row pointers with a flat row-major vector: with 5 columns, m[2][1] is
// checked against want[11]. A bias vector is passed as the address of its pointer with rows = 1.
// Equality is exact because the weights travel as raw float bytes, not as text.
void expect_rows(float **m, const Floats &want, int rows, int cols)
{
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            ASSERT_EQ(m[r][c], want[(size_t)r * cols + c]) << r << "," << c;
}

/* The next token after a record: records end exactly after their last block. */
std::string next_token(ysp_source_t *src, ysp_strbuf_t *buf)
{
    // A failed read becomes the text "<end>", so a layer that swallowed too many bytes shows up as
    // a readable mismatch. The string is built from pos, the used length of the buffer.
    return ysp_source_read_string(src, buf) == 0 ? std::string(buf->data, buf->pos) : "<end>";
}

// Each activation is paired with one bias setting, not with both: relu and log_softmax run without
// bias, the other four with it.
TEST(DenseLayer, EveryActivationWithAndWithoutBias)
{
    std::mt19937 rng(11);
    struct {
        const char *act;
        bool bias;
    } cases[] = {{"use_sigmoid", true},  {"use_relu", false},         {"use_prelu", true},
                 {"use_tanh", true},     {"use_log_softmax", false}, {"use_no_nonlinearity", true}};
    for (auto &c : cases) {
        DenseSpec s;
        // Input and output sizes differ, so a reader that swapped rows and columns could not pass:
        // the weight table has 3 rows of 5.
        s.in = 5;
        s.out = 3;
        s.act = c.act;
        s.bias = c.bias;
        // -0.125 has an exact binary value, which lets the check further down use plain equality.
        s.slope = -0.125f;
        // The sizes and the bias switch are set before this call, since the checks index s.w and
        // s.b by those sizes.
        randomize(s, rng);
        // The extra token is a sentinel: it can only be read back whole if the reader consumed the
        // last float byte and nothing beyond it.
        std::string bytes = dense_record(s) + "gru ";
        auto check = [&](ysp_source_t *src, ysp_strbuf_t *buf) {
            ysp_dnnnet_layer_t *l = ysp_dnnnet_layer_new(src, buf);
            ASSERT_NE(l, nullptr) << c.act;
            EXPECT_EQ(l->in, 5);
            EXPECT_EQ(l->out, 3);
            EXPECT_EQ((bool)l->use_bias, c.bias);
            expect_rows(l->weight, s.w, 3, 5);
            // With use_zero_bias there is no bias block, and the pointer has to be null rather
            // than an array of zeros.
            if (c.bias)
                expect_rows(&l->bias, s.b, 1, 3);
            else
                EXPECT_EQ(l->bias, nullptr);
            std::string act = c.act;
            // Comparing all six flags with the chosen name proves that one is set and the other
            // five are clear.
            EXPECT_EQ((bool)l->use_sigmoid, act == "use_sigmoid");
            EXPECT_EQ((bool)l->use_relu, act == "use_relu");
            EXPECT_EQ((bool)l->use_prelu, act == "use_prelu");
            EXPECT_EQ((bool)l->use_tanh, act == "use_tanh");
            EXPECT_EQ((bool)l->use_log_softmax, act == "use_log_softmax");
            EXPECT_EQ((bool)l->use_no_nonlinearity, act == "use_no_nonlinearity");
            if (act == "use_prelu") {
                EXPECT_EQ(l->prelu_slope, -0.125f);
            }
            EXPECT_EQ(next_token(src, buf), "gru");
            ysp_dnnnet_layer_delete(l);
        };
        over_string(bytes, check);
        over_pack(bytes, check);
    }
}

TEST(DenseLayer, ZeroOutputsStillConsumeTheSeparator)
{
    // With 0 rows no float bytes follow, but the newline after the 4 still belongs to the record.
    // If the reader returned early without taking it, the next character would be the newline and
    // not X.
    std::string bytes = "dnn use_zero_bias use_relu weight 0 4\nX";
    over_string(bytes, [](ysp_source_t *src, ysp_strbuf_t *buf) {
        ysp_dnnnet_layer_t *l = ysp_dnnnet_layer_new(src, buf);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->out, 0);
        EXPECT_EQ(ysp_source_read_char(src), 'X');
        ysp_dnnnet_layer_delete(l);
    });
}

// The separator is exactly the byte after the last digit: a blank before the
// newline makes the newline the first float byte.
TEST(DenseLayer, SeparatorIsTheByteAfterTheLastDigit)
{
    // The explicit length of 4 is needed because the bytes begin with zeros, at which a plain C
    // string would end.
    const std::string one("\x00\x00\x80\x3f", 4); // 1.0f little-endian
    std::string tight = "dnn use_zero_bias use_no_nonlinearity weight 1 1\n" + one;
    std::string blank = "dnn use_zero_bias use_no_nonlinearity weight 1 1 \n" + one;
    float got[2];
    int i = 0;
    // The order of this list fixes the meaning of got: index 0 is the tight form, index 1 the one
    // with the extra blank.
    for (const std::string *bytes : {&tight, &blank}) {
        over_string(*bytes, [&](ysp_source_t *src, ysp_strbuf_t *buf) {
            ysp_dnnnet_layer_t *l = ysp_dnnnet_layer_new(src, buf);
            ASSERT_NE(l, nullptr);
            got[i++] = l->weight[0][0];
            ysp_dnnnet_layer_delete(l);
        });
    }
    EXPECT_EQ(got[0], 1.0f);
    float shifted;
    // In the second form the blank is taken as separator, so the four weight bytes are 0a 00 00 80
    // and the final 3f stays unread. Read little-endian that is 0x8000000a, a tiny negative
    // subnormal number.
    const char b[4] = {'\n', 0, 0, (char)0x80};
    memcpy(&shifted, b, 4);
    // The bit patterns are compared, which stays strict where == is not, as between 0 and -0.
    EXPECT_EQ(memcmp(&got[1], &shifted, 4), 0);
}

TEST(RecurrentLayer, TwoLayerGruAndLstmReadEveryBlock)
{
    std::mt19937 rng(5);
    for (bool lstm : {false, true}) {
        RecurrentSpec s;
        s.lstm = lstm;
        s.in = 4;
        s.hidden = 3;
        s.layers = 2;
        s.act = "use_prelu";
        // This is -0.25, again exact in binary, so the slope can be compared with equality.
        s.slope = -2.5e-1f;
        randomize(s, rng);
        std::string bytes = recurrent_record(s) + "dnn";
        // Number of gate blocks stacked in each weight matrix. With 3 hidden units an LSTM has 4 *
        // 3 = 12 rows and a GRU 3 * 3 = 9, and each bias vector is as long as its matrix has rows.
        const int G = lstm ? 4 : 3;
        auto check = [&](ysp_source_t *src, ysp_strbuf_t *buf) {
            // The GRU and LSTM structs are separate types with the same field names, so a generic
            // lambda serves both.
            auto compare = [&](auto *l) {
                ASSERT_NE(l, nullptr);
                EXPECT_EQ(l->in, 4);
                EXPECT_EQ(l->hidden, 3);
                EXPECT_EQ(l->layers, 2);
                EXPECT_TRUE(l->use_prelu);
                EXPECT_EQ(l->prelu_slope, -0.25f);
                for (int k = 0; k < 2; ++k) {
                    // Only the first stacked layer sees the network input of width 4; the second
                    // is fed by the first one's 3 hidden values.
                    int in_w = k == 0 ? 4 : 3;
                    EXPECT_EQ(l->wb[k].in_width, in_w);
                    EXPECT_EQ(l->wb[k].ih_rows, G * 3);
                    EXPECT_EQ(l->wb[k].hh_rows, G * 3);
                    EXPECT_EQ(l->wb[k].hh_cols, 3);
                    expect_rows(l->wb[k].weight_ih, s.wih[k], G * 3, in_w);
                    expect_rows(l->wb[k].weight_hh, s.whh[k], G * 3, 3);
                    expect_rows(&l->wb[k].bias_ih, s.bih[k], 1, G * 3);
                    expect_rows(&l->wb[k].bias_hh, s.bhh[k], 1, G * 3);
                }
            };
            if (lstm) {
                ysp_lstmnet_layer_t *l = ysp_lstmnet_layer_new(src, buf);
                compare(l);
                ysp_lstmnet_layer_delete(l);
            } else {
                ysp_grunet_layer_t *l = ysp_grunet_layer_new(src, buf);
                compare(l);
                ysp_grunet_layer_delete(l);
            }
            // This sentinel has no blank behind it, so in the string source the token is ended by
            // the end of the data.
            EXPECT_EQ(next_token(src, buf), "dnn");
        };
        over_string(bytes, check);
        over_pack(bytes, check);
    }
}

TEST(RecurrentLayer, ZeroLayersReturnsAfterTheActivation)
{
    // The header reads in = 4, hidden = 3, layers = 0. No weight keyword follows, so a reader that
    // looked for one would take the sentinel dnn for it and fail.
    over_string("gru 4 3 0 use_tanh dnn", [](ysp_source_t *src, ysp_strbuf_t *buf) {
        ysp_grunet_layer_t *l = ysp_grunet_layer_new(src, buf);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->layers, 0);
        // The record reader accepts zero layers; turning such a record down is left to the code
        // that uses it, here the constructor of the running net.
        EXPECT_EQ(ysp_grunet_new(l, nullptr), nullptr); // cannot run
        EXPECT_EQ(next_token(src, buf), "dnn");
        ysp_grunet_layer_delete(l);
    });
}

TEST(CnnLayer, HeaderWeightsAndBias)
{
    std::mt19937 rng(9);
    CnnSpec s;
    // Within each pair of header fields (in and out, left and right, time and frequency) the two
    // values differ, so a swap inside a pair is noticed.
    s.in_channels = 2;
    s.out_channels = 3;
    s.pad_left = 1;
    s.pad_right = 2;
    s.lead_frames = 1;
    s.tail_frames = 2;
    s.kernel_t = 2;
    s.kernel_f = 3;
    s.dilation_t = 1;
    s.dilation_f = 2;
    s.stride_t = 1;
    s.stride_f = 2;
    s.cols = 7; // COLS is not checked: rows are kernel_f long
    s.act = "use_relu";
    randomize(s, rng);
    std::string bytes = cnn_record(s) + "tdnn";
    auto check = [&](ysp_source_t *src, ysp_strbuf_t *buf) {
        ysp_cnnnet_layer_t *l = ysp_cnnnet_layer_new(src, buf);
        ASSERT_NE(l, nullptr);
        int want[12] = {2, 3, 1, 2, 1, 2, 2, 3, 1, 2, 1, 2};
        int got[12] = {l->in_channels, l->out_channels, l->pad_left,   l->pad_right,
                       l->lead_frames, l->tail_frames,  l->kernel_t,   l->kernel_f,
                       l->dilation_t,  l->dilation_f,   l->stride_t,   l->stride_f};
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(got[i], want[i]) << i;
        EXPECT_TRUE(l->use_bias);
        EXPECT_TRUE(l->use_relu);
        // There is one row per output channel, input channel and time tap: 3 * 2 * 2 = 12. Each
        // row holds the 3 frequency taps, not the 7 columns the header claims.
        expect_rows(l->weight, s.w, 12, 3);
        expect_rows(&l->bias, s.b, 1, 3);
        EXPECT_EQ(next_token(src, buf), "tdnn");
        ysp_cnnnet_layer_delete(l);
    };
    over_string(bytes, check);
    over_pack(bytes, check);
}

TEST(TdnnLayer, RecordAndColumnWarning)
{
    std::mt19937 rng(3);
    TdnnSpec s;
    s.left = 1;
    s.right = 1;
    s.step = 2;
    s.rows = 4;
    // The window spans left + 1 + right = 3 frames, so 9 columns mean 3 values per frame.
    s.cols = 9;
    s.act = "use_sigmoid";
    randomize(s, rng);
    over_string(tdnn_record(s), [&](ysp_source_t *src, ysp_strbuf_t *buf) {
        ysp_tdnnnet_layer_t *l = ysp_tdnnnet_layer_new(src, buf);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->left, 1);
        EXPECT_EQ(l->right, 1);
        EXPECT_EQ(l->step, 2);
        EXPECT_EQ(l->rows, 4);
        EXPECT_EQ(l->cols, 9);
        EXPECT_TRUE(l->use_sigmoid);
        expect_rows(l->weight, s.w, 4, 9);
        expect_rows(&l->bias, s.b, 1, 4);
        ysp_tdnnnet_layer_delete(l);
    });
    s.cols = 8; // not a multiple of 3: reported, still read
    s.bias = false;
    // The weight block shrinks from 4 * 9 to 4 * 8 values, so it has to be filled again before the
    // record is written.
    randomize(s, rng);
    // gtest allows one stdout capture at a time, so each capture must be ended before the next
    // begins.
    testing::internal::CaptureStdout();
    over_string(tdnn_record(s), [&](ysp_source_t *src, ysp_strbuf_t *buf) {
        ysp_tdnnnet_layer_t *l = ysp_tdnnnet_layer_new(src, buf);
        ASSERT_NE(l, nullptr);
        expect_rows(l->weight, s.w, 4, 8);
        ysp_tdnnnet_layer_delete(l);
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error :in error in = 8  left_context = 1, right_context =1\n"), std::string::npos) << out;
}

/* Each broken record: exact message, null record (leaks show in the sanitizer build). */
TEST(LayerErrors, MessagesAndNullRecords)
{
    // Raw float blocks named by their number of values. They complete a block or cut it short: a 2
    // x 2 weight needs 16 bytes, and f3 supplies only 12.
    const std::string f1 = float_bytes({1.0f});
    const std::string f3 = float_bytes({1, 2, 3});
    const std::string f6 = float_bytes({1, 2, 3, 4, 5, 6});
    // what labels the case in failure output, and message is the whole text after the prefix,
    // trailing blanks included. Sizes are worked out from the header: a GRU with in = 1 and hidden
    // = 1 must have a 3 x 1 weight_ih_l, so 3 x 2 is refused. A 100000 x 100000 weight would be
    // 10^10 floats and is turned down by its size alone.
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"dense no bias keyword", "dnn use_sigmoid", "error: no use_bias \n"},
        {"dense bad activation", "dnn use_bias use_softmax", "error: no nonlinearity msg\n"},
        {"dense no weight", "dnn use_bias use_relu bias 1\n", "error: no weight \n"},
        {"dense no bias", "dnn use_bias use_relu weight 1 1\n" + f1 + "dnn", "error: no bias \n"},
        {"dense bias count", "dnn use_bias use_relu weight 1 1\n" + f1 + "bias 2\n" + f1,
         "error: bias ou != output_dim   \n"},
        {"dense short weights", "dnn use_zero_bias use_relu weight 2 2\n" + f3, "error: weight block cut short\n"},
        {"dense short bias", "dnn use_bias use_relu weight 1 1\n" + f1 + "bias 1\n", "error: bias block cut short\n"},
        {"dense missing integer", "dnn use_zero_bias use_relu weight x 1\n", "error: bad weight size\n"},
        {"dense huge size", "dnn use_zero_bias use_relu weight 100000 100000\n", "error: bad weight size\n"},
        // The stack as a whole is capped, not each block: no gigabytes for a short header.
        // Rows of no width still cost an allocation each.
        {"dense empty rows", "dnn use_zero_bias use_relu weight 167772161 0\n", "error: bad weight size\n"},
        {"tdnn empty rows", "tdnn use_zero_bias use_relu 0 0 1 weight 5000000 0\n", "error: bad weight size\n"},
        {"gru huge stack", "gru 2 2 100000000 use_tanh", "error: bad layer size\n"},
        {"lstm huge stack", "lstm 64 64 10000 use_tanh", "error: bad layer size\n"},
        {"gru log softmax", "gru 1 1 1 use_log_softmax", "error: no nonlinearity msg\n"},
        {"gru empty", "gru 1 1 1 use_relu", "error: empty gru\n"},
        {"lstm empty", "lstm 1 1 1 use_relu", "error: empty lstm\n"},
        {"gru numbered keyword", "gru 1 1 1 use_relu weight_ih_l0 3 1\n", "error: no weight_ih_l \n"},
        {"gru ih shape", "gru 1 1 1 use_relu weight_ih_l 3 2\n" + f6, "error: weight_ih_l size 3 2, expected 3 1\n"},
        {"gru no bias_ih", "gru 1 1 1 use_relu weight_ih_l 3 1\n" + f3 + "weight_hh_l", "error: no bias_ih_l \n"},
        {"gru bias_ih count", "gru 1 1 1 use_relu weight_ih_l 3 1\n" + f3 + "bias_ih_l 2\n",
         "error: bias ou != output_idim   \n"},
        {"gru no weight_hh", "gru 1 1 1 use_relu weight_ih_l 3 1\n" + f3 + "bias_ih_l 3\n" + f3 + "bias_hh_l",
         "error: no weight_hh_l \n"},
        {"gru hh shape", "gru 1 1 1 use_relu weight_ih_l 3 1\n" + f3 + "bias_ih_l 3\n" + f3 + "weight_hh_l 4 1\n",
         "error: weight_hh_l size 4 1, expected 3 1\n"},
        {"gru no bias_hh",
         "gru 1 1 1 use_relu weight_ih_l 3 1\n" + f3 + "bias_ih_l 3\n" + f3 + "weight_hh_l 3 1\n" + f3,
         "error: no bias_hh_l \n"},
        {"gru bias_hh count",
         "gru 1 1 1 use_relu weight_ih_l 3 1\n" + f3 + "bias_ih_l 3\n" + f3 + "weight_hh_l 3 1\n" + f3 +
             "bias_hh_l 4\n",
         "error: bias ou != output_hdim   \n"},
        {"cnn weight rows", "cnn use_zero_bias use_relu 1 2 0 0 0 0 1 3 1 1 1 1 weight 3 5\n",
         "error :in error ou = 5  out_channel = 2, in_channel =1, kernel_size=[1 3]\n"},
        {"cnn bias count", "cnn use_bias use_relu 1 1 0 0 0 0 1 1 1 1 1 1 weight 1 1\n" + f1 + "bias 2\n",
         "error: bias ou != out_channel   \n"},
        {"cnn zero stride", "cnn use_bias use_relu 1 1 0 0 0 0 1 1 1 1 1 0 weight 1 1\n", "error: bad cnn header\n"},
        {"cnn zero kernel", "cnn use_bias use_relu 1 1 0 0 0 0 0 1 1 1 1 1 weight 0 1\n", "error: bad cnn header\n"},
        {"cnn zero dilation", "cnn use_bias use_relu 1 1 0 0 0 0 1 1 0 1 1 1 weight 1 1\n", "error: bad cnn header\n"},
        {"cnn short header", "cnn use_bias use_relu 1 1 0 0", "error: bad cnn header\n"},
        {"tdnn no weight", "tdnn use_bias use_relu 0 0 1 bias", "error: no weight \n"},
        {"tdnn bias count", "tdnn use_bias use_relu 0 0 1 weight 1 1\n" + f1 + "bias 3\n",
         "error: bias ou != output_dim   \n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        void *rec = nullptr;
        over_string(c.bytes, [&](ysp_source_t *src, ysp_strbuf_t *buf) {
            // The token consumed by over_string selects the reader. It is copied out first because
            // that reader is handed the same buffer.
            std::string kind(buf->data, buf->pos);
            if (kind == "dnn")
                rec = ysp_dnnnet_layer_new(src, buf);
            else if (kind == "gru")
                rec = ysp_grunet_layer_new(src, buf);
            else if (kind == "lstm")
                rec = ysp_lstmnet_layer_new(src, buf);
            else if (kind == "cnn")
                rec = ysp_cnnnet_layer_new(src, buf);
            else
                rec = ysp_tdnnnet_layer_new(src, buf);
        });
        // The capture ends before the expectations, so that gtest's own failure text reaches the
        // real stdout.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rec, nullptr) << c.what;
        // "function:line:" then the message.
        size_t colon = out.find(':', out.find(':') + 1);
        // The message may contain colons itself, so only the second colon of the output counts. If
        // nothing was printed, the inner find gives npos, npos + 1 wraps to 0, the outer find
        // gives npos too, and the test stops here before substr.
        ASSERT_NE(colon, std::string::npos) << c.what << ": " << out;
        // The rest of the output is compared whole, so a second message after the first would also
        // fail the case.
        EXPECT_EQ(out.substr(colon + 1), c.message) << c.what;
        EXPECT_EQ(out.compare(0, 4, "ysp_"), 0) << out;
    }
}

} // namespace

} // namespace layer_test
