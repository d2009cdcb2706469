// The localisation adapter's configuration: the input as the adapter's file
// over fixed localiser configurations (the block localiser as text and as a
// pack, the gain-net front end as a pack). Whatever loads is created, fed a
// few blocks and deleted. A skip list that would misalign a frame must be
// refused; so must two localisers that disagree on the frame.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/ssl.h"
#include "fuzz/harness.h"
#include "tests/support/gainnet_ssl_pack.h"
#include "tests/support/pack_writer.h"

namespace ssl_adapter_cfg_fuzz {

namespace {

using yspfuzz::check;

const char kLocText[] = "stft2={channel=4; win=128;}; aspec={mic={a=[0.035,0,0]; b=[0,0.035,0]; c=[-0.035,0,0]; "
                        "d=[0,-0.035,0];};};";

/* The front end over 4 microphones and one reference, with constant nets. */
std::string fe_pack()
{
    ysptest::GainnetSslModels m;
    m.bands = 16;
    m.features = 16 + 2 * 4 + 1;
    const std::string text = "mdl_fn=ns.pack; aecmdl_fn=aec.pack; wins=128; rate=16000; bankfeat={wins=128; "
                             "rate=16000; nb_bands=16; nb_delta_ceps=4;} channel=5; mic_channel=[0,1,2,3]; "
                             "sp_channel=[4]; use_jmmse=0; maskaspec={mic={m0=[0.05,0,0]; m1=[0,0.05,0]; "
                             "m2=[-0.05,0,0]; m3=[0,-0.05,0];}} maskssl={use_online=1;} maskssl2={online_frame=8;}";
    return ysptest::gainnet_ssl_pack_bytes(text, m);
}

bool skip_list_fits(const jrn_ssl_cfg_t *cfg, int channel)
{
    const int total = channel + cfg->n_skip_channels;
    std::vector<char> seen((size_t)total, 0);
    for (int i = 0; i < cfg->n_skip_channels; ++i) {
        const int c = cfg->skip_channels[i];
        if (c < 0 || c >= total || seen[(size_t)c])
            return false;
        seen[(size_t)c] = 1;
    }
    return true;
}

struct Sink {
    int calls = 0;
    static void on(void *user, const jrn_ssl_result_t *r)
    {
        check(r != nullptr);
        static_cast<Sink *>(user)->calls++;
    }
};

void run(jrn_ssl_cfg_t *cfg, const uint8_t *data, size_t size)
{
    if (!cfg)
        return;
    jrn_ssl_t *a = jrn_ssl_new(cfg);
    if (cfg->use_ssl && cfg->ssl_cfg && cfg->use_gainnet_ssl && cfg->gainnet_ssl_cfg &&
        cfg->ssl_cfg->stft2.channel != cfg->gainnet_ssl_cfg->channel)
        check(!a);
    if (!a)
        return;
    check(skip_list_fits(cfg, a->channel));
    Sink sink;
    jrn_ssl_set_notify(a, &sink, Sink::on);
    jrn_ssl_start(a);
    const int width = a->channel + cfg->n_skip_channels;
    for (int frames : {1, 160, 1100}) {
        std::vector<short> x((size_t)frames * width);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = size ? (short)(data[i % size] * 257 - 32768) : 0;
        check(jrn_ssl_feed(a, (char *)x.data(), (int)x.size() * 2, 0) == 0);
    }
    check(jrn_ssl_feed(a, nullptr, 0, 1) == 0);
    jrn_ssl_delete(a);
}

} // namespace

YSP_FUZZ_TARGET(ssl_adapter_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    /* Skip lists long enough to make a fed block huge are not worth it. */
    if (size > 4096)
        return 0;
    static const std::string fixed_fe = fe_pack();
    yspfuzz::write_input("loc.cfg", (const uint8_t *)kLocText, sizeof(kLocText) - 1);
    const std::string loc_pack = ysptest::pack_bytes(2, {{"./cfg", kLocText}});
    yspfuzz::write_input("loc.bin", (const uint8_t *)loc_pack.data(), loc_pack.size());
    yspfuzz::write_input("fe.bin", (const uint8_t *)fixed_fe.data(), fixed_fe.size());

    const std::string in = yspfuzz::write_input("in.cfg", data, size);
    jrn_ssl_cfg_t *cfg = jrn_ssl_cfg_new(in.c_str());
    run(cfg, data, size);
    jrn_ssl_cfg_delete(cfg);
    return 0;
}

} // namespace ssl_adapter_cfg_fuzz
