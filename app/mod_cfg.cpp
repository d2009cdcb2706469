/*
 * Fills the daemon's configuration with defaults, overlays the values found in a parsed section,
 * then derives and checks what the threads depend on. The steps must run in that order: the
 * overlay writes on top of the defaults, and the checks look at the merged result. The three
 * nested device sections go through the same steps by way of their own functions. The range checks
 * mirror the size arithmetic of the threads, so a change to a buffer size there needs its
 * counterpart here.
 */
#include "app/mod_cfg.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>

#include "app/pcm_cfg.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"

int jrn_mod_cfg_init(jrn_mod_cfg_t *cfg)
{
    *cfg = jrn_mod_cfg_t{};
    // The nested defaults come after the whole struct is cleared; the other way round the clearing
    // would wipe them.
    jrn_record_cfg_init(&cfg->rcd);
    jrn_play_cfg_init(&cfg->usbaudio);
    jrn_play_cfg_init(&cfg->lineout);
    cfg->audio_type = 1;
    cfg->max_add_count = 160;
    cfg->max_play_count = 100;
    cfg->max_output_length = 30;
    cfg->sleep_time = 21600;
    cfg->resample_rate = 16000;
    cfg->spknum = 2;
    // Used as 32 bytes per channel and unit, so 200 drops about 6400 bytes per channel at the
    // start of capture.
    cfg->skip_head_tm = 200;
    cfg->count = 5;
    cfg->count2 = 3;
    cfg->dtheta = 10;
    cfg->dtheta2 = 10;
    cfg->min_theta = 30;
    cfg->max_theta = 150;
    // An index into a block without the skip channels, counted from 0: the default needs at least
    // 10 remaining channels, or the update refuses it.
    cfg->spk_energy_channel = 9;
    // 128 x 32 = 4096 bytes, a detector window of 2048 samples.
    cfg->spk_energy_time = 128;
    cfg->spk_energy_cnt = 10;
    cfg->right_delay_time = 3072;
    cfg->consist_time = 10.0f;
    cfg->min_nspecsum = 0.84f;
    cfg->sil_specsum = 0.5f;
    cfg->restart_time = 3000.0f;
    // A gain of exactly 1.0 makes the threads skip the scaling call.
    cfg->echo_shift = 1.0f;
    cfg->mic_shift = 1.0f;
    cfg->spk_shift = 1.0f;
    cfg->mic2_shift = 1.0f;
    cfg->spk_energy_threshold = 1000.0f;
    return 0;
}

// The string fields are left alone, because the parsed tree they point into owns their bytes.
int jrn_mod_cfg_clean(jrn_mod_cfg_t *cfg)
{
    jrn_record_cfg_clean(&cfg->rcd);
    jrn_play_cfg_clean(&cfg->usbaudio);
    jrn_play_cfg_clean(&cfg->lineout);
    return 0;
}

// Tables pair each key with a member pointer, so a new int or float setting needs a field, a
// default and one row. Failures of the integer reads and of the nested sections gather in ret
// instead of returning at once, so the remaining keys are still read.
int jrn_mod_cfg_update_local(jrn_mod_cfg_t *cfg, ysp_local_cfg_t *section)
{
    static const struct {
        const char *key;
        int jrn_mod_cfg_t::*field;
    } ints[] = {
        {"audio_type", &jrn_mod_cfg_t::audio_type},
        {"max_add_count", &jrn_mod_cfg_t::max_add_count},
        {"max_play_count", &jrn_mod_cfg_t::max_play_count},
        {"max_output_length", &jrn_mod_cfg_t::max_output_length},
        {"sleep_time", &jrn_mod_cfg_t::sleep_time},
        {"resample_rate", &jrn_mod_cfg_t::resample_rate},
        {"spknum", &jrn_mod_cfg_t::spknum},
        {"skip_head_tm", &jrn_mod_cfg_t::skip_head_tm},
        {"count", &jrn_mod_cfg_t::count},
        {"count2", &jrn_mod_cfg_t::count2},
        {"dtheta", &jrn_mod_cfg_t::dtheta},
        {"dtheta2", &jrn_mod_cfg_t::dtheta2},
        {"min_theta", &jrn_mod_cfg_t::min_theta},
        {"max_theta", &jrn_mod_cfg_t::max_theta},
        {"spk_energy_channel", &jrn_mod_cfg_t::spk_energy_channel},
        {"spk_energy_time", &jrn_mod_cfg_t::spk_energy_time},
        {"spk_energy_cnt", &jrn_mod_cfg_t::spk_energy_cnt},
        {"right_delay_time", &jrn_mod_cfg_t::right_delay_time},
    };
    static const struct {
        const char *key;
        float jrn_mod_cfg_t::*field;
    } floats[] = {
        {"consist_time", &jrn_mod_cfg_t::consist_time},
        {"min_nspecsum", &jrn_mod_cfg_t::min_nspecsum},
        {"sil_specsum", &jrn_mod_cfg_t::sil_specsum},
        {"restart_time", &jrn_mod_cfg_t::restart_time},
        {"echo_shift", &jrn_mod_cfg_t::echo_shift},
        {"mic_shift", &jrn_mod_cfg_t::mic_shift},
        {"spk_shift", &jrn_mod_cfg_t::spk_shift},
        {"mic2_shift", &jrn_mod_cfg_t::mic2_shift},
        {"spk_energy_threshold", &jrn_mod_cfg_t::spk_energy_threshold},
    };
    ysp_cfg_value_string(section, "uart_fn", &cfg->uart_fn);
    ysp_cfg_value_string(section, "vboxebf_fn", &cfg->vboxebf_fn);
    ysp_cfg_value_string(section, "consist_fn", &cfg->consist_fn);
    ysp_cfg_value_string(section, "cache_path", &cfg->cache_path);
    int ret = 0;
    for (const auto &k : ints)
        ret |= jrn_cfg_value_int(section, k.key, &(cfg->*k.field));
    for (const auto &k : floats)
        ysp_cfg_value_float(section, k.key, &(cfg->*k.field));
    /* Bit-fields have no member pointers. */
    cfg->use_lineout = ysp_cfg_value_switch(section, "use_lineout", cfg->use_lineout);
    // A one-bit field has no address to hand out, so the current value goes in as an argument and
    // the result is assigned back.
    cfg->use_usbaudio = ysp_cfg_value_switch(section, "use_usbaudio", cfg->use_usbaudio);
    cfg->use_uart = ysp_cfg_value_switch(section, "use_uart", cfg->use_uart);
    cfg->debug = ysp_cfg_value_switch(section, "debug", cfg->debug);
    cfg->use_log = ysp_cfg_value_switch(section, "use_log", cfg->use_log);
    cfg->use_log_wav = ysp_cfg_value_switch(section, "use_log_wav", cfg->use_log_wav);
    cfg->use_resample = ysp_cfg_value_switch(section, "use_resample", cfg->use_resample);
    cfg->use_in_resample = ysp_cfg_value_switch(section, "use_in_resample", cfg->use_in_resample);
    cfg->use_thetaup = ysp_cfg_value_switch(section, "use_thetaup", cfg->use_thetaup);
    cfg->use_mul = ysp_cfg_value_switch(section, "use_mul", cfg->use_mul);
    cfg->use_consist = ysp_cfg_value_switch(section, "use_consist", cfg->use_consist);

    // The number is the length of the name and must change with it. An absent subsection skips the
    // nested update, and that device keeps the values it had.
    if (ysp_local_cfg_t *s = ysp_local_cfg_find_lc(section, "rcd", 3))
        ret |= jrn_record_cfg_update_local(&cfg->rcd, s);
    if (ysp_local_cfg_t *s = ysp_local_cfg_find_lc(section, "usbaudio", 8))
        ret |= jrn_play_cfg_update_local(&cfg->usbaudio, s);
    if (ysp_local_cfg_t *s = ysp_local_cfg_find_lc(section, "lineout", 7))
        ret |= jrn_play_cfg_update_local(&cfg->lineout, s);
    return ret ? -1 : 0;
}

// With 8 captured channels and 2 skipped the result is 6. The threads divide by it, so it must be
// at least 1; that holds once check_record has passed.
int jrn_mod_cfg_block_channels(const jrn_mod_cfg_t *cfg)
{
    int nskip = 0;
    jrn_record_cfg_skip(&cfg->rcd, &nskip);
    return cfg->rcd.channel - nskip;
}

namespace {

// The range is symmetric and leaves out INT_MIN. Callers widen the first factor to int64_t, so the
// product is formed in 64 bits before it is tested.
bool fits31(int64_t v)
{
    return v >= -INT_MAX && v <= INT_MAX;
}

// A NaN fails the comparison and is refused, as is an infinity.
bool fits31(double v)
{
    return fabs(v) <= (double)INT_MAX;
}

/* One refusal: the key as the file names it and the value read. */
int refuse(const char *section, const char *key, long long value)
{
    // A nested key prints as rcd.buf_time=0; an empty section name drops the dot as well.
    ysp_debug("invalid %s%s%s=%lld\n", section, *section ? "." : "", key, value);
    return -1;
}

int refuse_float(const char *key, double value)
{
    ysp_debug("invalid %s=%g\n", key, value);
    return -1;
}

/* Channel count and rate within what the device carries. */
int check_device(const char *name, int channel, int sample_rate)
{
    if (channel < 1 || channel > JRN_PCM_MAX_CHANNELS)
        return refuse(name, "channel", channel);
    if (sample_rate < 1 || sample_rate > JRN_PCM_MAX_RATE)
        return refuse(name, "sample_rate", sample_rate);
    return 0;
}

int check_record(const jrn_record_cfg_t *r)
{
    if (check_device("rcd", r->channel, r->sample_rate) != 0)
        return -1;
    if (r->buf_time < 1)
        return refuse("rcd", "buf_time", r->buf_time);
    // The threads handle captured data as 16-bit samples and divide byte counts by 2.
    if (r->bytes_per_sample != 2)
        return refuse("rcd", "bytes_per_sample", r->bytes_per_sample);
    /* The period buffer and the engine thread's conversion buffer are sized
     * from this product, in which only buf_time is unbounded. */
    if (!fits31((int64_t)r->channel * r->sample_rate * r->buf_time * r->bytes_per_sample))
        return refuse("rcd", "buf_time", r->buf_time);
    int nskip = 0;
    const int *skip = jrn_record_cfg_skip(r, &nskip);
    // At least one channel must remain: of 4 channels, 3 may be skipped but not 4.
    if (nskip >= r->channel)
        return refuse("rcd", "skip_channels", nskip);
    for (int i = 0; i < nskip; ++i) {
        if (skip[i] < 0 || skip[i] >= r->channel)
            return refuse("rcd", "skip_channels", skip[i]);
        // A repeated entry would be subtracted twice from the channel count: skipping 2 and 2 out
        // of 8 would give 6, though one distinct channel is named.
        for (int j = 0; j < i; ++j)
            if (skip[j] == skip[i])
                return refuse("rcd", "skip_channels", skip[i]);
    }
    return 0;
}

// The largest buf_time depends on packs: 20971 with the packing buffer, since 20971 x 102400 still
// fits an int and 20972 x 102400 does not, and 2147483 without it.
int check_player(const char *name, const jrn_play_cfg_t *p, bool packs)
{
    if (check_device(name, p->channel, p->sample_rate) != 0)
        return -1;
    if (p->bytes_per_sample < 1 || p->bytes_per_sample > 4)
        return refuse(name, "bytes_per_sample", p->bytes_per_sample);
    if (p->period_time < 1)
        return refuse(name, "period_time", p->period_time);
    // The buffer must hold at least one period. As period_time is already known to be positive,
    // this also rules out a buf_time of zero or less.
    if (p->buf_time < p->period_time)
        return refuse(name, "buf_time", p->buf_time);
    /* Times go to the device in microseconds; the packing buffer holds
     * buf_time x 102400 bytes. */
    if (!fits31((int64_t)p->buf_time * (packs ? 102400 : 1000)))
        return refuse(name, "buf_time", p->buf_time);
    return 0;
}

} // namespace

int jrn_mod_cfg_update(jrn_mod_cfg_t *cfg)
{
    jrn_record_cfg_update(&cfg->rcd);
    jrn_play_cfg_update(&cfg->usbaudio);
    jrn_play_cfg_update(&cfg->lineout);
    cfg->log_wav_on = cfg->use_log_wav && cfg->cache_path.len > 0;

    // Comes before the block width is used, because its skip checks guarantee that k is at least
    // 1.
    if (check_record(&cfg->rcd) != 0)
        return -1;
    int k = jrn_mod_cfg_block_channels(cfg);
    // Keeps the microphone count k - spknum from going negative: k = 6 with spknum = 2 leaves 4
    // microphones.
    if (cfg->spknum < 0 || cfg->spknum > k)
        return refuse("", "spknum", cfg->spknum);
    // A negative channel passes, as it turns the detector off.
    if (cfg->spk_energy_channel >= k)
        return refuse("", "spk_energy_channel", cfg->spk_energy_channel);
    if (cfg->spk_energy_channel >= 0 &&
        (cfg->spk_energy_time < 1 || !fits31((int64_t)cfg->spk_energy_time * 32)))
        return refuse("", "spk_energy_time", cfg->spk_energy_time);
    if (!fits31((int64_t)k * cfg->skip_head_tm * 32))
        return refuse("", "skip_head_tm", cfg->skip_head_tm);
    // The consistency test's length in bytes: 10.0 with 6 channels gives 10 x 32000 x 6 = 1920000.
    if (!fits31((double)(cfg->consist_time * 32000.0f * (float)k)))
        return refuse_float("consist_time", cfg->consist_time);
    // A player that is switched off is not checked, so leftover values in its section do not stop
    // the start.
    if (cfg->use_usbaudio && check_player("usbaudio", &cfg->usbaudio, !cfg->usbaudio.use_uac) != 0)
        return -1;
    if (cfg->use_lineout && check_player("lineout", &cfg->lineout, false) != 0)
        return -1;
    if (cfg->use_resample && (cfg->resample_rate < 1 || cfg->resample_rate > JRN_PCM_MAX_RATE))
        return refuse("", "resample_rate", cfg->resample_rate);
    if (cfg->sleep_time < 1)
        return refuse("", "sleep_time", cfg->sleep_time);
    return 0;
}
