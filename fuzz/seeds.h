#ifndef FUZZ_SEEDS_H
#define FUZZ_SEEDS_H
#include <string>
#include <utility>
#include <vector>

namespace yspfuzz {

/* Small valid inputs of a target, made with the test fixture writers: the
 * fuzzer starts from them, the replay test runs them too. */
std::vector<std::pair<std::string, std::string>> seeds(const std::string &target);

} // namespace yspfuzz

#endif
