#ifndef TESTS_YSP_BFIO_MASK_BF_FIXTURE_H
#define TESTS_YSP_BFIO_MASK_BF_FIXTURE_H

#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "ysp/bfio/mask_bf.h"

namespace mask_bf_test
{

/* A mask beamformer configured from text the way the engine does it:
 * update_local, set_channel, update, then the object when all of that
 * succeeded. Without create, as with the beamformer switched off, only
 * update_local and update run. */
struct Mbf {
    ysp_mask_bf_cfg_t cfg;
    ysp_mask_bf_t *mb = nullptr;
    int ret = -1;

    Mbf(const std::string &text, int channel, bool create = true)
    {
        ysp_mask_bf_cfg_init(&cfg);
        ysptest::CfgTree t(text);
        if (t.ret != 0) return;
        ret = ysp_mask_bf_cfg_update_local(&cfg, t.root);
        if (create) ysp_mask_bf_cfg_set_channel(&cfg, channel);
        if (ret == 0) ret = ysp_mask_bf_cfg_update(&cfg);
        if (ret == 0 && create) mb = ysp_mask_bf_new(&cfg);
    }
    ~Mbf()
    {
        ysp_mask_bf_delete(mb);
        ysp_mask_bf_cfg_clean(&cfg);
    }
    Mbf(const Mbf &) = delete;
    Mbf &operator=(const Mbf &) = delete;
};

/* Channel-major spectrum of nmic rows; seed 0 leaves it zero, otherwise
 * complex Gaussian values. */
struct Spectrum {
    std::vector<std::vector<ysp_complex_t>> v;
    std::vector<ysp_complex_t *> p;

    Spectrum(int nmic, int nbin, unsigned seed)
        : v(nmic > 0 ? nmic : 0, std::vector<ysp_complex_t>(nbin))
    {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g;
        for (auto &row : v) {
            for (auto &c : row)
                c = seed ? ysp_complex_t{g(rng), g(rng)} : ysp_complex_t{0, 0};
            p.push_back(row.data());
        }
    }
    ysp_complex_t **rows() { return p.data(); }
};

} // namespace mask_bf_test

#endif
