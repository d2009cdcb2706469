#ifndef BENCH_ENGINES_RANDOM_LAYERS_H
#define BENCH_ENGINES_RANDOM_LAYERS_H
#include <random>
#include <string>

#include "tests/support/model_writer.h"

/* Layer records with small random weights for the benchmarks' models, and
 * the gain chain the gain-net models are made of: a tanh dense layer,
 * three GRUs (the later two fed [x, both earlier outputs]) and a sigmoid
 * output layer. */
namespace yspbench {

struct RandomLayers {
    std::mt19937 rng;
    explicit RandomLayers(unsigned seed) : rng(seed) {}

    std::string dense(int in, int out, const char *act) { return ysptest::random_dense_record(in, out, act, rng, 0.1f); }
    std::string gru(int in, int hidden) { return ysptest::random_gru_record(in, hidden, rng, 0.1f); }
    std::string chain(int x, int hidden, int out)
    {
        return dense(x, hidden, "use_tanh") + gru(hidden, hidden) + gru(2 * hidden + x, hidden) +
               gru(2 * hidden + x, hidden) + dense(hidden, out, "use_sigmoid");
    }
};

} // namespace yspbench

#endif
