// The blocks' configurations as outside input: the text is parsed, every
// block reads its section (or the root when the text has none of that
// name), then each block the configuration allows is created, fed frames of
// silence, noise and loud noise, and deleted.
//
// Sizes beyond what the device could hold (a transform of millions of
// points, thousands of ADMM iterations) are loaded and updated but not
// created: creating them only tests the allocator and the clock.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fuzz/harness.h"
#include "tests/support/cfg_tree.h"
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/gain_controller.h"
#include "ysp/bfio/jenvelope.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/kalman.h"
#include "ysp/bfio/nlms.h"
#include "ysp/bfio/preemph.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/fft/fft_align.h"
#include "ysp/core/fft/stft2.h"

namespace block_cfg_fuzz {

namespace {

constexpr int kFrames = 6; /* two silent, two of noise, two loud */
constexpr int64_t kMaxLen = 1 << 14;

// An upper bound only: zero and negative values pass. The 64-bit parameter lets callers widen a
// sum or product before it is compared.
bool fits(int64_t v, int64_t cap = kMaxLen) { return v <= cap; }

/* Frame f of n samples: zeros, noise in [-1, 1), then 16-bit-scale noise. */
struct Signal {
    // The fixed seed makes an input replay identically. All blocks draw from this one generator,
    // so a change in how much one block draws alters the noise every later block receives.
    std::mt19937 rng{7};
    std::uniform_real_distribution<float> u{-1.0f, 1.0f};
    float scale(int f) const { return f < 2 ? 0.0f : f < 4 ? 1.0f : 32767.0f; }
    void fill(float *x, int64_t n, int f)
    {
        // Silent frames draw from the generator too, and a negative draw times zero gives negative
        // zero, so both signs of zero can reach a block.
        const float s = scale(f);
        for (int64_t i = 0; i < n; ++i)
            x[i] = s * u(rng);
    }
    void fill(ysp_complex_t *x, int64_t n, int f)
    {
        const float s = scale(f);
        for (int64_t i = 0; i < n; ++i)
            x[i] = {s * u(rng), s * u(rng)};
    }
    void fill(short *x, int64_t n, int f)
    {
        const float s = scale(f);
        // The cast truncates toward zero, and a scale of 32767 keeps the result within a short: a
        // draw of -1 gives -32767 and 0.5 gives 16383.
        for (int64_t i = 0; i < n; ++i)
            x[i] = (short)(s * u(rng));
    }
};

ysp_local_cfg_t *section(const ysptest::CfgTree &t, const char *name)
{
    // The fallback lets one flat text configure several blocks at once. The caller has already
    // checked that the root is not null.
    ysp_local_cfg_t *s = t.section(name);
    return s ? s : t.root;
}

/* Loads a record the way every owner does; the block runs only when the
 * load and the update both pass. */
template <class Cfg>
bool load(Cfg *c, int (*init)(Cfg *), int (*local)(Cfg *, ysp_local_cfg_t *), int (*update)(Cfg *),
          ysp_local_cfg_t *s)
{
    // Init comes first so that the record is filled in even when a later step fails: callers run
    // the matching clean whatever this returns. A failed local load skips the update.
    init(c);
    return local(c, s) == 0 && update(c) == 0;
}

void suppressor(ysp_local_cfg_t *s, Signal &sig)
{
    ysp_jmmse_cfg_t c;
    // The size tests come after load in the condition, so the fields are read only once load has
    // passed.
    if (load(&c, ysp_jmmse_cfg_init, ysp_jmmse_cfg_update_local, ysp_jmmse_cfg_update, s) &&
        fits(c.step) && fits(c.nbands) && fits(c.smooth_frame, 1 << 20) && fits((int64_t)c.down_frame, 1 << 20)) {
        if (ysp_jmmse_t *sup = ysp_jmmse_new(&c)) {
            // One more bin than the step: 160 gives 161. The cast comes before the addition, so
            // the sum is made in 64 bits.
            const int64_t n = (int64_t)c.step + 1;
            std::vector<ysp_complex_t> X(n);
            std::vector<float> v(n);
            for (int f = 0; f < kFrames; ++f) {
                sig.fill(X.data(), n, f);
                // Stands in for echo levels and masks, hence the absolute value: each entry lies
                // between 0 and 1.
                for (auto &e : v)
                    e = fabsf(sig.u(sig.rng));
                // Rotating the entry points over one object mixes their state: frames 0 and 4 take
                // the plain call, 1 and 5 the four-argument one, 2 the mask and 3 the echo
                // variant.
                switch (f % 4) {
                case 0: ysp_jmmse_denoise(sup, X.data()); break;
                case 1: ysp_jmmse_feed_echo_denoise4(sup, X.data(), v.data(), v.data()); break;
                case 2: ysp_jmmse_feed_mask(sup, X.data(), v.data()); break;
                default: ysp_jmmse_feed_echo_denoise(sup, X.data(), v.data()); break;
                }
            }
            ysp_jmmse_delete(sup);
        }
    }
    ysp_jmmse_cfg_clean(&c);
}

/* The two echo filters share their shape: channel outputs from N
 * reference values a frame. */
template <class Cfg, class Filter>
void echo_filter(ysp_local_cfg_t *s, Signal &sig, int (*init)(Cfg *), int (*local)(Cfg *, ysp_local_cfg_t *),
                 int (*update)(Cfg *), int (*clean)(Cfg *), int (*finit)(Filter *, Cfg *),
                 void (*feed)(Filter *, const ysp_complex_t *, const ysp_complex_t *, int),
                 void (*fclean)(Filter *), int64_t max_taps, bool (*small)(const Cfg &))
{
    Cfg c;
    // The limit on taps differs per filter and comes from the caller; small checks whatever
    // further sizes only one of the two records has.
    if (load(&c, init, local, update, s) && fits(c.taps, max_taps) && fits(c.channel, 64) && small(c)) {
        Filter f;
        // Zero means success. Only then is the filter fed and cleaned, while the record is cleaned
        // on either path, after the filter.
        if (finit(&f, &c) == 0) {
            std::vector<ysp_complex_t> d(c.channel), x(c.N);
            for (int k = 0; k < kFrames; ++k) {
                sig.fill(d.data(), c.channel, k);
                sig.fill(x.data(), c.N, k);
                // The last argument is 1 on every frame but the fourth, so the filter is switched
                // once each way in the middle of a run.
                feed(&f, d.data(), x.data(), k != 3);
            }
            fclean(&f);
        }
    }
    clean(&c);
}

bool rls_small(const ysp_rls_cfg_t &c) { return fits(c.delay, 1 << 16) && fits(c.iters, 1 << 10); }
// The shared template needs a predicate, and here the limits on taps and channels are the only
// ones applied.
bool nlms_small(const ysp_nlms_cfg_t &) { return true; }

void kalman(ysp_local_cfg_t *s, Signal &sig)
{
    ysp_kalman_cfg_t c;
    // The three limits work together, since history length, window and microphone count can
    // multiply in the filter's storage.
    if (load(&c, ysp_kalman_cfg_init, ysp_kalman_cfg_update_local, ysp_kalman_cfg_update, s) &&
        fits(c.wins) && fits(c.T, 64) && fits(c.nmicchannel, 16)) {
        if (ysp_kalman_t *k = ysp_kalman_new(&c)) {
            // One row of L samples per microphone. The pointers collected from these rows below
            // hold because no row is resized afterwards.
            std::vector<std::vector<float>> mic(c.nmicchannel, std::vector<float>(c.L));
            std::vector<float *> rows;
            for (auto &m : mic)
                rows.push_back(m.data());
            std::vector<float> ref(c.L);
            for (int f = 0; f < kFrames; ++f) {
                for (auto &m : mic)
                    sig.fill(m.data(), c.L, f);
                sig.fill(ref.data(), c.L, f);
                ysp_kalman_feed(k, rows.data(), ref.data());
            }
            ysp_kalman_delete(k);
        }
    }
    ysp_kalman_cfg_clean(&c);
}

void gain_controller(ysp_local_cfg_t *s, Signal &sig)
{
    jrn_ahs_gain_controller_cfg_t c;
    if (load(&c, jrn_ahs_gain_controller_cfg_init, jrn_ahs_gain_controller_cfg_update_local,
             jrn_ahs_gain_controller_cfg_update, s) &&
        fits(c.hop_size) && fits(c.static_size, 1 << 20) && fits(c.voice_frame, 1 << 20) &&
        fits(c.vad_delay, 1 << 20)) {
        if (jrn_gain_controller_t *gc = jrn_gain_controller_new(&c)) {
            const int nbin = c.hop_size + 1;
            std::vector<ysp_complex_t> X(nbin);
            std::vector<float> out(c.hop_size);
            for (int f = 0; f < kFrames; ++f) {
                // The mode is set to 1 before the first frame and to 0 before the fourth, so both
                // settings see noise.
                if (f == 0 || f == 3)
                    jrn_gain_controller_set_mode(gc, f == 0);
                sig.fill(X.data(), nbin, f);
                // Even frames pass no output buffer, so the call is made both with and without
                // one. The last argument follows the loudness of the frame: 0, 0.5, then 16383.5.
                jrn_gain_controller_run(gc, X.data(), nbin, f % 2 ? out.data() : nullptr, sig.scale(f) / 2);
            }
            // The reset comes after the frames so that it acts on state that has been used.
            jrn_gain_controller_reset(gc);
            jrn_gain_controller_delete(gc);
        }
    }
    jrn_ahs_gain_controller_cfg_clean(&c);
}

void equalizer(ysp_local_cfg_t *s, Signal &sig)
{
    ysp_equalizer_cfg_t c;
    if (load(&c, ysp_equalizer_cfg_init, ysp_equalizer_cfg_update_local, ysp_equalizer_cfg_update, s)) {
        if (ysp_equalizer_t *eq = ysp_equalizer_new(&c)) {
            // The block length is fixed and not read from the section, so there is no size to
            // limit before creation.
            std::vector<float> x(256);
            for (int f = 0; f < kFrames; ++f) {
                sig.fill(x.data(), (int64_t)x.size(), f);
                ysp_equalizer_feed_float(eq, x.data(), (int)x.size());
            }
            ysp_equalizer_delete(eq);
        }
    }
    ysp_equalizer_cfg_clean(&c);
}

/* The emphasis filters keep no record: their section gives the block
 * length and the starting memory. */
void emphasis(ysp_local_cfg_t *s, Signal &sig)
{
    int n = 256;
    float mem = 0.0f;
    ysp_cfg_value_int(s, "n", &n);
    ysp_cfg_value_float(s, "mem", &mem);
    if (!fits(n))
        return;
    // At least one element keeps the pointer non-null. For n = -5 the vector holds one sample,
    // fill writes none, and the filters still receive -5.
    std::vector<float> x(n > 0 ? n : 1);
    float state[2] = {mem, mem};
    for (int f = 0; f < kFrames; ++f) {
        sig.fill(x.data(), n > 0 ? n : 0, f);
        ysp_preemph_dc(x.data(), state, n);
        // The returned memory feeds the next filter and then the next frame, so a value that grows
        // or turns non-finite is carried along. The state array for the dc filter persists
        // separately.
        mem = ysp_preemph_asis(x.data(), n, mem);
        mem = ysp_preemph_asis2(x.data(), n, mem);
    }
}

void on_gate(void *, ysp_jenvelope_msg_t *, int, int, int) {}

void envelope_gate(ysp_local_cfg_t *s, Signal &sig)
{
    ysp_jenvelope_cfg_t c;
    if (load(&c, ysp_jenvelope_cfg_init, ysp_jenvelope_cfg_update_local, ysp_jenvelope_cfg_update, s) &&
        fits(c.envelope_nf, 4096) && fits(c.left_nf, 4096) && fits(c.right_nf, 4096) && fits(c.max_rise_nf, 4096)) {
        if (ysp_jenvelope_t *g = ysp_jenvelope_new(&c)) {
            // The empty callback gives the gate a valid function to notify; its messages are
            // ignored.
            ysp_jenvelope_set_notify(g, nullptr, on_gate);
            // The second round runs on the same object after a reset, which shows whether the
            // reset leaves it usable.
            for (int round = 0; round < 2; ++round) {
                for (int f = 0; f < 4 * kFrames; ++f) {
                    float v;
                    // Dividing by 4 stretches the six levels over 24 frames: 0 to 7 are silent, 8
                    // to 15 noise and 16 to 23 loud, so the gate has time to react to each level.
                    sig.fill(&v, 1, f / 4);
                    // The flag is set on frame 23 alone, the last of the round. Levels reach 1000
                    // in the noise frames and about 32.8 million in the loud ones.
                    ysp_jenvelope_feed(g, nullptr, f == 4 * kFrames - 1, fabsf(v) * 1000.0f);
                }
                ysp_jenvelope_reset(g);
            }
            ysp_jenvelope_delete(g);
        }
    }
    ysp_jenvelope_cfg_clean(&c);
}

void band_features(ysp_local_cfg_t *s, Signal &sig)
{
    ysp_bankfeat_cfg_t c;
    if (load(&c, ysp_bankfeat_cfg_init, ysp_bankfeat_cfg_update_local, ysp_bankfeat_cfg_update, s) &&
        fits(c.wins, 1 << 16) && fits(c.ceps_mem, 1 << 16)) {
        if (ysp_bankfeat_t *bf = ysp_bankfeat_new(&c)) {
            // The bins of a real transform of wins points: 512 gives 257. The spectrum and the
            // interpolated gains share this length.
            const int nbins = c.wins / 2 + 1;
            std::vector<ysp_complex_t> X(nbins);
            std::vector<float> band(c.nb_bands), g(nbins);
            for (int f = 0; f < kFrames; ++f) {
                sig.fill(X.data(), nbins, f);
                ysp_bankfeat_flush_frame_features(bf, X.data());
                // Band gains are drawn between 0 and 1 and are independent of the features just
                // computed.
                for (auto &b : band)
                    b = fabsf(sig.u(sig.rng));
                ysp_bankfeat_interp_band_gain(bf, nbins, g.data(), band.data());
            }
            ysp_bankfeat_delete(bf);
        }
    }
    ysp_bankfeat_cfg_clean(&c);
}

int on_stft(void *user, ysp_stft2_msg_t *msg, int, int)
{
    // A call can come without a message, hence the test. Otherwise the message goes back to the
    // transform it came from, which set_notify registered as the user pointer.
    if (msg)
        ysp_stft2_push_msg((ysp_stft2_t *)user, msg);
    return 0;
}

void stft(ysp_local_cfg_t *s, Signal &sig)
{
    ysp_stft2_cfg_t c;
    if (load(&c, ysp_stft2_cfg_init, ysp_stft2_cfg_update_local, ysp_stft2_cfg_update, s) && fits(c.win, 1 << 16) &&
        fits(c.channel, 16)) {
        if (ysp_stft2_t *st = ysp_stft2_new(&c)) {
            ysp_stft2_set_notify(st, st, on_stft);
            /* Blocks of odd lengths around the hop, so frames straddle them. */
            const int len = c.hop + c.hop / 3 + 1;
            // Each row holds len samples, the longest block fed below. For a hop of 160 that is
            // 160 + 53 + 1 = 214.
            std::vector<std::vector<short>> in(c.channel, std::vector<short>(len));
            std::vector<short *> rows;
            for (auto &r : in)
                rows.push_back(r.data());
            for (int f = 0; f < kFrames; ++f) {
                for (auto &r : in)
                    sig.fill(r.data(), len, f);
                // The second call feeds no samples; the others shrink by one each time, so for len
                // = 214 they are 214, 0, 212, 211, 210 and 209. The lower limit of 1 matters for
                // tiny hops, where len - f would reach zero or less. Only the last call sets the
                // final flag.
                ysp_stft2_feed(st, rows.data(), f == 1 ? 0 : std::max(1, len - f), f == kFrames - 1);
            }
            ysp_stft2_delete(st);
        }
    }
    ysp_stft2_cfg_clean(&c);
}

/* The aligner keeps no record: its section gives the block bytes and the
 * interpolation factor. */
void aligner(ysp_local_cfg_t *s, Signal &sig)
{
    int nbytes = 1024, up = 4;
    ysp_cfg_value_int(s, "nbytes", &nbytes);
    ysp_cfg_value_int(s, "up", &up);
    // The product is taken in 64 bits because two large ints could overflow. At 1024 bytes,
    // factors up to 1024 pass.
    if (!fits(nbytes, 1 << 16) || !fits((int64_t)up * nbytes, 1 << 20))
        return;
    ysp_fft_align_t *al = ysp_fft_align_new(nbytes, up);
    if (!al)
        return;
    // The sample count is taken from the created aligner, so the buffers fit what it works with;
    // the process call takes bytes, hence 2 * n.
    const int n = al->n;
    std::vector<short> a(n), b(n);
    for (int f = 0; f < kFrames; ++f) {
        // The reference is filled first because the block is copied from it with a delay of three
        // samples.
        sig.fill(b.data(), n, f);
        /* the block is the reference a few samples later */
        for (int i = 0; i < n; ++i)
            a[i] = i >= 3 ? b[i - 3] : 0;
        ysp_fft_align_process(al, a.data(), 2 * n, b.data(), 2 * n);
    }
    // The buffers are released before the structure that holds their pointers.
    free(al->X);
    free(al->Y);
    free(al->U);
    free(al->window);
    free(al);
}

} // namespace

YSP_FUZZ_TARGET(block_cfg)
{
    // This test comes before any parsing, so a rejected input creates no block and no scratch
    // directory.
    if (yspfuzz::names_outside(data, size))
        return 0;
    yspfuzz::scratch_dir(); /* the gain controller and the gate write files */
    // The string is built with an explicit size because fuzz data need not end in a zero byte and
    // may contain some.
    ysptest::CfgTree t(std::string((const char *)data, size));
    // Without a root there is nothing for section() to fall back on, so the target stops here.
    if (!t.root)
        return 0;
    // A new Signal per input restarts the noise from its seed, so a result does not depend on
    // inputs run before it.
    Signal sig;
    suppressor(section(t, "sup"), sig);
    // The tap limit is 256 here against 65536 for the NLMS filter below, because the work of an
    // RLS update grows faster with the number of taps.
    echo_filter(section(t, "echo_rls"), sig, ysp_rls_cfg_init, ysp_rls_cfg_update_local, ysp_rls_cfg_update,
                ysp_rls_cfg_clean, ysp_rls_init, ysp_rls_feed3, ysp_rls_clean, 256, rls_small);
    echo_filter(section(t, "echo_nlms"), sig, ysp_nlms_cfg_init, ysp_nlms_cfg_update_local, ysp_nlms_cfg_update,
                ysp_nlms_cfg_clean, ysp_nlms_init, ysp_nlms_feed3, ysp_nlms_clean, 1 << 16, nlms_small);
    kalman(section(t, "echo_kalman"), sig);
    gain_controller(section(t, "gc"), sig);
    equalizer(section(t, "equalizer"), sig);
    emphasis(section(t, "emphasis"), sig);
    envelope_gate(section(t, "jenvelope"), sig);
    band_features(section(t, "bankfeat"), sig);
    stft(section(t, "stft"), sig);
    // The sections belong to t, which lives until the target returns and so outlasts this and the
    // earlier calls.
    aligner(section(t, "align"), sig);
    return 0;
}

} // namespace block_cfg_fuzz
