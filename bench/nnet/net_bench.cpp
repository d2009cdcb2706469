/*
 * Times a single step of the dense, GRU and LSTM layers, with BLAS matrix-vector products of the
 * same dimensions as peers. Library layers are built from random specs through a record and a
 * parse, while the peers use plain noise matrices, since only the shapes matter for the cost.
 * Every pair runs at the same two input and output sizes.
 */
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <random>

#include "tests/support/layer_parse.h"
#include "tests/support/model_writer.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"
#include "ysp/nnet/lstmnet.h"

namespace {

using namespace ysptest;

// Fixed-seed noise, used for input vectors and also as matrix contents for the BLAS peers.
Floats input(int n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    Floats v(n);
    for (float &x : v)
        x = d(rng);
    return v;
}

void BM_DenseStep(benchmark::State &state)
{
    std::mt19937 rng(3);
    DenseSpec s;
    s.in = (int)state.range(0);
    s.out = (int)state.range(1);
    randomize(s, rng);
    auto *l = parse_record<ysp_dnnnet_layer_t>(dense_record(s), ysp_dnnnet_layer_new);
    ysp_dnnnet_t *net = ysp_dnnnet_new(l, nullptr);
    Floats x = input(s.in);
    for (auto _ : state)
        benchmark::DoNotOptimize(ysp_dnnnet_update_layer(net, x.data(), s.in));
    ysp_dnnnet_delete(net);
    ysp_dnnnet_layer_delete(l);
}
BENCHMARK(BM_DenseStep)->Args({83, 128})->Args({256, 256});

// Peer: reference BLAS on the same contiguous out x in matrix.
void BM_DenseSgemv(benchmark::State &state)
{
    int in = (int)state.range(0), out = (int)state.range(1);
    Floats w = input(in * out), x = input(in), y(out);
    for (auto _ : state) {
        // Row-major with one row per output, so the leading dimension is the input count. The zero
        // beta overwrites y, so nothing builds up between rounds.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, w.data(), in, x.data(), 1, 0.0f, y.data(), 1);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_DenseSgemv)->Args({83, 128})->Args({256, 256});

// One body serves both cell types: false selects the GRU and true the LSTM. The branch is an
// ordinary if, so both sides must compile in either instantiation.
template <bool Lstm>
void BM_RecurrentStep(benchmark::State &state)
{
    std::mt19937 rng(5);
    RecurrentSpec s;
    s.lstm = Lstm;
    s.in = (int)state.range(0);
    s.hidden = (int)state.range(1);
    s.layers = 1;
    randomize(s, rng, 0.1f);
    Floats x = input(s.in);
    std::string bytes = recurrent_record(s);
    if (Lstm) {
        auto *l = parse_record<ysp_lstmnet_layer_t>(bytes, ysp_lstmnet_layer_new);
        ysp_lstmnet_t *net = ysp_lstmnet_new(l, nullptr);
        // The same network is fed throughout without a reset, so the loop times consecutive steps
        // of one stream rather than fresh starts.
        for (auto _ : state)
            ysp_lstmnet_feed(net, x.data(), s.in, 0);
        ysp_lstmnet_delete(net);
        ysp_lstmnet_layer_delete(l);
    } else {
        auto *l = parse_record<ysp_grunet_layer_t>(bytes, ysp_grunet_layer_new);
        ysp_grunet_t *net = ysp_grunet_new(l, nullptr);
        for (auto _ : state)
            ysp_grunet_feed(net, x.data(), s.in, 0);
        ysp_grunet_delete(net);
        ysp_grunet_layer_delete(l);
    }
}
BENCHMARK_TEMPLATE(BM_RecurrentStep, false)->Args({83, 128})->Args({256, 256});
BENCHMARK_TEMPLATE(BM_RecurrentStep, true)->Args({83, 128})->Args({256, 256});

// Peer: the two matrix-vector products of one recurrent step in BLAS
// (G*hidden x in and G*hidden x hidden), without the gate arithmetic.
template <int G>
void BM_RecurrentSgemv(benchmark::State &state)
{
    int in = (int)state.range(0), h = (int)state.range(1);
    // For G = 3, in = 83 and h = 128, the matrices are 384 x 83 and 384 x 128, and y holds 384
    // values.
    Floats wih = input(G * h * in), whh = input(G * h * h), x = input(in), hv = input(h), y(G * h);
    for (auto _ : state) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, G * h, in, 1.0f, wih.data(), in, x.data(), 1, 0.0f, y.data(), 1);
        // The beta of 1 adds this product to the first one, which cleared y with its beta of 0, so
        // the two calls cannot be swapped as written.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, G * h, h, 1.0f, whh.data(), h, hv.data(), 1, 1.0f, y.data(), 1);
        benchmark::DoNotOptimize(y.data());
    }
}
// A GRU step has three weight blocks per matrix and an LSTM step four, so G = 3 pairs with the
// false variant above and G = 4 with the true one.
BENCHMARK_TEMPLATE(BM_RecurrentSgemv, 3)->Args({83, 128})->Args({256, 256});
BENCHMARK_TEMPLATE(BM_RecurrentSgemv, 4)->Args({83, 128})->Args({256, 256});

} // namespace
