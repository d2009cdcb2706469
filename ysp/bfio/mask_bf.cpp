/*
 * Keeps the running speech and noise statistics of a mask-driven multichannel beamformer, and owns
 * its configuration lists and work arrays. A configuration is initialised, optionally read from a
 * section, then updated, which turns its band limits from Hz into bins; creation refuses one that
 * did not go through this. For each frame, the update expects smask and nmask already in the
 * object, reduces them with the channel spectra to powers, mean mask values and an entropy, and
 * classes the frame as speech, noise or mixed. That class decides which bins are flagged and which
 * sums grow. Two separate sets of sums exist, chosen by is_ref_silent, and the smoothed SNR of the
 * silent set picks the thresholds of later frames.
 */
#include "ysp/bfio/mask_bf.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/stats.h"
#include "ysp/core/str.h"

using mb_t = ysp_mask_bf_t;
using cfg_t = ysp_mask_bf_cfg_t;

/* The object's arrays by shape, so creation, reset and deletion walk one
 * list each. */
static constexpr ysp_complex_t **mb_t::*kCovs[] = {
    &mb_t::inst_cov,   &mb_t::msc_cov,    &mb_t::scov_sum, &mb_t::ncov_sum,
    &mb_t::scov_sum_e, &mb_t::ncov_sum_e, &mb_t::scov,     &mb_t::ncov,
};
// One row per bin with one entry per channel, whereas the covariance rows above hold channel *
// channel entries.
static constexpr ysp_complex_t **mb_t::*kVecs[] = {&mb_t::ovec, &mb_t::ovec2, &mb_t::w, &mb_t::w2};
static constexpr float *mb_t::*kBinFloats[] = {
    &mb_t::smask,   &mb_t::nmask,     &mb_t::post_mask, &mb_t::smask_pow,   &mb_t::nmask_pow,
    &mb_t::ent_pow, &mb_t::scov_wsum, &mb_t::ncov_wsum, &mb_t::scov_wsum_e, &mb_t::ncov_wsum_e,
};
static constexpr float *mb_t::*kChannelFloats[] = {
    &mb_t::spow,       &mb_t::npow,    &mb_t::spow_sum, &mb_t::npow_sum, &mb_t::spow_sum_e,
    &mb_t::npow_sum_e, &mb_t::ch_spow, &mb_t::ch_npow,  &mb_t::ch_snr,
};
static constexpr int *mb_t::*kBinInts[] = {&mb_t::sbin_sel, &mb_t::nbin_sel, &mb_t::scov_cnt, &mb_t::ncov_cnt,
                                           &mb_t::w_valid};

/* The five row lists that snr_acc_tuple selects from, in reading order. */
struct tuple_list {
    // Section key, which also names the list in error messages.
    const char *key;
    float *cfg_t::*list;
};
// Reading, checking and freeing all walk this table, so a list added here is covered by all three;
// choose_thresholds names the fields itself and has to be extended by hand.
static constexpr tuple_list kTuples[] = {
    {"scov_alpha_tuple", &cfg_t::scov_alpha_tuple},
    {"s_frame_thresh_tuple", &cfg_t::s_frame_thresh_tuple},
    {"s_bin_thresh_tuple", &cfg_t::s_bin_thresh_tuple},
    {"n_bin_thresh_tuple", &cfg_t::n_bin_thresh_tuple},
    {"En_thresh_tuple", &cfg_t::En_thresh_tuple},
};

// Expects a record that owns no lists, since the memset overwrites its pointers without freeing
// them. The band limits set here are in Hz and become bins only in ysp_mask_bf_cfg_update.
int ysp_mask_bf_cfg_init(cfg_t *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->wins = 1024;
    cfg->rate = 16000;
    cfg->clip_e = 8000;
    cfg->low_bin = 200;
    cfg->high_bin = 6000;
    cfg->en_low_bin = 250;
    cfg->en_high_bin = 3500;
    cfg->post_clip = 1.0f;
    cfg->post_clip_e = 1.0f;
    cfg->init_cnt = 100;
    cfg->zeta = 0.97f;
    cfg->s_power_thresh = 0.1f;
    cfg->n_power_thresh = 0.5f;
    cfg->s_frame_thresh = 0.1f;
    cfg->s_bin_thresh = 0.1f;
    cfg->n_bin_thresh = 0.6f;
    cfg->En_thresh = 19.2f;
    cfg->scov_alpha = 0.01f;
    cfg->ncov_alpha = 0.01f;
    cfg->s_frame_thresh_e = 0.15f;
    cfg->s_bin_thresh_e = 0.25f;
    cfg->n_bin_thresh_e = 0.65f;
    cfg->En_thresh_e = 18.9f;
    cfg->scov_alpha_e = 0.01f;
    cfg->ncov_alpha_e = 0.01f;
    cfg->msc_low_thresh = 0.48f;
    cfg->msc_high_thresh = 0.58f;
    cfg->snr_thresh = 1.05f;
    cfg->gamma = 1.5f;
    cfg->eye = 0.005f;
    cfg->rss_iter = 1;
    cfg->update_w_cnt = 1;
    cfg->reg = 1e-6f;
    cfg->eps = 0.005f;
    cfg->init_eps = 1e-5f;
    cfg->use_tik_reg = 1;
    cfg->use_mvdr = 1;
    cfg->use_gev_norm = 1;
    cfg->use_phase_corr = 1;
    return 0;
}

// Each pointer is nulled after its free, so a second call does nothing further. An object built on
// this configuration reads the lists through its cfg pointer, so it must not be updated after
// this.
int ysp_mask_bf_cfg_clean(cfg_t *cfg)
{
    free(cfg->snr_acc_tuple);
    cfg->snr_acc_tuple = nullptr;
    for (const tuple_list &t : kTuples) {
        free(cfg->*t.list);
        cfg->*t.list = nullptr;
    }
    free(cfg->w_group_tbl);
    cfg->w_group_tbl = nullptr;
    return 0;
}

/* Reads the list under key into *dst (replacing an earlier one) and returns
 * its item count; -1 when the key is absent, -2 when memory is short. */
static int read_list(ysp_local_cfg_t *section, const char *key, float **dst)
{
    ysp_array_t *a = ysp_local_cfg_find_array(section, key, (int)strlen(key));
    if (!a)
        return -1;
    float *v = ysp_cfg_array_floats(a);
    if (!v) {
        ysp_debug("no memory for %s\n", key);
        return -2;
    }
    // The earlier list is released only once its replacement exists, so a failed read leaves the
    // old one in place.
    free(*dst);
    *dst = v;
    return a->count;
}

// Band limits are read in Hz, so ysp_mask_bf_cfg_update has to follow. On -1 the values read up to
// that point stay in the record.
int ysp_mask_bf_cfg_update_local(cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "wins", &cfg->wins);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_int(section, "channel", &cfg->channel);
    ysp_cfg_value_int(section, "refchannel", &cfg->refchannel);
    ysp_cfg_value_int(section, "clip_s", &cfg->clip_s);
    ysp_cfg_value_int(section, "clip_e", &cfg->clip_e);
    ysp_cfg_value_int(section, "low_bin", &cfg->low_bin);
    ysp_cfg_value_int(section, "high_bin", &cfg->high_bin);
    ysp_cfg_value_int(section, "en_low_bin", &cfg->en_low_bin);
    ysp_cfg_value_int(section, "en_high_bin", &cfg->en_high_bin);
    ysp_cfg_value_float(section, "post_clip", &cfg->post_clip);
    ysp_cfg_value_float(section, "post_clip_e", &cfg->post_clip_e);
    ysp_cfg_value_float(section, "init_post_clip", &cfg->init_post_clip);
    ysp_cfg_value_int(section, "init_cnt", &cfg->init_cnt);
    ysp_cfg_value_float(section, "zeta", &cfg->zeta);
    ysp_cfg_value_float(section, "s_power_thresh", &cfg->s_power_thresh);
    ysp_cfg_value_float(section, "n_power_thresh", &cfg->n_power_thresh);
    ysp_cfg_value_float(section, "s_frame_thresh", &cfg->s_frame_thresh);
    ysp_cfg_value_float(section, "s_bin_thresh", &cfg->s_bin_thresh);
    ysp_cfg_value_float(section, "n_bin_thresh", &cfg->n_bin_thresh);
    ysp_cfg_value_float(section, "En_thresh", &cfg->En_thresh);
    ysp_cfg_value_float(section, "scov_alpha", &cfg->scov_alpha);
    ysp_cfg_value_float(section, "ncov_alpha", &cfg->ncov_alpha);
    ysp_cfg_value_float(section, "s_frame_thresh_e", &cfg->s_frame_thresh_e);
    ysp_cfg_value_float(section, "s_bin_thresh_e", &cfg->s_bin_thresh_e);
    ysp_cfg_value_float(section, "n_bin_thresh_e", &cfg->n_bin_thresh_e);
    ysp_cfg_value_float(section, "En_thresh_e", &cfg->En_thresh_e);
    ysp_cfg_value_float(section, "scov_alpha_e", &cfg->scov_alpha_e);
    ysp_cfg_value_float(section, "ncov_alpha_e", &cfg->ncov_alpha_e);
    ysp_cfg_value_float(section, "msc_low_thresh", &cfg->msc_low_thresh);
    ysp_cfg_value_float(section, "msc_high_thresh", &cfg->msc_high_thresh);
    ysp_cfg_value_float(section, "snr_thresh", &cfg->snr_thresh);
    ysp_cfg_value_float(section, "gamma", &cfg->gamma);
    ysp_cfg_value_float(section, "eye", &cfg->eye);
    ysp_cfg_value_int(section, "rss_iter", &cfg->rss_iter);
    ysp_cfg_value_int(section, "update_w_cnt", &cfg->update_w_cnt);
    ysp_cfg_value_float(section, "reg", &cfg->reg);
    ysp_cfg_value_float(section, "eps", &cfg->eps);
    ysp_cfg_value_float(section, "init_eps", &cfg->init_eps);
    cfg->use_ref_change = ysp_cfg_value_switch(section, "use_ref_change", cfg->use_ref_change);
    cfg->use_tik_reg = ysp_cfg_value_switch(section, "use_tik_reg", cfg->use_tik_reg);
    cfg->use_mvdr = ysp_cfg_value_switch(section, "use_mvdr", cfg->use_mvdr);
    cfg->use_gev = ysp_cfg_value_switch(section, "use_gev", cfg->use_gev);
    cfg->use_gev_norm = ysp_cfg_value_switch(section, "use_gev_norm", cfg->use_gev_norm);
    cfg->use_phase_corr = ysp_cfg_value_switch(section, "use_phase_corr", cfg->use_phase_corr);
    cfg->use_phase_corr2 = ysp_cfg_value_switch(section, "use_phase_corr2", cfg->use_phase_corr2);

    // Read before the other lists because its length is what theirs are checked against. An absent
    // key gives -1 and keeps the earlier list and count.
    int n = read_list(section, "snr_acc_tuple", &cfg->snr_acc_tuple);
    if (n == -2)
        return -1;
    if (n >= 0)
        cfg->snr_acc_tuple_n = n;
    for (const tuple_list &t : kTuples) {
        int count = read_list(section, t.key, &(cfg->*t.list));
        if (count == -2)
            return -1;
        // n limits split the SNR axis into n + 1 ranges, so two limits need three entries in every
        // other list. An absent list passes here and is caught in usable when the object is
        // created.
        if (count >= 0 && cfg->snr_acc_tuple_n > 0 && count != cfg->snr_acc_tuple_n + 1) {
            ysp_debug("%s size not match snr_acc_tuple_n\n", t.key);
            return -1;
        }
    }
    return 0;
}

/* Hz to bin, truncated toward zero: (f wins) (1/rate) in double. */
static int hz_to_bin(int f, const cfg_t *cfg)
{
    // 200 Hz at 1024 points and 16000 Hz gives 12.8, hence bin 12. Multiplying by the reciprocal
    // can land just under a whole number where a division would not (49 * (1.0 / 49) is below 1 in
    // double), and truncation then loses a bin, so changing the form can move band edges.
    return (int)(((double)f * (double)cfg->wins) * (1.0 / (double)cfg->rate));
}

// Derives nbin, channel2, the band limits in bins and the group table. It must run after the last
// change to wins, rate or the limits and before ysp_mask_bf_new.
int ysp_mask_bf_cfg_update(cfg_t *cfg)
{
    cfg->nbin = cfg->wins / 2 + 1;
    // Tested first because hz_to_bin divides by the rate.
    if (cfg->rate <= 0) {
        ysp_debug("rate %d must be positive\n", cfg->rate);
        return -1;
    }
    /* The group table divides nbin by it. */
    if (cfg->update_w_cnt < 1 || cfg->update_w_cnt > cfg->nbin) {
        ysp_debug("update_w_cnt %d must lie in 1 .. nbin %d\n", cfg->update_w_cnt, cfg->nbin);
        return -1;
    }
    // The limits are converted in place: Hz before this loop, bins after it. The call therefore
    // belongs once after each setting of the Hz values.
    for (int *f :
         {&cfg->clip_s, &cfg->clip_e, &cfg->low_bin, &cfg->high_bin, &cfg->en_low_bin, &cfg->en_high_bin})
        *f = hz_to_bin(*f, cfg);
    cfg->channel2 = cfg->channel * cfg->channel;
    int *tbl = ysp_zalloc<int>(cfg->nbin);
    if (!tbl) {
        ysp_debug("no memory for %d groups\n", cfg->nbin);
        return -1;
    }
    // At least 1, because update_w_cnt was held to nbin above; the table below divides by it.
    int v = cfg->nbin / cfg->update_w_cnt;
    // Bin 0 joins group 1 and the others are cut into runs of v. With 513 bins and update_w_cnt 4,
    // v is 128: bins 0 to 128 get 1, 129 to 256 get 2, 257 to 384 get 3 and 385 to 512 get 4.
    for (int k = 0; k < cfg->nbin; ++k)
        tbl[k] = (cfg->update_w_cnt == 1 || k == 0) ? 1 : 1 + (k - 1) / v;
    free(cfg->w_group_tbl);
    cfg->w_group_tbl = tbl;
    return 0;
}

// Changes both counts together, since usable rejects a channel2 that is not the square of channel.
// Call it before an object is created: arrays are sized from these fields, and reset and delete
// read them again.
void ysp_mask_bf_cfg_set_channel(cfg_t *cfg, int channel)
{
    cfg->channel = channel;
    cfg->channel2 = channel * channel;
}

/* Whether the object can run on this configuration without leaving its
 * arrays; says why not. */
static bool usable(const cfg_t *cfg)
{
    // The table exists only after a successful update, so a null pointer reveals a configuration
    // whose limits may still be in Hz.
    if (!cfg->w_group_tbl || cfg->nbin != cfg->wins / 2 + 1) {
        ysp_debug("configuration not updated\n");
        return false;
    }
    if (cfg->channel < 1 || cfg->channel > YSP_MASK_BF_MAX_CHANNEL ||
        cfg->channel2 != cfg->channel * cfg->channel) {
        ysp_debug("channel %d must lie in 1 .. %d\n", cfg->channel, YSP_MASK_BF_MAX_CHANNEL);
        return false;
    }
    if (cfg->refchannel < 0 || cfg->refchannel >= cfg->channel) {
        ysp_debug("refchannel %d outside the %d channels\n", cfg->refchannel, cfg->channel);
        return false;
    }
    // An empty band is refused because ysp_mask_bf_update divides by its width. high_bin is
    // exclusive, so it may equal nbin.
    if (cfg->low_bin < 0 || cfg->low_bin >= cfg->high_bin || cfg->high_bin > cfg->nbin) {
        ysp_debug("statistics band %d .. %d must be non-empty within %d bins\n", cfg->low_bin, cfg->high_bin,
                  cfg->nbin);
        return false;
    }
    // An empty or reversed entropy band is allowed, as ysp_mask_bf_entropy then skips its band
    // loops; only a band that would be walked needs to fit the arrays.
    if (cfg->en_low_bin < cfg->en_high_bin && (cfg->en_low_bin < 0 || cfg->en_high_bin > cfg->nbin)) {
        ysp_debug("entropy band %d .. %d past the %d bins\n", cfg->en_low_bin, cfg->en_high_bin, cfg->nbin);
        return false;
    }
    if (cfg->snr_acc_tuple_n > 0) {
        for (const tuple_list &t : kTuples) {
            // choose_thresholds indexes all five lists without a test once snr_acc_tuple_n is
            // positive.
            if (!(cfg->*t.list)) {
                ysp_debug("snr_acc_tuple needs %s\n", t.key);
                return false;
            }
        }
    }
    return true;
}

// Large enough for either two channel-by-channel matrices or one spectrum. Eight channels need 128
// entries, so with 513 bins the spectrum decides.
static int scratch_size(const cfg_t *cfg)
{
    return 2 * cfg->channel2 > cfg->nbin ? 2 * cfg->channel2 : cfg->nbin;
}

ysp_mask_bf_t *ysp_mask_bf_new(cfg_t *cfg)
{
    if (!usable(cfg))
        return nullptr;
    auto *mb = ysp_zalloc<mb_t>(1);
    if (!mb)
        return nullptr;
    // The pointer is kept, not a copy: the configuration must outlive the object, and its sizes
    // must not change until the object is deleted.
    mb->cfg = cfg;
    const int nbin = cfg->nbin, nmic = cfg->channel, nmic2 = cfg->channel2;
    bool ok = true;
    // The allocation stands to the left of && so that it still runs after an earlier failure.
    // Every field then holds its own result, and one check after the last allocation covers them
    // all.
    for (auto f : kCovs)
        ok = (mb->*f = ysp_complex_new_p2(nbin, nmic2)) && ok;
    for (auto f : kVecs)
        ok = (mb->*f = ysp_complex_new_p2(nbin, nmic)) && ok;
    for (auto f : kBinFloats)
        ok = (mb->*f = ysp_zalloc<float>(nbin)) && ok;
    for (auto f : kChannelFloats)
        ok = (mb->*f = ysp_zalloc<float>(nmic)) && ok;
    for (auto f : kBinInts)
        ok = (mb->*f = ysp_zalloc<int>(nbin)) && ok;
    ok = (mb->pow = ysp_float_new_p2(nmic, nbin)) && ok;
    ok = (mb->ent_band = ysp_zalloc<float>(cfg->wins)) && ok;
    ok = (mb->tmp = ysp_zalloc<ysp_complex_t>(scratch_size(cfg))) && ok;
    ok = (mb->tmp2 = ysp_zalloc<double>(2 * (int64_t)scratch_size(cfg))) && ok;
    ok = (mb->tmp_mat = ysp_zalloc<ysp_complex_t>(nmic2)) && ok;
    ok = (mb->tmp_mat2 = ysp_zalloc<ysp_complex_t>(nmic2)) && ok;
    ok = (mb->tmp_vec = ysp_zalloc<ysp_complex_t>(nmic)) && ok;
    ok = (mb->out = ysp_zalloc<ysp_complex_t>(nbin)) && ok;
    if (!ok) {
        ysp_debug("no memory for %d bins x %d channels\n", nbin, nmic);
        ysp_mask_bf_delete(mb);
        return nullptr;
    }
    ysp_mask_bf_reset(mb);
    return mb;
}

void ysp_mask_bf_delete(ysp_mask_bf_t *mb)
{
    if (!mb)
        return;
    // Row counts come from the configuration, so nbin and channel must still be those the object
    // was created with.
    const int nbin = mb->cfg->nbin;
    for (auto f : kCovs)
        ysp_complex_delete_p2(mb->*f, nbin);
    for (auto f : kVecs)
        ysp_complex_delete_p2(mb->*f, nbin);
    for (auto f : kBinFloats)
        free(mb->*f);
    for (auto f : kChannelFloats)
        free(mb->*f);
    for (auto f : kBinInts)
        free(mb->*f);
    ysp_float_delete_p2(mb->pow, mb->cfg->channel);
    for (void *p : {(void *)mb->ent_band, (void *)mb->tmp, (void *)mb->tmp2, (void *)mb->tmp_mat,
                    (void *)mb->tmp_mat2, (void *)mb->tmp_vec, (void *)mb->out})
        free(p);
    free(mb);
}

// Returns to the state after creation, masks included, without reallocating. Any reference channel
// chosen at run time is dropped in favour of the configured one.
void ysp_mask_bf_reset(ysp_mask_bf_t *mb)
{
    const cfg_t *cfg = mb->cfg;
    const int nbin = cfg->nbin, nmic = cfg->channel, nmic2 = cfg->channel2;
    for (auto f : kCovs)
        ysp_complex_zero_p2(mb->*f, nbin, nmic2);
    for (auto f : kVecs)
        ysp_complex_zero_p2(mb->*f, nbin, nmic);
    for (auto f : kBinFloats)
        memset(mb->*f, 0, sizeof(float) * nbin);
    for (auto f : kChannelFloats)
        memset(mb->*f, 0, sizeof(float) * nmic);
    for (auto f : kBinInts)
        memset(mb->*f, 0, sizeof(int) * nbin);
    ysp_float_zero_p2(mb->pow, nmic, nbin);
    memset(mb->ent_band, 0, sizeof(float) * (cfg->wins > 0 ? cfg->wins : 0));
    memset(mb->tmp, 0, sizeof(ysp_complex_t) * scratch_size(cfg));
    memset(mb->tmp2, 0, sizeof(double) * 2 * scratch_size(cfg));
    memset(mb->tmp_mat, 0, sizeof(ysp_complex_t) * nmic2);
    memset(mb->tmp_mat2, 0, sizeof(ysp_complex_t) * nmic2);
    memset(mb->tmp_vec, 0, sizeof(ysp_complex_t) * nmic);
    memset(mb->out, 0, sizeof(ysp_complex_t) * nbin);
    mb->scov_alpha = cfg->scov_alpha;
    mb->snr = mb->snr_e = 0;
    // Full coherence is assumed until update_msc has measured some; with a single channel it never
    // does, and this value stays.
    mb->msc = 1.0f;
    mb->smask_sum = mb->nmask_sum = mb->smask_sum_e = mb->nmask_sum_e = 0;
    mb->refchannel = cfg->refchannel;
    mb->nframe = 0;
    mb->w_group = 0;
    mb->speech_frame = 0;
}

// Returns the negated sum of q ln q over all bins, where q is the offset bin power divided by the
// total of the groups. The offset 0.5 enters that total once per group but q once per bin, so the
// q values do not add up to 1 and the result can exceed ln(nbin). An all-zero frame of 1024 points
// has total 128 * 0.5 = 64 and q = 1/128 in 513 bins, giving about 19.45; the En thresholds live
// on this scale.
float ysp_mask_bf_entropy(ysp_mask_bf_t *mb, ysp_complex_t *y)
{
    const cfg_t *cfg = mb->cfg;
    const int nbin = cfg->nbin;
    const int groups = (int)floor(cfg->wins / 8.0);
    float *p = mb->ent_pow;
    // Bins outside the entropy band must read as zero below, where the groups and the final sum
    // run over the whole spectrum.
    memset(p, 0, sizeof(float) * nbin);
    memset(mb->ent_band, 0, sizeof(float) * (cfg->wins > 0 ? cfg->wins : 0));
    if (cfg->en_low_bin < cfg->en_high_bin) {
        float sum = 0;
        for (int k = cfg->en_low_bin; k < cfg->en_high_bin; ++k) {
            p[k] = y[k].b * y[k].b + y[k].a * y[k].a;
            sum += p[k];
        }
        // The small constant keeps a silent band from dividing by zero. The share is taken of the
        // sum before any bin is removed, so at most one bin can reach nine tenths.
        const float inv = 1.0f / (sum + 1e-10f);
        /* A single tone holding nine tenths of the band would dominate. */
        for (int k = cfg->en_low_bin; k < cfg->en_high_bin; ++k)
            if ((double)(p[k] * inv) >= 0.9)
                p[k] = 0;
    }
    float total = 0;
    for (int j = 0; j < groups; ++j) {
        // Groups of four start at bin 1, leaving DC out of the total. With 1024 points the last of
        // 128 groups reads bins 509 to 512, the end of the 513-bin array.
        mb->ent_band[j] = 0.5f + p[4 * j + 1] + p[4 * j + 2] + p[4 * j + 3] + p[4 * j + 4];
        total += mb->ent_band[j];
    }
    if (nbin <= 0)
        return 0;
    const float r = 1.0f / total;
    float e = 0;
    for (int k = 0; k < nbin; ++k) {
        const float q = (p[k] + 0.5f) * r;
        e += q * logf((float)((double)q + 1e-12));
    }
    return -e;
}

/* The statistics of one reference state. */
struct state_set {
    // These point into the object, so writing through them changes its statistics directly.
    float *spow_sum, *npow_sum, *smask_sum, *nmask_sum, *snr;
};

static state_set frame_set(mb_t *mb, int is_ref_silent)
{
    if (is_ref_silent)
        return {mb->spow_sum, mb->npow_sum, &mb->smask_sum, &mb->nmask_sum, &mb->snr};
    return {mb->spow_sum_e, mb->npow_sum_e, &mb->smask_sum_e, &mb->nmask_sum_e, &mb->snr_e};
}

/* Mean of the clamped magnitude-squared coherence between the reference and
 * every other channel over the statistics band; unchanged when no channel
 * has a bin with power on both sides. */
static void update_msc(mb_t *mb, int r)
{
    const cfg_t *cfg = mb->cfg;
    const int nmic = cfg->channel;
    float total = 0;
    int counted = 0;
    for (int i = 0; i < nmic; ++i) {
        if (i == r)
            continue;
        float sum = 0;
        int n = 0;
        for (int k = cfg->low_bin; k < cfg->high_bin; ++k) {
            const ysp_complex_t *m = mb->msc_cov[k];
            const float dii = m[i * nmic + i].a, drr = m[r * nmic + r].a;
            // Without power on both sides the quotient has no meaning, or no finite value, so the
            // bin is left out of the mean as well as the sum.
            if (dii <= 1e-12 || drr <= 1e-12)
                continue;
            const ysp_complex_t e = m[r * nmic + i];
            float c = (e.a * e.a + e.b * e.b) / (dii * drr);
            if (c < 0)
                c = 0;
            // Rounding can push the ratio slightly past its bound of 1.
            if (c > 1)
                c = 1;
            sum += c;
            ++n;
        }
        if (n > 0) {
            // Averaged within the channel first, so a channel with few usable bins weighs as much
            // as one with many.
            total += sum / (float)n;
            ++counted;
        }
    }
    if (counted > 0)
        mb->msc = total / (float)counted;
}

// Compares the channels on the sums gathered so far and moves the smoothed SNR of the chosen set.
// ysp_mask_bf_update calls it on speech frames after the decay but before adding the frame, so the
// current frame's power is not yet included.
void ysp_mask_bf_get_ref_channel_snr(ysp_mask_bf_t *mb, int is_ref_silent)
{
    const cfg_t *cfg = mb->cfg;
    const int nmic = cfg->channel;
    const int r = mb->refchannel;
    const state_set s = frame_set(mb, is_ref_silent);
    // The power sums were accumulated with the frame's mean mask as weight, and the mask sums add
    // up those same weights, so the quotient is a weighted mean. The 0.001 covers sums that are
    // still empty.
    const float a = (float)(1.0 / ((double)*s.smask_sum + 0.001));
    const float b = (float)(1.0 / ((double)*s.nmask_sum + 0.001));
    for (int i = 0; i < nmic; ++i) {
        mb->ch_spow[i] = a * s.spow_sum[i];
        mb->ch_npow[i] = b * s.npow_sum[i];
        mb->ch_snr[i] = (float)((double)mb->ch_spow[i] / ((double)mb->ch_npow[i] + 1e-9));
    }
    // Uses the reference held on entry, before a change below can take effect.
    if (is_ref_silent)
        update_msc(mb, r);
    // The strict comparison lets the lowest index win a tie.
    int h = 0;
    for (int i = 1; i < nmic; ++i)
        if (mb->ch_snr[i] > mb->ch_snr[h])
            h = i;
    float l = mb->ch_snr[r];
    if (h != r) {
        // A new channel must win by the factor snr_thresh, which stops the reference flipping
        // between near equals. At 1.05 and a reference SNR of 10, a rival at 10.4 is ignored and
        // one at 10.6 is taken. With all SNRs at zero the strict test keeps the current reference.
        // l follows the winner even when use_ref_change is off.
        if (mb->ch_snr[h] > cfg->snr_thresh * mb->ch_snr[r])
            l = mb->ch_snr[h];
        else
            h = r;
    }
    if (cfg->use_ref_change)
        mb->refchannel = h;
    // The cap limits how far one extreme ratio can pull the average, which takes 5 percent of each
    // new value: from 0, a steady 20 gives 1, then 1.95.
    if (l > 50)
        l = 50;
    *s.snr = (float)(0.05 * (double)l + 0.95 * (double)*s.snr);
}

/* The frame's five thresholds; the speech smoothing factor goes to the
 * object. */
struct thresholds {
    // Minimum mean speech mask, minimum speech and noise mask per bin, and the entropy that
    // separates speech from noise.
    float s_frame, s_bin, n_bin, En;
};

static thresholds choose_thresholds(mb_t *mb, int is_ref_silent)
{
    const cfg_t *cfg = mb->cfg;
    // With the reference active there is one fixed row, and the SNR lists are not consulted.
    if (!is_ref_silent) {
        mb->scov_alpha = cfg->scov_alpha_e;
        return {cfg->s_frame_thresh_e, cfg->s_bin_thresh_e, cfg->n_bin_thresh_e, cfg->En_thresh_e};
    }
    const int n = cfg->snr_acc_tuple_n;
    if (n <= 0) {
        mb->scov_alpha = cfg->scov_alpha;
        return {cfg->s_frame_thresh, cfg->s_bin_thresh, cfg->n_bin_thresh, cfg->En_thresh};
    }
    int j = 0;
    // Finds the first limit not below the SNR, and runs to n when all are below, which is why the
    // lists hold n + 1 entries. With limits 5 and 10, an SNR of 7 selects row 1 and 12 selects row
    // 2. The limits have to ascend for the rows to mean ranges. Written as a negated >=, the test
    // sends a NaN to the last row.
    while (j < n && !(cfg->snr_acc_tuple[j] >= mb->snr))
        ++j;
    mb->scov_alpha = cfg->scov_alpha_tuple[j];
    return {cfg->s_frame_thresh_tuple[j], cfg->s_bin_thresh_tuple[j], cfg->n_bin_thresh_tuple[j],
            cfg->En_thresh_tuple[j]};
}

// Processes one frame: x[i] is the spectrum of channel i with nbin bins. Decay comes first, then
// the thresholds, the frame class and finally the additions; the class relies on the SNR left by
// earlier frames.
void ysp_mask_bf_update(ysp_mask_bf_t *mb, ysp_complex_t **x, int is_ref_silent)
{
    const cfg_t *cfg = mb->cfg;
    const int nbin = cfg->nbin, nmic = cfg->channel;
    const int lo = cfg->low_bin, hi = cfg->high_bin;
    for (int i = 0; i < nmic; ++i) {
        float sp = 0, np = 0;
        for (int k = lo; k < hi; ++k) {
            const float p = x[i][k].b * x[i][k].b + x[i][k].a * x[i][k].a;
            // Filled only inside the statistics band; entries outside it keep the zeros from
            // reset.
            mb->pow[i][k] = p;
            sp += p * mb->smask[k];
            np += mb->nmask[k] * p;
        }
        mb->spow[i] = sp;
        mb->npow[i] = np;
    }
    float ms = 0, mn = 0;
    for (int k = lo; k < hi; ++k) {
        ms += mb->smask[k];
        mn += mb->nmask[k];
    }
    ms /= (float)(hi - lo);
    mn /= (float)(hi - lo);
    for (int k = 0; k < nbin; ++k) {
        // Raising to the channel count pushes undecided masks down: 0.9 with four channels becomes
        // 0.6561, while 1 stays 1.
        mb->smask_pow[k] = powf(mb->smask[k], (float)nmic);
        mb->nmask_pow[k] = powf(mb->nmask[k], (float)nmic);
    }
    float en = 0;
    for (int i = 0; i < nmic; ++i) {
        for (int k = 0; k < nbin; ++k)
            mb->tmp[k] = {x[i][k].a * mb->smask[k], x[i][k].b * mb->smask[k]};
        const float e = ysp_mask_bf_entropy(mb, mb->tmp);
        // The lowest entropy wins, so one channel with a clearly structured masked spectrum is
        // enough for the frame to count as speech.
        if (i == 0 || e < en)
            en = e;
    }

    const state_set s = frame_set(mb, is_ref_silent);
    // Sums fade only while their mask total exceeds its threshold, so a long pause leaves a small
    // remainder instead of wearing them down to nothing. At zeta 0.97, frames that each add 0.3
    // settle near 0.3 / 0.03 = 10. Power and mask sums share the factor, which leaves their ratio
    // unchanged.
    const float sf = *s.smask_sum > cfg->s_power_thresh ? cfg->zeta : 1.0f;
    const float nf = *s.nmask_sum > cfg->n_power_thresh ? cfg->zeta : 1.0f;
    for (int i = 0; i < nmic; ++i) {
        s.spow_sum[i] *= sf;
        s.npow_sum[i] *= nf;
    }
    *s.smask_sum *= sf;
    *s.nmask_sum *= nf;
    const thresholds t = choose_thresholds(mb, is_ref_silent);

    memset(mb->sbin_sel, 0, sizeof(int) * nbin);
    memset(mb->nbin_sel, 0, sizeof(int) * nbin);
    // Both measures must agree for a clear verdict. With thresholds 0.1 and 19.2, a mean mask of
    // 0.2 and entropy 18 is speech; 0.05 and 19.4 is noise and flags every bin; 0.2 and 19.4 is
    // mixed, where only bins with a strong noise mask are flagged.
    if (ms > t.s_frame && en < t.En) {
        ysp_mask_bf_get_ref_channel_snr(mb, is_ref_silent);
        mb->speech_frame = 1;
        for (int k = 0; k < nbin; ++k)
            mb->sbin_sel[k] = mb->smask[k] > t.s_bin;
    } else if (ms <= t.s_frame && en >= t.En) {
        mb->speech_frame = 0;
        for (int k = 0; k < nbin; ++k)
            mb->nbin_sel[k] = 1;
    } else {
        mb->speech_frame = 0;
        for (int k = 0; k < nbin; ++k)
            mb->nbin_sel[k] = mb->nmask[k] > t.n_bin;
    }

    // A speech frame in which no bin passes s_bin adds nothing. Power and mask total grow under
    // the same condition and with the same weight, as the mean in ysp_mask_bf_get_ref_channel_snr
    // requires.
    if (ysp_int_sum(mb->sbin_sel, nbin) > 0) {
        for (int i = 0; i < nmic; ++i)
            s.spow_sum[i] += ms * mb->spow[i];
        *s.smask_sum += ms;
    }
    // The flags of the other class were cleared above, so a frame adds to the speech sums or to
    // the noise sums, not to both.
    if (ysp_int_sum(mb->nbin_sel, nbin) > 0) {
        for (int i = 0; i < nmic; ++i)
            s.npow_sum[i] += mn * mb->npow[i];
        *s.nmask_sum += mn;
    }
}
