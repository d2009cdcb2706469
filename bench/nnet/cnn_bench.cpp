/*
 * Compares the library's convolution layer with an im2col copy followed by BLAS matrix-vector
 * products, over the same layer shapes. Random weights come from one spec builder; the library
 * side turns them into a record and parses it back into a layer, while the peer reads them
 * directly. Both timed loops compute one output frame from a full window of noise.
 */
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <random>

#include "tests/support/layer_parse.h"
#include "tests/support/model_writer.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/framequeue.h"

namespace {

using namespace ysptest;

/* Gain-model sizes: (in_channels, out_channels, kernel_t, kernel_f, width),
 * frequency padding 1 on both sides, unit strides and dilations. */
CnnSpec spec(const benchmark::State &state)
{
    // Uses the first four benchmark arguments; the fifth, the width, is read by each benchmark
    // itself.
    CnnSpec s;
    s.in_channels = (int)state.range(0);
    s.out_channels = (int)state.range(1);
    s.kernel_t = (int)state.range(2);
    s.kernel_f = (int)state.range(3);
    s.pad_left = s.pad_right = 1;
    std::mt19937 rng(7);
    randomize(s, rng, 0.3f);
    return s;
}

Floats noise(size_t n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    Floats v(n);
    for (float &x : v)
        x = d(rng);
    return v;
}

void BM_CnnCalcLayer(benchmark::State &state)
{
    CnnSpec s = spec(state);
    const int width = (int)state.range(4);
    auto *l = parse_record<ysp_cnnnet_layer_t>(cnn_record(s), ysp_cnnnet_layer_new);
    ysp_cnnnet_t *net = ysp_cnnnet_new(l, width, nullptr);
    // A full window of noise frames, taken straight from the net's pool.
    Floats v = noise((size_t)s.kernel_t * s.in_channels * (width + 2));
    // Frames are taken until the pool gives none. Only columns 1 to width are written, leaving the
    // padding columns on either side as they are.
    size_t i = 0;
    while (ysp_queue_node_t *n = ysp_nnet_frames_take(&net->frames, &net->spare)) {
        ysp_cnnnet_in_t *in = ysp_queue_data(n, ysp_cnnnet_in_t, node);
        for (int c = 0; c < in->channels; ++c)
            for (int k = 1; k <= width; ++k)
                in->rows[c][k] = v[i++];
    }
    for (auto _ : state) {
        ysp_cnnnet_calc_layer(net);
        benchmark::DoNotOptimize(net->out[0]);
    }
    ysp_cnnnet_delete(net);
    ysp_cnnnet_layer_delete(l);
}

// Peer: im2col of the same window into an out_width x (in*kt*kf) matrix,
// then one reference-BLAS sgemv per output channel.
void BM_CnnIm2colSgemv(benchmark::State &state)
{
    CnnSpec s = spec(state);
    // For arguments 4, 8, 2, 5, 40: row = 42, ow = 42 - 5 + 1 = 38 and K = 4 * 2 * 5 = 40.
    const int width = (int)state.range(4), C = s.in_channels, O = s.out_channels, kt = s.kernel_t,
              kf = s.kernel_f, row = width + 2, ow = row - kf + 1, K = C * kt * kf;
    Floats frames = noise((size_t)kt * C * row), cols((size_t)ow * K), y((size_t)O * ow);
    for (auto _ : state) {
        // The copy is timed along with the products. Each matrix row gathers one output position's
        // inputs by channel, then time, then frequency.
        for (int p = 0; p < ow; ++p) {
            float *dst = &cols[(size_t)p * K];
            for (int c = 0; c < C; ++c)
                for (int j = 0; j < kt; ++j)
                    for (int k = 0; k < kf; ++k)
                        *dst++ = frames[((size_t)j * C + c) * row + p + k];
        }
        for (int o = 0; o < O; ++o)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, ow, K, 1.0f, cols.data(), K, &s.w[(size_t)o * K], 1, 0.0f,
                        &y[(size_t)o * ow], 1);
        benchmark::DoNotOptimize(y.data());
    }
}

// The text begins with an arrow so that it chains onto a BENCHMARK registration, giving both sides
// identical sizes.
#define CNN_SIZES ->Args({1, 16, 3, 3, 64})->Args({4, 8, 2, 5, 40})->Args({1, 32, 4, 3, 161})

BENCHMARK(BM_CnnCalcLayer) CNN_SIZES;
BENCHMARK(BM_CnnIm2colSgemv) CNN_SIZES;

} // namespace
