/*
 * Serialises layer descriptions into model file records: a kind token and options as text, then
 * for each matrix a header line with its dimensions followed by raw floats. The randomize
 * overloads size and fill the arrays that the record functions write out, so they normally run
 * first. The record functions do not compare array sizes with the dimensions they announce; a
 * caller who fills a spec by hand must keep the two in step.
 */
#include "tests/support/model_writer.h"

#include <stdio.h>
#include <string.h>

namespace ysptest {

namespace {

// For example "weight 4 8" and a newline; the float bytes start right after that newline.
std::string header(const std::string &kw, std::initializer_list<int> ints)
{
    std::string s = kw;
    for (int v : ints)
        s += " " + std::to_string(v);
    return s + "\n";
}

// One draw per element in order, so with a shared rng the sequence of calls decides the values. A
// scale of 0 yields zeros.
Floats uniform(size_t n, std::mt19937 &rng, float scale)
{
    std::uniform_real_distribution<float> d(-scale, scale);
    Floats v(n);
    for (float &x : v)
        x = d(rng);
    return v;
}

} // namespace

std::string float_bytes(const Floats &v)
{
    std::string s;
    for (float f : v) {
        unsigned char b[4];
        unsigned u;
        memcpy(&u, &f, 4);
        // Shifting puts the low byte first whatever the host's byte order: 1.0f, bits 0x3f800000,
        // becomes 00 00 80 3f.
        for (int i = 0; i < 4; ++i)
            b[i] = (unsigned char)(u >> (8 * i));
        s.append((const char *)b, 4);
    }
    return s;
}

// The trailing space separates the word from what the caller appends. Nine significant digits are
// enough for a float slope to be read back exactly.
std::string activation_text(const std::string &act, float slope)
{
    if (act != "use_prelu")
        return act + " ";
    char buf[64];
    snprintf(buf, sizeof buf, "use_prelu %.9g ", (double)slope);
    return buf;
}

std::string dense_record(const DenseSpec &s)
{
    std::string r = "dnn " + std::string(s.bias ? "use_bias " : "use_zero_bias ") + activation_text(s.act, s.slope);
    // Rows are outputs and columns inputs: in = 8 and out = 4 give "weight 4 8" and 128 bytes of
    // floats.
    r += header("weight", {s.out, s.in}) + float_bytes(s.w);
    if (s.bias)
        r += header("bias", {(int)s.b.size()}) + float_bytes(s.b);
    return r;
}

std::string recurrent_record(const RecurrentSpec &s)
{
    // The gates' weights are stacked by rows, three blocks for a GRU and four for an LSTM: hidden
    // = 2 gives 6 or 8 rows.
    const int rows = (s.lstm ? 4 : 3) * s.hidden;
    std::string r = (s.lstm ? "lstm " : "gru ") + std::to_string(s.in) + " " + std::to_string(s.hidden) +
                    " " + std::to_string(s.layers) + " " + activation_text(s.act, s.slope);
    for (int l = 0; l < s.layers; ++l) {
        // Only the first layer sees the input width; later ones read the hidden state of the layer
        // below. Each of the four arrays needs an entry per layer.
        r += header("weight_ih_l", {rows, l == 0 ? s.in : s.hidden}) + float_bytes(s.wih[l]);
        r += header("bias_ih_l", {rows}) + float_bytes(s.bih[l]);
        r += header("weight_hh_l", {rows, s.hidden}) + float_bytes(s.whh[l]);
        r += header("bias_hh_l", {rows}) + float_bytes(s.bhh[l]);
    }
    return r;
}

std::string cnn_record(const CnnSpec &s)
{
    std::string r = "cnn " + std::string(s.bias ? "use_bias " : "use_zero_bias ") + activation_text(s.act, s.slope);
    // The numbers carry no labels, so their order is the format and must match the reader.
    for (int v : {s.in_channels, s.out_channels, s.pad_left, s.pad_right, s.lead_frames, s.tail_frames,
                  s.kernel_t, s.kernel_f, s.dilation_t, s.dilation_f, s.stride_t, s.stride_f})
        r += std::to_string(v) + " ";
    int rows = s.in_channels * s.out_channels * s.kernel_t;
    // A cols of 0 or more replaces kernel_f in the header alone; the floats written stay as they
    // are in s.w.
    r += header("weight", {rows, s.cols < 0 ? s.kernel_f : s.cols}) + float_bytes(s.w);
    if (s.bias)
        r += header("bias", {(int)s.b.size()}) + float_bytes(s.b);
    return r;
}

std::string tdnn_record(const TdnnSpec &s)
{
    std::string r = "tdnn " + std::string(s.bias ? "use_bias " : "use_zero_bias ") +
                     activation_text(s.act, s.slope) + std::to_string(s.left) + " " +
                     std::to_string(s.right) + " " + std::to_string(s.step) + " ";
    r += header("weight", {s.rows, s.cols}) + float_bytes(s.w);
    if (s.bias)
        r += header("bias", {(int)s.b.size()}) + float_bytes(s.b);
    return r;
}

void randomize(DenseSpec &s, std::mt19937 &rng, float scale)
{
    // The cast comes first so that the product is computed in size_t, not int. Without a bias, b
    // is emptied, in line with the record, which then omits it.
    s.w = uniform((size_t)s.out * s.in, rng, scale);
    s.b = s.bias ? uniform(s.out, rng, scale) : Floats();
}

void randomize(RecurrentSpec &s, std::mt19937 &rng, float scale)
{
    const size_t rows = (s.lstm ? 4 : 3) * (size_t)s.hidden;
    // Emptied first because the loop appends; a reused spec would otherwise keep its old layers in
    // front.
    s.wih.clear();
    s.bih.clear();
    s.whh.clear();
    s.bhh.clear();
    for (int l = 0; l < s.layers; ++l) {
        s.wih.push_back(uniform(rows * (l == 0 ? s.in : s.hidden), rng, scale));
        s.bih.push_back(uniform(rows, rng, scale));
        s.whh.push_back(uniform(rows * s.hidden, rng, scale));
        s.bhh.push_back(uniform(rows, rng, scale));
    }
}

void randomize(CnnSpec &s, std::mt19937 &rng, float scale)
{
    // Sized by kernel_f even when cols announces another width.
    s.w = uniform((size_t)s.in_channels * s.out_channels * s.kernel_t * s.kernel_f, rng, scale);
    s.b = s.bias ? uniform(s.out_channels, rng, scale) : Floats();
}

void randomize(TdnnSpec &s, std::mt19937 &rng, float scale)
{
    s.w = uniform((size_t)s.rows * s.cols, rng, scale);
    s.b = s.bias ? uniform(s.rows, rng, scale) : Floats();
}

std::string random_dense_record(int in, int out, const std::string &act, std::mt19937 &rng, float scale)
{
    DenseSpec s;
    s.in = in;
    s.out = out;
    s.act = act;
    randomize(s, rng, scale);
    return dense_record(s);
}

// Writes a single layer and leaves the activation at the spec's default, whereas the dense helper
// takes it as an argument.
std::string random_gru_record(int in, int hidden, std::mt19937 &rng, float scale)
{
    RecurrentSpec s;
    s.in = in;
    s.hidden = hidden;
    s.layers = 1;
    randomize(s, rng, scale);
    return recurrent_record(s);
}

} // namespace ysptest
