/*
 * Fills, derives and releases the engine's configuration record, read from a text file or a
 * resource pack. The loaders at the end hand the same init, clean and section reader to shared
 * templates and differ in the update step, which leads to derive with or without a pack loader.
 * Sections must be read before derive, which loads the model and converts Hz values to bins in
 * place. from_pack records the path taken, and clean depends on it to release the model the right
 * way.
 */
#include "ysp/engines/vboxebf4_cfg.h"

#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vbox_cfg.h"

using cfg_t = ysp_vboxebf4_cfg_t;

// Fields not set here, such as the channel lists and model pointers, keep what the record held. It
// must therefore arrive zeroed, since clean frees those pointers.
int ysp_vboxebf4_cfg_init(cfg_t *c)
{
    c->wins = 1024;
    c->rate = 16000;
    c->mchannel = 8;
    c->schannel = 2;
    c->theta = 180.0f;
    c->spenr_thresh = 100.0f;
    c->spenr_cnt = 10;
    c->micenr_thresh = 300.0f;
    c->micenr_cnt = 10;
    c->agc_a = 0.69f;
    c->agc_a2 = 1.0f;
    c->agc_b = 6.9f;
    c->ralpha = 0.6f;
    c->bfmu = 1.0f;
    c->echo_bfmu = 1.0f;
    // The band edges here and below are in Hz until derive replaces them with bin indices.
    c->pframe_fs = 200;
    c->pframe_fe = 8000;
    c->pframe_thresh = -1.0f;
    c->pframe_alpha = 1.0f;
    c->clip_e = 8000;
    c->de_clip_e = 8000;
    c->de_thresh = 10000.0f;
    c->de_alpha = 1.0f;
    c->sym = 0.01f;
    c->use_efftsbf = 1;
    c->use_aecmmse = 1;
    c->use_demmse = 1;
    ysp_bankfeat_cfg_init(&c->bankfeat);
    ysp_rls_cfg_init(&c->echo_rls);
    ysp_bf_cfg_init(&c->bf);
    ysp_covm_cfg_init(&c->covm);
    ysp_covm_cfg_init(&c->echo_covm);
    ysp_jmmse_cfg_init(&c->jmmse);
    ysp_equalizer_cfg_init(&c->eq);
    ysp_ssl2_cfg_init(&c->ssl2);
    ysp_maskssl_cfg_init(&c->maskssl);
    ysp_maskssl2_cfg_init(&c->maskssl2);
    return 0;
}

int ysp_vboxebf4_cfg_clean(cfg_t *c)
{
    free(c->mic_channel);
    free(c->sp_channel);
    c->mic_channel = c->sp_channel = nullptr;
    // The delete function must match the constructor derive used, bin3 for a pack and bin2 for a
    // file, so from_pack may not change while a model is loaded.
    if (c->gainnet5_cfg)
        (c->from_pack ? ysp_gainnet5_cfg_delete_bin3 : ysp_gainnet5_cfg_delete_bin2)(c->gainnet5_cfg);
    if (c->gainnet6_cfg)
        (c->from_pack ? ysp_gainnet6_cfg_delete_bin3 : ysp_gainnet6_cfg_delete_bin2)(c->gainnet6_cfg);
    c->gainnet5_cfg = nullptr;
    c->gainnet6_cfg = nullptr;
    ysp_bankfeat_cfg_clean(&c->bankfeat);
    ysp_rls_cfg_clean(&c->echo_rls);
    ysp_bf_cfg_clean(&c->bf);
    ysp_covm_cfg_clean(&c->covm);
    ysp_covm_cfg_clean(&c->echo_covm);
    ysp_jmmse_cfg_clean(&c->jmmse);
    ysp_equalizer_cfg_clean(&c->eq);
    ysp_ssl2_cfg_clean(&c->ssl2);
    ysp_maskssl_cfg_clean(&c->maskssl);
    ysp_maskssl2_cfg_clean(&c->maskssl2);
    return 0;
}

// The macros use the field name as the key text, so renaming a field renames its key. Switches are
// bit-fields, whose address cannot be taken; they are therefore assigned from a return value, with
// the current setting passed in.
static void read_scalars(cfg_t *c, ysp_local_cfg_t *s)
{
#define INT_KEY(k) ysp_cfg_value_int(s, #k, &c->k)
#define FLOAT_KEY(k) ysp_cfg_value_float(s, #k, &c->k)
#define SWITCH_KEY(k) c->k = ysp_cfg_value_switch(s, #k, c->k)
    INT_KEY(wins);
    INT_KEY(rate);
    INT_KEY(channel);
    INT_KEY(nbfchannel);
    INT_KEY(mchannel);
    INT_KEY(schannel);
    // Only the pointer is stored and clean does not free it, so the text must stay alive until
    // derive has loaded the model.
    if (const char *v = ysp_cfg_value(s, "mdl_fn"))
        c->mdl_fn = v;
    SWITCH_KEY(use_gainnet6);
    FLOAT_KEY(theta);
    FLOAT_KEY(phi);
    FLOAT_KEY(spenr_thresh);
    INT_KEY(spenr_cnt);
    FLOAT_KEY(micenr_thresh);
    INT_KEY(micenr_cnt);
    FLOAT_KEY(agc_a);
    FLOAT_KEY(agc_a2);
    FLOAT_KEY(agc_b);
    FLOAT_KEY(ralpha);
    FLOAT_KEY(gbias);
    FLOAT_KEY(bfmu);
    FLOAT_KEY(echo_bfmu);
    INT_KEY(pframe_fs);
    INT_KEY(pframe_fe);
    FLOAT_KEY(pframe_thresh);
    FLOAT_KEY(pframe_alpha);
    INT_KEY(clip_s);
    INT_KEY(clip_e);
    INT_KEY(de_clip_s);
    INT_KEY(de_clip_e);
    FLOAT_KEY(de_thresh);
    FLOAT_KEY(de_alpha);
    FLOAT_KEY(sym);
    SWITCH_KEY(use_epostsingle);
    SWITCH_KEY(use_fixtheta);
    SWITCH_KEY(use_jmmse);
    SWITCH_KEY(use_eq);
    SWITCH_KEY(use_ssl);
    SWITCH_KEY(use_maskssl);
    SWITCH_KEY(use_maskssl2);
    SWITCH_KEY(use_ssl_delay);
    SWITCH_KEY(use_fftsbf);
    SWITCH_KEY(use_efftsbf);
    SWITCH_KEY(use_aecmmse);
    SWITCH_KEY(use_demmse);
    SWITCH_KEY(use_phaseo);
    SWITCH_KEY(use_echocovm);
    // Unlike the other voice engines, comfort noise is on only for 1.
    SWITCH_KEY(use_cnon);
#undef INT_KEY
#undef FLOAT_KEY
#undef SWITCH_KEY
}

int ysp_vboxebf4_cfg_update_local(cfg_t *c, ysp_local_cfg_t *s)
{
    // Comes first because the jmmse step below is computed from wins.
    read_scalars(c, s);
    if (ysp_vbox_cfg_ints(s, "mic_channel", &c->mic_channel, &c->nmicchannel) ||
        ysp_vbox_cfg_ints(s, "sp_channel", &c->sp_channel, &c->nspchannel))
        return -1;
    int ret;
    if ((ret = ysp_vbox_cfg_sub(s, "bankfeat", &c->bankfeat, ysp_bankfeat_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_rls", &c->echo_rls, ysp_rls_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "bf", &c->bf, ysp_bf_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "covm", &c->covm, ysp_covm_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "echo_covm", &c->echo_covm, ysp_covm_cfg_update_local)))
        return ret;
    // The suppressor's bins follow the engine's frame, with or without a
    // section: its 256-bin default would meet wins/2 + 1 bins otherwise.
    ret = ysp_vbox_cfg_sub(s, "jmmse", &c->jmmse, ysp_jmmse_cfg_update_local);
    // Replaces any step read from the section, and is set before the error check. A wins of 1024
    // gives a step of 512, against 513 engine bins.
    c->jmmse.step = c->wins / 2;
    if (ret)
        return ret;
    if ((ret = ysp_vbox_cfg_sub(s, "eq", &c->eq, ysp_equalizer_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "ssl2", &c->ssl2, ysp_ssl2_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "maskssl", &c->maskssl, ysp_maskssl_cfg_update_local)) ||
        (ret = ysp_vbox_cfg_sub(s, "maskssl2", &c->maskssl2, ysp_maskssl2_cfg_update_local)))
        return ret;
    return 0;
}

/* The derived values on both paths; loader is the pack's on the pack path. */
static int derive(cfg_t *c, ysp_source_loader_t *loader)
{
    const bool pack = c->from_pack;
    // Only the selected kind is loaded and the other pointer stays as it was. The echo front
    // refuses to build when the pointer of the selected kind is null.
    if (c->use_gainnet6) {
        if (ysp_vbox_model(c->mdl_fn, pack, loader, &c->gainnet6_cfg, ysp_gainnet6_cfg_new_bin2,
                           ysp_gainnet6_cfg_new_bin3))
            return -1;
    } else if (ysp_vbox_model(c->mdl_fn, pack, loader, &c->gainnet5_cfg, ysp_gainnet5_cfg_new_bin2,
                              ysp_gainnet5_cfg_new_bin3)) {
        return -1;
    }
    // With the defaults a bin is 16000 / 1024 = 15.625 Hz wide, so 200 Hz lies at 12.8 and 8000 Hz
    // at 512, past the highest upper edge of 510. As the fields are overwritten, a second run
    // would take bins for Hz.
    c->pframe_fs = ysp_engine_bin_first(ysp_engine_hz_pos2((float)c->pframe_fs, c->wins, c->rate));
    c->pframe_fe = ysp_engine_bin_last(ysp_engine_hz_pos2((float)c->pframe_fe, c->wins, c->rate), c->wins);

    int ret;
    if ((ret = ysp_bankfeat_cfg_update(&c->bankfeat)) || (ret = ysp_covm_cfg_update(&c->covm)) ||
        (ret = ysp_covm_cfg_update(&c->echo_covm)) || (ret = ysp_bf_cfg_update(&c->bf)))
        return ret;
    // Set ahead of the RLS update so that it works with the real counts, whatever the echo_rls
    // section said.
    c->echo_rls.channel = c->nmicchannel;
    c->echo_rls.N = c->nspchannel;
    if ((ret = ysp_rls_cfg_update(&c->echo_rls)) || (ret = ysp_jmmse_cfg_update(&c->jmmse)) ||
        (ret = ysp_equalizer_cfg_update(&c->eq)))
        return ret;
    // A localiser that is off here skips its update, so switching it on after loading leaves its
    // derived values unset.
    if (c->use_ssl && (ret = ysp_ssl2_cfg_update(&c->ssl2)))
        return ret;
    if (c->use_maskssl &&
        (ret = pack ? ysp_maskssl_cfg_update2(&c->maskssl, loader) : ysp_maskssl_cfg_update(&c->maskssl)))
        return ret;
    if (c->use_maskssl2 &&
        (ret = pack ? ysp_maskssl2_cfg_update2(&c->maskssl2, loader) : ysp_maskssl2_cfg_update(&c->maskssl2)))
        return ret;

    // Only the number of entries counts, not their indices: microphones 0 and 1 with reference 7
    // raise channel to 3, so the channel key has to supply the 8 that index 7 needs.
    if (c->channel < c->nmicchannel + c->nspchannel)
        c->channel = c->nmicchannel + c->nspchannel;
    if (c->nbfchannel == 0)
        c->nbfchannel = c->nmicchannel;
    // Follows the default above, so that the beamformer gets the resolved count and not 0.
    c->bf.nmic = c->nbfchannel;
    int *const hz[] = {&c->clip_s, &c->clip_e, &c->de_clip_s, &c->de_clip_e};
    ysp_vbox_cfg_hz_bins(hz, (int)(sizeof hz / sizeof hz[0]), c->wins, c->rate);
    return 0;
}

int ysp_vboxebf4_cfg_update(cfg_t *c)
{
    return derive(c, nullptr);
}

int ysp_vboxebf4_cfg_update2(cfg_t *c, ysp_source_loader_t *loader)
{
    // Set before derive, which reads it to choose the pack constructors; a failure halfway then
    // still leaves clean with the matching delete.
    c->from_pack = 1;
    return derive(c, loader);
}

ysp_vboxebf4_cfg_t *ysp_vboxebf4_cfg_new(const char *path)
{
    return ysp_vbox_cfg_new<cfg_t, ysp_vboxebf4_cfg_init, ysp_vboxebf4_cfg_clean,
                            ysp_vboxebf4_cfg_update_local, ysp_vboxebf4_cfg_update>(path);
}

// Deletes through the text loader that owns the record, so c is gone afterwards. A record from a
// pack has its owner in mbin_cfg and needs ysp_vboxebf4_cfg_delete_bin instead. Null is accepted
// and gives 0.
int ysp_vboxebf4_cfg_delete(cfg_t *c)
{
    return c ? ysp_main_cfg_delete(c->main_cfg) : 0;
}

ysp_vboxebf4_cfg_t *ysp_vboxebf4_cfg_new_bin(const char *pack_path)
{
    return ysp_vbox_cfg_new_bin<cfg_t, ysp_vboxebf4_cfg_init, ysp_vboxebf4_cfg_clean,
                                ysp_vboxebf4_cfg_update_local, ysp_vboxebf4_cfg_update2>(pack_path);
}

int ysp_vboxebf4_cfg_delete_bin(cfg_t *c)
{
    return c ? ysp_mbin_cfg_delete(c->mbin_cfg) : 0;
}
