#ifndef TESTS_SUPPORT_MODEL_WRITER_H
#define TESTS_SUPPORT_MODEL_WRITER_H
#include <random>
#include <string>
#include <vector>

/* Writes model-file records the way the trainer's exporter lays them out:
 * text keywords and integers, one separator byte ('\n') after each block
 * header, then raw little-endian float rows. */
namespace ysptest {

using Floats = std::vector<float>;

struct DenseSpec {
    int in = 0, out = 0;
    std::string act = "use_no_nonlinearity";
    float slope = 0.0f; // written after use_prelu
    bool bias = true;
    Floats w; // out x in, row-major
    Floats b;
};

struct RecurrentSpec {
    bool lstm = false;
    int in = 0, hidden = 0, layers = 0;
    std::string act = "use_no_nonlinearity";
    float slope = 0.0f;
    // Per stacked layer, gate blocks in file order (r z n / i f g o).
    std::vector<Floats> wih, bih, whh, bhh;
};

struct CnnSpec {
    int in_channels = 1, out_channels = 1, pad_left = 0, pad_right = 0, lead_frames = 0,
        tail_frames = 0, kernel_t = 1, kernel_f = 1, dilation_t = 1, dilation_f = 1, stride_t = 1,
        stride_f = 1;
    int cols = -1; // written COLS; -1: kernel_f
    std::string act = "use_no_nonlinearity";
    float slope = 0.0f;
    bool bias = true;
    Floats w; // (in*out*kernel_t) x kernel_f
    Floats b;
};

struct TdnnSpec {
    int left = 0, right = 0, step = 1, rows = 0, cols = 0;
    std::string act = "use_no_nonlinearity";
    float slope = 0.0f;
    bool bias = true;
    Floats w; // rows x cols
    Floats b;
};

std::string float_bytes(const Floats &v);
std::string activation_text(const std::string &act, float slope);

/* Each record starts with its kind token ("dnn", "gru", ...). */
std::string dense_record(const DenseSpec &s);
std::string recurrent_record(const RecurrentSpec &s);
std::string cnn_record(const CnnSpec &s);
std::string tdnn_record(const TdnnSpec &s);

/* Fills every weight and bias with uniform values in [-scale, scale]. */
void randomize(DenseSpec &s, std::mt19937 &rng, float scale = 0.5f);
void randomize(RecurrentSpec &s, std::mt19937 &rng, float scale = 0.5f);
void randomize(CnnSpec &s, std::mt19937 &rng, float scale = 0.5f);
void randomize(TdnnSpec &s, std::mt19937 &rng, float scale = 0.5f);

/* Records of random weights in [-scale, scale]: a dense layer in -> out
 * with its activation, and one GRU layer in -> hidden. */
std::string random_dense_record(int in, int out, const std::string &act, std::mt19937 &rng, float scale);
std::string random_gru_record(int in, int hidden, std::mt19937 &rng, float scale);

} // namespace ysptest

#endif
