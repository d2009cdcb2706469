#ifndef TESTS_UACBRIDGE_FAKE_SRC_H
#define TESTS_UACBRIDGE_FAKE_SRC_H

/* A scripted rate converter with the vendor library's four calls: records
 * the arguments it gets and returns what the test sets. */

#include <array>
#include <vector>

namespace fake_src {

struct State {
    std::vector<std::array<int, 4>> size_calls; /* mode, channels, src_arg, in_khz */
    std::vector<std::array<int, 5>> init_params;
    std::vector<char *> init_buffers;
    unsigned buffer_size = 96;
    bool init_fails = false;
    int run_result = 0;
    int run_count = 320; /* samples a run writes: next_sample, next_sample + 1, ... */
    short next_sample = 0;
    int runs = 0;
    int release_result = 0;
    int releases = 0;
};

State &state();
void reset();

} // namespace fake_src

#endif
