/*
 * Puts PFFFT's ordered real transform on top of KissFFT. A setup pairs a forward and an inverse
 * plan with one spectrum buffer, and each transform passes through that buffer to convert between
 * KissFFT's n/2 + 1 complex bins and the packed layout of n floats. The buffer is overwritten by
 * each call, so a result lives only in the caller's output array.
 */
#include "platform/pffft/pffft.h"

#include <kiss_fftr.h>

#include <assert.h>
#include <initializer_list>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct PFFFT_Setup {
    int n;
    kiss_fftr_cfg forward;
    kiss_fftr_cfg backward;
    kiss_fft_cpx *bins; /* n/2 + 1 bins in KissFFT's order */
};

namespace {

bool size_allowed(int n)
{
    if (n <= 0 || n % 32)
        return false;
    // Dividing out 2, 3 and 5 must leave 1: n = 480 gives 15, then 5, then 1 and passes; n = 224
    // leaves 7 and is refused.
    int q = n / 32;
    for (int p : {2, 3, 5})
        while (q % p == 0)
            q /= p;
    return q == 1;
}

[[maybe_unused]] bool aligned16(const void *p)
{
    return ((uintptr_t)p & 15) == 0;
}

} // namespace

void *pffft_aligned_malloc(size_t nb_bytes)
{
    void *p = nullptr;
    // A request for 0 bytes is raised to 1, so null means only that the allocation failed.
    return posix_memalign(&p, 16, nb_bytes ? nb_bytes : 1) == 0 ? p : nullptr;
}

void pffft_aligned_free(void *p)
{
    free(p);
}

PFFFT_Setup *pffft_new_setup(int n, pffft_transform_t transform)
{
    if (transform != PFFFT_REAL || !size_allowed(n))
        return nullptr;
    PFFFT_Setup *s = (PFFFT_Setup *)calloc(1, sizeof(*s));
    if (!s)
        return nullptr;
    s->n = n;
    s->forward = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    s->backward = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    s->bins = (kiss_fft_cpx *)malloc((n / 2 + 1) * sizeof(kiss_fft_cpx));
    // All three allocations are tried before this check, so each pointer is either valid or null
    // when the destroy call frees them.
    if (!s->forward || !s->backward || !s->bins) {
        pffft_destroy_setup(s);
        return nullptr;
    }
    return s;
}

void pffft_destroy_setup(PFFFT_Setup *setup)
{
    if (!setup)
        return;
    kiss_fftr_free(setup->forward);
    kiss_fftr_free(setup->backward);
    free(setup->bins);
    free(setup);
}

void pffft_transform_ordered(PFFFT_Setup *setup, const float *input, float *output, float *work,
                             pffft_direction_t direction)
{
    (void)work;
    assert(aligned16(input) && aligned16(output));
    const int n = setup->n, h = n / 2;
    kiss_fft_cpx *bins = setup->bins;
    /* Bins 1 .. n/2-1 are interleaved (re, im) in both orders; only DC and
     * Nyquist, both real, move. */
    static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float), "bins are float pairs");
    if (direction == PFFFT_FORWARD) {
        kiss_fftr(setup->forward, input, bins);
        output[0] = bins[0].r;
        output[1] = bins[h].r;
        // For n = 32 this copies 15 bins, 30 floats, into output[2] to output[31].
        memcpy(output + 2, bins + 1, (h - 1) * sizeof(kiss_fft_cpx));
    } else {
        bins[0].r = input[0];
        bins[0].i = 0.0f;
        bins[h].r = input[1];
        bins[h].i = 0.0f;
        // The input is fully copied into bins before the inverse writes output, which is what lets
        // both be the same array.
        memcpy(bins + 1, input + 2, (h - 1) * sizeof(kiss_fft_cpx));
        kiss_fftri(setup->backward, bins, output);
    }
}
