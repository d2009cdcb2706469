#include <benchmark/benchmark.h>
#include <random>

#include "tests/support/layer_parse.h"
#include "tests/support/model_writer.h"
#include "ysp/nnet/gainnet2.h"

namespace {

using namespace ysptest;

ysp_dnnnet_layer_t *dense(int in, int out, const char *act, std::mt19937 &rng)
{
    DenseSpec s;
    s.in = in;
    s.out = out;
    s.act = act;
    randomize(s, rng, 0.1f);
    return parse_record<ysp_dnnnet_layer_t>(dense_record(s), ysp_dnnnet_layer_new);
}

ysp_grunet_layer_t *gru(int in, int hidden, std::mt19937 &rng)
{
    RecurrentSpec s;
    s.in = in;
    s.hidden = hidden;
    s.layers = 1;
    randomize(s, rng, 0.1f);
    return parse_record<ysp_grunet_layer_t>(recurrent_record(s), ysp_grunet_layer_new);
}

/* One frame of the voice engines' echo model: 83 echo-cancelled band
 * features and 83 echo-estimate features in one row, icnn of 32 channels
 * over 3 frames spanning the row (one pad each side, 3 positions), a chain
 * of hidden width range(0), 22 band gains out. The counter budget_x says
 * how many such frames fit into one 32 ms hop. */
void BM_Gainnet2Frame(benchmark::State &state)
{
    const int n = 83, row = 2 * n, hidden = (int)state.range(0), bands = 22;
    std::mt19937 rng(5);
    CnnSpec c;
    c.out_channels = 32;
    c.kernel_t = 3;
    c.kernel_f = row;
    c.pad_left = c.pad_right = 1;
    c.lead_frames = 2;
    c.act = "use_relu";
    randomize(c, rng, 0.05f);
    const int u = 32 * 3;
    ysp_gainnet2_cfg_t cfg = {};
    cfg.icnn = parse_record<ysp_cnnnet_layer_t>(cnn_record(c), ysp_cnnnet_layer_new);
    cfg.dnn1 = dense(u, hidden, "use_relu", rng);
    cfg.gru1 = gru(hidden, hidden, rng);
    cfg.gru2 = gru(2 * hidden + u, hidden, rng);
    cfg.gru3 = gru(2 * hidden + u, hidden, rng);
    cfg.odnn = dense(hidden, bands, "use_sigmoid", rng);
    ysp_gainnet2_t *g = ysp_gainnet2_new(&cfg);
    float sum = 0.0f;
    ysp_gainnet2_set_notify(g, &sum, [](void *user, float *gains, int, int) { *(float *)user += gains[0]; });
    std::uniform_real_distribution<float> dist(-1, 1);
    Floats a(n), b(n);
    for (float &v : a)
        v = dist(rng);
    for (float &v : b)
        v = dist(rng);
    for (auto _ : state) {
        ysp_gainnet2_feed2(g, a.data(), n, b.data(), n, 0);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["budget_x"] = benchmark::Counter((double)state.iterations() * 0.032, benchmark::Counter::kIsRate);
    ysp_gainnet2_delete(g);
    ysp_gainnet2_cfg_clean(&cfg);
}
BENCHMARK(BM_Gainnet2Frame)->Arg(64)->Arg(128);

} // namespace
