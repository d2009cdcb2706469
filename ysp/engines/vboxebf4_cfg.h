#ifndef YSP_ENGINES_VBOXEBF4_CFG_H
#define YSP_ENGINES_VBOXEBF4_CFG_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet5_cfg.h"
#include "ysp/nnet/gainnet6_cfg.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"
#include "ysp/ssl/ssl2.h"

/* Configuration of the small voice engine, from a text file or a resource
 * pack. Each field is named by the key that sets it. The owner may
 * overwrite fields after loading and before building an engine; the engine
 * writes only the beamformer's step, every hop. Fields marked "Hz" hold FFT
 * bins once loaded. */
typedef struct {
    ysp_main_cfg_t *main_cfg; /* text loader, or null */
    ysp_mbin_cfg_t *mbin_cfg; /* pack loader, or null */

    int wins; /* frame; hop wins/2, wins/2 + 1 bins */
    int rate;
    int channel; /* interleaved channels, at least nmicchannel + nspchannel */
    int *mic_channel;
    int nmicchannel;
    int *sp_channel;
    int nspchannel;
    int nbfchannel; /* 0 on reading: the microphones */
    int mchannel;
    int schannel;
    const char *mdl_fn; /* points into the parsed text */
    float theta;
    float phi;
    float spenr_thresh;
    int spenr_cnt;
    float micenr_thresh;
    int micenr_cnt;
    float agc_a;
    float agc_a2;
    float agc_b;
    float ralpha;
    float gbias;
    float bfmu;
    float echo_bfmu;
    int pframe_fs; /* Hz; first bin, at least 1 */
    int pframe_fe; /* Hz; end bin, at most wins/2 - 2 */
    float pframe_thresh;
    float pframe_alpha;
    int clip_s; /* Hz */
    int clip_e;
    int de_clip_s; /* Hz */
    int de_clip_e;
    float de_thresh;
    float de_alpha;
    float sym;

    ysp_bankfeat_cfg_t bankfeat;
    ysp_rls_cfg_t echo_rls;
    ysp_bf_cfg_t bf;
    ysp_covm_cfg_t covm;
    ysp_covm_cfg_t echo_covm;
    ysp_jmmse_cfg_t jmmse;
    ysp_equalizer_cfg_t eq;
    ysp_ssl2_cfg_t ssl2;
    ysp_maskssl_cfg_t maskssl;
    ysp_maskssl2_cfg_t maskssl2;

    ysp_gainnet5_cfg_t *gainnet5_cfg; /* the model mdl_fn names, of the kind use_gainnet6 picks */
    ysp_gainnet6_cfg_t *gainnet6_cfg;

    unsigned int use_gainnet6 : 1;
    unsigned int use_epostsingle : 1;
    unsigned int use_fixtheta : 1;
    unsigned int use_jmmse : 1;
    unsigned int use_eq : 1;
    unsigned int use_ssl : 1;
    unsigned int use_maskssl : 1;
    unsigned int use_maskssl2 : 1;
    unsigned int use_ssl_delay : 1;
    unsigned int use_fftsbf : 1;
    unsigned int use_efftsbf : 1;
    unsigned int use_aecmmse : 1;
    unsigned int use_demmse : 1;
    unsigned int use_phaseo : 1;
    unsigned int use_echocovm : 1;
    unsigned int use_cnon : 1;
    unsigned int from_pack : 1; /* the model was read from a pack */
} ysp_vboxebf4_cfg_t;

/* From a text file; mdl_fn is a model pack file. Null on failure. */
ysp_vboxebf4_cfg_t *ysp_vboxebf4_cfg_new(const char *path);
int ysp_vboxebf4_cfg_delete(ysp_vboxebf4_cfg_t *cfg);
/* From the item "./cfg" of a resource pack; mdl_fn is an item of the same
 * pack. Null on failure. */
ysp_vboxebf4_cfg_t *ysp_vboxebf4_cfg_new_bin(const char *pack_path);
int ysp_vboxebf4_cfg_delete_bin(ysp_vboxebf4_cfg_t *cfg);

int ysp_vboxebf4_cfg_init(ysp_vboxebf4_cfg_t *cfg);
int ysp_vboxebf4_cfg_clean(ysp_vboxebf4_cfg_t *cfg);
/* Reads one section: 0, -1 with a diagnostic, or a sub-section's error. */
int ysp_vboxebf4_cfg_update_local(ysp_vboxebf4_cfg_t *cfg, ysp_local_cfg_t *section);
/* Loads the model and derives the rest: 0, -1, or a sub-section's error. */
int ysp_vboxebf4_cfg_update(ysp_vboxebf4_cfg_t *cfg);
int ysp_vboxebf4_cfg_update2(ysp_vboxebf4_cfg_t *cfg, ysp_source_loader_t *loader);

#endif
