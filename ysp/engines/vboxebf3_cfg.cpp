/*
 * Life cycle of the engine's configuration: defaults, values read from a text section, derived
 * values, and release. A load runs init, update_local and then one of the two updates, which both
 * end in derive. Up to derive the band edges are in hertz; derive turns them into bin numbers in
 * the same fields, so it must run once per load and after the text has been read. Functions return
 * 0 on success and non-zero on failure, and a failure leaves the fields already changed as they
 * are. Lists and tables belong to the configuration and go in clean, while engines only borrow the
 * whole.
 */
#include "ysp/engines/vboxebf3_cfg.h"

#include <math.h>

#include "ysp/core/alloc.h"
#include "ysp/core/rowarray.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vbox_cfg.h"

using cfg_t = ysp_vboxebf3_cfg_t;

int ysp_vboxebf3_cfg_init(cfg_t *c)
{
    // The post-filter defaults go in first, so a field that is also set below ends with the value
    // given here.
    ysp_vbox_cfg_postfilter_init(c);
    c->wins = 1024;
    c->rate = 16000;
    c->mchannel = 8;
    c->schannel = 2;
    c->t_mic_in_scale = 1;
    c->t_sp_in_scale = 1;
    c->in_scale = 1.0f;
    c->theta = 180.0f;
    c->gbias2 = 1.0f;
    c->mask_w_thresh = 0.02f;
    c->mask_w_cnt = 40;
    // A negative threshold turns the mask gate of the echo trade-off off; from 0 up, bins whose
    // mask does not exceed it take echo_bfmu2.
    c->gf_bfmu_thresh = -1.0f;
    c->bfflush_cnt = 1;
    c->bfmu = 1.0f;
    c->bfmu2 = 1.0f;
    c->echo_bfmu = 1.0f;
    c->echo_bfmu2 = 1.0f;
    // Band edges are in hertz here and in the text; derive converts them to bins.
    c->clip_e = 8000;
    c->bf_clip_e = 8000;
    // 0 means no mask history, and then the trade-off is not scaled by the smoothed mask.
    c->n_mask_mu = 4;
    c->mu_t_alpha = 0.5f;
    c->mu_f_alpha = 0.8f;
    c->mu_mask_e = 1000;
    c->bf_alpha = 1.0f;
    // In fixed units of the entropy measure. With the reference silent, a hop below 20 opens the
    // gate for mu_entropy_cnt hops; a value of 0 or less keeps the gate from ever opening.
    c->mu_entropy_thresh = 20.0f;
    c->mu_entropy_cnt = 20;
    c->trick1_clip_s = 150;
    c->trick1_clip_s_e = 150;
    c->trick1_clip_e = 3500;
    c->trick1_clip_e_e = 3500;
    // Length of the fade after speech, in hops. With 5, the hops after the last speech hop are
    // scaled by (4/5)^2 = 0.64, then 0.36, 0.16, 0.04 and 0, and from there on by trick1_scale.
    c->trick1_cnt = 5;
    c->trick1_cnt_e = 5;
    c->trick1_thresh = 10.0f;
    c->trick1_thresh_e = 10.0f;
    c->trick1_scale = 0.001f;
    c->trick1_scale_e = 0.001f;
    c->trick1_entropy_thresh = 40.0f;
    // These two edges stay in hertz for good, because the entropy function converts them itself:
    // at 1024 points and 16000 Hz, 250 to 3500 becomes bins 16 to 224.
    c->trick1_entropy_clip_s = 250;
    c->trick1_entropy_clip_e = 3500;
    c->spenr_thresh = 100.0f;
    c->spenr_cnt = 10;
    c->micenr_thresh = 300.0f;
    c->micenr_cnt = 10;
    c->gc_cnt = 10;
    c->eng_scale = 1.0f;
    c->eng_sp_scale = 1.0f;
    c->eng_thresh = 5000.0f;
    c->eng_cnt = 20;
    c->gc_gain = 50000.0f;
    c->pre_clip_s = 4000;
    c->pre_clip_e = 8000;
    c->pre_pow_ratio = 2.0f;
    c->pre_mul_ratio = 2.0f;
    c->de_clip_e = 8000;
    c->de_thresh = 10000.0f;
    c->de_alpha = 1.0f;
    c->sym = 0.01f;
    c->cnon_clip_e = 8000;
    c->max_out = 32700.0f;
    c->out_agc_level = -1;
    c->limiter_thresh = 0.9f;
    c->one_align_cnt = 10;
    c->one_max_tm = 200;
    c->one_align_tm = 40;
    c->vad_thresh = 0.08f;
    c->vad_cnt = 20;
    c->vad_clip_s = 150;
    c->vad_clip_e = 3000;
    c->use_erlssingle = 1;
    // RLS is on by default and ranks before Kalman, so a configuration that wants the Kalman
    // canceller must also switch use_rls off. NLMS ranks first and needs no such step.
    c->use_rls = 1;
    c->use_efftsbf = 1;
    c->use_jmmse = 1;
    c->use_nsgainnet = 1;
    c->use_mul_mask = 1;
    c->use_mul_echo_mask = 1;
    c->use_limiter = 1;
    // The nested configurations get their own defaults before any text is read, since update_local
    // only overlays the sections it finds.
    ysp_bankfeat_cfg_init(&c->bankfeat);
    ysp_rls_cfg_init(&c->echo_rls);
    ysp_nlms_cfg_init(&c->echo_nlms);
    ysp_kalman_cfg_init(&c->echo_kalman);
    ysp_bf_cfg_init(&c->bf);
    ysp_mask_bf_cfg_init(&c->mask_bf);
    ysp_covm_cfg_init(&c->covm);
    ysp_covm_cfg_init(&c->echo_covm);
    ysp_jmmse_cfg_init(&c->jmmse);
    ysp_jmmse_cfg_init(&c->jmmse2);
    ysp_jmmse_cfg_init(&c->mul_jmmse);
    jrn_ahs_gain_controller_cfg_init(&c->gc);
    ysp_equalizer_cfg_init(&c->eq);
    ysp_maskssl_cfg_init(&c->maskssl);
    ysp_maskssl2_cfg_init(&c->maskssl2);
    return 0;
}

// Releases what the configuration owns, not the structure itself. eq_fn is left alone because it
// is a stored pointer to the section's text, not a copy.
int ysp_vboxebf3_cfg_clean(cfg_t *c)
{
    // Addresses of the fields, not their values, so that the loops can null the fields themselves
    // after freeing them.
    int **ints[] = {&c->mic_channel, &c->mic_channel2, &c->sp_channel, &c->mul_skip_channel,
                    &c->mul_skip_mic};
    float **floats[] = {&c->compsamp, &c->freq_mask, &c->mic_scale, &c->eq_gains};
    for (int **p : ints) {
        free(*p);
        *p = nullptr;
    }
    for (float **p : floats) {
        free(*p);
        *p = nullptr;
    }
    // Freed by the row count stored with the table; nmicchannel may have been read anew since the
    // table was built.
    ysp_complex_delete_p2(c->comp_filter, c->ncomp_filter);
    c->comp_filter = nullptr;
    ysp_vbox_levels_t lv = ysp_vbox_levels_of(c);
    ysp_vbox_levels_free(&lv);
    ysp_vbox_models_free(c);
    ysp_bankfeat_cfg_clean(&c->bankfeat);
    ysp_rls_cfg_clean(&c->echo_rls);
    ysp_nlms_cfg_clean(&c->echo_nlms);
    ysp_kalman_cfg_clean(&c->echo_kalman);
    ysp_bf_cfg_clean(&c->bf);
    ysp_mask_bf_cfg_clean(&c->mask_bf);
    ysp_covm_cfg_clean(&c->covm);
    ysp_covm_cfg_clean(&c->echo_covm);
    ysp_jmmse_cfg_clean(&c->jmmse);
    ysp_jmmse_cfg_clean(&c->jmmse2);
    ysp_jmmse_cfg_clean(&c->mul_jmmse);
    jrn_ahs_gain_controller_cfg_clean(&c->gc);
    ysp_equalizer_cfg_clean(&c->eq);
    ysp_maskssl_cfg_clean(&c->maskssl);
    ysp_maskssl2_cfg_clean(&c->maskssl2);
    return 0;
}

// Overlays the plain keys of the section on the current values. It has to run before the lists,
// the equaliser and the byte limits, which use wins, rate and the switches.
static void read_scalars(cfg_t *c, ysp_local_cfg_t *s)
{
// The key is the field's own name, turned into a string by #k, so renaming a field also renames
// the key in configuration files.
#define INT_KEY(k) ysp_cfg_value_int(s, #k, &c->k)
#define FLOAT_KEY(k) ysp_cfg_value_float(s, #k, &c->k)
// The current value is passed as the fallback, so an absent key keeps the default.
#define SWITCH_KEY(k) c->k = ysp_cfg_value_switch(s, #k, c->k)
// Keeps the returned pointer without copying, so the section must live as long as the name is
// used. The do/while wrapper makes the macro a single statement.
#define NAME_KEY(k)                                                                                          \
    do {                                                                                                     \
        if (const char *v = ysp_cfg_value(s, #k))                                                            \
            c->k = v;                                                                                        \
    } while (0)
    INT_KEY(wins);
    INT_KEY(rate);
    INT_KEY(channel);
    INT_KEY(nbfchannel);
    INT_KEY(refchannel);
    INT_KEY(mchannel);
    INT_KEY(schannel);
    INT_KEY(t_mic_in_scale);
    INT_KEY(t_sp_in_scale);
    FLOAT_KEY(in_scale);
    FLOAT_KEY(theta);
    FLOAT_KEY(phi);
    FLOAT_KEY(gbias_e);
    FLOAT_KEY(gbias2);
    FLOAT_KEY(mask_w_thresh);
    INT_KEY(mask_w_cnt);
    INT_KEY(gf_mask_cnt);
    FLOAT_KEY(gf_bfmu_thresh);
    INT_KEY(bfflush_cnt);
    FLOAT_KEY(bfmu);
    FLOAT_KEY(bfmu2);
    FLOAT_KEY(echo_bfmu);
    FLOAT_KEY(echo_bfmu2);
    INT_KEY(clip_s);
    INT_KEY(clip_e);
    INT_KEY(bf_clip_s);
    INT_KEY(bf_clip_e);
    INT_KEY(n_mask_mu);
    FLOAT_KEY(mu_t_alpha);
    FLOAT_KEY(mu_f_alpha);
    INT_KEY(mu_mask_s);
    INT_KEY(mu_mask_e);
    FLOAT_KEY(bf_alpha);
    FLOAT_KEY(mu_entropy_thresh);
    INT_KEY(mu_entropy_cnt);
    INT_KEY(trick1_clip_s);
    INT_KEY(trick1_clip_s_e);
    INT_KEY(trick1_clip_e);
    INT_KEY(trick1_clip_e_e);
    INT_KEY(trick1_cnt);
    INT_KEY(trick1_cnt_e);
    FLOAT_KEY(trick1_thresh);
    FLOAT_KEY(trick1_thresh2);
    FLOAT_KEY(trick1_thresh_e);
    FLOAT_KEY(trick1_scale);
    FLOAT_KEY(trick1_scale_e);
    FLOAT_KEY(trick1_entropy_thresh);
    INT_KEY(trick1_entropy_clip_s);
    INT_KEY(trick1_entropy_clip_e);
    FLOAT_KEY(spenr_thresh);
    INT_KEY(spenr_cnt);
    FLOAT_KEY(micenr_thresh);
    INT_KEY(micenr_cnt);
    FLOAT_KEY(gc_min_thresh);
    FLOAT_KEY(echo_gc_min_thresh);
    INT_KEY(gc_cnt);
    FLOAT_KEY(eng_scale);
    FLOAT_KEY(eng_sp_scale);
    // A float field whose text goes through the integer reader, which is why FLOAT_KEY is not used
    // here.
    if (const char *v = ysp_cfg_value(s, "eng_thresh"))
        c->eng_thresh = (float)ysp_cfg_atoi(v);
    INT_KEY(eng_cnt);
    FLOAT_KEY(gc_gain);
    NAME_KEY(eq_fn);
    INT_KEY(pre_clip_s);
    INT_KEY(pre_clip_e);
    FLOAT_KEY(pre_pow_ratio);
    FLOAT_KEY(pre_mul_ratio);
    INT_KEY(de_clip_s);
    INT_KEY(de_clip_e);
    FLOAT_KEY(de_thresh);
    FLOAT_KEY(de_alpha);
    FLOAT_KEY(sym);
    INT_KEY(cnon_clip_s);
    INT_KEY(cnon_clip_e);
    FLOAT_KEY(max_out);
    INT_KEY(out_agc_level);
    FLOAT_KEY(limiter_thresh);
    INT_KEY(min_align_tm);
    INT_KEY(max_align_tm);
    INT_KEY(global_align_cnt);
    INT_KEY(sub_align_cnt);
    INT_KEY(one_align_cnt);
    INT_KEY(one_max_tm);
    INT_KEY(one_align_tm);
    FLOAT_KEY(vad_thresh);
    INT_KEY(vad_cnt);
    INT_KEY(vad_delay);
    INT_KEY(vad_clip_s);
    INT_KEY(vad_clip_e);

    SWITCH_KEY(use_rls);
    SWITCH_KEY(use_nlms);
    SWITCH_KEY(use_kalman);
    SWITCH_KEY(use_erlssingle);
    SWITCH_KEY(use_firstds);
    SWITCH_KEY(use_echocovm);
    SWITCH_KEY(use_nsgainnet);
    SWITCH_KEY(use_gsigmoid);
    SWITCH_KEY(use_fftsbf);
    SWITCH_KEY(use_efftsbf);
    SWITCH_KEY(use_mul_mask);
    SWITCH_KEY(use_mul_echo_mask);
    SWITCH_KEY(use_mask_w_mean);
    SWITCH_KEY(use_mask_bf);
    SWITCH_KEY(use_fixtheta);
    SWITCH_KEY(use_simple_bf);
    SWITCH_KEY(use_trick1);
    SWITCH_KEY(use_jmmse);
    SWITCH_KEY(use_jmmse2);
    SWITCH_KEY(use_mul_jmmse);
    SWITCH_KEY(use_gc);
    SWITCH_KEY(use_agcmean);
    SWITCH_KEY(use_freq_mask);
    SWITCH_KEY(use_in_eq);
    SWITCH_KEY(use_out_eq);
    SWITCH_KEY(use_freq_preemph);
    c->use_cnon = ysp_engine_cfg_odd(s, "use_cnon", c->use_cnon);
    SWITCH_KEY(use_eq);
    SWITCH_KEY(use_limiter);
    SWITCH_KEY(use_bs_win);
    SWITCH_KEY(use_maskssl);
    SWITCH_KEY(use_maskssl2);
    SWITCH_KEY(use_ssl_delay);
    SWITCH_KEY(use_sp_align);
    SWITCH_KEY(use_mic_scale);
    SWITCH_KEY(use_mul_bf);
    SWITCH_KEY(use_mul_echo_bf);
    SWITCH_KEY(use_mul_out);
#undef INT_KEY
#undef FLOAT_KEY
#undef SWITCH_KEY
#undef NAME_KEY
}

/* eq_gains from eq_fn, one gain per bin. A short file is padded with 1
 * (no change), since the engine reads a gain for every bin. */
static int read_eq(cfg_t *c)
{
    // Called only when an input or output equaliser is switched on, so a missing name is an error
    // and not a reason to skip.
    if (!c->eq_fn) {
        ysp_debug("eq_fn is not set\n");
        return -1;
    }
    int n = 0;
    // The buffer is owned here from now on: it either becomes eq_gains or is freed on the way out.
    float *v = ysp_file_read_float(c->eq_fn, &n);
    if (!v) {
        ysp_debug("eq_fn %s cannot be read\n", c->eq_fn);
        return -1;
    }
    const int nbin = c->wins / 2 + 1;
    // A wrong length is reported but accepted; the padding below makes a short file usable.
    if (n != nbin)
        ysp_debug("eq_len is not equal to wins/2+1\n");
    // The larger of the two lengths. At wins 1024 there are 513 bins: a file of 400 values gives
    // 513 gains with 400 to 512 set to 1, while one of 600 values keeps all 600.
    const int len = n > nbin ? n : nbin;
    // A file that is long enough is adopted as it is, without a copy; g then equals v and must not
    // be freed.
    float *g = len > n ? ysp_zalloc<float>(len) : v;
    if (!g) {
        free(v);
        ysp_debug("no memory for %d eq gains\n", len);
        return -1;
    }
    if (g != v) {
        for (int k = 0; k < len; ++k)
            g[k] = k < n ? v[k] : 1.0f;
        free(v);
    }
    // The old gains go only once the new ones are complete, so the earlier failures leave eq_gains
    // and eq_len matching.
    free(c->eq_gains);
    c->eq_gains = g;
    c->eq_len = len;
    return 0;
}

// Reads one text section over the current values. The order matters: scalars first, then channel
// lists, nested sections, and last the lists whose lengths are checked against them.
int ysp_vboxebf3_cfg_update_local(cfg_t *c, ysp_local_cfg_t *s)
{
    read_scalars(c, s);
    ysp_vbox_cfg_postfilter_keys(c, s);
    // Milliseconds to bytes of 16-bit samples: 40 ms at 16000 Hz is 2 * 16000 * 40 / 1000 = 1280
    // bytes. The product is unsigned, so a large value wraps instead of being undefined signed
    // overflow.
    c->min_align_bytes = (int)(2u * (unsigned)c->rate * (unsigned)c->min_align_tm / 1000u);
    c->max_align_bytes = (int)(2u * (unsigned)c->rate * (unsigned)c->max_align_tm / 1000u);

    // Stays -1 when the key is absent, which tells a missing second list from one that is too
    // short.
    int nmic2 = -1;
    if (ysp_vbox_cfg_ints(s, "mic_channel", &c->mic_channel, &c->nmicchannel) ||
        ysp_vbox_cfg_ints(s, "mic_channel2", &c->mic_channel2, &nmic2) ||
        ysp_vbox_cfg_ints(s, "sp_channel", &c->sp_channel, &c->nspchannel) ||
        ysp_vbox_cfg_ints(s, "mul_skip_channel", &c->mul_skip_channel, &c->nmul_skip_channel))
        return -1;
    // The count of the second list is not kept: the engine walks it by nmicchannel, so it only has
    // to be at least that long.
    if (nmic2 >= 0 && ysp_vbox_cfg_at_least("mic_channel2", nmic2, c->nmicchannel))
        return -1;

    int ret;
    // The chain stops at the first failure and ret carries that section's own code to the caller.
    if ((ret = ysp_vbox_cfg_sub(s, "bankfeat", &c->bankfeat, ysp_bankfeat_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_rls", &c->echo_rls, ysp_rls_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_nlms", &c->echo_nlms, ysp_nlms_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_kalman", &c->echo_kalman, ysp_kalman_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "bf", &c->bf, ysp_bf_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "mask_bf", &c->mask_bf, ysp_mask_bf_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "covm", &c->covm, ysp_covm_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_covm", &c->echo_covm, ysp_covm_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_jmmse(c, s, "jmmse", &c->jmmse)) ||
        (ret = ysp_vbox_cfg_jmmse(c, s, "jmmse2", &c->jmmse2)) ||
        (ret = ysp_vbox_cfg_jmmse(c, s, "mul_jmmse", &c->mul_jmmse)) ||
        (ret = ysp_vbox_cfg_sub(s, "gc", &c->gc, jrn_ahs_gain_controller_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "eq", &c->eq, ysp_equalizer_cfg_update_local)))
        return ret;

    if ((c->use_in_eq || c->use_out_eq) && read_eq(c))
        return -1;

    if ((ret = ysp_vbox_cfg_localisers(c, s)))
        return ret;

    /* The remaining lists are found from the "maskssl2" sub-section up;
     * without one they keep their defaults. */
    ysp_local_cfg_t *lists = ysp_local_cfg_find_lc(s, "maskssl2", 8);
    if (!lists)
        return 0;
    // The expected length is the band count, so the bankfeat section must have been read by now.
    if (ysp_vbox_cfg_freq_mask(lists, c->use_freq_mask, c->bankfeat.nb_bands, &c->freq_mask, &c->nfreq_mask))
        return -1;
    if (c->use_mic_scale) {
        int n = 0;
        if (ysp_vbox_cfg_floats(lists, "mic_scale", &c->mic_scale, &n))
            return -1;
        // An absent list stays null and passes. Unlike compsamp, a list that is present must match
        // the microphone count exactly.
        if (c->mic_scale && n != c->nmicchannel) {
            ysp_debug("mic_scale and nmicchannel must have the same length\n");
            return -1;
        }
    }
    // The length is checked later, when the phase table is built.
    if (ysp_vbox_cfg_floats(lists, "compsamp", &c->compsamp, &c->ncompsamp))
        return -1;
    ysp_vbox_levels_t lv = ysp_vbox_levels_of(c);
    return ysp_vbox_levels_read(lists, &lv);
}

// Builds a linear phase per microphone that delays its spectrum by compsamp[i] samples, fractions
// included. Call it again after changing compsamp, wins or the microphone count; compsamp must be
// set.
int ysp_vboxebf3_cfg_update_comp_filter(cfg_t *c)
{
    // Guards the reads of compsamp below, which run over all microphones; extra entries are
    // ignored.
    if (ysp_vbox_cfg_at_least("compsamp", c->ncompsamp, c->nmicchannel))
        return -1;
    for (int i = 0; i < c->nmicchannel; ++i) {
        if (c->compsamp[i] > 1.0f) {
            ysp_debug("compsamper>1 not supported\n");
            return -1;
        }
    }
    const int nbin = c->wins / 2 + 1;
    if (nbin < 1) {
        ysp_debug("wins %d gives no bins\n", c->wins);
        return -1;
    }
    ysp_complex_t **f = ysp_complex_new_p2(c->nmicchannel, nbin);
    if (!f) {
        ysp_debug("no memory for %d x %d phases\n", c->nmicchannel, nbin);
        return -1;
    }
    const double step = 1.0 / c->wins;
    for (int i = 0; i < c->nmicchannel; ++i) {
        const double d = c->compsamp[i];
        for (int k = 0; k < nbin; ++k) {
            // k * step is the bin's frequency in cycles per sample, from 0 to 0.5. A delay of 0.5
            // at bin 512 of 1024 gives an angle of pi/2, so the factor is 0 - 1i.
            const double angle = 2.0 * 3.14159265358979323846 * d * (k * step);
            f[i][k].a = (float)cos(angle);
            f[i][k].b = (float)-sin(angle);
        }
    }
    // The old table is released with its old row count before ncomp_filter changes; the other
    // order would free it by the wrong count.
    ysp_complex_delete_p2(c->comp_filter, c->ncomp_filter);
    c->comp_filter = f;
    c->ncomp_filter = c->nmicchannel;
    return 0;
}

/* The echo filter the engine runs: the first of NLMS, RLS and Kalman. */
static int update_echo(cfg_t *c)
{
    if (c->use_nlms || c->use_rls)
        return ysp_vbox_cfg_echo_filter(c);
    if (c->use_kalman) {
        // The filter's own configuration needs the microphone count before its update runs.
        c->echo_kalman.nmicchannel = c->nmicchannel;
        return ysp_kalman_cfg_update(&c->echo_kalman);
    }
    // Running without an echo filter is allowed and not an error.
    return 0;
}

/* Flags of the microphones whose channel mul_skip_channel lists. */
static int update_mul_skip(cfg_t *c)
{
    // One zeroed flag per microphone, indexed like mic_channel.
    int *flag = ysp_zalloc<int>(c->nmicchannel);
    if (!flag) {
        ysp_debug("no memory for %d flags\n", c->nmicchannel);
        return -1;
    }
    int sum = 0;
    for (int i = 0; i < c->nmicchannel; ++i) {
        // Compares channel numbers, not microphone indices. The OR makes a repeated entry count
        // once: microphones on channels 4, 5, 6 with a skip list of 6, 6 give flags 0, 0, 1 and a
        // sum of 1.
        for (int j = 0; j < c->nmul_skip_channel; ++j)
            flag[i] |= c->mul_skip_channel[j] == c->mic_channel[i];
        sum += flag[i];
    }
    free(c->mul_skip_mic);
    c->mul_skip_mic = flag;
    c->nmul_skip_mic = sum;
    return 0;
}

/* The derived values on both paths; loader is the pack's on the pack path. */
static int derive(cfg_t *c, ysp_source_loader_t *loader)
{
    // The frame must hold at least the microphones and references: 8 and 2 raise a channel count
    // of 0 to 10. A larger count is kept, as frames may carry channels the engine does not use.
    if (c->channel < c->nmicchannel + c->nspchannel)
        c->channel = c->nmicchannel + c->nspchannel;
    // 0 stands for beamforming over all microphones.
    if (c->nbfchannel == 0)
        c->nbfchannel = c->nmicchannel;
    // The channel counts are copied into the nested configurations before their updates below work
    // from them.
    c->bf.nmic = c->nbfchannel;
    if (c->use_mask_bf)
        ysp_mask_bf_cfg_set_channel(&c->mask_bf, c->nbfchannel);
    if (update_mul_skip(c))
        return -1;
    if (ysp_vbox_models_load(c, loader))
        return -1;

    int ret;
    // Apart from the echo filter, these updates run whatever the switches say, so a bad section
    // can fail the load even when its block is off.
    if ((ret = ysp_bankfeat_cfg_update(&c->bankfeat)) || (ret = ysp_covm_cfg_update(&c->covm)) ||
        (ret = ysp_covm_cfg_update(&c->echo_covm)) || (ret = ysp_bf_cfg_update(&c->bf)) ||
        (ret = ysp_mask_bf_cfg_update(&c->mask_bf)) || (ret = update_echo(c)) ||
        (ret = ysp_jmmse_cfg_update(&c->jmmse)) || (ret = ysp_jmmse_cfg_update(&c->jmmse2)) ||
        (ret = ysp_jmmse_cfg_update(&c->mul_jmmse)) || (ret = jrn_ahs_gain_controller_cfg_update(&c->gc)) ||
        (ret = ysp_equalizer_cfg_update(&c->eq)))
        return ret;
    if ((ret = ysp_vbox_cfg_localisers_update(c, loader)))
        return ret;

    // The fields are converted in place, so a second pass would treat bins as hertz. A new band
    // edge needs an entry here; the two trick1_entropy_clip fields are left out because they stay
    // in hertz.
    int *const hz[] = {&c->clip_s,        &c->clip_e,          &c->bf_clip_s,     &c->bf_clip_e,
                       &c->cnon_clip_s,   &c->cnon_clip_e,     &c->de_clip_s,     &c->de_clip_e,
                       &c->mu_mask_s,     &c->mu_mask_e,       &c->pre_clip_s,    &c->pre_clip_e,
                       &c->trick1_clip_s, &c->trick1_clip_s_e, &c->trick1_clip_e, &c->trick1_clip_e_e,
                       &c->vad_clip_s,    &c->vad_clip_e};
    // At wins 1024 and rate 16000 a bin is 15.625 Hz wide, so 4000 becomes 256 and 8000 becomes
    // 512.
    ysp_vbox_cfg_hz_bins(hz, (int)(sizeof hz / sizeof hz[0]), c->wins, c->rate);
    c->max_out = ysp_engine_max_out(c->out_agc_level, c->max_out);
    // compsamp is optional; without it no phase table is built.
    if (c->compsamp && ysp_vboxebf3_cfg_update_comp_filter(c))
        return -1;
    ysp_vbox_levels_t lv = ysp_vbox_levels_of(c);
    return ysp_vbox_levels_fill(&lv);
}

int ysp_vboxebf3_cfg_update(cfg_t *c)
{
    return derive(c, nullptr);
}

int ysp_vboxebf3_cfg_update2(cfg_t *c, ysp_source_loader_t *loader)
{
    // Set before deriving, so the helpers that receive c can see it, and it stays set if one of
    // them fails.
    c->loaded_from_pack = 1;
    return derive(c, loader);
}

// The helper gets the four steps as template arguments. The result hangs on a main configuration
// and must be released with ysp_vboxebf3_cfg_delete.
ysp_vboxebf3_cfg_t *ysp_vboxebf3_cfg_new(const char *path)
{
    return ysp_vbox_cfg_new<cfg_t, ysp_vboxebf3_cfg_init, ysp_vboxebf3_cfg_clean,
                            ysp_vboxebf3_cfg_update_local, ysp_vboxebf3_cfg_update>(path);
}

// Releases the main configuration that c belongs to, so c is invalid afterwards; null is accepted
// and gives 0. Delete the engines built from c first, since they keep a pointer to it.
int ysp_vboxebf3_cfg_delete(cfg_t *c)
{
    return c ? ysp_main_cfg_delete(c->main_cfg) : 0;
}

// Same steps as the text path but with update2 as the last one, which passes the pack's loader on
// to the models and localisers.
ysp_vboxebf3_cfg_t *ysp_vboxebf3_cfg_new_bin(const char *pack_path)
{
    return ysp_vbox_cfg_new_bin<cfg_t, ysp_vboxebf3_cfg_init, ysp_vboxebf3_cfg_clean,
                                ysp_vboxebf3_cfg_update_local, ysp_vboxebf3_cfg_update2>(pack_path);
}

// For configurations from ysp_vboxebf3_cfg_new_bin only: the owner here is mbin_cfg, not main_cfg,
// so the two delete functions are not interchangeable.
int ysp_vboxebf3_cfg_delete_bin(cfg_t *c)
{
    return c ? ysp_mbin_cfg_delete(c->mbin_cfg) : 0;
}
