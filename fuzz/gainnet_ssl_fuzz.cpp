// The gain-net localisation front end's configuration: the input as a text
// file naming the model packs "ns.pack" and "aec.pack" (prepared in the
// scratch directory), as a resource pack of its own, and as the "./cfg" of
// a pack that holds both models. Whatever loads is created (when small
// enough to run quickly), fed a few blocks and deleted. A loaded record
// must be one the front end can index with.
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "tests/support/gainnet_ssl_pack.h"
#include "tests/support/model_pack.h"
#include "ysp/ssl/gainnet_ssl.h"

namespace gainnet_ssl_fuzz {

namespace {

using yspfuzz::check;

ysptest::GainnetSslModels models()
{
    ysptest::GainnetSslModels m;
    m.features = 16 + 2 * 4 + 1;
    m.bands = 16;
    return m;
}

/* What every loaded record must hold. */
void check_record(const ysp_gainnet_ssl_cfg_t *c)
{
    check(c->ns_cfg && c->aec_cfg);
    check(c->wins >= 2 && c->wins % 2 == 0);
    check(c->nmic >= 1 && c->nmic <= YSP_GAINNET_SSL_MAX_MIC && c->nsp >= 0 &&
          c->nsp <= YSP_GAINNET_SSL_MAX_SP);
    check(c->channel >= c->nmic + c->nsp);
    for (int i = 0; i < c->nmic; ++i)
        check(c->mic_channel[i] >= 0 && c->mic_channel[i] < c->channel);
    for (int i = 0; i < c->nsp; ++i)
        check(c->sp_channel[i] >= 0 && c->sp_channel[i] < c->channel);
    check(c->bankfeat.wins == c->wins && c->jmmse.step == c->wins / 2);
    check(c->maskssl.wins == c->wins && c->maskssl2.wins == c->wins);
}

struct Sink {
    static void on_report(void *user, ysp_ssl_extp_t *list, int count, float, float)
    {
        check(count >= 0 && (count == 0 || list));
        ++*(int *)user;
    }
};

void run(ysp_gainnet_ssl_cfg_t *cfg, const uint8_t *data, size_t size)
{
    if (!cfg)
        return;
    check_record(cfg);
    /* Large framings and arrays load; running them is for the tests. */
    if (cfg->wins > 1024 || cfg->channel > 16)
        return;
    ysp_gainnet_ssl_t *obj = ysp_gainnet_ssl_new(cfg);
    if (!obj)
        return;
    int reports = 0;
    ysp_gainnet_ssl_set_ssl_notify(obj, &reports, Sink::on_report);
    ysp_gainnet_ssl_start(obj);
    const int hop = cfg->wins / 2;
    for (int frames : {1, hop + 3, 2 * hop}) {
        std::vector<short> x((size_t)frames * cfg->channel);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = size ? (short)(data[i % size] * 257 - 32768) : 0;
        check(ysp_gainnet_ssl_feed(obj, x.data(), frames) == 0);
        check(obj->mic_bufs[0]->pos < hop * 2);
    }
    check(ysp_gainnet_ssl_feed(obj, nullptr, 0, 1) == 0);
    ysp_gainnet_ssl_set_echoenable(obj, 0);
    ysp_gainnet_ssl_reset(obj);
    ysp_gainnet_ssl_delete(obj);
}

} // namespace

YSP_FUZZ_TARGET(gainnet_ssl)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    yspfuzz::scratch_dir();
    static bool ready = false;
    if (!ready) {
        /* The model packs a text input may name, in the scratch directory. */
        const ysptest::GainnetSslModels m = models();
        ysptest::ModelPack ns, aec;
        ns.family = ysptest::ModelFamily::gainnet7;
        ns.model = ysptest::gainnet7_const_model(m);
        aec.family = ysptest::ModelFamily::gainnet2;
        aec.model = ysptest::gainnet2_const_model(m);
        for (auto [name, p] : {std::make_pair("ns.pack", &ns), std::make_pair("aec.pack", &aec)}) {
            const std::string bytes = ysptest::model_pack_bytes(*p);
            yspfuzz::write_input(name, (const uint8_t *)bytes.data(), bytes.size());
        }
        ready = true;
    }
    const std::string in = yspfuzz::write_input("in.cfg", data, size);
    ysp_gainnet_ssl_cfg_t *cfg = ysp_gainnet_ssl_cfg_new(in.c_str());
    run(cfg, data, size);
    ysp_gainnet_ssl_cfg_delete(cfg);

    const std::string bin = yspfuzz::write_input("in.bin", data, size);
    cfg = ysp_gainnet_ssl_cfg_new_bin(bin.c_str());
    run(cfg, data, size);
    ysp_gainnet_ssl_cfg_delete_bin(cfg);

    const std::string text((const char *)data, size);
    const std::string pack = ysptest::gainnet_ssl_pack_bytes(text, models());
    const std::string outer = yspfuzz::write_input("outer.bin", (const uint8_t *)pack.data(), pack.size());
    cfg = ysp_gainnet_ssl_cfg_new_bin(outer.c_str());
    run(cfg, data, size);
    ysp_gainnet_ssl_cfg_delete_bin(cfg);
    return 0;
}

} // namespace gainnet_ssl_fuzz
