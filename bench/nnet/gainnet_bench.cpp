/*
 * Times one frame through a complete two-chain gain network built from random weights. Each layer
 * is written as a model record and parsed back, then the ten layers are placed in a configuration
 * from which the network is created. A callback gathers a value from the output gains, and the
 * layers are released separately after the network.
 */
#include <benchmark/benchmark.h>
#include <random>
#include <string>

#include "tests/support/model_writer.h"
#include "ysp/nnet/gainnet7.h"

namespace
{

using namespace ysptest;

// Turns record bytes into a layer. The leading string must be read off first, because layer_new
// receives the source positioned after it, together with the buffer holding that string. The bytes
// need to live only until this returns, as the source is closed here.
template <class Layer, class New> Layer *parse(const std::string &bytes, New layer_new)
{
    ysp_source_t src;
    ysp_source_init_str(&src, bytes.data(), (int)bytes.size());
    ysp_strbuf_t *buf = ysp_strbuf_new(32, 0.5f);
    ysp_source_read_string(&src, buf);
    Layer *l = layer_new(&src, buf);
    ysp_strbuf_delete(buf);
    ysp_source_clean_str(&src);
    return l;
}

ysp_dnnnet_layer_t *dense(int in, int out, const char *act, std::mt19937 &rng)
{
    DenseSpec s;
    s.in = in;
    s.out = out;
    s.act = act;
    randomize(s, rng, 0.1f);
    return parse<ysp_dnnnet_layer_t>(dense_record(s), ysp_dnnnet_layer_new);
}

ysp_grunet_layer_t *gru(int in, int hidden, std::mt19937 &rng)
{
    RecurrentSpec s;
    s.in = in;
    s.hidden = hidden;
    s.layers = 1;
    randomize(s, rng, 0.1f);
    return parse<ysp_grunet_layer_t>(recurrent_record(s), ysp_grunet_layer_new);
}

/* A chain of hidden width h on an input of width u. */
void chain(ysp_dnnnet_layer_t **d, ysp_grunet_layer_t **g, ysp_grunet_layer_t **g2,
           ysp_grunet_layer_t **g3, ysp_dnnnet_layer_t **o, int u, int h, int out,
           std::mt19937 &rng)
{
    *d = dense(u, h, "use_relu", rng);
    *g = gru(h, h, rng);
    *g2 = gru(2 * h + u, h, rng);
    *g3 = gru(2 * h + u, h, rng);
    *o = dense(h, out, "use_sigmoid", rng);
}

/* One frame of a model the size of the noise-suppression gainnet7: 83
 * band features in, hidden width 128, 22 band gains out. The counter
 * budget_x (printed with a "/s" it does not have) is how many such frames
 * fit into one 32 ms hop. */
void BM_Gainnet7Frame(benchmark::State &state)
{
    const int in = 83, hidden = (int)state.range(0), bands = 22;
    std::mt19937 rng(4);
    ysp_gainnet7_cfg_t cfg = {};
    // With 83 inputs and hidden width 128, the second and third GRUs take 2 * 128 + 83 = 339
    // inputs.
    chain(&cfg.ns_dnn, &cfg.ns_gru, &cfg.ns_gru2, &cfg.ns_gru3, &cfg.ns_odnn, in, hidden, bands,
          rng);
    // This chain's input is wider by the 22 bands, 83 + 22 = 105, so its later GRUs take 2 * 128 +
    // 105 = 361.
    chain(&cfg.der_dnn, &cfg.der_gru, &cfg.der_gru2, &cfg.der_gru3, &cfg.der_odnn, in + bands,
          hidden, bands, rng);
    ysp_gainnet7_t *g = ysp_gainnet7_new(&cfg);
    float sum = 0.0f;
    ysp_gainnet7_set_notify(g, &sum,
                            [](void *user, float *gains, int, int) { *(float *)user += gains[0]; });
    std::uniform_real_distribution<float> dist(-1, 1);
    float x[in];
    for (float &v : x)
        v = dist(rng);
    for (auto _ : state) {
        ysp_gainnet7_feed(g, x, in, 0);
        benchmark::DoNotOptimize(sum);
    }
    // The rate flag divides by elapsed time: 1000 frames in one second give 1000 * 0.032 / 1 = 32,
    // so a value above 1 is faster than real time.
    state.counters["budget_x"] =
        benchmark::Counter((double)state.iterations() * 0.032, benchmark::Counter::kIsRate);
    ysp_gainnet7_delete(g);
    // Deleting the network leaves the configuration's layers to the caller, so they are freed
    // here, after their last use.
    for (ysp_dnnnet_layer_t *l : {cfg.ns_dnn, cfg.ns_odnn, cfg.der_dnn, cfg.der_odnn})
        ysp_dnnnet_layer_delete(l);
    for (ysp_grunet_layer_t *l :
         {cfg.ns_gru, cfg.ns_gru2, cfg.ns_gru3, cfg.der_gru, cfg.der_gru2, cfg.der_gru3})
        ysp_grunet_layer_delete(l);
}
BENCHMARK(BM_Gainnet7Frame)->Arg(128);

} // namespace
