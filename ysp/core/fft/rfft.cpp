#include "ysp/core/fft/rfft.h"

#include "ysp/core/debug.h"
#include "ysp/core/v4f.h"

#include <initializer_list>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <type_traits>
#include <utility>

/* Four butterflies at once where the target has 4-lane float vectors: the
 * same products, sums and differences per output as the scalar loops (no
 * fused or reordered operations), so the results are bit for bit the same.
 * YSP_RFFT_PORTABLE keeps the scalar loops only. The mirrored half of a
 * block runs backwards through the reversed lanes. */
#if defined(YSP_V4F_HW) && !defined(YSP_RFFT_PORTABLE)
#define YSP_RFFT_VEC 1
#endif

namespace {

#ifdef YSP_RFFT_VEC
using namespace ysp_v4f;
#endif

constexpr double kPi = 3.14159265358979323846;
/* From pass 13 on the twiddles come from oscillators instead of the table. */
constexpr int kFirstOscPass = 13;
/* N = 2^30 is the largest length whose sizes still fit an int. */
constexpr int kMaxHalfBits = 29;

/* Twiddle sources of one pass; next(i) yields cos and sin of i*pi/m. */
struct TableTwiddle {
    const float *level; /* cos(j*pi/m), j < m/2; the sine is read backwards */
    int h;
    void start() {}
    void next(int i, float &co, float &si) const
    {
        co = level[i];
        si = level[h - i];
    }
};

struct OscTwiddle {
    ysp_rfft_osc_t *o;
    /* Restarting per block keeps the accumulated rounding to one block. */
    void start()
    {
        o->cos = 1.0f;
        o->sin = 0.0f;
    }
    void next(int, float &co, float &si)
    {
        float c = o->cos * o->step_cos - o->sin * o->step_sin;
        float s = o->sin * o->step_cos + o->cos * o->step_sin;
        o->cos = c;
        o->sin = s;
        co = c;
        si = s;
    }
};

#ifdef YSP_RFFT_VEC
/* fn(i, cos, sin) for butterflies i .. i+3 of a block of half width h,
 * covering 1 .. h-1: the last four overlap the ones before (h-1 is odd),
 * which only stores the same values twice. The index the scalar loop goes
 * on from. */
template <class Fn> int table_quads(const TableTwiddle &tw, int h, Fn fn)
{
    if (h < 8)
        return 1;
    auto quad = [&](int i) { fn(i, vload(tw.level + i), vrev(vload(tw.level + h - i - 3))); };
    for (int i = 1; i + 3 < h; i += 4)
        quad(i);
    quad(h - 4);
    return h;
}
#endif

/* The butterflies of one block that run four at a time (table twiddles on
 * a vector target); the index the scalar loop goes on from. */
template <class Twiddle>
int direct_block_vec(float *d, const float *s1, const float *s2, int m, const Twiddle &tw)
{
#ifdef YSP_RFFT_VEC
    if constexpr (std::is_same<Twiddle, TableTwiddle>::value)
        return table_quads(tw, m / 2, [=](int i, v4f co, v4f si) {
            const int h = m / 2;
            const v4f a = vload(s2 + i), b = vload(s2 + h + i);
            const v4f x = vload(s1 + i), y = vload(s1 + h + i);
            const v4f v = vsub(vmul(a, co), vmul(b, si));
            vstore(d + i, vadd(x, v));
            vstore(d + m - i - 3, vrev(vsub(x, v)));
            const v4f w = vadd(vmul(a, si), vmul(b, co));
            vstore(d + m + i, vadd(w, y));
            vstore(d + 2 * m - i - 3, vrev(vsub(w, y)));
        });
#endif
    (void)d, (void)s1, (void)s2, (void)m, (void)tw;
    return 1;
}

template <class Twiddle> int inverse_block_vec(float *d, const float *s, int m, const Twiddle &tw)
{
#ifdef YSP_RFFT_VEC
    if constexpr (std::is_same<Twiddle, TableTwiddle>::value)
        return table_quads(tw, m / 2, [=](int i, v4f co, v4f si) {
            const int h = m / 2;
            const v4f a = vload(s + i), b = vrev(vload(s + m - i - 3));
            const v4f c = vload(s + m + i), e = vrev(vload(s + 2 * m - i - 3));
            vstore(d + i, vadd(a, b));
            vstore(d + h + i, vsub(c, e));
            const v4f vr = vsub(a, b), vi = vadd(c, e);
            vstore(d + m + i, vadd(vmul(vr, co), vmul(vi, si)));
            vstore(d + m + h + i, vsub(vmul(vi, co), vmul(vr, si)));
        });
#endif
    (void)d, (void)s, (void)m, (void)tw;
    return 1;
}

/* Combines pairs of m-point spectra (split layout within each block) into
 * 2m-point spectra. */
template <class Twiddle> void direct_pass(const ysp_rfft_t *r, float *df, const float *sf, int p, Twiddle tw)
{
    const int m = 1 << p, h = m / 2;
    for (int c = 0; c < r->len; c += 2 * m) {
        const float *s1 = sf + c, *s2 = s1 + m;
        float *d = df + c;
        d[0] = s1[0] + s2[0];
        d[m] = s1[0] - s2[0];
        d[h] = s1[h];
        d[m + h] = s2[h];
        tw.start();
        for (int i = direct_block_vec(d, s1, s2, m, tw); i < h; ++i) {
            float co, si;
            tw.next(i, co, si);
            float v = s2[i] * co - s2[h + i] * si;
            d[i] = s1[i] + v;
            d[m - i] = s1[i] - v;
            v = s2[i] * si + s2[h + i] * co;
            d[m + i] = v + s1[h + i];
            d[2 * m - i] = v - s1[h + i];
        }
    }
}

/* Splits 2m-point spectra back into pairs of m-point spectra, unscaled. */
template <class Twiddle> void inverse_pass(const ysp_rfft_t *r, float *df, const float *sf, int p, Twiddle tw)
{
    const int m = 1 << p, h = m / 2;
    for (int c = 0; c < r->len; c += 2 * m) {
        const float *s = sf + c;
        float *d = df + c;
        d[0] = s[0] + s[m];
        d[m] = s[0] - s[m];
        d[h] = 2.0f * s[h];
        d[m + h] = 2.0f * s[m + h];
        tw.start();
        for (int i = inverse_block_vec(d, s, m, tw); i < h; ++i) {
            float co, si;
            tw.next(i, co, si);
            d[i] = s[i] + s[m - i];
            d[h + i] = s[m + i] - s[2 * m - i];
            float vr = s[i] - s[m - i];
            float vi = s[m + i] + s[2 * m - i];
            d[m + i] = vr * co + vi * si;
            d[m + h + i] = vi * co - vr * si;
        }
    }
}

TableTwiddle table_twiddle(const ysp_rfft_t *r, int p)
{
    return TableTwiddle{r->cos_table + (1 << (p - 1)) - 4, 1 << (p - 1)};
}

void ysp_rfft_compute_direct_pass_1_2(const ysp_rfft_t *r, float *df, const float *x)
{
    const int *br = r->bitrev;
    for (int c = 0; c < r->len; c += 4) {
        const float x0 = x[br[c]], x1 = x[br[c + 1]], x2 = x[br[c + 2]], x3 = x[br[c + 3]];
        df[c + 1] = x0 - x1;
        df[c + 3] = x2 - x3;
        const float s0 = x0 + x1, s2 = x2 + x3;
        df[c] = s0 + s2;
        df[c + 2] = s0 - s2;
    }
}

void ysp_rfft_compute_direct_pass_3(const ysp_rfft_t *r, float *df, const float *sf)
{
    const double sqrt_half = 0.7071067811865476;
    for (int c = 0; c < r->len; c += 8) {
        const float *s = sf + c;
        float *d = df + c;
        d[0] = s[0] + s[4];
        d[4] = s[0] - s[4];
        d[2] = s[2];
        d[6] = s[6];
        float v = (float)((s[5] - s[7]) * sqrt_half);
        d[1] = s[1] + v;
        d[3] = s[1] - v;
        v = (float)((s[5] + s[7]) * sqrt_half);
        d[5] = v + s[3];
        d[7] = v - s[3];
    }
}

void ysp_rfft_compute_direct_pass_n_lut(const ysp_rfft_t *r, float *df, const float *sf, int p)
{
    direct_pass(r, df, sf, p, table_twiddle(r, p));
}

void ysp_rfft_compute_direct_pass_n_osc(ysp_rfft_t *r, float *df, const float *sf, int p)
{
    direct_pass(r, df, sf, p, OscTwiddle{r->osc + (p - kFirstOscPass)});
}

void ysp_rfft_compute_inverse_pass_n_lut(const ysp_rfft_t *r, float *df, const float *sf, int p)
{
    inverse_pass(r, df, sf, p, table_twiddle(r, p));
}

void ysp_rfft_compute_inverse_pass_n_osc(ysp_rfft_t *r, float *df, const float *sf, int p)
{
    inverse_pass(r, df, sf, p, OscTwiddle{r->osc + (p - kFirstOscPass)});
}

void ysp_rfft_compute_inverse_pass_3(const ysp_rfft_t *r, float *df, const float *sf)
{
    const float sqrt_half = 0.70710677f;
    for (int c = 0; c < r->len; c += 8) {
        const float *s = sf + c;
        float *d = df + c;
        d[0] = s[0] + s[4];
        d[4] = s[0] - s[4];
        d[2] = 2.0f * s[2];
        d[6] = 2.0f * s[6];
        d[1] = s[1] + s[3];
        d[3] = s[5] - s[7];
        const float vr = s[1] - s[3];
        const float vi = s[5] + s[7];
        d[5] = (vr + vi) * sqrt_half;
        d[7] = (vi - vr) * sqrt_half;
    }
}

/* The last passes, each sample scaled as it is stored: out(v) is the
 * caller's scaling, applied once per sample exactly as a separate loop
 * over x would. */
template <class Out>
void ysp_rfft_compute_inverse_pass_1_2(const ysp_rfft_t *r, float *x, const float *sf, Out out)
{
    const int *br = r->bitrev;
    for (int c = 0; c < r->len; c += 4) {
        const float b0 = sf[c] + sf[c + 2];
        const float b2 = sf[c] - sf[c + 2];
        const float b1 = 2.0f * sf[c + 1];
        const float b3 = 2.0f * sf[c + 3];
        x[br[c]] = out(b0 + b1);
        x[br[c + 1]] = out(b0 - b1);
        x[br[c + 2]] = out(b2 + b3);
        x[br[c + 3]] = out(b2 - b3);
    }
}

} // namespace

int ysp_rfft_next_pow(int x)
{
    int p = 0;
    for (unsigned v = (unsigned)x - 1u; v; v >>= 1)
        ++p;
    return p;
}

ysp_rfft_t *ysp_rfft_new(int x)
{
    if (x < 1 || ysp_rfft_next_pow(x) > kMaxHalfBits) {
        ysp_debug("refused size %d\n", x);
        return nullptr;
    }
    ysp_rfft_t *r = (ysp_rfft_t *)calloc(1, sizeof(ysp_rfft_t));
    if (!r)
        return nullptr;
    /* The bit count, not a logarithm: a libm that rounds log(2^k) up would
     * double N and overrun every caller's buffer. */
    r->half = 1 << ysp_rfft_next_pow(x);
    r->len = 2 * r->half;
    r->nbits = ysp_rfft_next_pow(r->len);
    const int n = r->len;
    const int osc_count = r->nbits - kFirstOscPass;

    r->bitrev = (int *)calloc((size_t)n, sizeof(int));
    r->buffer = (float *)calloc((size_t)n, sizeof(float));
    if (r->nbits > 3)
        r->cos_table = (float *)calloc((size_t)(n / 2 - 4), sizeof(float));
    if (osc_count > 0)
        r->osc = (ysp_rfft_osc_t *)calloc((size_t)osc_count, sizeof(ysp_rfft_osc_t));
    if (!r->bitrev || !r->buffer || (r->nbits > 3 && !r->cos_table) || (osc_count > 0 && !r->osc)) {
        ysp_debug("out of memory for size %d\n", n);
        ysp_rfft_delete(r);
        return nullptr;
    }

    /* Count in reversed bit order: toggle from the top bit and carry down. */
    int index = 0;
    for (int j = 1; j < n; ++j) {
        int bit = n / 2;
        index ^= bit;
        while (!(index & bit)) {
            bit >>= 1;
            index ^= bit;
        }
        r->bitrev[j] = index;
    }

    for (int p = 3; p < r->nbits; ++p) {
        float *level = r->cos_table + (1 << (p - 1)) - 4;
        for (int j = 0; j < (1 << (p - 1)); ++j)
            level[j] = (float)cos(j * kPi / (1 << p));
    }
    for (int k = 0; k < osc_count; ++k) {
        double step = kPi / (double)(1 << (kFirstOscPass + k));
        r->osc[k].step_cos = (float)cos(step);
        r->osc[k].step_sin = (float)sin(step);
    }
    return r;
}

void ysp_rfft_delete(ysp_rfft_t *rfft)
{
    if (!rfft)
        return;
    free(rfft->osc);
    free(rfft->cos_table);
    free(rfft->bitrev);
    free(rfft->buffer);
    free(rfft);
}

void ysp_rfft_process_fft(ysp_rfft_t *rfft, float *f, const float *x)
{
    const int n = rfft->len;
    if (n == 1) {
        f[0] = x[0];
        return;
    }
    if (n == 2) {
        f[0] = x[0] + x[1];
        f[1] = x[0] - x[1];
        return;
    }
    if (n == 4) {
        f[1] = x[0] - x[2];
        f[3] = x[1] - x[3];
        const float b0 = x[0] + x[2], b2 = x[1] + x[3];
        f[0] = b0 + b2;
        f[2] = b0 - b2;
        return;
    }
    /* The two arrays alternate per pass; the parity of the pass count picks
     * the start so that the last pass lands in f. */
    float *df = (rfft->nbits & 1) ? rfft->buffer : f;
    float *sf = (rfft->nbits & 1) ? f : rfft->buffer;
    ysp_rfft_compute_direct_pass_1_2(rfft, df, x);
    ysp_rfft_compute_direct_pass_3(rfft, sf, df);
    for (int p = 3; p < rfft->nbits; ++p) {
        if (p < kFirstOscPass)
            ysp_rfft_compute_direct_pass_n_lut(rfft, df, sf, p);
        else
            ysp_rfft_compute_direct_pass_n_osc(rfft, df, sf, p);
        float *t = df;
        df = sf;
        sf = t;
    }
}

namespace {

/* The inverse with each sample put through out(v) as it is stored. */
template <class Out> void inverse(ysp_rfft_t *rfft, const float *f, float *x, Out out)
{
    const int n = rfft->len;
    if (n <= 4) {
        if (n == 1) {
            x[0] = f[0];
        } else if (n == 2) {
            x[0] = (f[0] + f[1]) * 0.5f;
            x[1] = (f[0] - f[1]) * 0.5f;
        } else {
            const float b0 = f[0] + f[2], b2 = f[0] - f[2];
            x[0] = (b0 + 2.0f * f[1]) * 0.25f;
            x[2] = (b0 - 2.0f * f[1]) * 0.25f;
            x[1] = (b2 + 2.0f * f[3]) * 0.25f;
            x[3] = (b2 - 2.0f * f[3]) * 0.25f;
        }
        return;
    }
    /* f is only read: the first pass writes dst, then dst and the spare
     * array alternate, ending with the last passes writing x from buffer. */
    const float *src = f;
    float *dst = (rfft->nbits & 1) ? rfft->buffer : x;
    float *spare = (rfft->nbits & 1) ? x : rfft->buffer;
    for (int p = rfft->nbits - 1; p >= 3; --p) {
        if (p < kFirstOscPass)
            ysp_rfft_compute_inverse_pass_n_lut(rfft, dst, src, p);
        else
            ysp_rfft_compute_inverse_pass_n_osc(rfft, dst, src, p);
        src = dst;
        std::swap(dst, spare);
    }
    ysp_rfft_compute_inverse_pass_3(rfft, dst, src);
    const float scale = (float)(1.0 / n);
    ysp_rfft_compute_inverse_pass_1_2(rfft, x, dst, [scale, out](float v) { return out(v * scale); });
}

} // namespace

void ysp_rfft_process_ifft(ysp_rfft_t *rfft, const float *f, float *x)
{
    inverse(rfft, f, x, [](float v) { return v; });
}

void ysp_rfft_process_ifft_times(ysp_rfft_t *rfft, const float *f, float *x, float gain)
{
    if (rfft->len <= 4) {
        inverse(rfft, f, x, [](float v) { return v; });
        for (int j = 0; j < rfft->len; ++j)
            x[j] *= gain;
        return;
    }
    inverse(rfft, f, x, [gain](float v) { return v * gain; });
}

void ysp_xcorr_freq_mult(const float *x, const float *y, float *out, int half)
{
    const float n = (float)(2 * half);
    for (int k : {0, half}) {
        const float z = x[k] * y[k];
        const float mag = z == 0.0f ? 1.0f : fabsf(z);
        out[k] = z / (mag * n);
    }
    for (int k = 1; k < half; ++k) {
        const float xr = x[k], xi = x[half + k], yr = y[k], yi = y[half + k];
        const float re = xr * yr + xi * yi;
        const float im = xi * yr - xr * yi;
        const float power = re * re + im * im;
        const float g = power == 0.0f ? 1.0f : sqrtf(power);
        out[k] = re / (g * n);
        out[half + k] = im / (g * n);
    }
}

float ysp_rfft_xcorr3(const short *a, int a_bytes, const short *b, int b_bytes, int max_lag, float *peak)
{
    if (peak)
        *peak = 0.0f;
    if (!a || !b || a_bytes < 2 || b_bytes < 2) {
        ysp_debug("need one sample on each side, got %d and %d bytes\n", a_bytes, b_bytes);
        return 0.0f;
    }
    const int m = (a_bytes < b_bytes ? a_bytes : b_bytes) / 2;
    ysp_rfft_t *t = ysp_rfft_new(m);
    if (!t)
        return 0.0f;
    const int n = t->len;
    float *A = (float *)calloc((size_t)3 * (size_t)n, sizeof(float));
    if (!A) {
        ysp_debug("out of memory for %d samples\n", m);
        ysp_rfft_delete(t);
        return 0.0f;
    }
    float *B = A + n, *D = B + n;

    /* Hamming over the common length; the first value comes from cos 0 so a
     * single sample (m - 1 = 0) stays finite. */
    for (int i = 0; i < m; ++i) {
        const double angle = i == 0 ? 0.0 : i * 6.283185307 / (m - 1);
        const float w = (float)(0.54 - 0.46 * cos(angle));
        A[i] = (float)a[i] * w;
        B[i] = (float)b[i] * w;
    }
    ysp_rfft_process_fft(t, D, A);
    ysp_rfft_process_fft(t, A, B);
    ysp_xcorr_freq_mult(D, A, B, n / 2);
    ysp_rfft_process_ifft(t, B, A);

    /* Lags 0 .. L-1 and then -L .. -1; a tie keeps the earlier one. */
    const int l = max_lag < n / 2 ? max_lag : n / 2;
    float best = A[0];
    int lag = 0;
    for (int k = 1; k < l; ++k)
        if (A[k] > best) {
            best = A[k];
            lag = k;
        }
    for (int k = n - l; l >= 1 && k < n; ++k)
        if (A[k] > best) {
            best = A[k];
            lag = k - n;
        }
    if (peak)
        *peak = best;
    free(A);
    ysp_rfft_delete(t);
    return (float)lag;
}

int ysp_rfft_xcorr2(const short *a, int a_bytes, const short *b, int b_bytes)
{
    const double lag = ysp_rfft_xcorr3(a, a_bytes, b, b_bytes, a_bytes, nullptr);
    return lag > 0 ? (int)(lag + 0.5) : (int)(lag - 0.5);
}
