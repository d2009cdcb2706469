/*
 * Loads one scene directory into a SceneFile. load_scene reads truth.cfg first, because its sample
 * rate turns spans given in seconds into sample indices and its microphone count is checked
 * against the channels of mix.wav; then it reads the three WAV files and interleaves the mix. The
 * detail helpers answer missing data with empty or zero values, so rejecting a bad scene is left
 * to load_scene's size checks. A false return can leave the SceneFile partly filled.
 */
#ifndef BENCH_ENGINE_SCENES_SCENE_FILE_H
#define BENCH_ENGINE_SCENES_SCENE_FILE_H
/* A generated scene as the engines see it: the interleaved microphones and
 * reference of mix.wav, the images of near.wav and echo.wav, and the truth
 * read with the configuration loader. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/engine_scenes/scene_metrics.h"
#include "tests/support/scene.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/riff.h"
#include "ysp/core/strbuf.h"

namespace yspquality {

struct SceneFile {
    std::string dir, name, kind;
    int rate = 16000, nmic = 0, nsamples = 0;
    double azimuth = 60, elevation = 0, t20 = 0, seconds = 0;
    bool talker = false, far = false;
    std::vector<ysp_test::Position> mics;
    Spans far_span, near_span, near_active, far_active;
    // Channel c of sample n sits at n * (nmic + 1) + c; with 8 microphones, the reference of
    // sample 2 is at 2 * 9 + 8 = 26.
    std::vector<short> pcm;               /* nmic microphones then the reference, interleaved */
    std::vector<double> mic0, near, echo; /* 16-bit units */
};

namespace detail {

inline std::vector<std::vector<short>> read_wav(const std::string &path)
{
    int ch = 0;
    ysp_strbuf_t **bufs = ysp_riff_read_channel(path.c_str(), &ch);
    std::vector<std::vector<short>> out;
    if (!bufs) return out;
    for (int c = 0; c < ch; ++c) {
        // pos is taken as a byte count, two bytes per sample.
        std::vector<short> v((size_t)bufs[c]->pos / 2);
        memcpy(v.data(), bufs[c]->data, v.size() * 2);
        out.push_back(std::move(v));
    }
    ysp_strbufs_delete(bufs, ch);
    return out;
}

// Copies the value by its stored length, so the result outlives the configuration that load_scene
// deletes.
inline std::string str(ysp_local_cfg_t *s, const char *key)
{
    ysp_string_t *v = ysp_local_cfg_find_string(s, key, (int)strlen(key));
    return v && v->data ? std::string(v->data, (size_t)v->len) : std::string();
}

// A missing key reads as 0, the same as a written zero, so load_scene replaces the defaults in
// SceneFile even for absent keys.
inline double num(ysp_local_cfg_t *s, const char *key) { return atof(str(s, key).c_str()); }

inline std::vector<double> row(ysp_local_cfg_t *s, const std::string &key)
{
    std::vector<double> v;
    ysp_array_t *a = ysp_local_cfg_find_array(s, key.c_str(), (int)key.size());
    if (!a) return v;
    ysp_string_t *const *items = (ysp_string_t *const *)a->slot;
    for (int i = 0; i < a->count; ++i) v.push_back(atof(std::string(items[i]->data, (size_t)items[i]->len).c_str()));
    return v;
}

// Reads s0, s1 and so on, stopping at the first key that is missing or lacks exactly two values,
// so a gap in the numbering hides later spans. At 16000 Hz, a row of 1.5 and 3 becomes 24000 to
// 48000.
inline Spans spans(ysp_local_cfg_t *root, const char *name, int rate)
{
    Spans out;
    ysp_local_cfg_t *s = ysp_local_cfg_find_lc(root, name, (int)strlen(name));
    for (int i = 0; s; ++i) {
        std::vector<double> r = row(s, "s" + std::to_string(i));
        if (r.size() != 2) break;
        out.push_back({(int)lround(r[0] * rate), (int)lround(r[1] * rate)});
    }
    return out;
}

} // namespace detail

/* False when a file is missing or inconsistent. */
inline bool load_scene(const std::string &dir, SceneFile &s)
{
    s.dir = dir;
    ysp_cfg_file_t *f = ysp_cfg_file_new_fn((dir + "/truth.cfg").c_str());
    if (!f) return false;
    ysp_local_cfg_t *t = f->main;
    s.name = detail::str(t, "name");
    s.kind = detail::str(t, "kind");
    s.rate = (int)detail::num(t, "rate");
    s.nmic = (int)detail::num(t, "nmic");
    s.seconds = detail::num(t, "seconds");
    s.azimuth = detail::num(t, "azimuth");
    s.elevation = detail::num(t, "elevation");
    s.t20 = detail::num(t, "t20");
    s.talker = detail::num(t, "talker") == 1;
    s.far = detail::num(t, "far") == 1;
    ysp_local_cfg_t *m = ysp_local_cfg_find_lc(t, "mic", 3);
    s.mics.clear();
    for (int i = 0; m && i < s.nmic; ++i) {
        std::vector<double> p = detail::row(m, "m" + std::to_string(i));
        // A malformed position is skipped, which leaves mics shorter than nmic and fails the check
        // below.
        if (p.size() == 3) s.mics.push_back({p[0], p[1], p[2]});
    }
    s.far_span = detail::spans(t, "far_span", s.rate);
    s.near_span = detail::spans(t, "near_span", s.rate);
    s.near_active = detail::spans(t, "near_active", s.rate);
    s.far_active = detail::spans(t, "far_active", s.rate);
    // t points into f, so this must follow the last lookup; it precedes the checks so that their
    // early returns need no cleanup.
    ysp_cfg_file_delete(f);
    if (s.nmic < 1 || (int)s.mics.size() != s.nmic) return false;

    auto mix = detail::read_wav(dir + "/mix.wav");
    auto near = detail::read_wav(dir + "/near.wav");
    auto echo = detail::read_wav(dir + "/echo.wav");
    // An unreadable file comes back with no channels and is rejected here.
    if ((int)mix.size() != s.nmic + 1 || near.size() != 1 || echo.size() != 1) return false;
    s.nsamples = (int)mix[0].size();
    if (near[0].size() != (size_t)s.nsamples || echo[0].size() != (size_t)s.nsamples) return false;
    s.pcm.resize((size_t)s.nsamples * (s.nmic + 1));
    for (int n = 0; n < s.nsamples; ++n)
        for (int c = 0; c <= s.nmic; ++c) s.pcm[(size_t)n * (s.nmic + 1) + c] = mix[(size_t)c][(size_t)n];
    s.mic0.assign(mix[0].begin(), mix[0].end());
    s.near.assign(near[0].begin(), near[0].end());
    s.echo.assign(echo[0].begin(), echo[0].end());
    return true;
}

} // namespace yspquality

#endif
