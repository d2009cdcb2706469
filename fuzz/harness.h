#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

/* One fuzz target per reader. Built with YSP_FUZZ_MAIN each target is a
 * libFuzzer program of its own; otherwise every target registers itself so
 * the replay test can run the committed findings through it. */
namespace yspfuzz {

using target_f = int (*)(const uint8_t *data, size_t size);

struct Target {
    const char *name;
    target_f fn;
};

std::vector<Target> &targets();

struct Register {
    Register(const char *name, target_f fn) { targets().push_back({name, fn}); }
};

/* The input as a file of its own; the same path every call of a process. */
std::string write_input(const char *name, const uint8_t *data, size_t size);

/* The input in a heap block of exactly size bytes, so a read past its end is
 * caught; the text readers take no NUL. */
struct Bytes {
    char *data;
    int len;
    Bytes(const uint8_t *d, size_t n);
    ~Bytes();
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
};

/* A scratch directory made once per process and entered, for readers that
 * open files named by their input. */
const std::string &scratch_dir();

/* True when the text names a path the fuzzer must never open (devices,
 * kernel files, a way out of the scratch directory). */
bool names_outside(const uint8_t *data, size_t size);

/* A broken property of what a reader returned: abort, which the fuzzer
 * reports with the input. */
inline void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace yspfuzz

#ifdef YSP_FUZZ_MAIN
#define YSP_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
#else
#define YSP_FUZZ_TARGET(name)                                                                      \
    static int fuzz_##name(const uint8_t *data, size_t size);                                     \
    static yspfuzz::Register register_##name(#name, fuzz_##name);                                  \
    static int fuzz_##name(const uint8_t *data, size_t size)
#endif

#endif
