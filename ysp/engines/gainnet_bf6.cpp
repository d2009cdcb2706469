/*
 * Turns blocks of 16-bit microphone samples into a beamformed mono stream, one half-overlapped
 * frame at a time. Creation checks the configuration and allocates every buffer up front; start
 * then fixes the direction grid, the angular sector and the steering that the per-frame code
 * relies on. Feeding queues samples per channel, and each full hop goes through analysis, a
 * directional scan that fills the per-bin mask, the mask network, the covariance beamformer and
 * synthesis, ending in the callback. The steps hand data on through buffers in the engine struct,
 * several of them shared scratch, so one engine handles one call at a time.
 */
#include "ysp/engines/gainnet_bf6.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include "ysp/bfio/preemph.h"
#include "ysp/core/alloc.h"
#include "ysp/core/complex_solver.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/window.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/gainnet_bf6_mask.h"

namespace {

/* What would crash or corrupt memory, refused before anything is built. */
bool acceptable(const ysp_gainnet_bf6_cfg_t *cfg)
{
    // The hop is wins / 2 and the spectrum has wins / 2 + 1 bins, so an odd frame would not split
    // into two equal halves.
    if (cfg->wins < 2 || cfg->wins % 2 != 0) {
        ysp_debug("wins=%d: an even frame of at least 2 samples is needed\n", cfg->wins);
        return false;
    }
    if (cfg->thstep < 1) {
        ysp_debug("thstep=%d: the direction grid needs a step of at least 1 degree\n", cfg->thstep);
        return false;
    }
    // The smoothing window has 2 * lf + 1 weights; this bound keeps that count within int.
    if (cfg->lf < 0 || cfg->lf > (INT_MAX - 1) / 2) {
        ysp_debug("lf=%d out of range\n", cfg->lf);
        return false;
    }
    if (ysp_engine_check_counts(cfg->channel, 0) != 0)
        return false;
    // The steering code reads one position per channel, so a shorter table would be read past its
    // end.
    if (cfg->bf.nmic_pos < cfg->channel) {
        ysp_debug("%d \"mic\" positions in \"bf\" for %d channels\n", cfg->bf.nmic_pos, cfg->channel);
        return false;
    }
    return ysp_engine_check_same("bf microphone count", cfg->bf.nmic, cfg->channel) == 0 &&
           ysp_engine_check_same("aspec microphone count", cfg->aspec.nmic, cfg->channel) == 0;
}

/* Grid points the estimator must hold: every thstep degrees below 360,
 * and one more for the line's 180. */
int grid_room(int thstep)
{
    // Rounds up, then adds one. A step of 7 gives 366 / 7 + 1 = 53, while the full circle
    // registers 52 points, 0 to 357.
    return (360 + thstep - 1) / thstep + 1;
}

/* The share of the scores s_i = max(0, score(i)) that falls inside the
 * sector; 0 when there is nothing to share. */
template <class F> float sector_share(const ysp_gainnet_bf6_t *e, int ngrid, F score)
{
    // The loop below rebuilds each angle as i * thstep, which holds because start registers the
    // grid from 0 in that same step.
    const ysp_gainnet_bf6_cfg_t *cfg = e->cfg;
    float total = 0.0f, in = 0.0f;
    int nin = 0;
    for (int i = 0; i < ngrid; ++i) {
        float s = score(i);
        if (!(s > 0.0f))
            s = 0.0f; /* NaN too */
        total += s;
        if (ysp_gainnet_bf6_in_sector(e->theta_lo, e->theta_hi, i * cfg->thstep)) {
            in += s;
            ++nin;
        }
    }
    // Compares the sector's mean with the overall mean instead of the sums. For scores 1, 1, 6, 0
    // with only the third inside, the sums give 6 / 8 = 0.75, while the means give 6 / 2 = 3,
    // which the final clamp turns into 1.
    if (cfg->use_specmean) {
        /* A sector between two grid points has no mean: no speech there. */
        if (ngrid < 1 || nin < 1)
            return 0.0f;
        total /= (float)ngrid;
        in /= (float)nin;
    }
    if (!(total > 0.0f))
        return 0.0f;
    float v = in / total;
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

/* The mask blocks' refinement, then the beamformer. */
void after_scan(ysp_gainnet_bf6_t *e, ysp_complex_t **fft_bm)
{
    // At most one of the two blocks exists, since build_mask_block stops at the first match. With
    // mask_only set the frame ends here: no beamforming, no synthesis and no callback.
    if (e->gmask)
        ysp_gainnet_bf6_mask_feed(e, e->fft, e->mask);
    else if (e->gmask2)
        ysp_gainnet_bf6_mask2_feed(e, e->fft, e->mask);
    if (!e->mask_only)
        ysp_gainnet_bf6_flush(e, fft_bm);
}

/* The network's output width chooses the block: nb_bands values the
 * gain-mask block, nbin - 2 the per-bin block. */
bool build_mask_block(ysp_gainnet_bf6_t *e)
{
    ysp_gainnet_bf6_cfg_t *cfg = e->cfg;
    if (!cfg->gainnet2_cfg && !cfg->masknet_cfg) {
        ysp_debug("no mask model (mdl_fn)\n");
        return false;
    }
    // The width is asked for twice because the two blocks feed the model differently: feat_len
    // inputs for the band block, three values per inner bin for the other. With wins = 320 there
    // are 161 bins, so per_bin is 159 and the second query uses 477 inputs.
    const int per_bin = e->nbin - 2, out = ysp_gainnet_bf6_model_out_width(cfg, cfg->feat_len);
    if (out == cfg->nb_bands) {
        e->gmask = ysp_zalloc<ysp_gainnet_bf6_mask_t>(1);
        // If init fails the block stays attached to the engine, and the caller's delete cleans and
        // frees it.
        return e->gmask && ysp_gainnet_bf6_mask_init(e->gmask, cfg, e->nbin) == 0;
    }
    const int out2 = ysp_gainnet_bf6_model_out_width(cfg, 3 * per_bin);
    if (out2 == per_bin) {
        e->gmask2 = ysp_zalloc<ysp_gainnet_bf6_mask2_t>(1);
        return e->gmask2 && ysp_gainnet_bf6_mask2_init(e->gmask2, cfg, e->nbin) == 0;
    }
    ysp_debug("the mask model gives %d values a frame: neither nb_bands=%d nor nbin-2=%d\n",
              out < 0 ? out2 : out, cfg->nb_bands, per_bin);
    return false;
}

// Fills ovec for each bin from 6 up. A bin starts as the plain steering vector towards theta and,
// with use_lsbf, is replaced by a least-squares solution whose response aims at 1 inside the
// sector and 0 outside. It borrows svec and nvec as scratch, which the per-frame beamformer
// overwrites too.
void design_beams(ysp_gainnet_bf6_t *e, float theta)
{
    const ysp_gainnet_bf6_cfg_t *cfg = e->cfg;
    const int n = e->nmic, top = cfg->use_line ? 180 : 359;
    const float theta0 = (float)ysp_engine_trunc(theta);
    ysp_complex_t *d = e->svec, *x = e->nvec;
    for (int k = 6; k <= e->nbin - 2; ++k) {
        ysp_gainnet_bf6_flush_ovec(e, theta0, k, e->ovec[k]);
        if (!cfg->use_lsbf)
            continue;
        /* R = sum d d^H + ls_eye I over every whole degree, b = sum of d
         * over the sector's; summed in double, solved from single. */
        double *r = e->ls_acc, *b = e->ls_acc + 2 * n * n;
        // Both sums sit back to back in ls_acc, so one memset clears them. For 4 microphones r
        // takes 32 doubles and b the next 8.
        memset(r, 0, sizeof(double) * 2 * (n * n + n));
        for (int a = 0; a <= top; ++a) {
            ysp_gainnet_bf6_flush_ovec(e, (float)a, k, d);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    // Real and imaginary parts of d[i] times the conjugate of d[j]; swapping the
                    // sign of the second line would conjugate the whole matrix.
                    r[2 * (i * n + j)] += (double)d[i].a * d[j].a + (double)d[i].b * d[j].b;
                    r[2 * (i * n + j) + 1] += (double)d[i].b * d[j].a - (double)d[i].a * d[j].b;
                }
            if (ysp_gainnet_bf6_in_sector(e->theta_lo, e->theta_hi, a))
                for (int i = 0; i < n; ++i) {
                    b[2 * i] += d[i].a;
                    b[2 * i + 1] += d[i].b;
                }
        }
        // Loading the real diagonal with a positive ls_eye keeps the system solvable at low bins,
        // where steering vectors of different angles are nearly alike.
        for (int i = 0; i < n; ++i)
            r[2 * (i * n + i)] += cfg->ls_eye;
        for (int i = 0; i < n * n; ++i)
            e->ls_r[i] = {(float)r[2 * i], (float)r[2 * i + 1]};
        for (int i = 0; i < n; ++i)
            e->ls_b[i] = {(float)b[2 * i], (float)b[2 * i + 1]};
        /* A singular system keeps the steering vector. */
        if (ysp_complex_guass_elimination_p1(e->ls_r, e->ls_b, e->ls_work, n, x) == 0)
            memcpy(e->ovec[k], x, sizeof(ysp_complex_t) * n);
    }
}

} // namespace

ysp_gainnet_bf6_t *ysp_gainnet_bf6_new(ysp_gainnet_bf6_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("no configuration\n");
        return nullptr;
    }
    if (!acceptable(cfg))
        return nullptr;
    // Delete is also the cleanup path for a half-built engine, so it depends on members not yet
    // built being null.
    ysp_gainnet_bf6_t *e = ysp_zalloc<ysp_gainnet_bf6_t>(1);
    if (!e) {
        ysp_debug("no memory\n");
        return nullptr;
    }
    e->cfg = cfg;
    const int n = cfg->channel, wins = cfg->wins, hop = wins / 2, nbin = hop + 1;
    // These counts are set before the first row array is allocated, because delete takes its row
    // counts from them.
    e->nmic = n;
    e->hop = hop;
    e->nbin = nbin;
    // The chain stops at the first failed allocation and leaves the later members untouched for
    // delete to pass over.
    bool ok = (e->chan_bufs = ysp_strbufs_new(n)) && (e->preemph_mem = ysp_zalloc<float>(n)) &&
              (e->window = ysp_math_create_sine_window(wins)) &&
              (e->synth_window = ysp_zalloc<float>(wins)) && (e->drft = ysp_drft_new(wins)) &&
              (e->fft_buf = ysp_zalloc<float>(wins)) && (e->analysis_mem = ysp_float_new_p2(n, hop)) &&
              (e->synth_mem = ysp_zalloc<float>(hop)) && (e->fft = ysp_complex_new_p2(n, nbin)) &&
              (e->fft_bm = ysp_complex_new_p2(nbin, n)) && (e->mask = ysp_zalloc<float>(nbin)) &&
              (e->ovec = ysp_complex_new_p2(nbin, n)) && (e->beam = ysp_zalloc<ysp_complex_t>(nbin)) &&
              (e->out = ysp_zalloc<float>(hop)) && (e->svec = ysp_zalloc<ysp_complex_t>(n)) &&
              (e->nvec = ysp_zalloc<ysp_complex_t>(n)) && (e->ls_r = ysp_zalloc<ysp_complex_t>(n * n)) &&
              (e->ls_b = ysp_zalloc<ysp_complex_t>(n)) &&
              (e->ls_work = ysp_zalloc<double>(2 * n * (n + 1))) &&
              (e->ls_acc = ysp_zalloc<double>(2 * (n * n + n))) &&
              (e->scores = ysp_zalloc<float>(grid_room(cfg->thstep)));
    // From here on dc_mem, not the configuration flag, tells feed and flush2 whether emphasis is
    // applied, so the two ends of the chain stay matched.
    if (ok && cfg->use_preemph)
        ok = (e->dc_mem = ysp_float_new_p2(n, 2)) != nullptr;
    if (!ok) {
        ysp_debug("no memory\n");
        ysp_gainnet_bf6_delete(e);
        return nullptr;
    }
    ysp_drft_init_synthesis_window(e->synth_window, e->window, wins);
    ok = (e->aspec = ysp_aspec_new(&cfg->aspec, nbin, grid_room(cfg->thstep))) &&
         (e->covm = ysp_covm_new(&cfg->covm, nbin, n)) && (e->bf = ysp_bf_new(&cfg->bf, wins));
    if (ok && cfg->use_jmmse)
        ok = (e->jmmse = ysp_jmmse_new(&cfg->jmmse)) != nullptr;
    if (ok)
        ok = build_mask_block(e);
    // The estimator decides whether it needs covariances. A non-null lt_cov is what later makes
    // feed take the smoothed scan, and lf = 6 gives a window of 13 weights.
    if (ok && e->aspec->need_cov)
        ok = (e->lt_cov = ysp_zalloc<ysp_complex_t>(n * n)) &&
             (e->lt_win = ysp_math_create_hanning_window(2 * cfg->lf + 1));
    // Without an inverse requirement lt_icov stays null, and the smoothed scan skips the
    // inversion.
    if (ok && e->aspec->need_cov && e->aspec->need_inv)
        ok = (e->lt_icov = ysp_zalloc<ysp_complex_t>(n * n)) && (e->lt_work = ysp_zalloc<double>(4 * n * n));
    if (!ok) {
        ysp_debug("a block of the engine cannot be built\n");
        ysp_gainnet_bf6_delete(e);
        return nullptr;
    }
    return e;
}

int ysp_gainnet_bf6_delete(ysp_gainnet_bf6_t *e)
{
    if (!e)
        return 0;
    // The two spectrum arrays have different row counts: fft has one row per microphone, fft_bm
    // one per bin. Mixing them up would free the wrong number of rows.
    const int n = e->nmic;
    if (e->chan_bufs)
        ysp_strbufs_delete(e->chan_bufs, n);
    ysp_float_delete_p2(e->dc_mem, n);
    free(e->preemph_mem);
    free(e->window);
    free(e->synth_window);
    if (e->drft)
        ysp_drft_delete(e->drft);
    free(e->fft_buf);
    ysp_float_delete_p2(e->analysis_mem, n);
    free(e->synth_mem);
    ysp_complex_delete_p2(e->fft, n);
    ysp_complex_delete_p2(e->fft_bm, e->nbin);
    free(e->mask);
    ysp_complex_delete_p2(e->ovec, e->nbin);
    if (e->covm)
        ysp_covm_delete(e->covm);
    if (e->bf)
        ysp_bf_delete(e->bf);
    free(e->beam);
    free(e->lt_cov);
    free(e->lt_icov);
    free(e->lt_win);
    free(e->lt_work);
    if (e->aspec)
        ysp_aspec_delete(e->aspec);
    // The block's contents are released before the block itself. The configuration is left alone,
    // since it belongs to the caller.
    ysp_gainnet_bf6_mask_clean(e->gmask);
    free(e->gmask);
    ysp_gainnet_bf6_mask2_clean(e->gmask2);
    free(e->gmask2);
    free(e->out);
    if (e->jmmse)
        ysp_jmmse_delete(e->jmmse);
    free(e->svec);
    free(e->nvec);
    free(e->ls_r);
    free(e->ls_b);
    free(e->ls_work);
    free(e->ls_acc);
    free(e->scores);
    free(e);
    return 0;
}

// Keeps allocations, the callback and its user pointer, so only start has to be repeated before
// feeding again.
int ysp_gainnet_bf6_reset(ysp_gainnet_bf6_t *e)
{
    if (!e)
        return -1;
    const int n = e->nmic, hop = e->hop, nbin = e->nbin;
    ysp_strbufs_reset(e->chan_bufs, n);
    if (e->dc_mem)
        ysp_float_zero_p2(e->dc_mem, n, 2);
    memset(e->preemph_mem, 0, sizeof(float) * n);
    e->deemph_mem = 0.0f;
    ysp_float_zero_p2(e->analysis_mem, n, hop);
    memset(e->synth_mem, 0, sizeof(float) * hop);
    memset(e->fft_buf, 0, sizeof(float) * e->cfg->wins);
    ysp_complex_zero_p2(e->fft, n, nbin);
    ysp_complex_zero_p2(e->fft_bm, nbin, n);
    memset(e->mask, 0, sizeof(float) * nbin);
    ysp_complex_zero_p2(e->ovec, nbin, n);
    memset(e->beam, 0, sizeof(ysp_complex_t) * nbin);
    memset(e->out, 0, sizeof(float) * hop);
    // This is not an empty sector: with both limits at 0, direction 0 still counts as inside until
    // start sets real limits.
    e->theta_lo = e->theta_hi = 0;
    ysp_covm_reset(e->covm);
    ysp_bf_reset(e->bf);
    ysp_aspec_reset(e->aspec);
    if (e->jmmse)
        ysp_jmmse_reset(e->jmmse);
    if (e->gmask)
        ysp_gainnet_bf6_mask_reset(e->gmask);
    if (e->gmask2)
        ysp_gainnet_bf6_mask2_reset(e->gmask2);
    return 0;
}

int ysp_gainnet_bf6_set_notify(ysp_gainnet_bf6_t *e, void *user, ysp_gainnet_bf6_notify_f fn)
{
    if (!e)
        return -1;
    // Replaces any earlier callback. A null fn turns delivery off, as flush2 tests it before each
    // call, and user is handed back unchanged as the first argument.
    e->notify = fn;
    e->notify_ths = user;
    return 0;
}

void ysp_gainnet_bf6_flush_ovec(ysp_gainnet_bf6_t *e, float theta, int k, ysp_complex_t *d)
{
    const ysp_bf_cfg_t *bfc = &e->cfg->bf;
    const float rad = (float)((double)theta * M_PI / 180.0);
    const float ca = cosf(rad), sa = sinf(rad);
    // The frame length is recovered as 2 * (nbin - 1). At rate 16000 with 161 bins, bin 10 is 500
    // Hz, so omega is about 3141.6 rad/s.
    const float omega = (float)(2.0 * M_PI * e->cfg->rate * k / (2.0 * (e->nbin - 1)));
    // Gives the vector unit length: with 4 microphones each entry has magnitude 0.5, and 4 * 0.25
    // = 1.
    const float g = 1.0f / sqrtf((float)e->nmic);
    for (int c = 0; c < e->nmic; ++c) {
        // Projects the position on the arrival direction, using only its first two coordinates. A
        // projection of 0.034 at speed 340 gives 0.0001, hence a phase of about 0.314 at bin 10.
        const float tau = (bfc->mic[c][0] * ca + bfc->mic[c][1] * sa) / bfc->speed;
        const float ph = omega * tau;
        d[c].a = cosf(ph) * g;
        d[c].b = sinf(ph) * g;
    }
}

int ysp_gainnet_bf6_start(ysp_gainnet_bf6_t *e, float theta, float phi)
{
    if (!e)
        return -1;
    const ysp_gainnet_bf6_cfg_t *cfg = e->cfg;
    ysp_bf_update_ovec(e->bf, theta, phi);
    ysp_bf_init_w(e->bf);
    int count = 0;
    // The line includes its far end, giving 181 points at step 1, while the circle stops before
    // 360 because that repeats 0. The count goes into ngrid so that the scans score just the
    // registered points.
    for (int a = 0; cfg->use_line ? a <= 180 : a < 360; a += cfg->thstep)
        ysp_aspec_start(e->aspec, count++, (float)a, 0.0f);
    e->aspec->ngrid = count;
    const float r = (float)cfg->theta_range;
    float lo, hi;
    // On the circle, limits that leave the range wrap by one turn. With theta = 10 and a range of
    // 45, lo becomes -35 + 360 = 325 and hi is 55; lo above hi is how the sector test knows that
    // it passes through 0.
    if (!cfg->use_line) {
        lo = theta - r;
        if (lo < 0.0f)
            lo += 360.0f;
        hi = theta + r;
        if (hi > 360.0f)
            hi -= 360.0f;
    } else if (theta == 0.0f || theta == 180.0f) {
        // At either end of the line the sector can only open inwards. For theta = 180 and a range
        // of 45, 225 folds back to 135, giving 135 to 180; for theta = 0 it gives 0 to 45.
        float x = theta + r;
        if (x > 180.0f)
            x = 360.0f - x;
        lo = x < theta ? x : theta;
        hi = x < theta ? theta : x;
    } else {
        // Elsewhere on the line the limits are cut at the ends: theta = 20 with a range of 45
        // gives 0 to 65.
        lo = theta - r > 0.0f ? theta - r : 0.0f;
        hi = theta + r < 180.0f ? theta + r : 180.0f;
    }
    e->theta_lo = ysp_engine_trunc(lo);
    e->theta_hi = ysp_engine_trunc(hi);
    // Has to follow the two sector limits, because the least-squares design tests every whole
    // degree against them.
    design_beams(e, theta);
    return 0;
}

void ysp_gainnet_bf6_update_aspec(ysp_gainnet_bf6_t *e, ysp_aspec_t *aspec, ysp_complex_t **fft_bm, int k,
                                  float E, float *out)
{
    const int n = aspec->ngrid;
    // Guards the scores buffer, which new sized with the same grid_room. If the grid is too large
    // or scoring fails, the bin gets mask 0 and is treated as noise.
    if (n > grid_room(e->cfg->thstep) ||
        ysp_aspec_flush_grid_k(aspec, fft_bm, nullptr, nullptr, k, n, e->scores, E, 0.0f) != 0) {
        *out = 0.0f;
        return;
    }
    *out = sector_share(e, n, [&](int i) { return e->scores[i]; });
}

void ysp_gainnet_bf6_update_aspec2(ysp_gainnet_bf6_t *e, ysp_aspec_t *aspec, ysp_complex_t *cov,
                                   ysp_complex_t *icov, int k, float E, float *out)
{
    const int n = aspec->ngrid;
    // Same guard as the spectrum variant, but the scorer receives the covariance pair, and E goes
    // into the last argument instead of the one before it.
    if (n > grid_room(e->cfg->thstep) ||
        ysp_aspec_flush_grid_k(aspec, nullptr, cov, icov, k, n, e->scores, 0.0f, E) != 0) {
        *out = 0.0f;
        return;
    }
    *out = sector_share(e, n, [&](int i) { return e->scores[i]; });
}

void ysp_gainnet_bf6_flush_aspec(ysp_gainnet_bf6_t *e, ysp_complex_t **fft_bm)
{
    const int nbin = e->nbin, n = e->nmic;
    // The first and last bins are never scanned. Zeroing them here keeps values from an earlier
    // frame out of the mask block.
    e->mask[0] = e->mask[nbin - 1] = 0.0f;
    for (int k = 1; k <= nbin - 2; ++k) {
        // E is the bin's power summed over all microphones, handed to the scorer along with the
        // spectra.
        float E = 0.0f;
        for (int c = 0; c < n; ++c)
            E += fft_bm[k][c].a * fft_bm[k][c].a + fft_bm[k][c].b * fft_bm[k][c].b;
        ysp_gainnet_bf6_update_aspec(e, e->aspec, fft_bm, k, E, &e->mask[k]);
    }
    after_scan(e, fft_bm);
}

void ysp_gainnet_bf6_flush_aspec_lt(ysp_gainnet_bf6_t *e, ysp_complex_t **fft_bm)
{
    const int nbin = e->nbin, n = e->nmic, lf = e->cfg->lf;
    ysp_complex_t *R = e->lt_cov;
    e->mask[0] = e->mask[nbin - 1] = 0.0f;
    for (int k = 1; k <= nbin - 2; ++k) {
        // The smoothing range is cut so that it never touches the first or last bin. With lf = 6
        // and k = 3 it covers bins 1 to 9, which use window entries 4 to 12.
        const int j0 = k - lf > 1 ? k - lf : 1, j1 = k + lf < nbin - 2 ? k + lf : nbin - 2;
        // Dividing by the weights actually used keeps bins near the edges on the same scale as
        // those with a full window.
        float wsum = 0.0f;
        for (int j = j0; j <= j1; ++j)
            wsum += e->lt_win[j - k + lf];
        // The matrix is Hermitian, so only the upper triangle is summed and the lower one is
        // filled with its conjugate.
        for (int r = 0; r < n; ++r)
            for (int c = r; c < n; ++c) {
                float re = 0.0f, im = 0.0f;
                for (int j = j0; j <= j1; ++j) {
                    const float w = e->lt_win[j - k + lf];
                    const ysp_complex_t x = fft_bm[j][r], y = fft_bm[j][c];
                    re += w * (x.a * y.a + x.b * y.b);
                    im += w * (x.b * y.a - x.a * y.b);
                }
                R[r * n + c] = {re / wsum, im / wsum};
                R[c * n + r] = {re / wsum, -im / wsum};
            }
        // When inversion fails, a small diagonal load is added to R and it is tried once more. The
        // loaded R is then also the one that gets scored.
        if (e->lt_icov && ysp_complex_invx4(R, e->lt_work, n, e->lt_icov, 1) != 0) {
            for (int i = 0; i < n; ++i)
                R[i * n + i].a += 0.01f;
            /* A half-written inverse would score garbage: no speech here. */
            if (ysp_complex_invx4(R, e->lt_work, n, e->lt_icov, 1) != 0) {
                e->mask[k] = 0.0f;
                continue;
            }
        }
        float E = 0.0f;
        // The mean power per microphone: diagonal values 1, 2, 3, 2 give 8 / 4 = 2. Otherwise E
        // stays 0.
        if (e->aspec->trace_power) {
            for (int i = 0; i < n; ++i)
                E += R[i * n + i].a;
            E /= (float)n;
        }
        ysp_gainnet_bf6_update_aspec2(e, e->aspec, R, e->lt_icov, k, E, &e->mask[k]);
    }
    after_scan(e, fft_bm);
}

void ysp_gainnet_bf6_flush(ysp_gainnet_bf6_t *e, ysp_complex_t **fft_bm)
{
    const int nbin = e->nbin, n = e->nmic;
    ysp_covm_t *covm = e->covm;
    // The loop covers only the inner bins, so the two outer ones are cleared here before synthesis
    // reads them.
    e->beam[0] = e->beam[nbin - 1] = {0.0f, 0.0f};
    for (int k = 1; k <= nbin - 2; ++k) {
        // The mask splits the amplitude into two vectors that add up to x again. With m = 0.25, a
        // component of 4 puts 1 in the speech vector and 3 in the noise vector.
        const float m = e->mask[k], m1 = 1.0f - m;
        const ysp_complex_t *x = fft_bm[k];
        for (int c = 0; c < n; ++c) {
            e->svec[c] = {m * x[c].a, m * x[c].b};
            e->nvec[c] = {m1 * x[c].a, m1 * x[c].b};
        }
        // A covariance is passed to the beamformer only when the feed returns 1; the last argument
        // selects speech (0) or noise (1).
        if (ysp_covm_feed_fft3(covm, e->svec, k, 0) == 1)
            ysp_bf_update_scov(e->bf, covm->scov, k);
        const int noise = ysp_covm_feed_fft3(covm, e->nvec, k, 1);
        if (noise == 1)
            ysp_bf_update_ncov(e->bf, covm->ncov, k);
        // Weights are recomputed only after a fresh noise covariance and once the bin has counted
        // noise, and speech too where a speech covariance is kept. Otherwise they would be solved
        // from statistics not yet gathered.
        if (noise == 1 && covm->ncov_cnt[k] > 0 && (!covm->scov || covm->scov_cnt[k] > 0))
            ysp_bf_update_w(e->bf, k);
        // Filters the unmasked spectrum, in every frame, whether or not the weights were just
        // updated.
        ysp_bf_output_fft_k(e->bf, x, &e->beam[k], k);
    }
    ysp_gainnet_bf6_flush2(e);
}

void ysp_gainnet_bf6_flush2(ysp_gainnet_bf6_t *e)
{
    const ysp_gainnet_bf6_cfg_t *cfg = e->cfg;
    const int nbin = e->nbin, hop = e->hop;
    // Silences the inner bins up to and including clip_s, then those from clip_e upwards. A clip_s
    // of 0 removes nothing, nor does a clip_e of 160 with 161 bins.
    for (int k = 1; k <= cfg->clip_s && k <= nbin - 2; ++k)
        e->beam[k] = {0.0f, 0.0f};
    for (int k = cfg->clip_e > 1 ? cfg->clip_e : 1; k <= nbin - 2; ++k)
        e->beam[k] = {0.0f, 0.0f};
    ysp_drft_frame_synthesis(e->drft, e->fft_buf, e->synth_mem, e->beam, e->out, cfg->wins, e->synth_window);
    // Runs on the float samples before rounding, and keeps the filter state so that consecutive
    // hops join without a step.
    if (e->dc_mem)
        e->deemph_mem = ysp_preemph_asis2(e->out, hop, e->deemph_mem);
    /* The samples go over the start of out; sample i's bytes lie at or
     * before out[i], which is read first. */
    char *pcm = (char *)e->out;
    for (int i = 0; i < hop; ++i) {
        const short s = ysp_engine_to_short(e->out[i]);
        memcpy(pcm + i * sizeof(short), &s, sizeof(short));
    }
    // The pointer refers to the engine's own buffer, which the next hop overwrites, so a receiver
    // that needs the samples later must copy them.
    if (e->notify)
        e->notify(e->notify_ths, (const short *)e->out, hop);
}

int ysp_gainnet_bf6_feed(ysp_gainnet_bf6_t *e, const short *const *data, int len)
{
    if (!e || !data || len < 0) {
        ysp_debug("refused feed (engine %p, data %p, len %d)\n", (void *)e, (const void *)data, len);
        return -1;
    }
    const int n = e->nmic, hop = e->hop;
    // Queue sizes are int byte counts, so the sample count is checked before it is multiplied by
    // the size of a float.
    if (len > INT_MAX / (int)sizeof(float)) {
        ysp_debug("refused feed of %d samples\n", len);
        return -1;
    }
    const int bytes = len * (int)sizeof(float);
    // Every channel is checked and given room before any sample is written. A failure at a later
    // channel therefore leaves all queues equally full.
    for (int c = 0; c < n; ++c)
        if ((len > 0 && !data[c]) || ysp_strbuf_expand(e->chan_bufs[c], bytes) != 0) {
            ysp_debug("refused feed: channel %d has no samples or its queue cannot grow\n", c);
            return -1;
        }
    for (int c = 0; c < n; ++c) {
        // pos is the queue's fill level in bytes, so new samples go right behind those still
        // waiting.
        ysp_strbuf_t *b = e->chan_bufs[c];
        float *dst = (float *)(b->data + b->pos);
        for (int i = 0; i < len; ++i)
            dst[i] = data[c][i];
        b->pos += bytes;
    }
    const int hop_bytes = hop * (int)sizeof(float);
    // Testing channel 0 is enough because all queues grow and shrink together. With a hop of 160,
    // feeding 400 samples to empty queues runs two hops and leaves 80 waiting.
    while (e->chan_bufs[0]->pos >= hop_bytes) {
        for (int c = 0; c < n; ++c) {
            float *x = (float *)e->chan_bufs[c]->data;
            // Filters the hop in place at the front of the queue. Each sample is filtered once,
            // since the hop is popped before the next pass; only the filter memories carry over.
            if (e->dc_mem) {
                ysp_preemph_dc(x, e->dc_mem[c], hop);
                e->preemph_mem[c] = ysp_preemph_asis(x, hop, e->preemph_mem[c]);
            }
            ysp_drft_frame_analysis(e->drft, e->fft_buf, e->analysis_mem[c], e->fft[c], x, e->cfg->wins,
                                    e->window);
        }
        // Reorders the spectra so that each bin's microphones lie side by side, the layout the
        // scan and the beamformer index by.
        for (int k = 0; k < e->nbin; ++k)
            for (int c = 0; c < n; ++c)
                e->fft_bm[k][c] = e->fft[c][k];
        if (e->lt_cov)
            ysp_gainnet_bf6_flush_aspec_lt(e, e->fft_bm);
        else
            ysp_gainnet_bf6_flush_aspec(e, e->fft_bm);
        // The callback has already run by now while the hop was still queued, so it must not feed
        // the same engine: that would process this hop a second time.
        ysp_strbufs_pop(e->chan_bufs, n, hop_bytes);
    }
    return 0;
}
