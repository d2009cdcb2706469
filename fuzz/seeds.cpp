/*
 * Builds the starting inputs of the fuzz targets in memory, as pairs of a name and the exact bytes
 * a target is handed. A lookup by target name either returns literal texts directly or calls a
 * helper that assembles binary input: WAV files, layer records, model packs and serial traffic.
 * The helpers must lay out their bytes the way the matching target takes them apart, so a change
 * to a target's leading bytes has to be repeated here. Random weights come from generators with
 * fixed seeds, which keeps the inputs repeatable. The replay test runs the result in process, and
 * the seed writer stores each pair as a file.
 */
#include "fuzz/seeds.h"

#include <string.h>

#include <random>

#include "tests/support/gainnet_ssl_pack.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/wavfile.h"
#include "ysp/nnet/model_cfg.h"

namespace yspfuzz {

namespace {

using Seeds = std::vector<std::pair<std::string, std::string>>;
using namespace ysptest;

// Makes a whole WAV file at 16000 Hz. bytes is the width of one sample, so the data takes channels
// * bytes * frames bytes: wav(4, 3, 5) carries 60. before_data must be complete chunks, each with
// its header and any padding, because it is pasted in unchanged.
std::string wav(int channels, int bytes, int frames, const std::string &before_data = "")
{
    wavehdr_t h;
    wavehdr_init(&h);
    wavehdr_set_fmt(&h, channels, 16000, bytes);
    wavehdr_set_size(&h, (int64_t)channels * bytes * frames);
    unsigned char b[WAVEHDR_BYTES];
    wavehdr_to_bytes(&h, b);
    std::string out((const char *)b, WAVEHDR_BYTES);
    /* Extra chunks go between the format and the data chunk. */
    out.insert(36, before_data);
    // The header was sized without the extra chunks, so the RIFF length at offset 4 has to be
    // written again. It counts everything after the first 8 bytes, and the samples are not in out
    // yet, so they are added by hand. With a 44-byte header, 12 extra bytes and 16 bytes of
    // samples it becomes 56 - 8 + 16 = 64.
    if (!before_data.empty()) {
        uint32_t riff = (uint32_t)(out.size() - 8 + (size_t)channels * bytes * frames);
        out.replace(4, 4, le32((int)riff));
    }
    // Keeps the low byte of i * 37. As 37 is odd, the pattern passes through all 256 byte values
    // before it repeats, and it is the same on every run.
    for (int i = 0; i < channels * bytes * frames; ++i)
        out += (char)(i * 37);
    return out;
}

/* The record after its kind token, with the kind and a CNN width ahead. */
std::string layer_seed(int kind, const std::string &record)
{
    // The record starts with the name of its kind, which the target replaces by its first byte, so
    // exactly that many characters are cut and whatever follows the name stays. The target takes
    // the kind as byte % 5, so the kind must lie in 0 to 4 to survive. The second byte, 4, gives a
    // CNN width of 1 + 4 % 32 = 5.
    std::string name = ysp_layer_kind_name(kind);
    return std::string(1, (char)kind) + "\x04" + record.substr(name.size());
}

// One record for each layer kind, and a second dense one. The specs are reused from seed to seed,
// so a field that is not set again keeps its earlier value; inserting or moving a seed can
// therefore change the ones after it.
Seeds layer_seeds()
{
    std::mt19937 rng(1);
    Seeds s;
    DenseSpec d;
    d.in = 3, d.out = 2, d.act = "use_prelu", d.slope = 0.25f;
    randomize(d, rng);
    s.push_back({"dnn_prelu", layer_seed(YSP_LAYER_DNN, dense_record(d))});
    // in=3 and out=2 carry over from the first dense record. Only the bias and the activation
    // change.
    d.bias = false, d.act = "use_log_softmax";
    randomize(d, rng);
    s.push_back({"dnn_nobias", layer_seed(YSP_LAYER_DNN, dense_record(d))});
    RecurrentSpec r;
    r.in = 2, r.hidden = 2, r.layers = 2, r.act = "use_tanh";
    randomize(r, rng);
    s.push_back({"gru", layer_seed(YSP_LAYER_GRU, recurrent_record(r))});
    // Turns the same two-layer spec into an LSTM; the sizes and the activation stay those of the
    // GRU seed.
    r.lstm = true;
    randomize(r, rng);
    s.push_back({"lstm", layer_seed(YSP_LAYER_LSTM, recurrent_record(r))});
    CnnSpec c;
    // The target feeds this layer at width 5, which holds the kernel_f of 3 even before the
    // padding on either side is counted.
    c.in_channels = 2, c.out_channels = 2, c.kernel_t = 2, c.kernel_f = 3, c.pad_left = 1, c.pad_right = 1,
    c.lead_frames = 1, c.tail_frames = 1, c.act = "use_relu";
    randomize(c, rng);
    s.push_back({"cnn", layer_seed(YSP_LAYER_CNN, cnn_record(c))});
    TdnnSpec t;
    // cols must divide evenly by left + 1 + right, the number of frames in the window: 6 / 3
    // leaves 2 values for each frame.
    t.left = 1, t.right = 1, t.rows = 2, t.cols = 6, t.act = "use_sigmoid";
    randomize(t, rng);
    s.push_back({"tdnn", layer_seed(YSP_LAYER_TDNN, tdnn_record(t))});
    return s;
}

// Makes two seeds for each of the seven families, fourteen in all. The two differ only in their
// name and first byte, so the same text and model go in once as a pack of its own and once inside
// an outer pack.
Seeds model_pack_seeds()
{
    // The order must match the table in the model_pack target, because a seed carries only the
    // index into it. Reordering one table alone would pair a model with another family's reader.
    static const ModelFamily families[] = {ModelFamily::gainnet,  ModelFamily::gainnet2, ModelFamily::gainnet4,
                                           ModelFamily::gainnet5, ModelFamily::gainnet6, ModelFamily::gainnet7,
                                           ModelFamily::masknet};
    std::mt19937 rng(2);
    Seeds s;
    for (int f = 0; f < 7; ++f) {
        // Even indices get the agc variant: gainnet, gainnet4, gainnet6 and masknet. For the
        // families that use model_sequence, the same flag picks the layer sequence and adds
        // use_agc to the text, so the model and its configuration agree.
        bool agc = f % 2 == 0;
        std::vector<ModelSlot> seq =
            families[f] == ModelFamily::masknet
                ? std::vector<ModelSlot>{{"", "cnn"}, {"", "gru"}, {"", "dnn"}}
                : model_sequence(families[f], agc);
        std::string model;
        // The model file is the layer records joined in sequence order with nothing between them.
        // Each record is asked for with the same sizes, 2 and 2, so that neighbouring layers fit
        // together; the ifeat_len=2 given to masknet below goes with them.
        for (size_t k = 0; k < seq.size(); ++k)
            model += layer_record(seq[k].kind, 2, 2, rng);
        std::string text = "model_fn=model.bin;\n";
        if (agc)
            text += "use_agc=1;\n";
        if (families[f] == ModelFamily::masknet)
            text += "ifeat_len=2;\n";
        // The low three bits of the first byte hold the family and bit 3 the nesting. Nested
        // family 2 is 2 | 1 << 3 = 10, which the target reads back as 10 & 7 = 2 with 10 & 8 set.
        // The added '\0' ends the text for the target's memchr, so the text itself must hold no
        // NUL, while the model after it may.
        for (int nested = 0; nested < 2; ++nested)
            s.push_back({"family" + std::to_string(f) + (nested ? "_nested" : ""),
                         std::string(1, (char)(f | nested << 3)) + text + '\0' + model});
    }
    return s;
}

/* The serial target's layout: chunk sizes, the two version texts (missing
 * when null), the host bytes. */
std::string uart_input(const std::string &sizes, const char *fw, const char *algo, const std::string &host)
{
    // sizes needs at least one byte, since its count is stored less one and an empty string would
    // wrap round to 255.
    std::string out(1, (char)(sizes.size() - 1));
    out += sizes;
    // 255 marks a text that is not there, which differs from an empty one of length 0, so a text
    // must stay shorter than 255 bytes. Both lengths come before both texts. The "versions" seed
    // thus starts with 0, its one size, 6, 7 and the 13 text bytes, 17 bytes ahead of the host's.
    out += (char)(fw ? strlen(fw) : 255);
    out += (char)(algo ? strlen(algo) : 255);
    out += fw ? fw : "";
    out += algo ? algo : "";
    return out + host;
}

Seeds uart_proto_seeds()
{
    // The lengths are passed explicitly because some of these messages contain zero bytes, at
    // which a string built from a plain literal would stop. The count must be changed together
    // with the bytes.
    const std::string stop("\x81\x01\x0e\x12\x01\xff", 6), start("\x81\x01\x0e\x00\x00\xff", 6),
        service("\x81\x01\x04\xe1\x02\xff", 6), fw("\x81\x09\x04\xe5\x00\x00\xff", 7),
        algo("\x81\x09\x04\xe6\x00\x00\xff", 7);
    // 1101 bytes without a single 0xff, the byte that closes each of the messages above. The seed
    // puts a whole stop message behind them.
    std::string overlong = "\x81" + std::string(1100, '\x55');
    // In "stop_split" the sizes 4 and 3 add up to the seven host bytes, a zero and the six of
    // stop, so the message is cut in its middle. "restart_discards" begins a message and starts a
    // full one before the first has ended. "near_start" differs from start in its fifth byte
    // alone.
    return {{"stop_split", uart_input("\x04\x03", nullptr, nullptr, std::string(1, '\0') + stop)},
            {"restart_discards", uart_input("\x40", nullptr, nullptr, "\x81\x01" + service)},
            {"near_start", uart_input("\x40", nullptr, nullptr, std::string("\x81\x01\x0e\x00\x05\xff", 6))},
            {"service", uart_input("\x02", nullptr, nullptr, service)},
            {"consist", uart_input("\x40", nullptr, nullptr, start + stop)},
            {"versions", uart_input("\x01", "1.2.3\n", "A1.0.2\n", fw + algo)},
            {"version_defaults", uart_input("\x05", ".\n", nullptr, fw + algo)},
            {"overlong", uart_input("\xff", nullptr, "", overlong + stop)}};
}

/* Front-end texts naming the prepared model packs, and one outer pack
 * holding a text and both models. */
Seeds gainnet_ssl_seeds()
{
    // The settings shared by all these seeds. The text ends in a space after a closed setting, so
    // each seed can append its own keys directly.
    const std::string base = "mdl_fn=ns.pack; aecmdl_fn=aec.pack; wins=256; "
                             "bankfeat={wins=256; nb_bands=16; nb_delta_ceps=4;} "
                             "maskaspec={mic={m0=[0.05,0,0]; m1=[0,0.05,0]; m2=[-0.05,0,0];}} "
                             "maskssl2={online_frame=4; online_frame_step=2; theta_step=10;} "
                             "maskssl={online_tms=64; use_online=1; theta_step=10;} ";
    GainnetSslModels m;
    // Has to follow the bankfeat section in base: 16 bands, twice the 4 of nb_delta_ceps and one
    // more make 25. Changing nb_bands or nb_delta_ceps there means changing it here, and bands
    // too.
    m.features = 16 + 2 * 4 + 1;
    m.bands = 16;
    const std::string two = base + "mic_channel=[0,2,1]; sp_channel=[3]; use_maskssl2=1;";
    // "refused" asks for channel 9 while channel is 4. "outer_pack" puts the two model names in
    // front of everything from the first " wins" on. That finds the top-level key, because the one
    // in bankfeat follows a brace and not a space. The search must succeed: substr throws when it
    // is given npos.
    return {{"maskssl2", two},
            {"maskssl_no_refs", base + "channel=4; mic_channel=[3,1,0]; use_maskssl=1; use_jmmse=0;"},
            {"each_output", base + "mic_channel=[0,1,2]; sp_channel=[3,4]; use_erlssingle=0; ralpha=0.9; "
                                   "spenr_thresh=-1;"},
            {"mean_input", base + "mic_channel=[0,1,2]; sp_channel=[3]; use_firstds=1; use_maskssl=1; "
                                  "use_maskssl2=1;"},
            {"refused", base + "mic_channel=[0,1,9]; channel=4;"},
            {"outer_pack", gainnet_ssl_pack_bytes(
                               "mdl_fn=ns.pack; aecmdl_fn=aec.pack;" + two.substr(two.find(" wins")), m)}};
}

} // namespace

// The first half of each pair is used as a file name by the seed writer, so it must be unique
// within its target, or a later seed overwrites an earlier one, and it must hold no slash. The
// replay test shows it when an input fails.
std::vector<std::pair<std::string, std::string>> seeds(const std::string &target)
{
    // These lie at the edges of number parsing: 1e-320 is below the smallest normal double but not
    // zero, 1e400 is beyond the largest, and the 30 digits do not fit 64 bits. "neg" and "float"
    // have text left over after the number. The last seed is five UTF-8 characters of three bytes
    // each.
    if (target == "str")
        return {{"int", "42"}, {"neg", "-17 rest"}, {"float", " -3.25e2x"}, {"tiny", "1e-320"},
                {"huge", "1e400"}, {"long", "123456789012345678901234567890"},
                {"chinese", "\xe4\xb8\x80\xe5\x8d\x83\xe9\x9b\xb6\xe4\xba\x8c\xe5\x8d\x81"}};
    // The leading byte is a string of its own because a hex escape takes in every hex digit that
    // follows: "\x01dnn" would read the d as part of the number.
    if (target == "source")
        return {{"tokens", std::string("\x01") + "dnn 3 4 use_bias 1.5 -2e3\n"},
                {"binary", std::string("\x06") + float_bytes({1.0f, -2.0f, 0.5f})},
                {"text", std::string("\x07") + "1 2.5 -3 4e-2 x"}};
    // The first argument changes from seed to seed, 2, 0 and 1, and the last pack holds an item
    // with no bytes. The doubled backslash puts a real backslash and the digits 101 into the item.
    if (target == "rbin2")
        return {{"v2", pack_bytes(2, {{"./cfg", "a=1;"}, {"model.bin", "\x01\x02"}, {"dict.lex", "w 1\n"}})},
                {"v0", pack_bytes(0, {{"cfgr", "b=2;"}, {"m", "abc def 12 \\101"}})},
                {"empty", pack_bytes(1, {{"none.bin", ""}})}};
    // In "list_odd" the LIST chunk declares 3 bytes and is followed by a zero, since RIFF pads odd
    // chunks to an even length. A header walk that skips only 3 bytes would look for the data
    // chunk one byte too early.
    if (target == "riff")
        return {{"mono16", wav(1, 2, 16)}, {"stereo8", wav(2, 1, 9)},
                {"list_odd", wav(2, 2, 4, "LIST" + le32(3) + "abc" + std::string(1, '\0'))},
                {"quad24", wav(4, 3, 5)}};
    if (target == "cfg")
        return {{"plain", "a=1; b=two; c=\"q w\";"},
                {"sections", "x={y=1; z={w=2;}} x={v=3;}"},
                {"arrays", "a=[x, 'y z', \"\\u4e00\"]; b=[];"},
                {"vars", "p=/data; s={m=${p}/x.bin;}"},
                {"include", "#include a.cfg;\n#include ${pwd}/b.cfg;\nk=${x};"},
                {"conditions", "mode=1; if mode=1 then k=a; else k=b; end\nif x or y and #a.cfg then w=1; end\n"},
                {"nil", "a=1; a=nil; b=x;"}};
    // inc.cfg is the name of an item the target places in its generated pack, where it sets
    // level=4. level=-1 is refused by the target's rec_local, which returns -1 for a negative
    // level.
    if (target == "main_cfg")
        return {{"keys", "level=2; gain=1.5; on=1; name=abc; list=[a,b]; sub={x=1;}"},
                {"include", "#include inc.cfg;\nlevel=${level};"},
                {"refused", "level=-1;"}};
    // The target loads each text both as the top-level file and as the serial-link file, so "uart"
    // holds the link's keys. "refused" repeats a skip channel and sets a zero rate; if the checks
    // turn a text down, their output must contain "invalid " or the target aborts.
    if (target == "hub_cfg")
        return {{"empty", ""},
                {"hub", "uart_fn=uart.cfg; cache_path=cache; audio_type=1; spknum=2; use_log_wav=1; use_uart=1;"
                        "rcd={channel=10; skip_channels=[2, 5];}; use_usbaudio=1; usbaudio={use_uac=1;};"
                        "use_lineout=1; lineout={snd_name=\"hw:0,0\"; buf_time=64;};"},
                {"fallback", "channel=6; rcd={sample_rate=48000;}; usbaudio={}; lineout={buf_time=64;};"},
                {"refused", "rcd={skip_channels=[3, 3];}; spk_energy_time=0; use_resample=1; resample_rate=0;"},
                {"switches", "use_log=01; use_mul=true; use_consist=2; right_delay_time=255;"},
                {"uart", "dev=ttyS1; baude=9600; c_flow=1; bits=7; parity=2; stop=2;"}};
    // The card texts follow the two-line entries of the ALSA card list. "long" makes all three
    // names 300 characters, to overrun any short field, and "second_line" cuts the second line to
    // one letter.
    if (target == "board_text")
        return {{"cards", " 0 [audiocodec     ]: audiocodec - audiocodec\n                      audiocodec\n"
                          " 1 [UAC1Gadget     ]: UAC1_Gadget - UAC1_Gadget\n                      UAC1_Gadget 0\n"
                          "12 [sndahub        ]: sndahub - sndahub\n                      sndahub\n"},
                {"second_line", " 2 [snddmic        ]: snddmic - snddmic\n                      U\n"},
                {"long", " 3 [" + std::string(300, 'i') + "]: " + std::string(300, 'd') + " - " +
                             std::string(300, 'n') + "\n  x\n"},
                {"empty", ""},
                {"free_space", "123456\n"},
                {"free_space_lines", "1\n22\n333\n"},
                {"free_space_long", std::string(3000, '7') + "\n42"}};
    if (target == "layer")
        return layer_seeds();
    if (target == "model_pack")
        return model_pack_seeds();
    if (target == "uart_proto")
        return uart_proto_seeds();
    if (target == "consist_cfg")
        return {{"defaults", "playfn=play.wav;"},
                {"small", "playfn=play.wav; channel=3; spchannel=1; use_equal=1; eq_offset=1e9; nil_er=5;"},
                {"no_refs", "channel=10; spchannel=0; use_xcorr=0; mic_energy_er=1;"}};
    // A cfg_fn ending in .bin goes with use_bin=1, and one ending in .cfg leaves it out; keep the
    // pairing when adding a seed. "adapter_refused" repeats channel 4, and "mixer_refused" names
    // microphone channel 5 with only 2 channels.
    if (target == "gainnet_cfg")
        return {{"adapter", "cfg_fn=mix.cfg; use_mix_speech=1; join_channel=5; mic_shift=2.0; use_cachebuf=1; "
                            "cache_len=100; use_log_wav=1;"},
                {"adapter_pack", "cfg_fn=mix.bin; use_bin=1; use_mix_speech=1; use_manual=1; skip_channels=[1];"},
                {"adapter_refused", "cfg_fn=mix.cfg; use_gainnet_bf3=1; use_mix_speech=1; skip_channels=[4,4];"},
                {"bf3_gate", "cfg_fn=bf3.cfg; use_gainnet_bf3=1; use_manual=1; skip_channels=[2]; use_min_sil=1; "
                             "energy_thr=20000; energy_thr_count=1; energy_thr_time=1; use_energy_debug=0;"},
                {"bf3_gate_empty", "cfg_fn=bf3.cfg; use_gainnet_bf3=1; use_manual=1; use_min_sil=1; "
                                   "energy_thr_time=0;"},
                {"bf3_gate_long", "cfg_fn=bf3.bin; use_bin=1; use_gainnet_bf3=1; use_manual=1; use_min_sil=1; "
                                  "energy_thr_time=2; left_count=-1; energy_thr_count=-3;"},
                {"bf3_plain", "cfg_fn=bf3.bin; use_bin=1; use_gainnet_bf3=1; use_manual=1; use_log_wav=1;"},
                {"bf4", "cfg_fn=bf4.cfg; use_gainnet_bf4=1; use_manual=1; skip_channels=[0,3]; theta=-1; "
                        "theta_range=200; use_ssl_delay=3; use_cachebuf=1; cache_len=333;"},
                {"bf4_pack", "cfg_fn=bf4.bin; use_bin=1; use_gainnet_bf4=1; use_gainnet_bf6=1; use_manual=1; "
                             "use_ssl_delay=0; phi=10;"},
                {"bf6", "cfg_fn=bf6.cfg; use_gainnet_bf6=1; use_mix_speech=1; use_manual=1;"},
                {"bf6_pack", "cfg_fn=bf6.bin; use_bin=1; use_gainnet_bf6=1;"},
                {"mixer", "wins=64; channel=4; max_1=31000; min_1=-31000; max_2=100; min_2=-100; f_win=4; "
                          "scale_cnt=2; micenr_thresh=10; micenr_cnt=1; mic_channel=[0,2]; mic_scale=[3,1];"},
                {"mixer_raised", "mic_channel=[0,1,2,3]; mic_scale=[2,1,1,1]; mix_type=1;"},
                {"mixer_refused", "channel=2; mic_channel=[0,5]; mic_scale=[1,-1]; wins=1;"}};
    if (target == "ssl_cfg") {
        // Leaves the aspec section open, so that each seed can add keys to it; every use must
        // therefore close it with its own "};". The four points lie on two axes, 0.035 from the
        // centre. The pairs [0,2] and [1,3] below thus join opposite ones, 0.07 apart.
        const std::string mics = "aspec={ mic={ a=[0.035,0,0]; b=[0,0.035,0]; c=[-0.035,0,0]; d=[0,-0.035,0]; };";
        return {{"defaults", "notify_time=20; min_energy=0; " + mics + " };"},
                {"mvdr", "notify_time=40; lt=2; lf=3; theta_step=5; stft2={ win=256; }; " + mics +
                             " use_gccspec=0; use_mvdrspec=1; };"},
                {"line", "use_line=1; notify_time=30; theta_step=2; " + mics + " use_gccspec=0; use_dsspec=1; };"},
                {"pairs", "notify_time=25; phi_step=30; max_phi=60; " + mics +
                              " use_gccspec=0; use_gccspec2=1; pairs_mic={ p=[0,2]; q=[1,3]; }; };"},
                {"refused", "lt=-1; stft2={ channel=3; win=500; }; " + mics + " };"}};
    }
    // The seeds cover several engines, and most have a "_refused" partner with an empty list or an
    // extreme value. In "gainnet_bf4_refused" each 2000000000 still fits a 32-bit int, whose limit
    // is 2147483647, but adding the two does not. Lists such as c=[1,2] are shorter than the six
    // values beside them.
    if (target == "engine_cfg")
        return {{"kit", "wins=512; rate=16000; channel=6; use_cnon=3; mic_channel=[0,1,2,3]; clip_s=150; clip_e=8000;\n"
                        "mdl_fn=./mdl.bin; maskssl2={ gbias_level=[0.1,0.2,0.3,0.4]; jmmse_agc_level=[1,2,3,4,5,6,7,8]; };\n"
                        "theta_range_jenvelope={ a=[0,90,1,2,3,4]; b=[90,180,1,2,3,4]; c=[1,2]; };"},
                {"include", "#include inc.cfg;\nmic_channel=[0]; mdl_fn=mdl.bin;"},
                {"refused", "mic_channel=[0,9]; maskssl2={ gc_gain_level=[1,2]; jmmse_agc_level=[1]; };"},
                {"vboxebf3", "wins=512; mic_channel=[0,1,2]; mic_channel2=[2,1,0]; sp_channel=[3]; channel=2;\n"
                             "mul_skip_channel=[1]; use_cnon=3; use_mask_bf=1; use_maskssl2=1; min_align_tm=20;\n"
                             "clip_s=150; clip_e=4000; trick1_entropy_clip_s=300; out_agc_level=4; use_freq_mask=1;\n"
                             "mdl_fn=./ns.bin; aecmdl_fn=./aec.bin; agcmdl_fn=.//agc.bin; use_erlssingle=0;\n"
                             "bankfeat={ nb_bands=4; nb_delta_ceps=2; }; jmmse={ agc_level=3000; };\n"
                             "maskssl2={ compsamp=[0,0.5,1]; freq_mask=[1,1,1,1]; gbias_level=[0.1,0.2];\n"
                             "           jmmse_agc_level=[1,2,3,4,5,6,7,8]; aec_leak_scale=[1]; };"},
                {"vboxebf3_refused", "mic_channel=[0,1]; sp_channel=[2]; use_nlms=1; use_in_eq=1; eq_fn=eq.txt;\n"
                                     "maskssl2={ compsamp=[0,1.5]; gbias_level=[]; };"},
                {"vboxebf6", "wins=512; mic_channel=[0,1,2]; mic_channel2=[2,1,0]; mix_channel=[4,5]; sp_channel=[3];\n"
                             "use_cnon=3; use_maskssl2=1; b_agc_scale=2.5; clip_s=150; aec_clip_e=4000; out_agc_level=4;\n"
                             "use_freq_mask=1; mdl_fn=./ns.bin; aecmdl_fn=./aec.bin; agcmdl_fn=.//agc.bin; use_nlms=1;\n"
                             "bankfeat={ nb_bands=4; nb_delta_ceps=2; }; jmmse4={ agc_level=3000; }; jmmse5={ step=9; };\n"
                             "maskssl2={ freq_mask=[1,1,1,1]; gbias_level=[0.1,0.2]; aec_leak_scale=[1];\n"
                             "           jmmse_agc_level=[1,2,3,4,5,6,7,8]; };"},
                {"vboxebf6_refused", "mic_channel=[0,1]; mic_channel2=[1]; maskssl2={ gbias_level=[]; };"},
                {"vboxebf4", "wins=512; mic_channel=[0,1,2,3]; sp_channel=[8,9]; mdl_fn=./mdl.bin; use_cnon=1;\n"
                             "pframe_fs=0; pframe_fe=9000; clip_s=-100; de_clip_e=20000; use_ssl=1; use_maskssl=1;\n"
                             "use_maskssl2=1; use_echocovm=1; bankfeat={ wins=512; nb_bands=4; nb_delta_ceps=2; };\n"
                             "echo_covm={ ncov_hist=3; }; jmmse={ step=100; }; ssl2={ wins=256; use_online=1; };\n"
                             "maskssl={ wins=512; }; maskssl2={ online_frame=4; };"},
                {"vboxebf4_gainnet6", "use_gainnet6=1; mdl_fn=./g6.bin; mic_channel=[0]; sp_channel=[1]; nbfchannel=3;"},
                {"vboxebf4_refused", "use_gainnet6=1; mdl_fn=./mdl.bin; echo_rls={ L=0; }; sp_channel=[];"},
                {"gainnet_bf4", "nb_bands=22; mic_channel=[0,1]; sp_channel=[2]; channel=4; mdl_fn=./mdl.bin;\n"
                                "use_prejmmse=1; use_jmmse=1; use_maskssl2=1; use_t_r_jenvelope=1; theta_range=22.5;\n"
                                "echo_rls={ L=2; }; aspec={ mic={ a=[0.03,0,0]; b=[-0.03,0,0]; }; };\n"
                                "bf={ mic={ a=[0.03,0,0]; b=[-0.03,0,0]; }; }; jenvelope={ envelope_nf=5; };\n"
                                "maskssl2={ online_frame=10; }; theta_range_jenvelope={ a=[-1,45,0,1,2,3]; b=[1,2]; };"},
                {"gainnet_bf4_refused", "nb_bands=2000000000; use_ceps=1; nb_delta_ceps=2000000000; sp_channel=[];"},
                {"gainnet_bf3", "mdl_fn=./g7.bin; agcmdl_fn=./bf3agc.bin; use_jmmse=1; use_maskssl=1; use_maskssl2=1;\n"
                                "clip_e=7000; pframe_fs=10; howl_cnt=7.9; jmmse={ noise_suppress=-20; };\n"
                                "maskssl={ specsum_fs=1000; }; maskssl2={ specsum_fs=500; };"},
                {"gainnet_bf3_kinds", "use_gainnet4=1; mdl_fn=./mdl.bin; agcmdl_fn=./g7.bin; featm_lm=4;"},
                {"gainnet_bf3_refused", "mdl_fn=./g7.bin; eq={ sfreq=100; }; maskssl={ specsum_fs=1000; };"},
                {"gainnet_bf6", "nb_bands=18; channel=2; mdl_fn=./aec.bin; thstep=5; lf=3; use_jmmse=1; clip_s=100;\n"
                                "aspec={ use_mvdrspec=1; mic={ a=[0.03,0,0]; b=[-0.03,0,0]; }; }; covm={ ncov_hist=4; };\n"
                                "bf={ use_mvdr=1; mic={ a=[0.03,0,0]; b=[-0.03,0,0]; }; }; jmmse={ noise_suppress=-12; };"},
                {"gainnet_bf6_masknet", "use_masknet=1; mdl_fn=./aec.bin; use_ceps=0; specsum_fe=4000;"}};

    if (target == "gainnet_ssl")
        return gainnet_ssl_seeds();
    // The same key appears at several depths, as step=999 at the root and step=128 inside sup, so
    // a lookup that takes the wrong level shows. "all_root" has no sections at all and gives rate
    // twice, first as a number and then as a list. Values such as 100.7 and 01 try number forms
    // beyond plain integers.
    if (target == "block_cfg")
        return {{"suppressor", "rate=8000; step=999;\n"
                               "engine={ max_range=7;\n"
                               "  sup={ step=128; nbands=16; beta=0.05; down_frame=100.7; down_cnt=12.9;\n"
                               "    entropy_clip_s=300.5; entropy_clip_e=-3000.9; use_bank=1; use_cnon=01;\n"
                               "    use_echonoise=1; use_pre_loudness=1; Maximun_Gain=3.5; agc_level=0.5;\n"
                               "    use_agc=1; use_agc_smooth=1; use_down_agc=1; smooth_frame=20; }; };\n"},
                {"rls", "L=6; Td=40; use_admm=1;\n"
                        "echo_rls={ N=2; channel=3; lemma=0.995; w_alpha=0.5; sigma=1e-6; p=1.5;\n"
                        "  use_wx=2; T60=300; rate=48000; step=480; iters=5; px=200;\n"
                        "  Q_eye=0.001; Q_eye_alpha=0.25; min_lemma=0.95; max_lemma=0.9999;\n"
                        "  use_zvar=1; };\n"},
                {"nlms", "M=6; use_sec_iter=1;\n"
                         "echo_nlms={ channel=2; N=5; coh_alpha=0.9; x_alpha=0.2; max_u=0.5; min_u=0.05;\n"
                         "  leak_scale=0.7; orth_m=1.1; orth_s=0.4; orth2_m=0.9; orth2_s=0.2;\n"
                         "  use_en_step=1; power_l_scale=1.5; };\n"},
                {"kalman", "nmicchannel=2; nspchannel=1; wins=256;"
                           "echo_kalman={ B=3; A=0.99; P_init=0.25; alpha=0.7; beta=0.4; update_thresh=0.002;"
                           " echo_thresh=0.01; clip_thresh=0.001; phi_delta_init=0.02; phi_ss_init=0.5;"
                           " use_sec_iter=1; use_res=2; use_nonlinear=1; B_n=[2, 0, 3]; };"},
                {"gc", "engine={ Maximun_Gain=6; hop_size=32; gc={ Maximun_Atten=-20; hop_size=64; "
                       "sample_rate=8000; static_size=5; vad_delay=12; voice_precent=0.5; "
                       "use_voice_prob=1; voice_frame=3; use_update_gali=1; use_evad=1; update_thresh=0.1; }; };"},
                {"equalizer", "equalizer={ rate=[100,1000,4000]; value=[3,0,-6]; sfreq=8000; octave=1; "
                              "extra_filter=1; };"},
                {"emphasis", "emphasis={ n=160; mem=0.5; };"},
                {"jenvelope", "jenvelope={envelope_nf=8; left_nf=2.9; right_nf=3.2; envelope_thresh=550;"
                              " use_envelope2=1; idx=3; max_rise_nf=7;};"},
                {"bankfeat", "rate=8000; use_ceps=1;\n"
                             "bankfeat={ wins=512; nb_bands=32; ceps_mem=4; nb_delta_ceps=6; };\n"},
                {"stft", "stft={ channel=2; win=256; overlap=0.75; use_hann=1; use_fftscale=1; };"},
                {"align", "align={ nbytes=640; up=2; };"},
                {"all_root", "step=64; rate=16000; L=2; N=2; channel=2; nmicchannel=1; wins=128; hop_size=32;"
                             " win=64; overlap=0.5; nbytes=128; up=2; n=64; nb_bands=8; ceps_mem=2;"
                             " nb_delta_ceps=2; envelope_nf=4; rate=[500]; value=[6];"}};
    // "overrides" sets many values over the named file, among them gbias=nan, a text that number
    // parsers may accept as not-a-number. The "mixed" seeds switch on more than one option at
    // once.
    if (target == "vboxebf_cfg")
        return {{"text", "cfg_fn=vb3.cfg; use_vboxebf3=1;"},
                {"pack", "cfg_fn=vb3.bin; use_bin=1; use_vboxebf3=1; use_maskssl=0; use_maskssl2=1; max_extp=3;"},
                {"overrides", "cfg_fn=vb3.cfg; use_vboxebf3=1; online_tms=500; theta_step=2; online_frame_step=3; "
                              "specsum_fs=100; specsum_fe=9000; noise_suppress=-20; agc_level=3.7; gbias=nan; "
                              "use_fftsbf=3; skip_channels=[1,2];"},
                {"mixed", "cfg_fn=vb6.cfg; use_vboxebf6=1; use_vboxebf3=1; use_maskssl2=0; agc_level=2;"},
                {"mixed_pack", "cfg_fn=vb6.bin; use_bin=1; use_vboxebf6=1; use_maskssl=1; specsum_fe=100000;"},
                {"small", "cfg_fn=vb4.cfg; use_vboxebf4=1; use_ssl=-1; lf=3; online_tms=200; specsum_fs=40;"},
                {"small_pack", "cfg_fn=vb4.bin; use_bin=1; use_vboxebf4=1; use_ssl=0; use_maskssl2=1; "
                               "use_erlssingle=1;"},
                {"refused", "cfg_fn=missing.cfg; use_vboxebf3=1; use_ahs=1;"}};
    // "refused_repeat" lists channel 4 twice, and "refused_outside" puts 12 after four channels in
    // a row.
    if (target == "ssl_adapter_cfg")
        return {{"ssl", "cfg_fn=loc.cfg; use_ssl=1; use_manual=1; skip_channels=[4, 5]; mic_shift=2.0; "
                        "continue_time=20; energy_sum=0;"},
                {"ssl_pack", "cfg_fn=loc.bin; use_bin=1; use_ssl=1; use_manual=1; energy_sum=12.9;"},
                {"front_end", "cfg_fn=fe.bin; use_bin=1; use_gainnet_ssl=1; use_maskssl2=1; max_extp=2; "
                              "online_tms=100; online_frame_step=2; theta_step=5; specsum_fs=300; specsum_fe=4000; "
                              "use_echoenable=1;"},
                {"refused_repeat", "cfg_fn=loc.cfg; use_ssl=1; skip_channels=[4, 4, 5, 6, 7];"},
                {"refused_outside", "cfg_fn=fe.bin; use_bin=1; use_gainnet_ssl=1; skip_channels=[4, 5, 6, 7, 12];"}};
    // An unknown name gives an empty list and no error. The replay test expects seeds for every
    // target it lists, so a new target needs a branch above.
    return {};
}

} // namespace yspfuzz
