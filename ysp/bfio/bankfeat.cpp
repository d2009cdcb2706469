/*
 * Turns complex spectra into band features for a trained model and spreads band gains back over
 * the bins. The settings are read first, then ysp_bankfeat_cfg_update checks them and builds the
 * band table eband, and only then can ysp_bankfeat_new make a stream. Each frame goes through
 * ysp_bankfeat_flush_frame_features: band energies, floored logarithms, DCT, then optional history
 * features from a ring of past cepstra. The stream keeps a pointer to its configuration, so the
 * table and sizes must stay unchanged until the stream is deleted.
 */
#include "ysp/bfio/bankfeat.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

namespace {

/* The band edges must come out bin for bin as the trained models saw them,
 * so every rounding step below is deliberate: single-precision constants,
 * products and argument, double atan and sum, single result. */
float bark(float f)
{
    // At 8000 Hz the three terms are about 18.39, 1.95 and 0.8, which gives 21.13.
    const float lin = 1e-4f * f;
    const double sum =
        13.1f * atan((double)(7.4e-4f * f)) + 2.24f * atan((double)(1.85e-8f * (f * f))) + (double)lin;
    return (float)sum;
}

/* The band table walks bin indexes as floats: beyond 2^24 bins they are no
 * longer exact (and a frame of 2^31 samples takes a minute to tabulate). */
constexpr int kMaxWins = 1 << 25;

bool sizes_ok(const ysp_bankfeat_cfg_t *cfg)
{
    // Later code leans on these limits: the log energies fit a fixed stack array, a history of two
    // rows keeps the index k - 2 + M from going negative and gives each row another to be compared
    // with, and rate and wins of at least 2 keep the divisors of the band table non-zero.
    const int N = cfg->nb_bands, D = cfg->nb_delta_ceps;
    return N >= 1 && N <= YSP_BANKFEAT_MAX_BANDS && cfg->ceps_mem >= 2 && D >= 0 && D <= N &&
           cfg->rate >= 2 && cfg->wins >= 2 && cfg->wins <= kMaxWins;
}

/* The first band that owns no bin of the spectrum, or -1 when every band
 * owns at least one. */
int empty_band(const int *eband, int N, int nbins)
{
    for (int b = 0; b < N; ++b) {
        // Starting from -1 also catches a first band left at -1. Passing means the edges rise
        // strictly, so the band widths used as divisors are at least 1.
        const int lo = b ? eband[b - 1] : -1;
        if (eband[b] <= lo || eband[b] >= nbins)
            return b;
    }
    return -1;
}

int features_of(const ysp_bankfeat_cfg_t *cfg)
{
    // With the defaults this is 64 + 2 * 9 + 1 = 83: N coefficients, two groups of D deltas and
    // one spread value.
    return cfg->use_ceps ? cfg->nb_bands + 2 * cfg->nb_delta_ceps + 1 : cfg->nb_bands;
}

} // namespace

int ysp_bankfeat_cfg_init(ysp_bankfeat_cfg_t *cfg)
{
    // Overwrites the record without freeing a table, so it is meant for a record that owns none.
    memset(cfg, 0, sizeof(*cfg));
    cfg->rate = 16000;
    cfg->wins = 1024;
    cfg->nb_bands = 64;
    cfg->ceps_mem = 8;
    cfg->nb_delta_ceps = 9;
    cfg->eband = nullptr;
    cfg->nb_features = 0;
    cfg->use_ceps = 1;
    return 0;
}

int ysp_bankfeat_cfg_clean(ysp_bankfeat_cfg_t *cfg)
{
    // Streams made from this configuration read the same table, so they must be finished with
    // before it goes.
    free(cfg->eband);
    cfg->eband = nullptr;
    return 0;
}

int ysp_bankfeat_cfg_update_local(ysp_bankfeat_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_int(section, "wins", &cfg->wins);
    ysp_cfg_value_int(section, "nb_bands", &cfg->nb_bands);
    ysp_cfg_value_int(section, "ceps_mem", &cfg->ceps_mem);
    ysp_cfg_value_int(section, "nb_delta_ceps", &cfg->nb_delta_ceps);
    // use_ceps is a bit-field and has no address, so its value is passed in and assigned back.
    // Nothing derived is rebuilt here; ysp_bankfeat_cfg_update has to follow.
    cfg->use_ceps = ysp_cfg_value_switch(section, "use_ceps", cfg->use_ceps);
    return 0;
}

int ysp_bankfeat_cfg_update(ysp_bankfeat_cfg_t *cfg)
{
    // The old table is dropped before the checks, so a refused update leaves a null eband and
    // ysp_bankfeat_new refuses the configuration too.
    ysp_bankfeat_cfg_clean(cfg);
    cfg->nb_features = 0;
    if (!sizes_ok(cfg)) {
        ysp_debug("refused nb_bands=%d ceps_mem=%d nb_delta_ceps=%d rate=%d wins=%d\n", cfg->nb_bands,
                  cfg->ceps_mem, cfg->nb_delta_ceps, cfg->rate, cfg->wins);
        return -1;
    }
    const int N = cfg->nb_bands, nbins = cfg->wins / 2 + 1;
    int *eband = (int *)malloc((size_t)N * sizeof(int));
    if (!eband) {
        ysp_debug("out of memory\n");
        return -1;
    }
    ysp_bankfeat_cfg_xfilterbank_init(eband, N, cfg->rate, nbins);
    // Too many bands for the resolution fail here. With 64 bands at 16000 Hz and wins 256, bins
    // are 62.5 Hz apart: bin 1 falls into band 1 and bin 2 into band 3, so band 2 stays empty.
    const int b = empty_band(eband, N, nbins);
    if (b >= 0) {
        ysp_debug("refused: band %d of %d gets no bin of %d at %d Hz\n", b, N, nbins, cfg->rate);
        free(eband);
        return -1;
    }
    cfg->eband = eband;
    cfg->nb_features = features_of(cfg);
    return 0;
}

void ysp_bankfeat_cfg_xfilterbank_init(int *eband, int nb_bands, int rate, int nbins)
{
    if (nb_bands < 1)
        return;
    for (int b = 0; b < nb_bands; ++b)
        eband[b] = -1;
    // Set before the early return, so the last edge is valid at a rate below 2 as well. The loop
    // then leaves it alone, because it fills entries still at -1.
    eband[nb_bands - 1] = nbins - 1;
    /* Below 2 Hz the half rate is 0 and so is the Bark range: no scale. */
    if (rate < 2)
        return;
    const float df = (float)((double)rate / (2.0 * (nbins - 1)));
    const float bark_max = bark((float)(rate / 2));
    const float scale = (float)(nb_bands - 1) / bark_max;
    for (int i = 0; i < nbins; ++i) {
        const float b = bark((float)i * df);
        // The half rate is an integer division, so at an odd rate such as 11025 the top bin lies
        // at 5512.5 Hz, past the 5512 limit, and is skipped.
        if (b > bark_max)
            break;
        const int k = (int)floorf(scale * b);
        // Bins come in rising order, so the first to reach a band sets its edge. With the
        // defaults, bins 0 to 2 fall into band 0 and bin 3 into band 1, giving eband[0] = 0 and
        // eband[1] = 3.
        if (k >= 0 && k < nb_bands && eband[k] == -1)
            eband[k] = i;
    }
    eband[nb_bands - 1] = nbins - 1;
}

ysp_bankfeat_t *ysp_bankfeat_new(ysp_bankfeat_cfg_t *cfg)
{
    // Comparing nb_features catches settings such as use_ceps or nb_delta_ceps that changed after
    // the update and would no longer match the buffer size.
    if (!cfg->eband || !sizes_ok(cfg) || cfg->nb_features != features_of(cfg)) {
        ysp_debug("refused: configuration without a valid band table\n");
        return nullptr;
    }
    const size_t N = (size_t)cfg->nb_bands;
    ysp_bankfeat_t *bf = (ysp_bankfeat_t *)calloc(1, sizeof(*bf));
    if (!bf) {
        ysp_debug("out of memory\n");
        return nullptr;
    }
    bf->cfg = cfg;
    bf->Ex = (float *)calloc(N, sizeof(float));
    bf->dct = (float *)calloc(N * N, sizeof(float));
    bf->features = (float *)calloc((size_t)cfg->nb_features, sizeof(float));
    if (cfg->use_ceps)
        bf->ceps = ysp_float_new_p2(cfg->ceps_mem, (int)N);
    if (!bf->Ex || !bf->dct || !bf->features || (cfg->use_ceps && !bf->ceps)) {
        ysp_debug("out of memory (nb_bands=%d ceps_mem=%d)\n", cfg->nb_bands, cfg->ceps_mem);
        // The record was zeroed, so buffers not yet allocated are null when the delete runs.
        ysp_bankfeat_delete(bf);
        return nullptr;
    }
    ysp_bankfeat_reset(bf);
    return bf;
}

void ysp_bankfeat_delete(ysp_bankfeat_t *bf)
{
    if (!bf)
        return;
    free(bf->Ex);
    free(bf->dct);
    free(bf->features);
    // Takes the row count from the configuration, which must therefore still exist with the
    // ceps_mem it had at creation.
    ysp_float_delete_p2(bf->ceps, bf->cfg->ceps_mem);
    free(bf);
}

void ysp_bankfeat_reset(ysp_bankfeat_t *bf)
{
    const ysp_bankfeat_cfg_t *cfg = bf->cfg;
    const int N = cfg->nb_bands;
    memset(bf->Ex, 0, (size_t)N * sizeof(float));
    for (int j = 0; j < N; ++j) {
        const double angle = (j + 0.5) * 3.14159265358979 / N;
        float *row = bf->dct + (size_t)j * N;
        for (int i = 0; i < N; ++i)
            row[i] = cosf((float)(i * angle));
        // Together with the later factor sqrt(2 / N) this makes the transform orthonormal: for N =
        // 64, 0.17678 * 0.70711 = 0.125, which is 1 / sqrt(64).
        row[0] *= 0.70710677f;
    }
    if (bf->ceps)
        ysp_float_zero_p2(bf->ceps, cfg->ceps_mem, N);
    bf->ceps_idx = 0;
    memset(bf->features, 0, (size_t)cfg->nb_features * sizeof(float));
    // A stream counts as silent until a frame shows otherwise.
    bf->flags = YSP_BANKFEAT_SILENCE;
}

void ysp_bankfeat_compute_band_energy(ysp_bankfeat_t *bf, float *E, const ysp_complex_t *X)
{
    const int N = bf->cfg->nb_bands;
    const int *eband = bf->cfg->eband;
    memset(E, 0, (size_t)N * sizeof(float));
    for (int b = 0; b + 1 < N; ++b) {
        const int size = eband[b + 1] - eband[b];
        const float step = 1.0f / (float)size;
        const ysp_complex_t *x = X + eband[b];
        for (int j = 0; j < size; ++j) {
            const float p = x[j].a * x[j].a + x[j].b * x[j].b;
            // Each bin's power is split between the two neighbouring bands by its distance from
            // their edges. In a band 4 bins wide, bin 1 gives 0.75 of its power to band b and 0.25
            // to band b + 1.
            const float frac = (float)j * step;
            E[b] += (1.0f - frac) * p;
            E[b + 1] += frac * p;
        }
    }
    /* The edge bands have only one flank. */
    E[0] *= 2.0f;
    E[N - 1] *= 2.0f;
}

void ysp_bankfeat_interp_band_gain(ysp_bankfeat_t *bf, int nbins, float *g_bins, const float *band_gains)
{
    if (nbins <= 0)
        return;
    const int N = bf->cfg->nb_bands;
    const int *eband = bf->cfg->eband;
    memset(g_bins, 0, (size_t)nbins * sizeof(float));
    for (int b = 0; b + 1 < N; ++b) {
        const int size = eband[b + 1] - eband[b];
        const float step = 1.0f / (float)size;
        // The second test allows fewer output bins than the table covers. With width 4 and gains 1
        // and 0, the bins get 1, 0.75, 0.5 and 0.25.
        for (int j = 0; j < size && eband[b] + j < nbins; ++j) {
            const float frac = (float)j * step;
            g_bins[eband[b] + j] = (1.0f - frac) * band_gains[b] + frac * band_gains[b + 1];
        }
    }
}

void ysp_bankfeat_flush_frame_features(ysp_bankfeat_t *bf, const ysp_complex_t *X)
{
    const ysp_bankfeat_cfg_t *cfg = bf->cfg;
    const int N = cfg->nb_bands;
    if (N < 1) {
        bf->flags |= YSP_BANKFEAT_SILENCE;
        return;
    }
    ysp_bankfeat_compute_band_energy(bf, bf->Ex, X);

    /* Floor each band against its lower neighbours (at most 1.5 decades
     * down per band) and the loudest band so far (7 decades), so empty
     * bands do not dominate the cepstrum. */
    float Ly[YSP_BANKFEAT_MAX_BANDS];
    // The start value -2 is log10(0.01), the logarithm an empty band gets from the offset added
    // below.
    float logMax = -2.0f, follow = -2.0f, E = 0.0f;
    for (int i = 0; i < N; ++i) {
        float l = log10f(bf->Ex[i] + 0.01f);
        // If band 0 has logarithm 1 and the next two are empty, they get -0.5 and -2 instead of -2
        // twice: the floor falls by 1.5 for each band.
        l = (float)fmax((double)l, (double)follow - 1.5);
        l = fmaxf(l, logMax - 7.0f);
        Ly[i] = l;
        logMax = fmaxf(logMax, l);
        follow = (float)fmax((double)follow - 1.5, (double)l);
        E += bf->Ex[i];
    }

    const float s = sqrtf(2.0f / (float)N);
    float *c = bf->features;
    for (int i = 0; i < N; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < N; ++j)
            sum += Ly[j] * bf->dct[(size_t)j * N + i];
        c[i] = s * sum;
    }

    // Decided on the raw energies and before the early return, so the flag is right without
    // use_ceps too. A silent frame still yields features and enters the history.
    if (E < 0.1f)
        bf->flags |= YSP_BANKFEAT_SILENCE;
    else
        bf->flags &= ~(unsigned)YSP_BANKFEAT_SILENCE;
    if (!cfg->use_ceps)
        return;

    /* Centre the two leading coefficients on typical speech levels. */
    c[0] -= 12.0f;
    if (N > 1)
        c[1] -= 4.0f;

    const int M = cfg->ceps_mem, D = cfg->nb_delta_ceps;
    const int k = bf->ceps_idx;
    // The history is a ring. With M = 8 and k = 0, the previous frame is in row 7 and the one
    // before it in row 6.
    const float *c1 = bf->ceps[k >= 1 ? k - 1 : k - 1 + M];
    const float *c2 = bf->ceps[k >= 2 ? k - 2 : k - 2 + M];
    float *row = bf->ceps[k];
    // The copy must come before the loop below, which overwrites the first D coefficients in
    // place. The history thus keeps plain cepstra, with the centring applied.
    memcpy(row, c, (size_t)N * sizeof(float));
    bf->ceps_idx = k + 1 == M ? 0 : k + 1;

    for (int i = 0; i < D; ++i) {
        // With N = 64 and D = 9, entries 0 to 8 become three-frame sums, 9 to 63 stay plain, 64 to
        // 72 hold the difference over two frames, 73 to 81 the second difference, and 82 the
        // spread.
        c[i] = row[i] + c1[i] + c2[i];
        c[N + i] = row[i] - c2[i];
        c[N + D + i] = row[i] - 2.0f * c1[i] + c2[i];
    }

    /* Spectral variability: how far each recent cepstrum lies from its
     * nearest neighbour in the history. */
    float V = 0.0f;
    for (int a = 0; a < M; ++a) {
        float dmin = 1e15f;
        for (int b = 0; b < M; ++b) {
            // A row's distance to itself is 0 and would win each time.
            if (b == a)
                continue;
            float dist = 0.0f;
            for (int n = 0; n < N; ++n) {
                const float d = bf->ceps[a][n] - bf->ceps[b][n];
                dist += d * d;
            }
            if (dist < dmin)
                dmin = dist;
        }
        // After a reset the zero rows are at distance 0 from each other, so they add nothing until
        // real frames replace them.
        V += dmin;
    }
    c[N + 2 * D] = (float)((double)(V / (float)M) - 2.1);
}
