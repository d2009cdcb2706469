/*
 * Swaps the application's jrn_alsa_ops table for functions that log their name and answer from
 * per-call scripts. The constructor installs them and the destructor puts jrn_alsa_ops_real back.
 * The functions are plain pointers without captures, so they find the object through the static
 * current, which allows one fake in effect at a time. Each of them passes through next, which logs
 * the call and takes the next scripted result.
 */
#ifndef TESTS_APP_ALSA_FAKE_H
#define TESTS_APP_ALSA_FAKE_H
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/alsa_ops.h"

/* Takes the application's ALSA table for its lifetime: no device is
 * touched, every call is recorded by name, and each call's result comes
 * from its script (then 0; reads and writes then give every frame). */
class AlsaFake {
public:
    AlsaFake();
    ~AlsaFake();
    // A copy's destructor would restore the real table while the first fake is still in use.
    AlsaFake(const AlsaFake &) = delete;
    AlsaFake &operator=(const AlsaFake &) = delete;

    void script(const std::string &call, std::vector<long> results);
    /* Calls of one name, or all when empty, in order. */
    std::vector<std::string> calls(const std::string &name = "") const;
    int count(const std::string &name) const;

    // What params_get_buffer_time_max reports; a test can change it before the code under test
    // asks.
    unsigned int buffer_time_max = 500000;
    std::vector<unsigned int> period_us, buffer_us; /* asked for, in order */
    // The error codes handed to recover, in order.
    std::vector<int> recover_err;
    // Frames offered by each write, not the number accepted.
    std::vector<long> write_frames;
    std::vector<std::string> opened; /* device names */

    inline static AlsaFake *current = nullptr;
    long next(const std::string &call, long otherwise);
    std::vector<std::string> log;

private:
    std::map<std::string, std::deque<long>> scripts_;
};

#include <errno.h>

namespace alsa_fake_detail {

// Non-null markers that the fake never dereferences.
inline snd_pcm_t *const kPcm = (snd_pcm_t *)0x10;
inline snd_pcm_hw_params_t *const kParams = (snd_pcm_hw_params_t *)0x20;

inline int call(const char *name) { return (int)AlsaFake::current->next(name, 0); }

} // namespace alsa_fake_detail

// Logs before consulting the script, so failed calls are counted too. After script("writei", {-5,
// 100}), three writes of 512 frames return -5, 100 and 512.
inline long AlsaFake::next(const std::string &name, long otherwise)
{
    log.push_back(name);
    auto it = scripts_.find(name);
    if (it == scripts_.end() || it->second.empty())
        return otherwise;
    long v = it->second.front();
    it->second.pop_front();
    return v;
}

inline AlsaFake::AlsaFake()
{
    current = this;
    using namespace alsa_fake_detail;
    // Has no initialiser here, so an entry added to the table needs its function below.
    jrn_alsa_ops_t f;
    f.open = [](snd_pcm_t **pcm, const char *name, snd_pcm_stream_t, int) {
        // Recorded before the result is known, so refused names appear as well.
        current->opened.push_back(name);
        int r = call("open");
        *pcm = r < 0 ? nullptr : kPcm;
        return r;
    };
    f.close = [](snd_pcm_t *) { return call("close"); };
    f.drain = [](snd_pcm_t *) { return call("drain"); };
    f.drop = [](snd_pcm_t *) { return call("drop"); };
    f.reset = [](snd_pcm_t *) { return call("reset"); };
    f.prepare = [](snd_pcm_t *) { return call("prepare"); };
    f.recover = [](snd_pcm_t *, int err, int) {
        current->recover_err.push_back(err);
        return call("recover");
    };
    f.hwsync = [](snd_pcm_t *) { return call("hwsync"); };
    f.resume = [](snd_pcm_t *) { return call("resume"); };
    f.nonblock = [](snd_pcm_t *, int) { return call("nonblock"); };
    f.wait = [](snd_pcm_t *, int) { return call("wait"); };
    // Only the count is produced; the caller's buffer is left untouched.
    f.readi = [](snd_pcm_t *, void *, snd_pcm_uframes_t n) {
        return (snd_pcm_sframes_t)current->next("readi", (long)n);
    };
    f.writei = [](snd_pcm_t *, const void *, snd_pcm_uframes_t n) {
        current->write_frames.push_back((long)n);
        return (snd_pcm_sframes_t)current->next("writei", (long)n);
    };
    f.config_update_free_global = [] { return call("config_update_free_global"); };
    f.params_malloc = [](snd_pcm_hw_params_t **p) {
        int r = call("params_malloc");
        *p = r < 0 ? nullptr : kParams;
        return r;
    };
    // Returns nothing, but still uses up a scripted result.
    f.params_free = [](snd_pcm_hw_params_t *) { call("params_free"); };
    f.params_any = [](snd_pcm_t *, snd_pcm_hw_params_t *) { return call("any"); };
    f.params_set_access = [](snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t) { return call("access"); };
    f.params_set_format = [](snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_format_t fmt) {
        // An unknown format is refused whatever the script says; next still logs the call and
        // consumes its result.
        return fmt == SND_PCM_FORMAT_UNKNOWN ? (current->next("format", 0), -EINVAL) : call("format");
    };
    f.params_set_channels = [](snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int) { return call("channels"); };
    // The rate is left as asked, as if the device matched it exactly.
    f.params_set_rate_near = [](snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *, int *) {
        return call("rate");
    };
    f.params_get_buffer_time_max = [](const snd_pcm_hw_params_t *, unsigned int *us, int *) {
        *us = current->buffer_time_max;
        return call("buffer_time_max");
    };
    f.params_set_period_time_near = [](snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *us, int *) {
        // Stores the request and leaves *us alone, so the caller sees its own value granted.
        current->period_us.push_back(*us);
        return call("period_time");
    };
    f.params_set_buffer_time_near = [](snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *us, int *) {
        current->buffer_us.push_back(*us);
        return call("buffer_time");
    };
    f.params_get_period_size = [](const snd_pcm_hw_params_t *, snd_pcm_uframes_t *n, int *) {
        *n = 512;
        // The size of 512 is written even when the scripted result is an error.
        return call("period_size");
    };
    f.params_install = [](snd_pcm_t *, snd_pcm_hw_params_t *) { return call("install"); };
    // Neither sleep waits, so retry loops run at full speed and can be checked by count.
    f.sleep_s = [](unsigned int) { call("sleep_s"); };
    f.sleep_us = [](unsigned int) { call("sleep_us"); };
    jrn_alsa_ops = f;
}

inline AlsaFake::~AlsaFake()
{
    // Restores the real table, not whichever one was installed before this fake.
    jrn_alsa_ops = jrn_alsa_ops_real;
    current = nullptr;
}

inline void AlsaFake::script(const std::string &name, std::vector<long> results)
{
    // Replaces what is left of an earlier script for the name rather than adding to it.
    scripts_[name] = std::deque<long>(results.begin(), results.end());
}

inline std::vector<std::string> AlsaFake::calls(const std::string &name) const
{
    if (name.empty())
        return log;
    std::vector<std::string> out;
    for (const auto &c : log)
        if (c == name)
            out.push_back(c);
    return out;
}

// An empty name counts the whole log, as in calls.
inline int AlsaFake::count(const std::string &name) const { return (int)calls(name).size(); }

#endif
