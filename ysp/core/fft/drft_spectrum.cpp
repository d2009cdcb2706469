/*
 * Turns real blocks into n/2+1 complex bins and back, and builds windowed half-overlap framing on
 * top. ysp_drft_fft2 and ysp_drft_ifft2 choose between two transforms by the object's flag and
 * hide their different packings. The frame functions window before the forward or after the
 * inverse transform and carry half a frame between calls in the caller's memory. The functions
 * from ysp_drft_new2 on serve a second kind of object, which wraps a PFFFT setup.
 */
#include "ysp/core/fft/drft.h"

#include "platform/pffft/pffft.h"
#include "ysp/core/debug.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void ysp_drft_fft2(ysp_drft_t *drft, const float *in, ysp_complex_t *out)
{
    const int n = drft->n, h = n / 2;
    const float s = (float)(1.0 / n);
    float *w = drft->work;
    if (drft->flags & YSP_DRFT_RADIX2) {
        ysp_rfft_process_fft(drft->rfft, w, in);
        // The radix-2 transform leaves real parts in w[0 .. h] and imaginary parts above them with
        // the opposite sign, hence the negation below. For n = 8, bin 1 is w[1] and -w[5].
        out[0] = {w[0] * s, 0.0f};
        for (int k = 1; k < h; ++k)
            out[k] = {w[k] * s, -(w[h + k] * s)};
        out[h] = {w[h] * s, 0.0f};
    } else {
        // ysp_drft_fft works in place, so the copy keeps in intact. For n = 6, bins 1 and 2 are
        // (w[1], w[2]) and (w[3], w[4]), and bin 3 is w[5].
        memcpy(w, in, n * sizeof(float));
        ysp_drft_fft(drft, w);
        out[0] = {w[0] * s, 0.0f};
        for (int k = 1; k < h; ++k)
            out[k] = {w[2 * k - 1] * s, w[2 * k] * s};
        out[h] = {w[n - 1] * s, 0.0f};
    }
}

void ysp_drft_ifft2(ysp_drft_t *drft, const ysp_complex_t *in, float *out)
{
    const int n = drft->n, h = n / 2;
    if (drft->flags & YSP_DRFT_RADIX2) {
        float *w = drft->work;
        w[0] = in[0].a;
        w[h] = in[h].a;
        for (int k = 1; k < h; ++k) {
            w[k] = in[k].a;
            w[h + k] = -in[k].b;
        }
        /* The radix-2 inverse scales by 1/n; this one is unnormalised. */
        ysp_rfft_process_ifft_times(drft->rfft, w, out, (float)n);
    } else {
        // Packs straight into out, where the inverse then runs in place.
        out[0] = in[0].a;
        for (int k = 1; k < h; ++k) {
            out[2 * k - 1] = in[k].a;
            out[2 * k] = in[k].b;
        }
        out[n - 1] = in[h].a;
        ysp_drft_ifft(drft, out);
    }
}

namespace {

/* The new half is kept before windowing: the next frame starts with it. */
template <class Sample>
void frame_analysis(ysp_drft_t *drft, float *frame, float *prev, ysp_complex_t *out, const Sample *in, int n,
                    const float *window)
{
    // For n = 8, frame[0..3] is the old half and frame[4..7] the new one. n has to match the
    // object, because ysp_drft_fft2 takes its length from there.
    const int hop = n / 2;
    memmove(frame, prev, hop * sizeof(float));
    for (int i = 0; i < hop; ++i)
        frame[hop + i] = (float)in[i];
    memmove(prev, frame + hop, hop * sizeof(float));
    for (int i = 0; i < n; ++i)
        frame[i] *= window[i];
    ysp_drft_fft2(drft, frame, out);
}

} // namespace

void ysp_drft_frame_analysis(ysp_drft_t *drft, float *frame, float *prev, ysp_complex_t *out, const float *in,
                             int n, const float *window)
{
    frame_analysis(drft, frame, prev, out, in, n, window);
}

void ysp_drft_frame_analysis2(ysp_drft_t *drft, float *frame, float *prev, ysp_complex_t *out,
                              const short *in, int n, const float *window)
{
    frame_analysis(drft, frame, prev, out, in, n, window);
}

void ysp_drft_frame_synthesis(ysp_drft_t *drft, float *frame, float *mem, const ysp_complex_t *in, float *out,
                              int n, const float *window)
{
    const int hop = n / 2;
    ysp_drft_ifft2(drft, in, frame);
    for (int i = 0; i < n; ++i)
        frame[i] *= window[i];
    // out needs the old mem, so it is formed before mem is replaced. The half kept in mem is
    // already windowed.
    for (int i = 0; i < hop; ++i)
        out[i] = mem[i] + frame[i];
    memcpy(mem, frame + hop, hop * sizeof(float));
}

void ysp_drft_init_synthesis_window(float *synthesis, const float *analysis, int n)
{
    // For even n, shift is n/2 and reps is 2, so the sum takes analysis[i] and analysis[i + n/2],
    // and j = 2 is dropped by the m < n test. A constant window of 1 sums to 2 and gives 0.5, so
    // two overlapping frames add up to 1. The arrays must be separate, as synthesis is cleared
    // first.
    const int shift = n - n / 2, reps = n / shift;
    memset(synthesis, 0, n * sizeof(float));
    for (int i = 0; i < shift; ++i)
        for (int j = 0; j <= reps; ++j) {
            const int m = i + j * shift;
            if (m < n)
                synthesis[i] += analysis[m] * analysis[m];
        }
    for (int j = 1; j < reps; ++j)
        memcpy(synthesis + j * shift, synthesis, shift * sizeof(float));
    /* A position no frame covers gets no gain rather than a NaN. */
    for (int i = 0; i < n; ++i)
        synthesis[i] = synthesis[i] != 0.0f ? analysis[i] / synthesis[i] : 0.0f;
}

ysp_drft_t *ysp_drft_new2(int n)
{
    ysp_drft_t *d = (ysp_drft_t *)calloc(1, sizeof(*d));
    if (!d)
        return nullptr;
    d->n = n;
    d->setup = pffft_new_setup(n, PFFFT_REAL);
    if (!d->setup) {
        ysp_debug("no PFFFT real transform of %d points\n", n);
        free(d);
        return nullptr;
    }
    /* The transform's own aligned allocation, as a device build linking
     * another PFFFT would have it. */
    if ((uint64_t)n <= (uint64_t)PTRDIFF_MAX / (2 * sizeof(float)))
        d->work = (float *)pffft_aligned_malloc(2 * (size_t)n * sizeof(float));
    // Also taken when the size test fails, since work is then still null.
    if (!d->work) {
        ysp_drft_delete2(d);
        return nullptr;
    }
    return d;
}

void ysp_drft_delete2(ysp_drft_t *drft)
{
    if (!drft)
        return;
    if (drft->setup)
        pffft_destroy_setup(drft->setup);
    // work came from PFFFT's aligned allocator and must return through the matching call, so
    // ysp_drft_delete does not fit this object.
    pffft_aligned_free(drft->work);
    free(drft);
}

void ysp_drft_fft23(ysp_drft_t *drft, const float *in, ysp_complex_t *out)
{
    const int n = drft->n, h = n / 2;
    float *w = drft->work;
    // The lower n floats of work receive the spectrum and the upper n serve as PFFFT's scratch.
    // Its ordered real format keeps bin n/2 in w[1], where bin 0 would have its zero imaginary
    // part.
    pffft_transform_ordered(drft->setup, in, w, w + n, PFFFT_FORWARD);
    out[0] = {w[0], 0.0f};
    for (int k = 1; k < h; ++k)
        out[k] = {w[2 * k], w[2 * k + 1]};
    out[h] = {w[1], 0.0f};
}

void ysp_drft_ifft22(ysp_drft_t *drft, const ysp_complex_t *in, float *out)
{
    const int n = drft->n, h = n / 2;
    float *w = drft->work;
    // Rebuilds the packing that ysp_drft_fft23 reads, with bin h in w[1].
    w[0] = in[0].a;
    w[1] = in[h].a;
    for (int k = 1; k < h; ++k) {
        w[2 * k] = in[k].a;
        w[2 * k + 1] = in[k].b;
    }
    pffft_transform_ordered(drft->setup, w, out, w + n, PFFFT_BACKWARD);
}

void ysp_drft_ifft23(ysp_drft_t *drft, const ysp_complex_t *in, float *out)
{
    ysp_drft_ifft22(drft, in, out);
    const float s = (float)(1.0 / drft->n);
    for (int j = 0; j < drft->n; ++j)
        out[j] *= s;
}
