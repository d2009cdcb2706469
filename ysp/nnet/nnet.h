#ifndef YSP_NNET_NNET_H
#define YSP_NNET_NNET_H

/* What the dense, GRU, LSTM and TDNN nets share: the output callback, the
 * activations and the dot product. */

/* out belongs to the net and is valid only during the call. */
typedef void (*ysp_nnet_notify_f)(void *user_data, void *extra, float *out, int len, int is_end);

typedef enum {
    YSP_NNET_ACT_NONE = 0, /* not read yet */
    YSP_NNET_ACT_SIGMOID,
    YSP_NNET_ACT_RELU,
    YSP_NNET_ACT_PRELU,
    YSP_NNET_ACT_TANH,
    YSP_NNET_ACT_LOG_SOFTMAX,
    YSP_NNET_ACT_LINEAR,
} ysp_nnet_act_t;

/* Single-precision exponentials, the quotient in double: the trained models
 * were validated with exactly this rounding. */
float ysp_nnet_sigmoid(float x);
float ysp_nnet_tanh(float x);

/* Applies act in place to x[0..n). */
void ysp_nnet_activate(float *x, int n, ysp_nnet_act_t act, float prelu_slope);

/* w . v over n values, four lanes at a time (NEON on the target) and a
 * scalar tail; both paths sum in the same order and agree bit for bit. */
float ysp_nnet_dot(const float *w, const float *v, int n);

/* out[j] = ysp_nnet_dot(w, v[j], n) for j < count, bit for bit: the nets of
 * one model run for several channels load each weight row once, the
 * channels' sums in SIMD lanes (SSE2, NEON), each in the single dot's
 * order. */
enum { YSP_NNET_LANES = 8 }; /* channels the batched steps take at once */
void ysp_nnet_dot_n(const float *w, const float *const *v, int count, int n, float *out);

/* The activation named by a record's one-bit flags (dense records add
 * use_log_softmax, which the other kinds don't have). */
template <class Layer> ysp_nnet_act_t ysp_nnet_act_of(const Layer *l)
{
    if (l->use_sigmoid)
        return YSP_NNET_ACT_SIGMOID;
    if (l->use_relu)
        return YSP_NNET_ACT_RELU;
    if (l->use_prelu)
        return YSP_NNET_ACT_PRELU;
    if (l->use_tanh)
        return YSP_NNET_ACT_TANH;
    return YSP_NNET_ACT_LINEAR;
}

template <class Layer> void ysp_nnet_set_act(Layer *l, ysp_nnet_act_t act)
{
    l->use_sigmoid = act == YSP_NNET_ACT_SIGMOID;
    l->use_relu = act == YSP_NNET_ACT_RELU;
    l->use_prelu = act == YSP_NNET_ACT_PRELU;
    l->use_tanh = act == YSP_NNET_ACT_TANH;
    l->use_no_nonlinearity = act == YSP_NNET_ACT_LINEAR;
}

#endif
