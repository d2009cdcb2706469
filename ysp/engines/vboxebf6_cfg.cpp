/*
 * Fills, reads, derives and frees the configuration record of one voice engine. A record takes its
 * defaults first, then the keys of a section, and then one derive pass that loads the models and
 * turns the raw values into what the engine uses. The text path and the pack path share all of
 * this and differ only in the loader handed to derive and in the object that owns the record.
 * Sub-configurations live inside the record, so init, reading, update and clean each pass through
 * them too. Zero means success throughout, and errors are passed up without undoing what was
 * already stored.
 */
#include "ysp/engines/vboxebf6_cfg.h"

#include <initializer_list>

#include "ysp/core/alloc.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vbox_cfg.h"

using cfg_t = ysp_vboxebf6_cfg_t;

// Assigns defaults field by field and does not clear the record itself. A field set neither here
// nor by one of the init calls keeps what the memory held on entry. The result is always 0, since
// the return values of the nested inits are not looked at.
int ysp_vboxebf6_cfg_init(cfg_t *c)
{
    // Runs first so that an assignment below wins wherever both touch the same field.
    ysp_vbox_cfg_postfilter_init(c);
    c->wins = 1024;
    c->rate = 16000;
    c->theta = 180.0f;
    c->leak_frame = 1;
    c->leak_scale = 1.5f;
    c->bfflush_cnt = 1;
    c->bfmu = 1.0f;
    c->echo_bfmu = 1.0f;
    c->echo_bfmu2 = 1.0f;
    // Band edges are still in Hz at this point. With the default 1024-sample frame at 16000 Hz a
    // bin is 15.625 Hz wide, so 8000 Hz corresponds to bin 512, the last of the 513 bins.
    c->clip_e = 8000;
    c->spenr_thresh = 100.0f;
    c->spenr_cnt = 10;
    c->spenr_thresh2 = 10000.0f;
    c->spenr_cnt2 = 1000;
    c->micenr_thresh = 300.0f;
    c->micenr_cnt = 10;
    c->entropy_thresh = 3.5f;
    c->entropy_cnt = 40;
    c->entropy_in_cnt = 40;
    c->entropy_scale = 1.0f;
    c->entropy_in_scale = 1.0f;
    c->denoise_mdl_scale = 1.0f;
    c->aec_mdl_scale = 1.0f;
    c->denoise_clip_e = 8000;
    c->aec_clip_e = 8000;
    c->denoise_alg_scale = 1.0f;
    c->denoise_alg_scale2 = 1.0f;
    c->denoise_alg_scale3 = 1.0f;
    c->aec_alg_scale = 1.0f;
    c->aec_alg_scale2 = 1.0f;
    c->aec_alg_scale3 = 1.0f;
    c->denoise_alg_alpha = 0.1f;
    c->aec_alg_alpha = 0.1f;
    c->alg_alpha = -1.0f;
    c->jmmse_mask_scale = 1.0f;
    c->gc_cnt = 10;
    c->b_agc_scale = 1;
    c->gc_gain = 50000.0f;
    // By the same scale 4000 Hz corresponds to bin 256, so the default pre-emphasis band is the
    // upper half of the spectrum.
    c->pre_clip_s = 4000;
    c->pre_clip_e = 8000;
    c->pre_pow_ratio = 2.0f;
    c->pre_mul_ratio = 2.0f;
    c->sym = 0.01f;
    c->max_out = 32700.0f;
    c->out_agc_level = -1;
    c->limiter_thresh = 0.9f;
    c->max_1 = 32000;
    c->min_1 = -32000;
    c->max_2 = 30000;
    c->min_2 = -30000;
    c->f_win = 128;
    c->scale = 1;
    c->use_erlssingle = 1;
    c->use_rls = 1;
    c->use_efftsbf = 1;
    c->use_jmmse = 1;
    c->use_jmmse2 = 1;
    c->use_jmmse3 = 1;
    c->use_jmmse4 = 1;
    c->use_jmmse5 = 1;
    c->use_nsgainnet = 1;
    c->use_denoise_mdl = 1;
    c->use_denoise_alg = 1;
    c->use_aec_mdl = 1;
    c->use_aec_alg = 1;
    c->use_jmmse_mask = 1;
    c->use_jmmse_state = 1;
    c->use_limiter = 1;
    ysp_bankfeat_cfg_init(&c->bankfeat);
    ysp_rls_cfg_init(&c->echo_rls);
    ysp_nlms_cfg_init(&c->echo_nlms);
    ysp_bf_cfg_init(&c->bf);
    ysp_covm_cfg_init(&c->covm);
    ysp_covm_cfg_init(&c->echo_covm);
    for (ysp_jmmse_cfg_t *j : {&c->jmmse, &c->jmmse2, &c->jmmse3, &c->jmmse4, &c->jmmse5})
        ysp_jmmse_cfg_init(j);
    jrn_ahs_gain_controller_cfg_init(&c->gc);
    ysp_equalizer_cfg_init(&c->eq);
    ysp_maskssl_cfg_init(&c->maskssl);
    ysp_maskssl2_cfg_init(&c->maskssl2);
    return 0;
}

// Releases what the record holds but not the record itself, which belongs to its loader. The
// counts beside the freed lists, such as nmicchannel, are not reset here.
int ysp_vboxebf6_cfg_clean(cfg_t *c)
{
    // Iterates over the addresses of the pointers, so each member itself is set to null. A second
    // clean then frees null, which does nothing.
    for (int **p : {&c->mic_channel, &c->mic_channel2, &c->mix_channel, &c->sp_channel}) {
        free(*p);
        *p = nullptr;
    }
    free(c->freq_mask);
    c->freq_mask = nullptr;
    ysp_vbox_levels_t lv = ysp_vbox_levels_of(c);
    ysp_vbox_levels_free(&lv);
    ysp_vbox_models_free(c);
    ysp_bankfeat_cfg_clean(&c->bankfeat);
    ysp_rls_cfg_clean(&c->echo_rls);
    ysp_nlms_cfg_clean(&c->echo_nlms);
    ysp_bf_cfg_clean(&c->bf);
    ysp_covm_cfg_clean(&c->covm);
    ysp_covm_cfg_clean(&c->echo_covm);
    for (ysp_jmmse_cfg_t *j : {&c->jmmse, &c->jmmse2, &c->jmmse3, &c->jmmse4, &c->jmmse5})
        ysp_jmmse_cfg_clean(j);
    jrn_ahs_gain_controller_cfg_clean(&c->gc);
    ysp_equalizer_cfg_clean(&c->eq);
    ysp_maskssl_cfg_clean(&c->maskssl);
    ysp_maskssl2_cfg_clean(&c->maskssl2);
    return 0;
}

// The key text is made from the field name by the # operator, so renaming a field also renames its
// key in the configuration files. Each value is written straight into the record, over the
// default.
static void read_scalars(cfg_t *c, ysp_local_cfg_t *s)
{
#define INT_KEY(k) ysp_cfg_value_int(s, #k, &c->k)
#define FLOAT_KEY(k) ysp_cfg_value_float(s, #k, &c->k)
// The switches are bit-fields, whose address cannot be taken, so the current value is passed in
// and the result assigned back. A one-bit field keeps only the lowest bit of what it is given.
#define SWITCH_KEY(k) c->k = ysp_cfg_value_switch(s, #k, c->k)
#define NAME_KEY(k)                                                                                          \
    do {                                                                                                     \
        if (const char *v = ysp_cfg_value(s, #k))                                                            \
            c->k = v;                                                                                        \
    } while (0)
    INT_KEY(wins);
    INT_KEY(rate);
    INT_KEY(channel);
    INT_KEY(nbfchannel);
    FLOAT_KEY(theta);
    FLOAT_KEY(phi);
    INT_KEY(leak_frame);
    FLOAT_KEY(leak_scale);
    INT_KEY(bfflush_cnt);
    FLOAT_KEY(bfmu);
    FLOAT_KEY(echo_bfmu);
    FLOAT_KEY(echo_bfmu2);
    INT_KEY(clip_s);
    INT_KEY(clip_e);
    FLOAT_KEY(spenr_thresh);
    INT_KEY(spenr_cnt);
    FLOAT_KEY(spenr_thresh2);
    INT_KEY(spenr_cnt2);
    FLOAT_KEY(micenr_thresh);
    INT_KEY(micenr_cnt);
    FLOAT_KEY(entropy_thresh);
    FLOAT_KEY(e_th);
    INT_KEY(entropy_cnt);
    INT_KEY(entropy_in_cnt);
    FLOAT_KEY(entropy_scale);
    FLOAT_KEY(entropy_in_scale);
    FLOAT_KEY(denoise_mdl_scale);
    FLOAT_KEY(aec_mdl_scale);
    INT_KEY(denoise_clip_s);
    INT_KEY(denoise_clip_e);
    INT_KEY(aec_clip_s);
    INT_KEY(aec_clip_e);
    FLOAT_KEY(denoise_alg_scale);
    FLOAT_KEY(denoise_alg_scale2);
    FLOAT_KEY(denoise_alg_scale3);
    FLOAT_KEY(aec_alg_scale);
    FLOAT_KEY(aec_alg_scale2);
    FLOAT_KEY(aec_alg_scale3);
    FLOAT_KEY(denoise_alg_alpha);
    FLOAT_KEY(aec_alg_alpha);
    FLOAT_KEY(alg_alpha);
    FLOAT_KEY(jmmse_mask_scale);
    FLOAT_KEY(gc_min_thresh);
    INT_KEY(gc_cnt);
    INT_KEY(b_agc_scale); /* "1.9" is 1 */
    FLOAT_KEY(gc_gain);
    INT_KEY(pre_clip_s);
    INT_KEY(pre_clip_e);
    FLOAT_KEY(pre_pow_ratio);
    FLOAT_KEY(pre_mul_ratio);
    FLOAT_KEY(sym);
    FLOAT_KEY(max_out);
    INT_KEY(out_agc_level);
    FLOAT_KEY(limiter_thresh);
    INT_KEY(max_1);
    INT_KEY(min_1);
    INT_KEY(max_2);
    INT_KEY(min_2);
    INT_KEY(f_win);
    INT_KEY(scale);

    SWITCH_KEY(use_nlms);
    SWITCH_KEY(use_rls);
    SWITCH_KEY(use_erlssingle);
    SWITCH_KEY(use_firstds);
    SWITCH_KEY(use_frame_leak);
    SWITCH_KEY(use_nsgainnet);
    SWITCH_KEY(use_gsigmoid);
    SWITCH_KEY(use_fftsbf);
    SWITCH_KEY(use_efftsbf);
    SWITCH_KEY(use_agcmean);
    SWITCH_KEY(use_freq_mask);
    SWITCH_KEY(use_fixtheta);
    SWITCH_KEY(use_echocovm);
    SWITCH_KEY(use_denoise_mdl);
    SWITCH_KEY(use_denoise_alg);
    SWITCH_KEY(use_aec_mdl);
    SWITCH_KEY(use_aec_alg);
    SWITCH_KEY(use_jmmse);
    SWITCH_KEY(use_jmmse2);
    SWITCH_KEY(use_jmmse3);
    SWITCH_KEY(use_jmmse4);
    SWITCH_KEY(use_jmmse5);
    SWITCH_KEY(use_jmmse_mask);
    SWITCH_KEY(use_jmmse_state);
    SWITCH_KEY(use_gc);
    SWITCH_KEY(use_freq_preemph);
    // Read apart from the other switches because its parity decides: 3 turns it on, 2 leaves it
    // off.
    c->use_cnon = ysp_engine_cfg_odd(s, "use_cnon", c->use_cnon);
    SWITCH_KEY(use_eq);
    SWITCH_KEY(use_limiter);
    SWITCH_KEY(use_bs_win);
    SWITCH_KEY(use_maskssl);
    SWITCH_KEY(use_maskssl2);
    SWITCH_KEY(use_ssl_delay);
#undef INT_KEY
#undef FLOAT_KEY
#undef SWITCH_KEY
#undef NAME_KEY
}

// The order matters: use_freq_mask comes from the scalars and nb_bands from the bankfeat
// sub-section, and both are needed when the lists are checked at the end. A failure leaves the
// values read so far in the record.
int ysp_vboxebf6_cfg_update_local(cfg_t *c, ysp_local_cfg_t *s)
{
    read_scalars(c, s);
    ysp_vbox_cfg_postfilter_keys(c, s);

    // Stays negative when no mic_channel2 count is delivered, which skips the length check. The
    // count is used only for that check and is not kept in the record.
    int nmic2 = -1;
    if (ysp_vbox_cfg_ints(s, "mic_channel", &c->mic_channel, &c->nmicchannel) ||
        ysp_vbox_cfg_ints(s, "mix_channel", &c->mix_channel, &c->nmixchannel) ||
        ysp_vbox_cfg_ints(s, "mic_channel2", &c->mic_channel2, &nmic2) ||
        ysp_vbox_cfg_ints(s, "sp_channel", &c->sp_channel, &c->nspchannel))
        return -1;
    // The second list must cover every microphone: with four entries in mic_channel, mic_channel2
    // needs four or more.
    if (nmic2 >= 0 && ysp_vbox_cfg_at_least("mic_channel2", nmic2, c->nmicchannel))
        return -1;

    int ret;
    // The chain stops at the first sub-section that reports an error and keeps its code in ret, so
    // the caller gets that code and not a plain -1.
    if ((ret = ysp_vbox_cfg_sub(s, "bankfeat", &c->bankfeat, ysp_bankfeat_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_rls", &c->echo_rls, ysp_rls_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_nlms", &c->echo_nlms, ysp_nlms_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "bf", &c->bf, ysp_bf_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "covm", &c->covm, ysp_covm_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_covm", &c->echo_covm, ysp_covm_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_jmmse(c, s, "jmmse", &c->jmmse)) ||
        (ret = ysp_vbox_cfg_jmmse(c, s, "jmmse2", &c->jmmse2)) ||
        (ret = ysp_vbox_cfg_jmmse(c, s, "jmmse3", &c->jmmse3)) ||
        (ret = ysp_vbox_cfg_jmmse(c, s, "jmmse4", &c->jmmse4)) ||
        (ret = ysp_vbox_cfg_jmmse(c, s, "jmmse5", &c->jmmse5)) ||
        (ret = ysp_vbox_cfg_sub(s, "gc", &c->gc, jrn_ahs_gain_controller_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "eq", &c->eq, ysp_equalizer_cfg_update_local)))
        return ret;

    if ((ret = ysp_vbox_cfg_localisers(c, s)))
        return ret;

    /* The remaining lists are found from the "maskssl2" sub-section up;
     * without one they keep their defaults. */
    ysp_local_cfg_t *lists = ysp_local_cfg_find_lc(s, "maskssl2", 8);
    if (!lists)
        return 0;
    /* This record's diagnostics name this function: the lists are checked
     * here before the shared reading. */
    if (c->use_freq_mask) {
        if (ysp_vbox_cfg_floats(lists, "freq_mask", &c->freq_mask, &c->nfreq_mask))
            return -1;
        // Compares with nb_bands as just read, before the bankfeat update runs. With 32 bands, a
        // list of 31 weights is rejected, while a null list passes.
        if (c->freq_mask && c->nfreq_mask != c->bankfeat.nb_bands) {
            ysp_debug("freq_mask and nb_bands must have the same length\n");
            return -1;
        }
    }
    ysp_vbox_levels_t lv = ysp_vbox_levels_of(c);
    char msg[96];
    // msg is read only when the check reports a problem, so it needs no initial value.
    if (ysp_vbox_levels_check(lists, &lv, msg, (int)sizeof msg)) {
        ysp_debug("%s\n", msg);
        return -1;
    }
    return ysp_vbox_levels_read(lists, &lv);
}

/* The echo filter the engine runs: NLMS, else RLS. Without references
 * there is nothing to filter and the engine builds none. */
static int update_echo(cfg_t *c)
{
    return c->nspchannel < 1 ? 0 : ysp_vbox_cfg_echo_filter(c);
}

/* The derived values on both paths; loader is the pack's on the pack path. */
static int derive(cfg_t *c, ysp_source_loader_t *loader)
{
    // Any model failure becomes -1 here, unlike the later steps, which hand on their own codes. A
    // null loader means the model names are files.
    if (ysp_vbox_models_load(c, loader))
        return -1;

    int ret;
    if ((ret = ysp_bankfeat_cfg_update(&c->bankfeat)) || (ret = ysp_covm_cfg_update(&c->covm)) ||
        (ret = ysp_covm_cfg_update(&c->echo_covm)) || (ret = ysp_bf_cfg_update(&c->bf)) ||
        (ret = update_echo(c)))
        return ret;
    for (ysp_jmmse_cfg_t *j : {&c->jmmse, &c->jmmse2, &c->jmmse3, &c->jmmse4, &c->jmmse5})
        if ((ret = ysp_jmmse_cfg_update(j)))
            return ret;
    if ((ret = jrn_ahs_gain_controller_cfg_update(&c->gc)) || (ret = ysp_equalizer_cfg_update(&c->eq)))
        return ret;
    if ((ret = ysp_vbox_cfg_localisers_update(c, loader)))
        return ret;

    const int wide = c->nmicchannel > c->nmixchannel ? c->nmicchannel : c->nmixchannel;
    // Microphones and mix channels are not added together; only the longer list counts. With 2
    // references, 4 microphones and 6 mix channels, channel becomes at least 8, and a configured
    // 10 stays 10.
    if (c->channel < c->nspchannel + wide)
        c->channel = c->nspchannel + wide;
    if (c->nbfchannel == 0)
        c->nbfchannel = c->nmicchannel;
    // Replaces any nmic from the "bf" section. It has to follow the line above, or a 0 meaning
    // "all microphones" would reach the beamformer.
    c->bf.nmic = c->nbfchannel;

    // These fields are converted in place, so derive must run only once per record. A second pass
    // would take bin 512 for 512 Hz and turn it into roughly bin 32.
    int *const hz[] = {&c->clip_s,     &c->clip_e,     &c->denoise_clip_s, &c->denoise_clip_e,
                       &c->aec_clip_s, &c->aec_clip_e, &c->pre_clip_s,     &c->pre_clip_e};
    ysp_vbox_cfg_hz_bins(hz, (int)(sizeof hz / sizeof hz[0]), c->wins, c->rate);
    // By the formula in the header, level 1 gives 10^3.75, about 5623, and level 6 gives 10^4.5,
    // about 31623. The default level of -1 keeps the configured max_out.
    c->max_out = ysp_engine_max_out(c->out_agc_level, c->max_out);
    ysp_vbox_levels_t lv = ysp_vbox_levels_of(c);
    return ysp_vbox_levels_fill(&lv);
}

int ysp_vboxebf6_cfg_update(cfg_t *c)
{
    return derive(c, nullptr);
}

int ysp_vboxebf6_cfg_update2(cfg_t *c, ysp_source_loader_t *loader)
{
    // Set before the models are loaded, so a clean after a failure halfway already sees which kind
    // of delete they need.
    c->loaded_from_pack = 1;
    return derive(c, loader);
}

ysp_vboxebf6_cfg_t *ysp_vboxebf6_cfg_new(const char *path)
{
    // The steps are template arguments, bound at compile time. The pack variant below differs in
    // its last one, update2, which accepts a loader.
    return ysp_vbox_cfg_new<cfg_t, ysp_vboxebf6_cfg_init, ysp_vboxebf6_cfg_clean,
                            ysp_vboxebf6_cfg_update_local, ysp_vboxebf6_cfg_update>(path);
}

int ysp_vboxebf6_cfg_delete(cfg_t *c)
{
    // Deletes through the owning loader, so the record must have come from ysp_vboxebf6_cfg_new. A
    // null record is accepted and gives 0.
    return c ? ysp_main_cfg_delete(c->main_cfg) : 0;
}

ysp_vboxebf6_cfg_t *ysp_vboxebf6_cfg_new_bin(const char *pack_path)
{
    return ysp_vbox_cfg_new_bin<cfg_t, ysp_vboxebf6_cfg_init, ysp_vboxebf6_cfg_clean,
                                ysp_vboxebf6_cfg_update_local, ysp_vboxebf6_cfg_update2>(pack_path);
}

int ysp_vboxebf6_cfg_delete_bin(cfg_t *c)
{
    // Counterpart for records from ysp_vboxebf6_cfg_new_bin, which are owned by mbin_cfg instead
    // of main_cfg. The two deletes are not interchangeable.
    return c ? ysp_mbin_cfg_delete(c->mbin_cfg) : 0;
}
