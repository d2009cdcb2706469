/*
 * Sums mask-weighted spectra over a window of frames, scores a grid of directions from them and
 * picks the strongest. Both input layouts run through one feed and differ only in the function
 * that fetches a bin's microphone values. A frame is accumulated, the window is evaluated into
 * extp and nextp, and online the picks are then reported. These steps share the covariance sums,
 * the grid scores and online_cnt, which new_window has to clear between windows. The configuration
 * must have been updated before an object is made, because the band bins and the window length are
 * derived there.
 */
#include "ysp/ssl/maskssl.h"

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/ssl/maskcov.h"

namespace {

// Must not exceed the length of fft_bin in the object, which channel_major fills with nmic values.
const int kMaxMic = 64;

/* The window as the shared scoring sees it. */
ysp_maskcov_win_t win_of(const ysp_maskssl_t *obj)
{
    const ysp_maskssl_cfg_t *cfg = obj->cfg;
    // The literal 1 is the bin step: the whole band is scored. The view only borrows pointers, so
    // one taken before the arrays exist holds nulls and has to be taken again afterwards.
    return ysp_maskcov_win_t{obj->maskaspec, obj->nmic,    cfg->specsum_ns, cfg->specsum_ne, 1,
                             obj->scov,      obj->ncov,    obj->scov_wsum,  obj->ncov_wsum,  obj->inv_ncov,
                             obj->inv_work,  obj->spec_k2, obj->grid,       obj->ngrid};
}

ysp_ssl_grid_spec_t grid_spec(const ysp_maskssl_cfg_t *cfg)
{
    ysp_ssl_grid_spec_t spec{};
    spec.max_theta = cfg->max_theta;
    spec.theta_step = cfg->theta_step;
    spec.max_phi = cfg->max_phi;
    spec.phi_step = cfg->phi_step;
    // ysp_maskssl_flush_spec_ssl makes the same choice when it marks peaks; keep the two in step.
    spec.mark = cfg->use_line ? YSP_SSL_MARK_ROW : YSP_SSL_MARK_AUTO;
    spec.max_extp = cfg->max_extp;
    spec.rate = cfg->rate;
    spec.wins = cfg->wins;
    return spec;
}

bool sizes_ok(const ysp_maskssl_cfg_t *cfg, int nmic, int nbin)
{
    if (nmic > kMaxMic) {
        ysp_debug("%d microphones, at most %d\n", nmic, kMaxMic);
        return false;
    }
    const int ns = cfg->specsum_ns, ne = cfg->specsum_ne;
    // An empty band passes whatever its bounds, since loops from ns to ne then touch no bin.
    // Otherwise ne is exclusive: wins 320 gives 161 bins, so ne may be 161 at most.
    if (ns < ne && (ns < 0 || ne > nbin)) {
        ysp_debug("band bins %d .. %d outside 0 .. %d\n", ns, ne, nbin);
        return false;
    }
    if (cfg->use_online && cfg->online_frame < 0) {
        ysp_debug("online_frame %d negative\n", cfg->online_frame);
        return false;
    }
    return true;
}

/* The nmic values of bin k, in either layout. */
const ysp_complex_t *bin_major(ysp_maskssl_t *, ysp_complex_t **fft, int k)
{
    return fft[k];
}

const ysp_complex_t *channel_major(ysp_maskssl_t *obj, ysp_complex_t **fft, int k)
{
    // Gathers the bin into scratch owned by the object. The next call overwrites it, so the result
    // must be used before another bin is fetched.
    for (int m = 0; m < obj->nmic; ++m)
        obj->fft_bin[m] = fft[m][k];
    return obj->fft_bin;
}

using bin_f = const ysp_complex_t *(*)(ysp_maskssl_t *, ysp_complex_t **, int);

void accumulate(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, bin_f bin)
{
    const int ns = obj->cfg->specsum_ns, ne = obj->cfg->specsum_ne;
    // Covariance estimators only sum here and are scored in evaluate. The spectrum estimator
    // scores the frame at once, and its window total lives in the grid itself.
    if (obj->maskaspec->need_cov) {
        for (int k = ns; k < ne; ++k)
            ysp_maskcov_add(obj->scov[k], obj->ncov[k], &obj->scov_wsum[k], &obj->ncov_wsum[k],
                            bin(obj, fft, k), obj->nmic, mask[k]);
        return;
    }
    for (int k = ns; k < ne; ++k) {
        const float w = ysp_maskcov_pow(mask[k], obj->nmic);
        ysp_maskaspec_flush_spec_k2(obj->maskaspec, bin(obj, fft, k), nullptr, nullptr, nullptr, k,
                                    obj->ngrid, obj->spec_k2, w);
        for (int g = 0; g < obj->ngrid; ++g)
            obj->grid[g].nspecsum += obj->spec_k2[g];
    }
}

/* Scores the window and picks. The covariance sums stay raw and the grid
 * is scored afresh, so an evaluation may follow more frames of the same
 * window. */
void evaluate(ysp_maskssl_t *obj)
{
    const ysp_maskssl_cfg_t *cfg = obj->cfg;
    // Only covariance estimators restart the grid at zero, as they rebuild the scores from the
    // sums. For the spectrum estimator nspecsum is the window's sum, and zeroing it would lose the
    // frames.
    if (obj->maskaspec->need_cov) {
        for (int g = 0; g < obj->ngrid; ++g)
            obj->grid[g].nspecsum = 0;
        const ysp_maskcov_win_t win = win_of(obj);
        if (cfg->specsum_ns >= cfg->specsum_ne ||
            ysp_maskcov_score2(&win, obj->scov_tmp, obj->ncov_tmp) == 0) {
            /* No bin with both weights: no direction. */
            ysp_ssl_grid_clear_peaks(obj->grid, obj->ngrid);
            obj->nextp = 0;
            return;
        }
    }
    ysp_maskssl_flush_spec_ssl(obj);
}

void flush(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end, bin_f bin)
{
    // Accumulating first lets a frame that carries the end flag count in the offline result.
    // Nothing is cleared afterwards, so later frames add to the same window until a reset.
    if (fft)
        accumulate(obj, fft, mask, bin);
    if (is_end)
        evaluate(obj);
}

void new_window(ysp_maskssl_t *obj)
{
    // Drops the picks, so they must be reported before this. online_cnt holds the frames still
    // missing and therefore starts at the full length.
    obj->nextp = 0;
    obj->online_cnt = obj->cfg->online_frame;
    const ysp_maskcov_win_t win = win_of(obj);
    ysp_maskcov_win_clear(&win, obj->nbin);
}

void report(ysp_maskssl_t *obj, int m)
{
    if (!obj->notify)
        return;
    int start_ms = 0, end_ms = 0;
    // m is the number of frames the window covers: the full length, or fewer when it is closed
    // early.
    ysp_ssl_time_stamps(obj->nframe, m, obj->cfg->rate, obj->cfg->wins, &start_ms, &end_ms);
    // The callback gets the object's own array, which a later evaluation can overwrite; it has to
    // copy what it wants to keep.
    obj->notify(obj->user, obj->extp, obj->nextp, start_ms, end_ms);
}

void feed(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end, bin_f bin)
{
    const ysp_maskssl_cfg_t *cfg = obj->cfg;
    // Counted before any report, so that the time stamps include the current frame.
    if (fft)
        obj->nframe += 1;
    if (!cfg->use_online) {
        flush(obj, fft, mask, is_end, bin);
        return;
    }
    const int L = cfg->online_frame;
    if (!is_end) {
        if (!fft)
            return;
        // Counting and accumulating both precede the test, so the frame that brings the count to 0
        // is part of the window it completes.
        ysp_ssl_count_down(&obj->online_cnt, L);
        accumulate(obj, fft, mask, bin);
        if (obj->online_cnt == 0) {
            evaluate(obj);
            report(obj, L);
            new_window(obj);
        }
        return;
    }
    // A frame that comes with the end flag is not accumulated here. With L = 50, a count of 25
    // gives 0.5 and reports 25 frames, while 26 gives 0.52 and discards them. Right after a full
    // window the count is 50, so nothing is reported twice.
    if ((double)obj->online_cnt / L <= 0.5) {
        evaluate(obj);
        report(obj, L - obj->online_cnt);
    }
    new_window(obj);
}

} // namespace

int ysp_maskssl_cfg_init(ysp_maskssl_cfg_t *cfg)
{
    *cfg = ysp_maskssl_cfg_t{};
    // Has to follow the wipe above, which also zeroes the nested scorer settings.
    ysp_maskaspec_cfg_init(&cfg->maskaspec);
    cfg->wins = 320;
    cfg->rate = 16000;
    cfg->theta_step = 1;
    cfg->phi_step = 1;
    cfg->max_theta = 359;
    cfg->max_extp = 3;
    cfg->min_thetasub = 30;
    cfg->specsum_fe = 8000;
    cfg->online_tms = 500;
    return 0;
}

int ysp_maskssl_cfg_clean(ysp_maskssl_cfg_t *cfg)
{
    return ysp_maskaspec_cfg_clean(&cfg->maskaspec);
}

int ysp_maskssl_cfg_update_local(ysp_maskssl_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "wins", &cfg->wins);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_int(section, "theta_step", &cfg->theta_step);
    ysp_cfg_value_int(section, "phi_step", &cfg->phi_step);
    ysp_cfg_value_int(section, "max_theta", &cfg->max_theta);
    ysp_cfg_value_int(section, "max_phi", &cfg->max_phi);
    ysp_cfg_value_int(section, "max_extp", &cfg->max_extp);
    ysp_cfg_value_int(section, "min_thetasub", &cfg->min_thetasub);
    ysp_cfg_value_float(section, "specsum_fs", &cfg->specsum_fs);
    ysp_cfg_value_float(section, "specsum_fe", &cfg->specsum_fe);
    ysp_cfg_value_float(section, "specsum_thresh", &cfg->specsum_thresh);
    ysp_cfg_value_int(section, "online_tms", &cfg->online_tms);
    // The switches are bit-fields, whose address cannot be taken, so they are assigned from a
    // return value with the current setting as the default.
    cfg->use_line = ysp_cfg_value_switch(section, "use_line", cfg->use_line);
    cfg->use_online = ysp_cfg_value_switch(section, "use_online", cfg->use_online);
    ysp_local_cfg_t *sub = ysp_local_cfg_find_lc(section, "maskaspec", 9);
    return sub ? ysp_maskaspec_cfg_update_local(&cfg->maskaspec, sub) : 0;
}

int ysp_maskssl_cfg_update(ysp_maskssl_cfg_t *cfg)
{
    const int ret = ysp_maskaspec_cfg_update(&cfg->maskaspec);
    // On failure the band bins and online_frame keep their previous values.
    if (ret)
        return ret;
    ysp_maskcov_band(cfg->specsum_fs, cfg->specsum_fe, cfg->rate, cfg->wins, &cfg->specsum_ns,
                     &cfg->specsum_ne);
    // The hop is half of wins: 500 ms at 16000 Hz is 8000 samples, and 8000 / 160 gives 50 frames.
    // The cast comes first so that the product cannot overflow int.
    cfg->online_frame = ysp_maskcov_floor((double)cfg->online_tms * cfg->rate * 0.001 / (cfg->wins / 2));
    return 0;
}

int ysp_maskssl_cfg_update2(ysp_maskssl_cfg_t *cfg, ysp_source_loader_t *)
{
    return ysp_maskssl_cfg_update(cfg);
}

ysp_maskssl_t *ysp_maskssl_new(ysp_maskssl_cfg_t *cfg)
{
    const ysp_ssl_grid_spec_t spec = grid_spec(cfg);
    int ntheta = 0, nphi = 0, ngrid = 0;
    if (ysp_ssl_grid_check(&spec, &ntheta, &nphi, &ngrid))
        return nullptr;
    const int nmic = cfg->maskaspec.nmic, nbin = cfg->wins / 2 + 1;
    if (!sizes_ok(cfg, nmic, nbin))
        return nullptr;
    auto *obj = ysp_zalloc<ysp_maskssl_t>(1);
    if (!obj) {
        ysp_debug("out of memory\n");
        return nullptr;
    }
    // Set before any failure exit, since ysp_maskssl_delete reads cfg through win_of. The object
    // keeps the caller's pointer, so the configuration must outlive it.
    obj->cfg = cfg;
    obj->nmic = nmic;
    obj->nbin = nbin;
    obj->ntheta = ntheta;
    obj->nphi = nphi;
    obj->ngrid = ngrid;
    /* The scorer says why it refuses. */
    obj->maskaspec = ysp_maskaspec_new(&cfg->maskaspec, nbin, ngrid);
    if (!obj->maskaspec) {
        ysp_maskssl_delete(obj);
        return nullptr;
    }
    obj->grid = ysp_zalloc<ysp_ssl_extp_t>(ngrid);
    obj->extp = ysp_zalloc<ysp_ssl_extp_t>(cfg->max_extp);
    obj->extp_idx = ysp_zalloc<int>(cfg->max_extp);
    obj->spec_k2 = ysp_zalloc<float>(ngrid);
    if (!obj->grid || !obj->extp || !obj->extp_idx || !obj->spec_k2) {
        ysp_debug("out of memory\n");
        ysp_maskssl_delete(obj);
        return nullptr;
    }
    ysp_maskaspec_reset(obj->maskaspec);
    if (ysp_maskcov_start_grid(&spec, obj->grid, obj->maskaspec)) {
        ysp_maskssl_delete(obj);
        return nullptr;
    }
    // The view still has null window arrays; the call allocates them into obj. scov stays null for
    // the spectrum estimator, which then gets no scratch matrices either.
    bool ok = ysp_maskcov_win_new_in(obj, win_of(obj), nbin) == 0;
    if (ok && obj->scov) {
        obj->scov_tmp = ysp_zalloc<ysp_complex_t>(nmic * nmic);
        obj->ncov_tmp = ysp_zalloc<ysp_complex_t>(nmic * nmic);
        ok = obj->scov_tmp && obj->ncov_tmp;
        if (!ok)
            ysp_debug("out of memory\n");
    }
    if (!ok) {
        ysp_maskssl_delete(obj);
        return nullptr;
    }
    // Comes last because it clears the window arrays, and it gives online_cnt its starting value.
    ysp_maskssl_reset(obj);
    return obj;
}

int ysp_maskssl_delete(ysp_maskssl_t *obj)
{
    if (!obj)
        return 0;
    ysp_maskcov_win_t win = win_of(obj);
    ysp_maskcov_win_delete(&win, obj->nbin);
    ysp_maskaspec_delete(obj->maskaspec);
    free(obj->scov_tmp);
    free(obj->ncov_tmp);
    free(obj->spec_k2);
    free(obj->grid);
    free(obj->extp_idx);
    free(obj->extp);
    free(obj);
    return 0;
}

int ysp_maskssl_reset(ysp_maskssl_t *obj)
{
    new_window(obj);
    obj->nframe = 0;
    return 0;
}

// Only online windows call fn; offline picks are read from extp and nextp. A null fn turns
// reporting off.
int ysp_maskssl_set_notify(ysp_maskssl_t *obj, void *user, ysp_ssl_notify_f fn)
{
    obj->user = user;
    obj->notify = fn;
    return 0;
}

void ysp_maskssl_feed_fft(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end)
{
    feed(obj, fft, mask, is_end, bin_major);
}

void ysp_maskssl_feed_fft2(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end)
{
    feed(obj, fft, mask, is_end, channel_major);
}

// Bypasses the online window: nframe and online_cnt stay as they are and no callback is made.
void ysp_maskssl_flush_spec(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end)
{
    flush(obj, fft, mask, is_end, bin_major);
}

void ysp_maskssl_flush_spec2(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end)
{
    flush(obj, fft, mask, is_end, channel_major);
}

void ysp_maskssl_flush_spec_ssl(ysp_maskssl_t *obj)
{
    const ysp_maskssl_cfg_t *cfg = obj->cfg;
    ysp_ssl_grid_mark(obj->grid, obj->ngrid, obj->ntheta, obj->nphi,
                      cfg->use_line ? YSP_SSL_MARK_ROW : YSP_SSL_MARK_AUTO);
    // extp and extp_idx were allocated with max_extp entries, the same limit that is passed here.
    ysp_ssl_grid_select(obj->grid, 0, obj->ngrid, cfg->max_extp, cfg->min_thetasub, cfg->specsum_thresh,
                        obj->extp, obj->extp_idx, &obj->nextp);
}
