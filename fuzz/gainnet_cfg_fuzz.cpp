// The gain-net adapter's configuration and the speech mixer's: the input as
// the adapter's file (whose engine file may be the prepared mixer, bf3, bf4
// or bf6 text or pack), as the mixer's text file, as a pack's "./cfg", and
// as the bf3 or bf4 file behind an adapter. Whatever loads is created, fed a
// few blocks and deleted. A mixer that comes up must have a configuration it
// can index and divide with; one that is refused must have a reason. The
// energy gate delivers each input sample at most once.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/gainnetbf.h"
#include "app/mix_speech.h"
#include "fuzz/harness.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"

namespace gainnet_cfg_fuzz {

namespace {

using yspfuzz::check;

/* What the mixer must refuse, checked apart from its own test. */
bool mixer_refuses(const ysp_mix_speech_cfg_t *c)
{
    if (c->channel < 1 || c->channel > YSP_MIX_SPEECH_MAX_CHANNEL || c->n_mic_channel < 1 ||
        c->n_mic_channel > c->channel || c->wins < 2 || c->wins > (1 << 20) || c->f_win < 1 || c->max_2 < 1 || c->min_2 > -1)
        return true;
    float sum = 0.0f;
    for (int i = 0; i < c->channel; ++i) {
        if (!isfinite(c->mic_scale[i]))
            return true;
        sum += c->mic_scale[i];
    }
    for (int i = 0; i < c->n_mic_channel; ++i)
        if (c->mic_channel[i] < 0 || c->mic_channel[i] >= c->channel)
            return true;
    return !(sum > 0.0f);
}

struct Sink {
    long samples = 0;
    static void on_mix(void *user, short *pcm, int n)
    {
        check(n > 0 && pcm);
        static_cast<Sink *>(user)->samples += n;
    }
    static void on_hub(void *user, short *pcm, int bytes)
    {
        check(bytes > 0 && pcm);
        static_cast<Sink *>(user)->samples += bytes / 2;
    }
};

/* Blocks of frames whose samples come from the input bytes. */
std::vector<short> block(const uint8_t *data, size_t size, int samples)
{
    std::vector<short> v((size_t)samples);
    for (int i = 0; i < samples; ++i)
        v[(size_t)i] = size ? (short)(data[(size_t)i % size] * 257 - 32768) : 0;
    return v;
}

void run_mixer(ysp_mix_speech_cfg_t *cfg, const uint8_t *data, size_t size)
{
    if (!cfg)
        return;
    ysp_mix_speech_t *mix = ysp_mix_speech_new(cfg);
    check(!mix == mixer_refuses(cfg));
    if (!mix)
        return;
    Sink sink;
    ysp_mix_speech_set_notify(mix, &sink, Sink::on_mix);
    ysp_mix_speech_start(mix);
    for (int frames : {1, 160, 333}) {
        std::vector<short> x = block(data, size, frames * cfg->channel);
        check(ysp_mix_speech_feed(mix, x.data(), frames, 0) == 0);
    }
    check(ysp_mix_speech_feed(mix, nullptr, 0, 1) == 0);
    check(sink.samples % (cfg->wins / 2) == 0 && sink.samples <= 494);
    ysp_mix_speech_delete(mix);
}

void run_adapter(jrn_gainnetbf_cfg_t *cfg, const uint8_t *data, size_t size)
{
    if (!cfg)
        return;
    /* WAV logs stay in the scratch directory whatever the input names. */
    static char in_fn[] = "in.wav", out_fn[] = "out.wav";
    cfg->input_fn = ysp_string_t{in_fn, (int)sizeof(in_fn) - 1};
    cfg->out_fn = ysp_string_t{out_fn, (int)sizeof(out_fn) - 1};
    jrn_gainnetbf_t *a = jrn_gainnetbf_new(cfg);
    if (!a)
        return;
    check(a->eng && (a->engine == JRN_GAINNETBF_MIX_SPEECH || a->engine == JRN_GAINNETBF_BF3 ||
                     a->engine == JRN_GAINNETBF_BF4));
    const bool gated = a->engine == JRN_GAINNETBF_BF3 && cfg->use_min_sil;
    check(!gated || cfg->energy_thr_time >= 1);
    Sink sink;
    jrn_gainnetbf_set_notify(a, &sink, Sink::on_hub);
    jrn_gainnetbf_start(a);
    const int width = a->channel + cfg->n_skip_channels;
    long fed = 0;
    for (int frames : {1, 160, 333, 1100}) {
        std::vector<short> x = block(data, size, frames * width);
        check(jrn_gainnetbf_feed(a, (char *)x.data(), (int)x.size() * 2, 0) == 0);
        fed += frames;
        if (cfg->use_cachebuf && a->engine != JRN_GAINNETBF_BF3)
            check(a->out_buf->pos < cfg->cache_len);
        if (gated)
            check(sink.samples + a->gate_in->pos / 2 == fed && a->out_buf->pos == 0);
        else
            check(a->gate_in->pos == 0);
    }
    check(jrn_gainnetbf_feed(a, nullptr, 0, 1) == 0);
    jrn_gainnetbf_delete(a);
}

const char kMixText[] = "channel=4; mic_channel=[0,1,2,3]; mic_scale=[2,1,1,1]; wins=64;";

/* Small gain-net engines the adapter can run (bf6 only loads): two
 * microphones 6 cm apart and constant-output models. */
const char kMics[] = "mic={ a=[0.03,0,0]; b=[-0.03,0,0]; };";
const std::string kBf3Text = std::string("wins=256; channel=2; mdl_fn=./bf3g7.bin; use_fixtheta=1; theta=60;\n"
                                         "bankfeat={ nb_bands=16; nb_delta_ceps=4; }; bf={ ") + kMics + " };";
const std::string kBf4Text = std::string("wins=128; nb_bands=22; mic_channel=[0,1]; mdl_fn=./bf4g5.bin;\n"
                                         "use_maskssl2=1; use_ssl_delay=1; maskssl2={ online_frame=20; maskaspec={ "
                                         "use_maskgcc=1; ") + kMics + " }; };\nbf={ " + kMics +
                                         " }; aspec={ " + kMics + " };";
const std::string kBf6Text = std::string("channel=2; nb_bands=18; mdl_fn=./bf6g2.bin;\naspec={ use_gccspec=0; "
                                         "use_dsspec=1; ") + kMics + " }; bf={ " + kMics + " };";

std::string model(ysptest::ModelFamily f, int width, int width2, int bands)
{
    return ysptest::model_pack_bytes(ysptest::const_model_pack({f, width, width2, bands, 0.5f}));
}

void write_text(const char *name, const std::string &text)
{
    yspfuzz::write_input(name, (const uint8_t *)text.data(), text.size());
}

/* The engine files an adapter input may name, text and pack. */
void write_engine_files()
{
    write_text("mix.cfg", kMixText);
    write_text("mix.bin", ysptest::pack_bytes(2, {{"./cfg", kMixText}}));
    static const std::string g7 = model(ysptest::ModelFamily::gainnet7, 25, 0, 16),
                             g5 = model(ysptest::ModelFamily::gainnet5, 35, 35, 22),
                             g2 = model(ysptest::ModelFamily::gainnet2, 80, 0, 18);
    write_text("bf3g7.bin", g7);
    write_text("bf4g5.bin", g5);
    write_text("bf6g2.bin", g2);
    write_text("bf3.cfg", kBf3Text);
    write_text("bf4.cfg", kBf4Text);
    write_text("bf6.cfg", kBf6Text);
    write_text("bf3.bin", ysptest::pack_bytes(2, {{"./cfg", kBf3Text}, {"./bf3g7.bin", g7}}));
    write_text("bf4.bin", ysptest::pack_bytes(2, {{"./cfg", kBf4Text}, {"./bf4g5.bin", g5}}));
    write_text("bf6.bin", ysptest::pack_bytes(2, {{"./cfg", kBf6Text}, {"./bf6g2.bin", g2}}));
}

} // namespace

YSP_FUZZ_TARGET(gainnet_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    const std::string text((const char *)data, size);
    write_engine_files();

    const std::string in = yspfuzz::write_input("in.cfg", data, size);
    jrn_gainnetbf_cfg_t *cfg = jrn_gainnetbf_cfg_new(in.c_str());
    run_adapter(cfg, data, size);
    jrn_gainnetbf_cfg_delete(cfg);

    ysp_mix_speech_cfg_t *mix = ysp_mix_speech_cfg_new(in.c_str());
    run_mixer(mix, data, size);
    ysp_mix_speech_cfg_delete(mix);

    const std::string pack = ysptest::pack_bytes(2, {{"./cfg", text}});
    yspfuzz::write_input("in.bin", (const uint8_t *)pack.data(), pack.size());
    mix = ysp_mix_speech_cfg_new_bin("in.bin");
    run_mixer(mix, data, size);
    ysp_mix_speech_cfg_delete_bin(mix);

    /* The input as the mixer, bf3 or bf4 file behind an adapter, from text
     * and pack. */
    for (const char *adapter : {"cfg_fn=in.cfg; use_mix_speech=1; use_manual=1; join_channel=3;",
                                "cfg_fn=in.bin; use_bin=1; use_mix_speech=1; skip_channels=[0]; use_cachebuf=1; "
                                "cache_len=100; use_log_wav=1;",
                                "cfg_fn=in.cfg; use_gainnet_bf3=1; use_manual=1; use_min_sil=1; energy_thr=1e6;",
                                "cfg_fn=in.bin; use_bin=1; use_gainnet_bf4=1; use_manual=1; use_cachebuf=1; "
                                "cache_len=100; theta=30;"}) {
        const std::string path = yspfuzz::write_input("adapter.cfg", (const uint8_t *)adapter, strlen(adapter));
        cfg = jrn_gainnetbf_cfg_new(path.c_str());
        run_adapter(cfg, data, size);
        jrn_gainnetbf_cfg_delete(cfg);
    }
    return 0;
}

} // namespace gainnet_cfg_fuzz
