#include <math.h>

#include "ysp/bfio/bf.h"
#include "ysp/bfio/bf_internal.h"
#include "ysp/core/complex_solver.h"

using namespace ysp_bf_detail;

/* The weight rules of one bin. Rn and Rs are the beamformer's complete
 * Hermitian covariances, d the steering vector; Rs e0 is taken as the
 * conjugate of Rs's first row. */

namespace {

/* tmp_mat = Rn^-1 Rs; false when Rn is singular. */
bool noise_whitened(ysp_bf_t *bf, int k)
{
    return ysp_complex_cholesky_p2(bf->ncov[k], bf->scov[k], bf->solve_work, bf->nmic, bf->tmp_mat) == 0;
}

enum Needs { kScov = 1, kEig = 2, kVs = 4 };

/* Whether the object has the arrays a rule needs (the switches may have been
 * turned on after creation), and for the variable-span rule a qrank that
 * keeps at least one eigen-pair. */
bool rule_ready(const ysp_bf_t *bf, int k, int needs)
{
    if (!bin_ok(bf, k))
        return false;
    if (!bf->scov || ((needs & kEig) && !bf->eig) || ((needs & kVs) && !bf->vs_vec)) {
        ysp_debug("the beamformer was made without this weight rule\n");
        return false;
    }
    if ((needs & kVs) && (bf->cfg->qrank < 0 || bf->cfg->qrank >= bf->nmic)) {
        ysp_debug("qrank=%d keeps no eigen-pair of %d\n", bf->cfg->qrank, bf->nmic);
        return false;
    }
    return true;
}

/* A rule's weights on healthy estimates stay within their level on one
 * plane wave; twice that shows a fault. Steady scenes reach it in under one
 * bin-frame in a hundred, the bursts it stops were 7 to 10^7 times over. */
constexpr double kNetMargin = 2.0;

/* Arms bin k's net for the weights a rule just computed: h2 is the rule's
 * level over ||x||, squared. */
void net_for(ysp_bf_t *bf, int k, double h2)
{
    bf->net[k] = (float)(kNetMargin * kNetMargin * h2);
}

/* Also arms the net: a Wiener rule estimates microphone 0's image, never
 * louder than the microphones together (1/nmic of that with use_norm). */
void wiener_norm(ysp_bf_t *bf, int k)
{
    if (!bf->cfg->use_norm) {
        net_for(bf, k, 1.0);
        return;
    }
    const float f = 1.0f / (float)bf->nmic;
    for (int i = 0; i < bf->nmic; ++i)
        bf->w[k][i] = {bf->w[k][i].a * f, bf->w[k][i].b * f};
    net_for(bf, k, (double)f * f);
}

} // namespace

int ysp_bf_update_sdw_mwf_w(ysp_bf_t *bf, int k)
{
    if (!rule_ready(bf, k, kScov))
        return -1;
    const int n = bf->nmic;
    const float mu = bf->cfg->mu;
    const ysp_complex_t *Rn = bf->ncov[k], *Rs = bf->scov[k];
    ysp_complex_t *A = bf->tmp_mat, *b = bf->tmp_vec;
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            const int p = i * n + j;
            A[p] = {Rs[p].a + mu * Rn[p].a, Rs[p].b + mu * Rn[p].b};
            A[j * n + i] = {A[p].a, -A[p].b};
        }
        b[i] = {Rs[i].a, -Rs[i].b};
    }
    /* The solver leaves w[k] as it was when A is singular. */
    if (ysp_complex_cholesky_p1(A, b, bf->solve_work, n, bf->w[k]) != 0)
        return 0;
    wiener_norm(bf, k);
    return 0;
}

int ysp_bf_update_r1_mwf_w(ysp_bf_t *bf, int k)
{
    if (!rule_ready(bf, k, kScov))
        return -1;
    if (!noise_whitened(bf, k))
        return 0;
    const int n = bf->nmic;
    const ysp_complex_t *M = bf->tmp_mat;
    float dr = bf->cfg->mu, di = 0.0f;
    for (int i = 0; i < n; ++i) {
        dr += M[i * n + i].a;
        di += M[i * n + i].b;
    }
    const float m2 = dr * dr + di * di;
    const float inv = 1.0f / m2;
    if (!isfinite(m2) || !isfinite(inv))
        return 0;
    ysp_complex_t *w = bf->w[k];
    for (int i = 0; i < n; ++i) {
        const ysp_complex_t m = M[i * n];
        w[i] = {(m.a * dr + m.b * di) * inv, (m.b * dr - m.a * di) * inv};
    }
    wiener_norm(bf, k);
    return 0;
}

int ysp_bf_update_vs_w(ysp_bf_t *bf, int k)
{
    if (!rule_ready(bf, k, kScov | kEig | kVs))
        return -1;
    if (!noise_whitened(bf, k))
        return 0;
    const int n = bf->nmic;
    const float mu = bf->cfg->mu;
    ysp_eig_process_fv2(bf->eig, bf->tmp_mat, bf->vs_vec, bf->vs_val);
    ysp_complex_t *P = bf->tmp_mat;
    for (int p = 0; p < bf->nmic2; ++p)
        P[p] = {0.0f, 0.0f};
    for (int e = 0; e < n - bf->cfg->qrank; ++e) {
        const ysp_complex_t *v = bf->vs_vec + e * n;
        const float c = mu + bf->vs_val[e];
        for (int i = 0; i < n; ++i) {
            P[i * n + i].a += (v[i].a * v[i].a + v[i].b * v[i].b) / c;
            for (int j = i + 1; j < n; ++j) {
                P[i * n + j].a += (v[i].a * v[j].a + v[i].b * v[j].b) / c;
                P[i * n + j].b += (v[i].b * v[j].a - v[i].a * v[j].b) / c;
            }
        }
    }
    const ysp_complex_t *Rs = bf->scov[k];
    ysp_complex_t *u = bf->tmp_vec;
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j)
            P[j * n + i] = {P[i * n + j].a, -P[i * n + j].b};
    }
    for (int i = 0; i < n; ++i) {
        float re = 0.0f, im = 0.0f;
        for (int j = 0; j < n; ++j) {
            const ysp_complex_t p = P[i * n + j], r = Rs[j];
            re += p.a * r.a + p.b * r.b;
            im += p.b * r.a - p.a * r.b;
        }
        u[i] = {re, im};
    }
    if (unit_norm(u, n, bf->w[k]))
        net_for(bf, k, 1.0);
    return 0;
}

int ysp_bf_update_w(ysp_bf_t *bf, int k)
{
    const ysp_bf_cfg_t *cfg = bf->cfg;
    if (cfg->use_mvdr) {
        if (!bin_ok(bf, k))
            return -1;
        /* Distortionless: ||x|| / ||d|| on its steered talker. */
        if (distortionless(bf, bf->ncov[k], bf->ovec[k], bf->w[k]))
            net_for(bf, k, 1.0 / norm2(bf->ovec[k], bf->nmic));
        return 0;
    }
    if (cfg->use_sdw_mwf)
        return ysp_bf_update_sdw_mwf_w(bf, k);
    if (cfg->use_r1_mwf)
        return ysp_bf_update_r1_mwf_w(bf, k);
    if (cfg->use_gev) {
        if (!rule_ready(bf, k, kScov | kEig))
            return -1;
        /* The eigen-solver leaves w[k] as it was on failure. */
        /* Unit norm: never past ||x||. */
        if (noise_whitened(bf, k) &&
            ysp_eig_process_gmaxfv(bf->eig, bf->tmp_mat, bf->ncov[k], bf->scov[k], bf->w[k]) == 0)
            net_for(bf, k, 1.0);
        return 0;
    }
    if (cfg->use_vs)
        return ysp_bf_update_vs_w(bf, k);
    return bin_ok(bf, k) ? 0 : -1;
}
