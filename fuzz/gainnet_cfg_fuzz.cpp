// The gain-net adapter's configuration and the speech mixer's: the input as
// the adapter's file (whose engine file may be the prepared mixer text or
// pack), as the mixer's text file and as a pack's "./cfg". Whatever loads is
// created, fed a few blocks and deleted. A mixer that comes up must have a
// configuration it can index and divide with; one that is refused must have
// a reason.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/gainnetbf.h"
#include "app/mix_speech.h"
#include "fuzz/harness.h"
#include "tests/support/pack_writer.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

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
    check(a->engine == JRN_GAINNETBF_MIX_SPEECH && a->mix_speech);
    Sink sink;
    jrn_gainnetbf_set_notify(a, &sink, Sink::on_hub);
    jrn_gainnetbf_start(a);
    const int width = a->channel + cfg->n_skip_channels;
    for (int frames : {1, 160, 333}) {
        std::vector<short> x = block(data, size, frames * width);
        check(jrn_gainnetbf_feed(a, (char *)x.data(), (int)x.size() * 2, 0) == 0);
        if (cfg->use_cachebuf)
            check(a->out_buf->pos < cfg->cache_len);
        check(a->gate_in->pos == 0);
    }
    check(jrn_gainnetbf_feed(a, nullptr, 0, 1) == 0);
    jrn_gainnetbf_delete(a);
}

const char kMixText[] = "channel=4; mic_channel=[0,1,2,3]; mic_scale=[2,1,1,1]; wins=64;";

} // namespace

YSP_FUZZ_TARGET(gainnet_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    const std::string text((const char *)data, size);
    /* The engine files an adapter input may name. */
    yspfuzz::write_input("mix.cfg", (const uint8_t *)kMixText, sizeof(kMixText) - 1);
    const std::string fixed_pack = ysptest::pack_bytes(2, {{"./cfg", kMixText}});
    yspfuzz::write_input("mix.bin", (const uint8_t *)fixed_pack.data(), fixed_pack.size());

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

    /* The input as the mixer file behind an adapter, from text and pack. */
    for (const char *adapter : {"cfg_fn=in.cfg; use_mix_speech=1; use_manual=1; join_channel=3;",
                                "cfg_fn=in.bin; use_bin=1; use_mix_speech=1; skip_channels=[0]; use_cachebuf=1; "
                                "cache_len=100; use_log_wav=1;"}) {
        const std::string path = yspfuzz::write_input("adapter.cfg", (const uint8_t *)adapter, strlen(adapter));
        cfg = jrn_gainnetbf_cfg_new(path.c_str());
        run_adapter(cfg, data, size);
        jrn_gainnetbf_cfg_delete(cfg);
    }
    return 0;
}
