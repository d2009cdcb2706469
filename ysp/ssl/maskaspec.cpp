/*
 * Puts one of four mask-based direction estimators behind a common interface. The configuration is
 * filled, checked and passed to new, which builds at most one estimator; start then sets up a grid
 * point, and the flush calls hand the frame's data to whichever estimator exists. Its non-null
 * pointer is what the calls dispatch on, and with no estimator selected start succeeds without
 * doing anything. The object keeps a pointer to the configuration and reads it at every start, so
 * the configuration must outlive those calls.
 */
#include "ysp/ssl/maskaspec.h"

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

#include <stdlib.h>

namespace {

enum Kind { kNone, kMvdr, kDs, kZds, kGcc };

// The first switch set wins, in the order below. Since ysp_maskaspec_cfg_init sets use_maskds,
// turning on use_maskzds or use_maskgcc alone still selects kDs; use_maskds has to be turned off
// as well.
Kind kind_of(const ysp_maskaspec_cfg_t *cfg)
{
    if (cfg->use_maskmvdr)
        return kMvdr;
    if (cfg->use_maskds)
        return kDs;
    if (cfg->use_maskzds)
        return kZds;
    if (cfg->use_maskgcc)
        return kGcc;
    return kNone;
}

int start_on(ysp_maskaspec_t *obj, float **mic, int g, float theta, float phi)
{
    ysp_maskaspec_cfg_t *cfg = obj->cfg;
    if (obj->maskzdsspec)
        return ysp_maskzdsspec_start2(obj->maskzdsspec, mic, cfg->rate, g, cfg->speed, theta, phi,
                                      cfg->ls_eye, cfg->use_line, (int)cfg->th_step);
    // With no estimator a missing geometry is not an error, so this return comes before the check
    // on mic.
    if (!obj->maskmvdrspec && !obj->maskdsspec && !obj->maskgccspec)
        return 0;
    if (!mic) {
        ysp_debug("no second geometry\n");
        return -1;
    }
    if (obj->maskmvdrspec)
        return ysp_maskmvdrspec_start(obj->maskmvdrspec, mic, cfg->rate, g, cfg->speed, theta, phi);
    if (obj->maskdsspec)
        return ysp_maskdsspec_start(obj->maskdsspec, mic, cfg->rate, g, cfg->speed, theta, phi);
    return ysp_maskgccspec_start(obj->maskgccspec, mic, cfg->rate, g, cfg->speed, theta, phi);
}

} // namespace

// Overwrites the whole struct without freeing, so a configuration that already holds microphone
// rows goes through ysp_maskaspec_cfg_clean first.
int ysp_maskaspec_cfg_init(ysp_maskaspec_cfg_t *cfg)
{
    *cfg = ysp_maskaspec_cfg_t{};
    cfg->rate = 16000;
    cfg->speed = 340;
    cfg->th_step = 5;
    cfg->ls_eye = 0.5f;
    cfg->use_maskds = 1;
    return 0;
}

int ysp_maskaspec_cfg_clean(ysp_maskaspec_cfg_t *cfg)
{
    // The rows are freed by count, so the counts are cleared only afterwards.
    ysp_float_delete_p2(cfg->mic, cfg->nmic);
    ysp_float_delete_p2(cfg->mic2, cfg->nmic2);
    cfg->mic = nullptr;
    cfg->mic2 = nullptr;
    cfg->nmic = 0;
    cfg->nmic2 = 0;
    return 0;
}

int ysp_maskaspec_cfg_update_local(ysp_maskaspec_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_float(section, "speed", &cfg->speed);
    ysp_cfg_value_float(section, "th_step", &cfg->th_step);
    ysp_cfg_value_float(section, "ls_eye", &cfg->ls_eye);
    cfg->use_maskmvdr = ysp_cfg_value_switch(section, "use_maskmvdr", cfg->use_maskmvdr);
    cfg->use_maskds = ysp_cfg_value_switch(section, "use_maskds", cfg->use_maskds);
    cfg->use_maskgcc = ysp_cfg_value_switch(section, "use_maskgcc", cfg->use_maskgcc);
    cfg->use_maskzds = ysp_cfg_value_switch(section, "use_maskzds", cfg->use_maskzds);
    cfg->use_line = ysp_cfg_value_switch(section, "use_line", cfg->use_line);
    cfg->use_mic2 = ysp_cfg_value_switch(section, "use_mic2", cfg->use_mic2);
    // use_mic2 swaps the main geometry: the rows of mic_2 go into cfg->mic, not cfg->mic2, and the
    // nested mic2 is not read. A missing section still returns 0; ysp_maskaspec_new refuses to
    // build an estimator if nmic is then 0.
    if (cfg->use_mic2) {
        ysp_local_cfg_t *mic = ysp_local_cfg_find_lc(section, "mic_2", 5);
        return mic ? ysp_cfg_rows(mic, 3, &cfg->mic, &cfg->nmic) : 0;
    }
    ysp_local_cfg_t *mic = ysp_local_cfg_find_lc(section, "mic", 3);
    if (!mic)
        return 0;
    if (ysp_cfg_rows(mic, 3, &cfg->mic, &cfg->nmic))
        return -1;
    ysp_local_cfg_t *mic2 = ysp_local_cfg_find_lc(mic, "mic2", 4);
    return mic2 ? ysp_cfg_rows(mic2, 3, &cfg->mic2, &cfg->nmic2) : 0;
}

int ysp_maskaspec_cfg_update(ysp_maskaspec_cfg_t *cfg)
{
    // The estimator is sized for nmic microphones and ysp_maskaspec_start2 feeds it mic2, so both
    // geometries need equal counts. Having no mic2 at all passes.
    if (cfg->mic2 && cfg->nmic2 != cfg->nmic) {
        ysp_debug("mic2 has %d microphones, mic %d\n", cfg->nmic2, cfg->nmic);
        return -1;
    }
    return 0;
}

ysp_maskaspec_t *ysp_maskaspec_new(ysp_maskaspec_cfg_t *cfg, int nbin, int ngrid)
{
    const Kind kind = kind_of(cfg);
    if (nbin < 2 || ngrid < 0) {
        ysp_debug("nbin %d or ngrid %d refused\n", nbin, ngrid);
        return nullptr;
    }
    if (kind != kNone && cfg->nmic < 1) {
        ysp_debug("no microphones\n");
        return nullptr;
    }
    // start_on casts th_step to int, so it must be at least 1 and below 2^31; 0.5 would become 0.
    // The range is written negated so that NaN is refused too.
    if (kind == kZds && !(cfg->th_step >= 1.0f && cfg->th_step < 2147483648.0f)) {
        ysp_debug("th_step %g refused\n", cfg->th_step);
        return nullptr;
    }
    auto *obj = ysp_zalloc<ysp_maskaspec_t>(1);
    if (!obj)
        return nullptr;
    obj->cfg = cfg;
    obj->nbin = nbin;
    bool made = true;
    switch (kind) {
    case kMvdr:
        made = (obj->maskmvdrspec = ysp_maskmvdrspec_new(nbin, cfg->nmic, ngrid)) != nullptr;
        break;
    case kDs:
        made = (obj->maskdsspec = ysp_maskdsspec_new(nbin, cfg->nmic, ngrid)) != nullptr;
        break;
    case kZds:
        made = (obj->maskzdsspec = ysp_maskzdsspec_new2(nbin, cfg->nmic, ngrid, cfg->mic, cfg->speed,
                                                        cfg->rate, cfg->use_line)) != nullptr;
        break;
    case kGcc:
        made = (obj->maskgccspec = ysp_maskgccspec_new(nbin, cfg->nmic, ngrid)) != nullptr;
        break;
    case kNone:
        break;
    }
    if (!made) {
        ysp_debug("out of memory\n");
        // Only one estimator was attempted and it came back null, so obj is all there is to free.
        free(obj);
        return nullptr;
    }
    // Reset also derives need_cov and need_inv, so a new object is not complete without it.
    ysp_maskaspec_reset(obj);
    return obj;
}

int ysp_maskaspec_delete(ysp_maskaspec_t *obj)
{
    if (!obj)
        return 0;
    // At most one of these pointers is non-null. cfg is not freed here and stays with the caller.
    ysp_maskmvdrspec_delete(obj->maskmvdrspec);
    ysp_maskdsspec_delete(obj->maskdsspec);
    ysp_maskzdsspec_delete2(obj->maskzdsspec);
    ysp_maskgccspec_delete(obj->maskgccspec);
    free(obj);
    return 0;
}

int ysp_maskaspec_reset(ysp_maskaspec_t *obj)
{
    // The flags follow what the flush calls pass on: maskmvdrspec gets S and invN, maskdsspec and
    // maskzdsspec get S and N, and maskgccspec gets only fft, which leaves both flags 0.
    obj->need_cov = obj->maskmvdrspec || obj->maskdsspec || obj->maskzdsspec;
    obj->need_inv = obj->maskmvdrspec != nullptr;
    if (obj->maskmvdrspec)
        ysp_maskmvdrspec_reset(obj->maskmvdrspec);
    if (obj->maskdsspec)
        ysp_maskdsspec_reset(obj->maskdsspec);
    if (obj->maskzdsspec)
        ysp_maskzdsspec_reset2(obj->maskzdsspec);
    if (obj->maskgccspec)
        ysp_maskgccspec_reset(obj->maskgccspec);
    return 0;
}

int ysp_maskaspec_start(ysp_maskaspec_t *obj, int g, float theta, float phi)
{
    return start_on(obj, obj->cfg->mic, g, theta, phi);
}

int ysp_maskaspec_start2(ysp_maskaspec_t *obj, int g, float theta, float phi)
{
    return start_on(obj, obj->cfg->mic2, g, theta, phi);
}

float ysp_maskaspec_flush_spec_k(ysp_maskaspec_t *obj, const ysp_complex_t *fft, const ysp_complex_t *S,
                                 const ysp_complex_t *N, const ysp_complex_t *invN, int k, int g, float w)
{
    if (obj->maskmvdrspec)
        return ysp_maskmvdrspec_flush_spec_k(obj->maskmvdrspec, S, invN, k, g, w);
    if (obj->maskdsspec)
        return ysp_maskdsspec_flush_spec_k(obj->maskdsspec, S, N, k, g, w);
    if (obj->maskzdsspec)
        return ysp_maskzdsspec_flush_spec_k(obj->maskzdsspec, S, N, k, g, w);
    if (obj->maskgccspec)
        return ysp_maskgccspec_flush_spec_k(obj->maskgccspec, fft, k, g, w);
    return 0;
}

void ysp_maskaspec_flush_spec_k2(ysp_maskaspec_t *obj, const ysp_complex_t *fft, const ysp_complex_t *S,
                                 const ysp_complex_t *N, const ysp_complex_t *invN, int k, int n, float *out,
                                 float w)
{
    if (n <= 0)
        return;
    // Without an estimator out is left untouched, unlike the single-point form, which returns 0.
    if (obj->maskmvdrspec)
        ysp_maskmvdrspec_flush_spec_k2(obj->maskmvdrspec, S, invN, k, n, out, w);
    else if (obj->maskdsspec)
        ysp_maskdsspec_flush_spec_k2(obj->maskdsspec, S, N, k, n, out, w);
    else if (obj->maskzdsspec)
        ysp_maskzdsspec_flush_spec_k2(obj->maskzdsspec, S, N, k, n, out, w);
    else if (obj->maskgccspec)
        ysp_maskgccspec_flush_spec_k2(obj->maskgccspec, fft, k, n, out, w);
}
