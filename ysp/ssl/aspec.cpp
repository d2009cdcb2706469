/*
 * Scores directions per frequency bin through one estimator chosen by the configuration switches.
 * Each estimator is a row of function pointers in the kinds table; ysp_aspec_new takes the first
 * selected row, creates the estimator and installs its scoring functions. The caller then gives
 * each grid point its angles with ysp_aspec_start and scores bins with the flush functions. The
 * dispatcher keeps the configuration pointer and reads microphones and pairs through it on later
 * calls, so the configuration must outlive it. With no switch set it still exists, but without an
 * estimator.
 */
#include "ysp/ssl/aspec.h"

#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/covspec.h"
#include "ysp/ssl/dnmspec.h"
#include "ysp/ssl/gccspec.h"
#include "ysp/ssl/gccspec2.h"
#include "ysp/ssl/pairspec.h"

/* ---- configuration ---- */

namespace {

/* The rows of sub-section name; a missing one leaves the list as it was. */
int read_rows(ysp_local_cfg_t *section, const char *name, int width, float ***rows, int *count)
{
    ysp_local_cfg_t *lc = ysp_local_cfg_find_lc(section, name, (int)strlen(name));
    // A missing sub-section counts as success, so both row lists are optional at this point.
    return lc ? ysp_cfg_rows(lc, width, rows, count) : 0;
}

} // namespace

int ysp_aspec_cfg_init(ysp_aspec_cfg_t *cfg)
{
    // Must run before the first update, which reads the current values as defaults and expects
    // null row lists.
    memset(cfg, 0, sizeof(*cfg));
    cfg->rate = 16000;
    cfg->speed = 340.0f;
    cfg->ls_eye = 0.5f;
    // gccspec is on by default and comes first in the table, so a configuration that wants another
    // estimator has to switch this one off as well as the other on.
    cfg->use_gccspec = 1;
    return 0;
}

int ysp_aspec_cfg_clean(ysp_aspec_cfg_t *cfg)
{
    ysp_float_delete_p2(cfg->mic, cfg->nmic);
    ysp_float_delete_p2(cfg->pairs_mic, cfg->npairs);
    // Pointers and counts are cleared together, so no count is left describing freed rows. A
    // dispatcher still reads these arrays when it starts directions and scores, so it has to be
    // finished with before this is called.
    cfg->mic = cfg->pairs_mic = nullptr;
    cfg->nmic = cfg->npairs = 0;
    return 0;
}

// The field name doubles as the key in the section, and the present value is passed as the
// default.
#define YSP_ASPEC_SWITCH(name) cfg->name = ysp_cfg_value_switch(section, #name, cfg->name)

int ysp_aspec_cfg_update_local(ysp_aspec_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_float(section, "speed", &cfg->speed);
    ysp_cfg_value_float(section, "ls_eye", &cfg->ls_eye);
    // A microphone row has 3 values and a pair row 2. A failure returns before any switch is read,
    // but rate, speed and ls_eye may already have changed.
    if (read_rows(section, "mic", 3, &cfg->mic, &cfg->nmic) != 0 ||
        read_rows(section, "pairs_mic", 2, &cfg->pairs_mic, &cfg->npairs) != 0)
        return -1;
    YSP_ASPEC_SWITCH(use_gccspec);
    YSP_ASPEC_SWITCH(use_ml);
    YSP_ASPEC_SWITCH(use_gccspec2);
    YSP_ASPEC_SWITCH(use_ngccspec2);
    YSP_ASPEC_SWITCH(use_dnmspec);
    YSP_ASPEC_SWITCH(use_dnmspec2);
    YSP_ASPEC_SWITCH(use_mvdrspec);
    YSP_ASPEC_SWITCH(use_mvdrspec2);
    YSP_ASPEC_SWITCH(use_mvdrwspec);
    YSP_ASPEC_SWITCH(use_mvdrwspec2);
    YSP_ASPEC_SWITCH(use_dsspec);
    YSP_ASPEC_SWITCH(use_dsspec2);
    YSP_ASPEC_SWITCH(use_dswspec);
    YSP_ASPEC_SWITCH(use_dswspec2);
    YSP_ASPEC_SWITCH(use_musicspec2);
    YSP_ASPEC_SWITCH(use_zdsspec);
    YSP_ASPEC_SWITCH(use_zdswspec);
    YSP_ASPEC_SWITCH(use_quick);
    YSP_ASPEC_SWITCH(use_fftnbinfirst);
    YSP_ASPEC_SWITCH(use_line);
    return 0;
}

#undef YSP_ASPEC_SWITCH

int ysp_aspec_cfg_update(ysp_aspec_cfg_t *)
{
    return 0;
}

/* ---- estimator kinds ---- */

namespace {

/* An estimator operation on its own type, called through void *. */
template <auto F> struct thunk;
// The argument list is deduced from F, so each estimator function gets a wrapper with the exact
// type the table stores. Casting the function pointers instead would be undefined behaviour when
// they are called. p must really point to a T, which holds as long as a row takes all its
// functions from one estimator.
template <typename T, typename R, typename... A, R (*F)(T *, A...)> struct thunk<F> {
    static R call(void *p, A... a) { return F(static_cast<T *>(p), a...); }
};

// The constructors take no object to convert, so they need wrappers of their own; these only turn
// the typed result into void *.
template <auto F> void *make_full(int nbin, int nmic, int ngrid)
{
    return F(nbin, nmic, ngrid);
}
template <auto F> void *make_pair(int nbin, int nmic, int npairs, int ngrid)
{
    return F(nbin, nmic, npairs, ngrid);
}

// The form decides which constructor and which start function a row has. ZDS is constructed like
// FULL but its start takes ls_eye and use_line as well.
enum form_t { FULL, PAIR, ZDS };

// One row of the table. Exactly one of new_full and new_pair, and exactly one of the three start
// pointers, is set, and form tells which; calls must therefore branch on form first.
struct kind_t {
    const char *name;
    form_t form;
    // ysp_aspec_reset copies these to the dispatcher, where the caller can see what it has to
    // supply.
    unsigned char need_cov, trace_power, need_inv;
    void *(*new_full)(int nbin, int nmic, int ngrid);
    void *(*new_pair)(int nbin, int nmic, int npairs, int ngrid);
    int (*reset)(void *spec);
    int (*del)(void *spec);
    int (*start_full)(void *spec, float **mic, int rate, int g, float speed, float theta, float phi);
    int (*start_pair)(void *spec, float **mic, int rate, float **pairs, float speed, float theta, float phi,
                      int g);
    int (*start_zds)(void *spec, float **mic, int rate, int g, float speed, float theta, float phi,
                     float ls_eye, int use_line);
    ysp_aspec_flush_f flush;     /* channel-major spectra, or no spectrum */
    ysp_aspec_flush_f flush_bin; /* bin-major spectra; null: same as flush */
    ysp_aspec_flush2_f flush2;   /* array form, or null */
    void (*put)(ysp_aspec_t *a, void *spec);
    ysp_aspec_flush2_f grid; /* flush over a run of grid points, or null */
};

// Groups the three requirement flags so that a builder takes them as one argument, in the order
// used by kind_t.
struct flags_t {
    unsigned char need_cov, trace_power, need_inv;
};
const flags_t kSignal = {0, 0, 0};

template <auto New, auto Reset, auto Delete, auto Start, auto Flush, auto FlushBin>
constexpr kind_t full_kind(const char *name, flags_t f, void (*put)(ysp_aspec_t *, void *),
                           ysp_aspec_flush2_f flush2 = nullptr, ysp_aspec_flush2_f grid = nullptr)
{
    // The values are positional: a member added to or moved within kind_t has to be changed in all
    // three builders.
    return {name,
            FULL,
            f.need_cov,
            f.trace_power,
            f.need_inv,
            make_full<New>,
            nullptr,
            thunk<Reset>::call,
            thunk<Delete>::call,
            thunk<Start>::call,
            nullptr,
            nullptr,
            thunk<Flush>::call,
            thunk<FlushBin>::call,
            flush2,
            put,
            grid};
}

// Pair kinds have neither an array form nor a grid form. ysp_aspec_flush_spec_k2 therefore returns
// -1 for them and ysp_aspec_flush_grid_k scores point by point.
template <auto New, auto Reset, auto Delete, auto Start, auto Flush, auto FlushBin>
constexpr kind_t pair_kind(const char *name, flags_t f, void (*put)(ysp_aspec_t *, void *))
{
    return {name,
            PAIR,
            f.need_cov,
            f.trace_power,
            f.need_inv,
            nullptr,
            make_pair<New>,
            thunk<Reset>::call,
            thunk<Delete>::call,
            nullptr,
            thunk<Start>::call,
            nullptr,
            thunk<Flush>::call,
            thunk<FlushBin>::call,
            nullptr,
            put,
            nullptr};
}

// flush_bin stays null, so set_flush uses the one scoring function for both spectrum layouts.
// Unlike the other builders, this one requires a grid function.
template <auto New, auto Reset, auto Delete, auto Start, auto Flush, auto Grid>
constexpr kind_t zds_kind(const char *name, flags_t f, void (*put)(ysp_aspec_t *, void *))
{
    return {name,
            ZDS,
            f.need_cov,
            f.trace_power,
            f.need_inv,
            make_full<New>,
            nullptr,
            thunk<Reset>::call,
            thunk<Delete>::call,
            nullptr,
            nullptr,
            thunk<Start>::call,
            thunk<Flush>::call,
            nullptr,
            nullptr,
            put,
            thunk<Grid>::call};
}

/* The covariance kinds read no spectrum: one scoring form serves both layouts. */
#define YSP_ASPEC_COV_KIND(k, flags, grid)                                                                   \
    full_kind<ysp_##k##_new, ysp_##k##_reset, ysp_##k##_delete, ysp_##k##_start, ysp_##k##_flush_spec_k,     \
              ysp_##k##_flush_spec_k>(#k, flags, YSP_ASPEC_PUT(k, ysp_##k##_t), nullptr, grid)
// The name k is pasted into each function name, so an estimator has to follow the ysp_k_new,
// ysp_k_reset pattern to be listed this way. kCov and YSP_ASPEC_PUT are defined further down,
// which works because the macro is expanded only inside the table.
#define YSP_ASPEC_PAIR_COV_KIND(k)                                                                           \
    pair_kind<ysp_##k##_new, ysp_##k##_reset, ysp_##k##_delete, ysp_##k##_start, ysp_##k##_flush_spec_k,     \
              ysp_##k##_flush_spec_k>(#k, kCov, YSP_ASPEC_PUT(k, ysp_##k##_t))
#define YSP_ASPEC_ZDS_KIND(k, flags)                                                                         \
    zds_kind<ysp_##k##_new, ysp_##k##_reset, ysp_##k##_delete, ysp_##k##_start, ysp_##k##_flush_spec_k,      \
             ysp_##k##_flush_grid_k>(#k, flags, YSP_ASPEC_PUT(k, ysp_##k##_t))

// In the order covariance, trace power, inverse: kCovInv asks for all three, kCovTrace leaves out
// the inverse and kCov wants the covariance alone.
const flags_t kCovInv = {1, 1, 1}, kCovTrace = {1, 1, 0}, kCov = {1, 0, 0};

// A lambda without captures converts to a plain function pointer, so each row can store its
// estimator in its own typed member of the dispatcher.
#define YSP_ASPEC_PUT(slot, type) [](ysp_aspec_t *a, void *p) { a->slot = (type *)p; }

/* Slot order: the first selected kind in this order is created. */
const kind_t kinds[] = {
    full_kind<ysp_gccspec_new, ysp_gccspec_reset, ysp_gccspec_delete, ysp_gccspec_start,
              ysp_gccspec_flush_spec_k, ysp_gccspec_flush_spec_k3>("gccspec", kSignal,
                                                                   YSP_ASPEC_PUT(gccspec, ysp_gccspec_t)),
    full_kind<ysp_ml_new, ysp_ml_reset, ysp_ml_delete, ysp_ml_start, ysp_ml_flush_spec_k,
              ysp_ml_flush_spec_k2>("ml", kSignal, YSP_ASPEC_PUT(ml, ysp_ml_t)),
    pair_kind<ysp_gccspec2_new, ysp_gccspec2_reset, ysp_gccspec2_delete, ysp_gccspec2_start,
              ysp_gccspec2_flush_spec_k, ysp_gccspec2_flush_spec_k2>("gccspec2", kSignal,
                                                                     YSP_ASPEC_PUT(gccspec2, ysp_gccspec2_t)),
    pair_kind<ysp_ngccspec2_new, ysp_ngccspec2_reset, ysp_ngccspec2_delete, ysp_ngccspec2_start,
              ysp_ngccspec2_flush_spec_k, ysp_ngccspec2_flush_spec_k2>(
        "ngccspec2", kSignal, YSP_ASPEC_PUT(ngccspec2, ysp_ngccspec2_t)),
    YSP_ASPEC_COV_KIND(dnmspec, kCov, nullptr),
    YSP_ASPEC_PAIR_COV_KIND(dnmspec2),
    YSP_ASPEC_COV_KIND(mvdrspec, kCovInv, thunk<ysp_mvdrspec_flush_grid_k>::call),
    YSP_ASPEC_PAIR_COV_KIND(mvdrspec2),
    YSP_ASPEC_COV_KIND(mvdrwspec, kCovInv, thunk<ysp_mvdrwspec_flush_grid_k>::call),
    YSP_ASPEC_PAIR_COV_KIND(mvdrwspec2),
    YSP_ASPEC_COV_KIND(dsspec, kCovTrace, thunk<ysp_dsspec_flush_grid_k>::call),
    YSP_ASPEC_PAIR_COV_KIND(dsspec2),
    full_kind<ysp_dswspec_new, ysp_dswspec_reset, ysp_dswspec_delete, ysp_dswspec_start,
              ysp_dswspec_flush_spec_k, ysp_dswspec_flush_spec_k>(
        "dswspec", kCovTrace, YSP_ASPEC_PUT(dswspec, ysp_dswspec_t), thunk<ysp_dswspec_flush_spec_k2>::call,
        thunk<ysp_dswspec_flush_grid_k>::call),
    YSP_ASPEC_PAIR_COV_KIND(dswspec2),
    YSP_ASPEC_PAIR_COV_KIND(musicspec2),
    YSP_ASPEC_ZDS_KIND(zdsspec, kCovTrace),
    YSP_ASPEC_ZDS_KIND(zdswspec, kCovTrace),
};

#undef YSP_ASPEC_COV_KIND
#undef YSP_ASPEC_PAIR_COV_KIND
#undef YSP_ASPEC_ZDS_KIND
#undef YSP_ASPEC_PUT

enum { NKINDS = sizeof(kinds) / sizeof(kinds[0]) };
// Checks the number of rows only. Their order must also match the list in selected_kind, and
// gccspec must stay at index 0, because set_flush recognises it by that index.
static_assert(NKINDS == 17, "one kind per slot");

int selected_kind(const ysp_aspec_cfg_t *c)
{
    // Entry i must be the switch of kinds[i]; a swapped pair would compile and create the wrong
    // estimator.
    const unsigned int use[NKINDS] = {
        c->use_gccspec,  c->use_ml,       c->use_gccspec2,  c->use_ngccspec2, c->use_dnmspec,
        c->use_dnmspec2, c->use_mvdrspec, c->use_mvdrspec2, c->use_mvdrwspec, c->use_mvdrwspec2,
        c->use_dsspec,   c->use_dsspec2,  c->use_dswspec,   c->use_dswspec2,  c->use_musicspec2,
        c->use_zdsspec,  c->use_zdswspec,
    };
    // The lowest index wins when several switches are on: with gccspec off and both ml and dsspec
    // on, the result is 1, which is ml. -1 means that nothing is selected.
    for (int i = 0; i < NKINDS; ++i)
        if (use[i])
            return i;
    return -1;
}

/* Pair indices are truncated floats; every one must name a microphone. */
bool pairs_ok(const ysp_aspec_cfg_t *c)
{
    for (int p = 0; p < c->npairs; ++p)
        for (int j = 0; j < 2; ++j) {
            float v = c->pairs_mic[p][j];
            // Truncation goes toward zero, so with 4 microphones -0.5 names microphone 0 and 3.9
            // names microphone 3, while -1 and 4 are refused. The test is written as a negation so
            // that a NaN, which fails both comparisons, is refused too.
            if (!(v > -1.0f && v < (float)c->nmic)) {
                ysp_debug("pair %d names microphone %g of %d\n", p, v, c->nmic);
                return false;
            }
        }
    return true;
}

/* Installs the scoring operations of the created kind. */
void set_flush(ysp_aspec_t *a, const kind_t &kd)
{
    const ysp_aspec_cfg_t *c = a->cfg;
    // gccspec has separate functions for each mix of layout and quick mode, so its pointers come
    // from these tables and not from its row. They are indexed [use_fftnbinfirst][use_quick], so
    // both switches must be 0 or 1; 1 and 0 select the k3 functions.
    if (a->kind == 0) {
        static const ysp_aspec_flush_f k[2][2] = {
            {thunk<ysp_gccspec_flush_spec_k>::call, thunk<ysp_gccspec_flush_spec_k2>::call},
            {thunk<ysp_gccspec_flush_spec_k3>::call, thunk<ysp_gccspec_flush_spec_k4>::call}};
        static const ysp_aspec_flush2_f k2[2][2] = {
            {thunk<ysp_gccspec_flush_spec_k_2>::call, thunk<ysp_gccspec_flush_spec_k2_2>::call},
            {thunk<ysp_gccspec_flush_spec_k3_2>::call, thunk<ysp_gccspec_flush_spec_k4_2>::call}};
        static const ysp_aspec_flush2_f kg[2][2] = {
            {thunk<ysp_gccspec_flush_grid_k>::call, thunk<ysp_gccspec_flush_grid_k2>::call},
            {thunk<ysp_gccspec_flush_grid_k3>::call, thunk<ysp_gccspec_flush_grid_k4>::call}};
        a->spec_f = k[c->use_fftnbinfirst][c->use_quick];
        a->spec_k2_f = k2[c->use_fftnbinfirst][c->use_quick];
        a->spec_grid_f = kg[c->use_fftnbinfirst][c->use_quick];
        return;
    }
    // A row without a bin-major function scores both layouts with flush.
    a->spec_f = c->use_fftnbinfirst && kd.flush_bin ? kd.flush_bin : kd.flush;
    // This and the grid pointer may be null, and the scoring calls test for that; spec_f is set
    // for each kind, so a null spec_f means that there is no estimator.
    a->spec_k2_f = kd.flush2;
    a->spec_grid_f = kd.grid;
}

} // namespace

/* ---- dispatcher ---- */

/* Said once per dispatcher, under the scoring call's own name: scoring runs
 * for every bin and direction of every frame. */
#define no_spec(aspec)                                                                                       \
    do {                                                                                                     \
        if (!(aspec)->no_spec_said) {                                                                        \
            (aspec)->no_spec_said = 1;                                                                       \
            ysp_debug("error: no spec_f\n");                                                                 \
        }                                                                                                    \
    } while (0)

ysp_aspec_t *ysp_aspec_new(ysp_aspec_cfg_t *cfg, int nbin, int ngrid)
{
    // Zero sizes pass; only negative ones are refused.
    if (nbin < 0 || ngrid < 0) {
        ysp_debug("refused size nbin=%d ngrid=%d\n", nbin, ngrid);
        return nullptr;
    }
    auto *a = ysp_zalloc<ysp_aspec_t>(1);
    if (!a)
        return nullptr;
    a->cfg = cfg;
    a->nbin = nbin;
    // Kept as the upper limit for the number of points in ysp_aspec_flush_grid_k, since the
    // estimator is created for this many.
    a->grid_room = ngrid;
    a->kind = selected_kind(cfg);
    if (a->kind >= 0) {
        const kind_t &kd = kinds[a->kind];
        // Checked before anything is created. The other forms are created and started without the
        // pair list, so a bad pair does not stop them.
        if (kd.form == PAIR && !pairs_ok(cfg)) {
            free(a);
            return nullptr;
        }
        // ZDS takes the else branch, as its rows fill new_full.
        if (kd.form == PAIR)
            a->spec = kd.new_pair ? kd.new_pair(nbin, cfg->nmic, cfg->npairs, ngrid) : nullptr;
        else
            a->spec = kd.new_full ? kd.new_full(nbin, cfg->nmic, ngrid) : nullptr;
        if (!a->spec) {
            ysp_debug("estimator %s cannot be created\n", kd.name);
            free(a);
            return nullptr;
        }
        // The typed member and spec now point to the same object; ysp_aspec_delete releases it
        // once, through spec.
        kd.put(a, a->spec);
        set_flush(a, kd);
    }
    // Has to come after kind and spec are set, because it copies the requirement flags from the
    // chosen row.
    ysp_aspec_reset(a);
    return a;
}

int ysp_aspec_delete(ysp_aspec_t *aspec)
{
    if (!aspec)
        return 0;
    // A non-null spec implies a valid kind, so the index needs no test of its own. The
    // configuration is not freed here.
    if (aspec->spec)
        kinds[aspec->kind].del(aspec->spec);
    free(aspec);
    return 0;
}

int ysp_aspec_reset(ysp_aspec_t *aspec)
{
    // Cleared first, so that a dispatcher without an estimator asks for no covariance, trace or
    // inverse.
    aspec->need_cov = aspec->trace_power = aspec->need_inv = 0;
    aspec->ngrid = 0;
    if (aspec->spec) {
        const kind_t &kd = kinds[aspec->kind];
        aspec->need_cov = kd.need_cov;
        aspec->trace_power = kd.trace_power;
        aspec->need_inv = kd.need_inv;
        kd.reset(aspec->spec);
    }
    return 0;
}

int ysp_aspec_start(ysp_aspec_t *aspec, int g, float theta, float phi)
{
    // Without an estimator there is nothing to prepare, and this counts as success.
    if (!aspec->spec)
        return 0;
    const ysp_aspec_cfg_t *c = aspec->cfg;
    const kind_t &kd = kinds[aspec->kind];
    // The start functions take the same values in different orders: g comes last for PAIR but
    // right after the rate for the other two.
    switch (kd.form) {
    case PAIR:
        return kd.start_pair(aspec->spec, c->mic, c->rate, c->pairs_mic, c->speed, theta, phi, g);
    case ZDS:
        return kd.start_zds(aspec->spec, c->mic, c->rate, g, c->speed, theta, phi, c->ls_eye, c->use_line);
    default:
        return kd.start_full(aspec->spec, c->mic, c->rate, g, c->speed, theta, phi);
    }
}

float ysp_aspec_flush_spec_k(ysp_aspec_t *aspec, ysp_complex_t **fft, ysp_complex_t *cov,
                             ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow)
{
    // Without an estimator each score is 0, and the message appears only on the first call.
    if (!aspec->spec_f) {
        no_spec(aspec);
        return 0.0f;
    }
    return aspec->spec_f(aspec->spec, aspec->cfg->pairs_mic, fft, cov, inv_cov, k, g, sigpow, covpow);
}

int ysp_aspec_flush_spec_k2(ysp_aspec_t *aspec, ysp_complex_t **fft, ysp_complex_t *cov,
                            ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow)
{
    // Here a missing estimator is an error, while the single and grid calls answer with zeros. out
    // is left untouched.
    if (!aspec->spec_f) {
        no_spec(aspec);
        return -1;
    }
    // Only gccspec and dswspec have an array form. For the other kinds the caller gets -1 without
    // a message and must score another way.
    if (!aspec->spec_k2_f)
        return -1;
    return aspec->spec_k2_f(aspec->spec, aspec->cfg->pairs_mic, fft, cov, inv_cov, k, n, out, sigpow, covpow);
}

int ysp_aspec_flush_grid_k(ysp_aspec_t *aspec, ysp_complex_t **fft, ysp_complex_t *cov,
                           ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow)
{
    // Grid points 0 to n - 1 are scored at bin k, so n may equal the size given at creation but
    // not exceed it.
    if (n < 0 || n > aspec->grid_room)
        return -1;
    if (!aspec->spec_f) {
        no_spec(aspec);
        // Matches what n single calls would return, so the caller needs no special case.
        for (int g = 0; g < n; ++g)
            out[g] = 0.0f;
        return 0;
    }
    if (aspec->spec_grid_f)
        return aspec->spec_grid_f(aspec->spec, aspec->cfg->pairs_mic, fft, cov, inv_cov, k, n, out, sigpow,
                                  covpow);
    // Reached by ml, dnmspec and the pair kinds, which have no grid function; the result is that
    // of one single call per point.
    for (int g = 0; g < n; ++g)
        out[g] = aspec->spec_f(aspec->spec, aspec->cfg->pairs_mic, fft, cov, inv_cov, k, g, sigpow, covpow);
    return 0;
}
