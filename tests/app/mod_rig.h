#ifndef TESTS_APP_MOD_RIG_H
#define TESTS_APP_MOD_RIG_H
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/mod.h"
#include "tests/app/app_test_util.h"
#include "tests/app/board_root.h"
#include "tests/support/alsa_conf.h"
#include "tests/support/pack_writer.h"
#include "tests/support/pty_host.h"
#include "tests/support/shell_recorder.h"
#include "tests/support/tempdir.h"

/* A hub built from a configuration of every switch, for the hub's tests. */
namespace modrig {

using Keys = std::map<std::string, std::string>;

inline std::string render(const Keys &keys)
{
    std::string text;
    for (const auto &k : keys)
        text += k.first + "=" + k.second + ";\n";
    return text;
}

inline std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

/* A played signal for the tester: a short 16 kHz mono WAV. */
inline std::string played_wav()
{
    wavehdr_t h;
    wavehdr_init(&h);
    wavehdr_set_fmt(&h, 1, 16000, 2);
    std::string samples(3200, '\0');
    wavehdr_set_size(&h, (int64_t)samples.size());
    unsigned char head[WAVEHDR_BYTES];
    wavehdr_to_bytes(&h, head);
    return std::string((const char *)head, sizeof head) + samples;
}

inline std::string consist_pack(int channel, int spchannel)
{
    static int n = 0;
    const std::string text = "channel=" + std::to_string(channel) + ";\nspchannel=" + std::to_string(spchannel) +
                             ";\nplayfn=" + ysptest::write_temp_file("played.wav", played_wav()) + ";\n";
    return ysptest::write_temp_file("consist" + std::to_string(n++) + ".pack",
                                    ysptest::pack_bytes(2, {{"./cfg", text}}));
}

/* Everything a hub reaches: ALSA test cards with a capture FIFO on card 0,
 * a serial line, the gain-net adapter over the speech mixer, a tester pack
 * and a cache directory; every switch on. The shell is recorded, and the
 * free-space command answers 123456. */
struct Rig {
    ysp_test::AlsaCards cards;
    ysp_test::ShellRecorder shell;
    ysp_test::PtyHost host;
    TempDir cache;
    Keys keys;
    ysp_main_cfg_t *main_cfg = nullptr;

    Rig()
    {
        test_board_root();
        cards.capture_fifo(0, 0);
        shell.script_popen("123456\n");
        static int n = 0;
        const std::string tag = std::to_string(n++);
        const std::string mix = ysptest::write_temp_file("mix" + tag + ".cfg", "mic_scale=[2,1]; wins=640;\n");
        const std::string adapter = ysptest::write_temp_file(
            "adapter" + tag + ".cfg", "cfg_fn=" + in_quotes(mix) + "; use_mix_speech=1; use_manual=1; join_channel=8;\n");
        const std::string uart =
            ysptest::write_temp_file("uart" + tag + ".cfg", "dev=" + in_quotes(host.slave_path()) + "; baude=115200;\n");
        keys = {
            {"audio_type", "2"},
            {"vboxebf_fn", in_quotes(adapter)},
            {"uart_fn", in_quotes(uart)},
            {"consist_fn", in_quotes(consist_pack(6, 2))},
            {"cache_path", in_quotes(cache.path)},
            {"spk_energy_channel", "7"},
            {"use_log", "1"},
            {"use_log_wav", "1"},
            {"use_usbaudio", "1"},
            {"use_lineout", "1"},
            {"use_uart", "1"},
            {"use_consist", "1"},
            {"use_resample", "1"},
            {"use_in_resample", "1"},
            {"use_mul", "1"},
            {"rcd", "{snd_name=\"hw:0,0\"; channel=10; skip_channels=[8, 9]; sample_rate=48000; buf_time=10;}"},
            {"usbaudio", "{snd_name=\"hw:1,0\"; use_uac=1; channel=2;}"},
            {"lineout", "{snd_name=\"hw:2,0\";}"},
        };
    }
    ~Rig()
    {
        if (main_cfg)
            ysp_main_cfg_delete(main_cfg);
    }

    jrn_mod_cfg_t *load()
    {
        static int n = 0;
        main_cfg = jrn_mod_cfg_load(ysptest::write_temp_file("hub" + std::to_string(n++) + ".cfg", render(keys)).c_str());
        return main_cfg ? (jrn_mod_cfg_t *)main_cfg->cfg : nullptr;
    }
    std::string log() const { return read_file(cache / "jvoice.log"); }
    jrn_mod_cfg_t *cfg() const { return (jrn_mod_cfg_t *)main_cfg->cfg; }
    /* Applies the changes, loads and builds; out gets what construction
     * printed. */
    jrn_mod_t *build(std::string *out, const Keys &change = {})
    {
        for (const auto &k : change)
            keys[k.first] = k.second;
        if (!load()) {
            ADD_FAILURE() << "configuration refused:\n" << render(keys);
            return nullptr;
        }
        jrn_mod_t *hub = nullptr;
        *out = stdout_of([&] { hub = jrn_mod_new(cfg()); });
        return hub;
    }
};

/* Lines of text containing each of the pieces, in this order. */
inline ::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &pieces)
{
    size_t at = 0;
    for (const auto &p : pieces) {
        size_t f = text.find(p, at);
        if (f == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << p << "\" missing after offset " << at << " in:\n" << text;
        at = f + p.size();
    }
    return ::testing::AssertionSuccess();
}

/* The log line holding text, with its level as the log writes it. */
inline bool logged(const std::string &log, int level, const std::string &text)
{
    size_t p = 0;
    while ((p = log.find(text, p)) != std::string::npos) {
        size_t start = log.rfind('\n', p);
        start = start == std::string::npos ? 0 : start + 1;
        if (log.substr(start, p - start).find("[" + std::to_string(level) + "]") != std::string::npos)
            return true;
        ++p;
    }
    return false;
}

} // namespace modrig

#endif
