// The block localiser's configuration as the localisation adapter loads it:
// the text as a configuration file and as the item "./cfg" of a pack, then
// the localiser made from it and fed a few short blocks of audio.
#include <vector>

#include "fuzz/harness.h"
#include "tests/support/pack_writer.h"
#include "ysp/ssl/ssl.h"

namespace ssl_cfg_fuzz {

namespace {

int on_block(void *user, ysp_ssl_extp_t *extp)
{
    *(int *)user += extp[0].theta;
    return 0;
}

/* Work a run may take: configurations asking for more are only loaded and
 * created, so one input stays well under a second. */
bool small(const ysp_ssl_cfg_t *c, const ysp_ssl_t *s)
{
    const long long bins = c->specsum_ne > c->specsum_ns ? c->specsum_ne - c->specsum_ns : 0;
    const long long smooth = s->cov ? (2LL * c->lt + 1) * (2LL * (c->lf > 0 ? c->lf : 0) + 1) : 1;
    const long long frames = 4096 / c->stft2.hop + 2;
    return frames * bins * (s->ngrid + smooth * s->nmic * s->nmic) < 40000000LL;
}

void run(ysp_ssl_cfg_t *cfg)
{
    if (!cfg)
        return;
    // Allocations that only size limits would stop: the loader takes them.
    if (cfg->stft2.win > 4096 || cfg->stft2.channel > 16 || cfg->aspec.nmic > 16 || cfg->lt > 64 ||
        cfg->lf > 64 || cfg->theta_step < 1 || cfg->phi_step < 1 ||
        (long long)(cfg->max_theta / cfg->theta_step + 1) * (cfg->max_phi / cfg->phi_step + 1) > 20000)
        return;
    ysp_ssl_t *s = ysp_ssl_new(cfg);
    if (!s)
        return;
    int sum = 0;
    ysp_ssl_set_notify(s, &sum, on_block);
    if (small(cfg, s)) {
        std::vector<std::vector<short>> ch(s->nmic, std::vector<short>(512));
        std::vector<short *> p;
        unsigned x = 12345;
        for (auto &c : ch) {
            for (auto &v : c) {
                x = x * 1103515245u + 12345u;
                v = (short)(x >> 16);
            }
            p.push_back(c.data());
        }
        for (int i = 0; i < 8; ++i)
            ysp_ssl_feed_count(s, p.data(), 512, i == 5);
        ysp_ssl_feed_count(s, nullptr, 0, 1);
    }
    ysp_ssl_delete(s);
}

} // namespace

YSP_FUZZ_TARGET(ssl_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    std::string text((const char *)data, size);
    std::string path = yspfuzz::write_input("ssl.cfg", data, size);
    ysp_ssl_cfg_t *c = ysp_ssl_cfg_new(path.c_str());
    run(c);
    ysp_ssl_cfg_delete(c);

    std::string pack = ysptest::pack_bytes(2, {{"./cfg", text}});
    std::string pack_path = yspfuzz::write_input("ssl.bin", (const uint8_t *)pack.data(), pack.size());
    ysp_ssl_cfg_t *b = ysp_ssl_cfg_new_bin(pack_path.c_str());
    run(b);
    ysp_ssl_cfg_delete_bin(b);
    return 0;
}

} // namespace ssl_cfg_fuzz
