/*
 * Checks how model configurations are loaded from packs: which layer record of the model file
 * lands in which field, which switches change the expected sequence, and what is printed when a
 * load fails. Records are marked by giving record k the input width k + 1, so a field's width
 * reveals which record it received. The Family table hides the differing types of the gain nets
 * behind void pointers, and Path selects a standalone pack or one nested inside another at a byte
 * offset. Each load writes a pack file, calls the matching loader and later the deleter belonging
 * to it. The mask net is handled separately, because it keeps a list of layers instead of named
 * fields.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/gainnet4_cfg.h"
#include "ysp/nnet/gainnet5_cfg.h"
#include "ysp/nnet/gainnet6_cfg.h"
#include "ysp/nnet/gainnet7_cfg.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/nnet/masknet_cfg.h"

namespace model_cfg_test {

namespace {

using namespace ysptest;

/* One slot of a record, in record order. */
struct Slot {
    // Must equal the name that model_sequence uses for the same record, since the two are matched
    // by text.
    std::string name;
    // Tells marker which type to cast the untyped layer pointer back to; a wrong kind here would
    // read the wrong struct.
    std::string kind;
    const void *layer;
};

/* A record's identifying width: the loaded files give record k of the
 * file the input width k+1, so a slot shows which record landed in it. */
int marker(const std::string &kind, const void *layer)
{
    if (kind == "dnn") return ((const ysp_dnnnet_layer_t *)layer)->in;
    if (kind == "gru") return ((const ysp_grunet_layer_t *)layer)->in;
    if (kind == "lstm") return ((const ysp_lstmnet_layer_t *)layer)->in;
    if (kind == "cnn") return ((const ysp_cnnnet_layer_t *)layer)->in_channels;
    // Everything else is taken as a TDNN, which has no input width field, so its column count
    // carries the mark.
    return ((const ysp_tdnnnet_layer_t *)layer)->cols;
}

std::string marked_file(const std::vector<std::string> &kinds, std::mt19937 &rng)
{
    std::string file;
    // The mark starts at 1, so the first record has width 1 and no record has width 0.
    for (size_t k = 0; k < kinds.size(); ++k)
        file += layer_record(kinds[k], (int)k + 1, 2, rng);
    return file;
}

std::vector<std::string> kinds_of(const std::vector<ModelSlot> &seq)
{
    std::vector<std::string> kinds;
    for (const ModelSlot &s : seq)
        kinds.push_back(s.kind);
    return kinds;
}

// clang-format off
#define SLOT(field, kind) Slot{#field, kind, c->field}
// CHAIN(agc) yields five slots: agc_dnn, agc_gru, agc_gru2, agc_gru3 and agc_odnn. The name is
// pasted together before SLOT turns it into a string, so text and field cannot drift apart. Both
// macros rely on a parameter called c in the function that uses them.
#define CHAIN(x) \
    SLOT(x##_dnn, "dnn"), SLOT(x##_gru, "gru"), SLOT(x##_gru2, "gru"), SLOT(x##_gru3, "gru"), SLOT(x##_odnn, "dnn")
// clang-format on

std::vector<Slot> slots(const ysp_gainnet_cfg_t *c)
{
    // Lists the GRU and the LSTM fields side by side. A load fills only one of the two sets,
    // depending on use_lstm, and the test then expects the other to be null.
    return {SLOT(in_dnn, "dnn"),        SLOT(vad_gru, "gru"),     SLOT(vad_lstm, "lstm"),
            SLOT(noise_gru, "gru"),     SLOT(noise_lstm, "lstm"), SLOT(denoise_gru, "gru"),
            SLOT(denoise_lstm, "lstm"), SLOT(denoise_odnn, "dnn")};
}
std::vector<Slot> slots(const ysp_gainnet2_cfg_t *c)
{
    return {SLOT(icnn, "cnn"), SLOT(sdnn, "dnn"), SLOT(dnn1, "dnn"), SLOT(gru1, "gru"),
            SLOT(gru2, "gru"), SLOT(gru3, "gru"), SLOT(odnn, "dnn"), CHAIN(agc)};
}
std::vector<Slot> slots(const ysp_gainnet4_cfg_t *c)
{
    // This family has no agc chain, which is why use_agc=1 in its configuration must change
    // nothing.
    return {CHAIN(ns), SLOT(xv_dnn, "dnn"), SLOT(der_cnn, "cnn"), CHAIN(der)};
}
std::vector<Slot> slots(const ysp_gainnet5_cfg_t *c)
{
    return {CHAIN(ns), CHAIN(de), CHAIN(der), CHAIN(agc)};
}
std::vector<Slot> slots(const ysp_gainnet6_cfg_t *c)
{
    // The de part is written out field by field because it has no odnn and so does not fit CHAIN.
    return {SLOT(de_cnn, "cnn"),  SLOT(de_dnn, "dnn"),  SLOT(de_gru, "gru"), SLOT(de_gru2, "gru"),
            SLOT(de_gru3, "gru"), SLOT(der_cnn, "cnn"), CHAIN(der),          CHAIN(agc)};
}
std::vector<Slot> slots(const ysp_gainnet7_cfg_t *c)
{
    // Three chains of five make 15 slots, with agc_odnn as the last.
    return {CHAIN(ns), CHAIN(der), CHAIN(agc)};
}
#undef SLOT
#undef CHAIN

/* The switches and stored keys of a record, as text. */
std::string state(const ysp_gainnet_cfg_t *c)
{
    return "ifeat_len=" + std::to_string(c->ifeat_len) + " use_lstm=" + std::to_string(c->use_lstm);
}
std::string state(const ysp_gainnet2_cfg_t *c)
{
    return "ifeat_len=" + std::to_string(c->ifeat_len) + " use_agc=" + std::to_string(c->use_agc) +
           " use_sdnn=" + std::to_string(c->use_sdnn);
}
std::string state(const ysp_gainnet4_cfg_t *)
{
    // There is no switch or stored number to show, so the expected text is empty.
    return "";
}
// Serves the families whose only switch is use_agc. The plain overloads above win for their own
// types, because a non-template function is preferred when both match equally well.
template <class C> std::string state(const C *c)
{
    return "use_agc=" + std::to_string(c->use_agc);
}

/* A family's loads and deletes behind one face. */
struct Family {
    // The members below are plain function pointers working on void, so one test loop can drive
    // structs that have no common base. A pointer must only be handed back to the entry that
    // loaded it.
    ModelFamily family;
    const char *name;
    void *(*new_bin2)(const char *);
    int (*delete_bin2)(void *);
    void *(*new_bin3)(const char *, int);
    int (*delete_bin3)(void *);
    std::vector<Slot> (*slots)(const void *);
    std::string (*state)(const void *);
    const char *(*model_fn)(const void *);
};

// The loaders and deleters are template arguments, not function arguments. The lambdas can then
// name them without capturing anything, and only a lambda without captures converts to a function
// pointer.
template <class C, C *(*New2)(const char *), int (*Del2)(C *), C *(*New3)(const char *, int),
          int (*Del3)(C *)>
Family family(ModelFamily f, const char *name)
{
    // Each lambda casts the void pointer back to C, and for slots and state that cast also picks
    // the right overload.
    return {f,
            name,
            [](const char *p) -> void * { return New2(p); },
            [](void *c) { return Del2((C *)c); },
            [](const char *p, int o) -> void * { return New3(p, o); },
            [](void *c) { return Del3((C *)c); },
            [](const void *c) { return slots((const C *)c); },
            [](const void *c) { return state((const C *)c); },
            [](const void *c) -> const char * { return ((const C *)c)->model_fn; }};
}

// The mask net has no entry here; code that accepts any family has to branch off before looking
// one up.
const Family kFamilies[] = {
    family<ysp_gainnet_cfg_t, ysp_gainnet_cfg_new_bin2, ysp_gainnet_cfg_delete_bin2,
           ysp_gainnet_cfg_new_bin3, ysp_gainnet_cfg_delete_bin3>(ModelFamily::gainnet, "gainnet"),
    family<ysp_gainnet2_cfg_t, ysp_gainnet2_cfg_new_bin2, ysp_gainnet2_cfg_delete_bin2,
           ysp_gainnet2_cfg_new_bin3, ysp_gainnet2_cfg_delete_bin3>(ModelFamily::gainnet2,
                                                                    "gainnet2"),
    family<ysp_gainnet4_cfg_t, ysp_gainnet4_cfg_new_bin2, ysp_gainnet4_cfg_delete_bin2,
           ysp_gainnet4_cfg_new_bin3, ysp_gainnet4_cfg_delete_bin3>(ModelFamily::gainnet4,
                                                                    "gainnet4"),
    family<ysp_gainnet5_cfg_t, ysp_gainnet5_cfg_new_bin2, ysp_gainnet5_cfg_delete_bin2,
           ysp_gainnet5_cfg_new_bin3, ysp_gainnet5_cfg_delete_bin3>(ModelFamily::gainnet5,
                                                                    "gainnet5"),
    family<ysp_gainnet6_cfg_t, ysp_gainnet6_cfg_new_bin2, ysp_gainnet6_cfg_delete_bin2,
           ysp_gainnet6_cfg_new_bin3, ysp_gainnet6_cfg_delete_bin3>(ModelFamily::gainnet6,
                                                                    "gainnet6"),
    family<ysp_gainnet7_cfg_t, ysp_gainnet7_cfg_new_bin2, ysp_gainnet7_cfg_delete_bin2,
           ysp_gainnet7_cfg_new_bin3, ysp_gainnet7_cfg_delete_bin3>(ModelFamily::gainnet7,
                                                                    "gainnet7"),
};

const Family &of(ModelFamily f)
{
    for (const Family &fam : kFamilies)
        if (fam.family == f) return fam;
    // An unlisted family would get the first entry, so callers must pass only families from the
    // table.
    return kFamilies[0];
}

/* How a pack reaches the loader. */
struct Path {
    // inner_version belongs to the pack with the model and outer_version to the pack around it.
    // The outer value is not used when nested is false.
    const char *name;
    bool nested;
    int inner_version;
    int outer_version;
};
const Path kPaths[] = {
    {"standalone v2", false, 2, 0},
    {"standalone v0", false, 0, 0},
    {"nested v2 in v2", true, 2, 2},
    {"nested v0 in v1", true, 0, 1},
};

/* Loads p by path; the loaded record, or null. */
void *load(const Family &f, const Path &path, ModelPack p, const std::string &file)
{
    // p was taken by value, so family and version can be set here without touching the caller's
    // pack.
    p.family = f.family;
    p.version = path.inner_version;
    // The temporary path string lives until the end of the full statement, so the pointer stays
    // valid during the load.
    if (!path.nested) return f.new_bin2(write_model_pack(file, p).c_str());
    int offset = 0;
    std::string outer = write_nested_model_pack(file, p, &offset, path.outer_version);
    // The inner pack follows the outer pack's own directory, so it can never begin at byte 0.
    EXPECT_GT(offset, 0);
    return f.new_bin3(outer.c_str(), offset);
}

void unload(const Family &f, const Path &path, void *cfg)
{
    // The deleter has to match the loader: new_bin3 goes with delete_bin3, new_bin2 with
    // delete_bin2.
    EXPECT_EQ(path.nested ? f.delete_bin3(cfg) : f.delete_bin2(cfg), 0);
}

TEST(ModelCfg, EveryFamilyFillsItsSlotsInFileOrderOnBothLoadPaths)
{
    // cfg_text is what the loader is told, while agc, sdnn and lstm choose the records written to
    // the model file, so the two must agree in each row. A key left out of the text is expected as
    // 0 in state, as with ifeat_len in the use_lstm row.
    struct Case {
        ModelFamily family;
        std::string cfg_text;
        bool agc, sdnn, lstm;
        std::string state;
    } cases[] = {
        {ModelFamily::gainnet, "ifeat_len=42;", false, false, false, "ifeat_len=42 use_lstm=0"},
        {ModelFamily::gainnet, "use_lstm=1;", false, false, true, "ifeat_len=0 use_lstm=1"},
        {ModelFamily::gainnet2, "ifeat_len=7;", false, false, false,
         "ifeat_len=7 use_agc=0 use_sdnn=0"},
        {ModelFamily::gainnet2, "use_sdnn=1;", false, true, false,
         "ifeat_len=0 use_agc=0 use_sdnn=1"},
        {ModelFamily::gainnet2, "use_agc=1;use_sdnn=1;", true, true, false,
         "ifeat_len=0 use_agc=1 use_sdnn=1"},
        {ModelFamily::gainnet4, "use_agc=1;", false, false, false, ""},
        {ModelFamily::gainnet5, "", false, false, false, "use_agc=0"},
        {ModelFamily::gainnet5, "use_agc=1;", true, false, false, "use_agc=1"},
        {ModelFamily::gainnet6, "", false, false, false, "use_agc=0"},
        {ModelFamily::gainnet6, "use_agc=1;", true, false, false, "use_agc=1"},
        {ModelFamily::gainnet7, "", false, false, false, "use_agc=0"},
        {ModelFamily::gainnet7, "use_agc=1;", true, false, false, "use_agc=1"},
    };
    std::mt19937 rng(5);
    for (const Path &path : kPaths) {
        for (const Case &c : cases) {
            const Family &f = of(c.family);
            std::vector<ModelSlot> seq = model_sequence(c.family, c.agc, c.sdnn, c.lstm);
            // Maps a record's name to its position counted from 1, the same number marked_file
            // gives it as its width.
            std::map<std::string, int> rank;
            for (size_t k = 0; k < seq.size(); ++k)
                rank[seq[k].name] = (int)k + 1;
            ModelPack p;
            p.cfg_text = c.cfg_text;
            // The name contains a directory part and must come back unchanged in the loaded
            // record.
            p.model_fn = "nets/model.bin";
            p.model = marked_file(kinds_of(seq), rng);
            std::string what = std::string(f.name) + " " + c.cfg_text + " " + path.name;
            void *cfg = load(f, path, p, "family.pack");
            ASSERT_NE(cfg, nullptr) << what;
            EXPECT_STREQ(f.model_fn(cfg), "nets/model.bin") << what;
            EXPECT_EQ(f.state(cfg), c.state) << what;
            int filled = 0;
            for (const Slot &s : f.slots(cfg)) {
                // A slot whose name is not in the sequence belongs to a part that is switched off,
                // and its field has to be null.
                auto it = rank.find(s.name);
                if (it == rank.end()) {
                    EXPECT_EQ(s.layer, nullptr) << what << ": " << s.name;
                    continue;
                }
                ASSERT_NE(s.layer, nullptr) << what << ": " << s.name;
                EXPECT_EQ(marker(s.kind, s.layer), it->second) << what << ": " << s.name;
                ++filled;
            }
            // Catches a record of the sequence that has no slot in the list. For gainnet7 the
            // count is 10 without agc and 15 with it.
            EXPECT_EQ(filled, (int)seq.size()) << what;
            unload(f, path, cfg);
        }
    }
}

std::vector<std::pair<int, int>> mask_layers(const ysp_masknet_cfg_t *c)
{
    std::vector<std::pair<int, int>> v;
    // The queue node is embedded in the layer entry as its link member, and ysp_queue_data leads
    // from the node back to the entry.
    for (ysp_queue_node_t *n = c->layers.head; n; n = n->next) {
        auto *e = ysp_queue_data(n, ysp_masknet_layer_t, link);
        // The order of this array follows the type codes: 0 cnn, 1 lstm, 2 tdnn, 3 dnn, 4 gru.
        // set[e->type] is therefore the pointer that the type promises, and the name array below
        // must keep the same order.
        const void *set[] = {e->cnn, e->lstm, e->tdnn, e->dnn, e->gru};
        int count = 0;
        for (const void *p : set)
            count += p != nullptr;
        // An entry carries one layer of one kind, so exactly one of the five pointers may be set.
        EXPECT_EQ(count, 1);
        const char *kinds[] = {"cnn", "lstm", "tdnn", "dnn", "gru"};
        // The type is checked against the range before it is used as an index; an unknown code
        // gives the mark -1 and fails the comparison.
        v.push_back(
            {e->type, e->type >= 0 && e->type < 5 ? marker(kinds[e->type], set[e->type]) : -1});
    }
    return v;
}

TEST(ModelCfg, MaskNetKeepsEveryLayerInFileOrderWithItsType)
{
    std::mt19937 rng(9);
    const std::vector<std::string> kinds = {"dnn", "tdnn", "gru", "cnn", "lstm", "dnn"};
    // Each pair is a type code and a position in the file: the tdnn in second place gives {2, 2},
    // the gru in third {4, 3}. The kind dnn appears twice to show that a repeated kind gets an
    // entry of its own.
    const std::vector<std::pair<int, int>> want = {{3, 1}, {2, 2}, {4, 3}, {0, 4}, {1, 5}, {3, 6}};
    for (const Path &path : kPaths) {
        ModelPack p;
        p.family = ModelFamily::masknet;
        p.version = path.inner_version;
        p.cfg_text = "ifeat_len=257;";
        p.model = marked_file(kinds, rng);
        ysp_masknet_cfg_t *c;
        if (path.nested) {
            int offset = 0;
            std::string file = write_nested_model_pack("mask.pack", p, &offset, path.outer_version);
            c = ysp_masknet_cfg_new_bin3(file.c_str(), offset);
        } else {
            c = ysp_masknet_cfg_new_bin2(write_model_pack("mask.pack", p).c_str());
        }
        ASSERT_NE(c, nullptr) << path.name;
        EXPECT_EQ(c->layer_count, 6) << path.name;
        EXPECT_EQ(c->ifeat_len, 257) << path.name;
        EXPECT_EQ(mask_layers(c), want) << path.name;
        // The deleter is chosen by the same condition as the loader above.
        EXPECT_EQ(path.nested ? ysp_masknet_cfg_delete_bin3(c) : ysp_masknet_cfg_delete_bin2(c), 0);
    }
}

/* Loads a gain family's or the mask net's pack by path; true when a
 * record came back (it is freed again). */
bool load_and_free(ModelFamily family, const Path &path, const ModelPack &p)
{
    // The gain families go through the table, while the mask net needs its own calls because it is
    // not listed there.
    if (family != ModelFamily::masknet) {
        const Family &f = of(family);
        void *cfg = load(f, path, p, "edge.pack");
        // The table's deleter is called only for a record that was really loaded, while the mask
        // net branches below call theirs for a null result as well.
        if (cfg) unload(f, path, cfg);
        return cfg != nullptr;
    }
    ModelPack q = p;
    q.family = family;
    q.version = path.inner_version;
    if (!path.nested) {
        ysp_masknet_cfg_t *c = ysp_masknet_cfg_new_bin2(write_model_pack("edge.pack", q).c_str());
        ysp_masknet_cfg_delete_bin2(c);
        return c != nullptr;
    }
    int offset = 0;
    std::string file = write_nested_model_pack("edge.pack", q, &offset, path.outer_version);
    ysp_masknet_cfg_t *c = ysp_masknet_cfg_new_bin3(file.c_str(), offset);
    ysp_masknet_cfg_delete_bin3(c);
    return c != nullptr;
}

std::string layers(const std::vector<std::string> &kinds)
{
    // The generator lives on between calls, so the weights differ from call to call, while the
    // marks start at 1 again each time.
    static std::mt19937 rng(3);
    return marked_file(kinds, rng);
}

std::vector<std::string> seq_kinds(ModelFamily f, bool agc, bool sdnn = false, bool lstm = false)
{
    return kinds_of(model_sequence(f, agc, sdnn, lstm));
}

template <class... V>
std::vector<std::string> cat(const std::vector<std::string> &a, const V &...rest)
{
    std::vector<std::string> v = a;
    (v.insert(v.end(), rest.begin(), rest.end()), ...);
    return v;
}

/* Every case runs through each load path; leaks show in the sanitizer build. */
TEST(ModelCfg, SwitchesTokensAndFailures)
{
    using F = ModelFamily;
    // Fifteen records for the chains ns, de and der, with nothing for agc. With use_agc=1 the
    // loader therefore runs out of file after der.
    const std::string g5 = layers(seq_kinds(F::gainnet5, false));
    // A header without weight blocks: as a record it can be read, but the configuration load has
    // to refuse it.
    RecurrentSpec empty_gru;
    empty_gru.in = 1;
    empty_gru.hidden = 2;
    empty_gru.layers = 0;
    // In a sequence error the kind that was wanted comes first and the token that was found
    // second. With use_sdnn=1 the loader wants cnn, dnn, dnn; a file holding cnn, dnn, gru thus
    // gives "no dnn   gru". Switched off, it wants a gru in third place and reports the second dnn
    // instead.
    struct Case {
        const char *what;
        F family;
        std::string cfg_text;
        std::string model;
        // Whether a record should come back. Rows with use_agc=2 and use_agc=on succeed without an
        // agc chain, since only the value 1 switches it on.
        bool ok;
        std::string message; // printed after a "function:line:" prefix; "" for none checked
        // Rows that leave this out get the default item name; an empty string makes a
        // configuration without a usable name.
        const char *model_fn = "model.bin";
    } cases[] = {
        {"agc on, file ends after the main chains", F::gainnet5, "use_agc=1;", g5, false,
         "error: empty net\n"},
        {"agc off, trailing agc chain and junk never read", F::gainnet5, "use_agc=0;",
         g5 + layers(seq_kinds(F::gainnet7, true)) + " junk \x01\x02", true, ""},
        {"use_agc=2 is off", F::gainnet5, "use_agc=2;", g5, true, ""},
        {"use_agc=on is off", F::gainnet7, "use_agc=on;", layers(seq_kinds(F::gainnet7, false)),
         true, ""},
        {"use_agc from a sub-section is not the root key", F::gainnet6, "sub={use_agc=1;};",
         layers(seq_kinds(F::gainnet6, false)), true, ""},
        {"use_lstm with gru tokens", F::gainnet, "use_lstm=1;",
         layers(seq_kinds(F::gainnet, false)), false, "error: no lstm   gru \n"},
        {"gru expected, lstm found", F::gainnet, "",
         layers(seq_kinds(F::gainnet, false, false, true)), false, "error: no gru   lstm \n"},
        {"dnn1 is not dnn", F::gainnet5, "", "dnn1 " + g5, false, "error: no dnn   dnn1 \n"},
        {"tdnn only in the mask net", F::gainnet7, "", layers({"tdnn"}), false,
         "error: no dnn   tdnn \n"},
        {"cnn expected first", F::gainnet2, "", layers(seq_kinds(F::gainnet5, false)), false,
         "error: no cnn   dnn \n"},
        {"sdnn off: a second dnn where gru1 goes", F::gainnet2, "",
         layers(seq_kinds(F::gainnet2, false, true)), false, "error: no gru   dnn \n"},
        {"sdnn on: one dnn after the cnn is too few", F::gainnet2, "use_sdnn=1;",
         layers(seq_kinds(F::gainnet2, false, false)), false, "error: no dnn   gru \n"},
        {"empty model file", F::gainnet4, "", "", false, "error: empty net\n"},
        {"damaged record", F::gainnet5, "", "dnn use_bias use_relu weight 3 1\n", false,
         "error: weight block cut short\n"},
        {"gru without stacked layers", F::gainnet5, "",
         layers({"dnn"}) + recurrent_record(empty_gru), false, "error: gru has 0 layers\n"},
        {"mask net: empty file", F::masknet, "", " \n", false, "error: empty net\n"},
        {"mask net: unknown token after a layer", F::masknet, "", layers({"gru"}) + "conv", false,
         "error: no  cnn / lstm / tdnn / dnn / gru   conv \n"},
        {"mask net: lstm without stacked layers", F::masknet, "",
         [] {
             // Apart from the kind the spec keeps its defaults, and the expected message shows
             // that this means zero layers.
             RecurrentSpec l;
             l.lstm = true;
             return recurrent_record(l);
         }(),
         false, "error: lstm has 0 layers\n"},
        {"no model_fn", F::gainnet7, "", "", false, "error: no model_fn\n", ""},
        {"no model_fn in the mask net", F::masknet, "", "", false, "error: no model_fn\n", ""},
        {"model_fn names no item", F::gainnet7, "model_fn=other.bin;", g5, false,
         "[other.bin] not found"},
    };
    for (const Path &path : kPaths) {
        for (const Case &c : cases) {
            ModelPack p;
            p.cfg_text = c.cfg_text;
            p.model = c.model;
            p.model_fn = c.model_fn;
            testing::internal::CaptureStdout();
            bool ok = load_and_free(c.family, path, p);
            // Output is collected before the checks, so that it can be printed with a failure and
            // gtest's own text is not swallowed.
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(ok, c.ok) << c.what << ", " << path.name << "\n" << out;
            if (!c.message.empty()) {
                // The leading colon ties the text to the end of the "function:line:" prefix, so
                // the message must start right there and not somewhere inside another one.
                EXPECT_NE(out.find(":" + c.message), std::string::npos)
                    << c.what << ", " << path.name << "\n"
                    << out;
            }
        }
    }
}

TEST(ModelCfg, NestedLoadFailuresLeaveNothingBehind)
{
    std::mt19937 rng(1);
    ModelPack p;
    p.model = marked_file(kinds_of(model_sequence(ModelFamily::gainnet7, false)), rng);
    int offset = 0;
    std::string file = write_nested_model_pack("nested.pack", p, &offset);
    // A readable pack that lacks the configuration item, which separates this failure from one of
    // reading the pack itself.
    const std::string other = pack_bytes(2, {{"a.cfg", "k=1;"}});
    const std::string outer = pack_bytes(2, {{"x", "y"}, {"model.pack", other}});
    std::string no_cfg = write_temp_file("nocfg.pack", outer);
    // The inner pack is the last item of the outer one, so its start is the total size minus its
    // own size.
    int no_cfg_offset = (int)(outer.size() - other.size());
    ModelPack bad_text = p;
    // The blank before the semicolon is what makes this text unparsable; the row checks only that
    // no record comes back.
    bad_text.cfg_text = "x=1 ;";
    int bad_offset = 0;
    std::string bad = write_nested_model_pack("badtext.pack", bad_text, &bad_offset);
    // offset is a byte position in the file at path. 5 falls into the outer pack's directory, and
    // 1 << 20 = 1048576 lies beyond the end of this small file.
    struct Case {
        const char *what;
        std::string path;
        int offset;
        std::string message;
    } cases[] = {
        {"offset inside the outer directory", file, 5, "read failed\n"},
        {"offset past the end", file, 1 << 20, "read failed\n"},
        {"negative offset", file, -8, "read failed\n"},
        {"missing file", file + ".none", offset, "read failed\n"},
        {"no configuration item", no_cfg, no_cfg_offset,
         "./gainnet.cfg not found " + no_cfg + "\n"},
        {"unparsable configuration", bad, bad_offset, ""},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        ysp_gainnet7_cfg_t *cfg = ysp_gainnet7_cfg_new_bin3(c.path.c_str(), c.offset);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cfg, nullptr) << c.what;
        // Called with the null result of each failed load, which the deleter has to accept.
        ysp_gainnet7_cfg_delete_bin3(cfg);
        if (!c.message.empty()) {
            EXPECT_NE(out.find(":" + c.message), std::string::npos) << c.what << "\n" << out;
        }
    }
    testing::internal::CaptureStdout();
    // A null path has to end in the same message as an unreadable file.
    EXPECT_EQ(ysp_gainnet7_cfg_new_bin3(nullptr, 0), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":read failed\n"), std::string::npos) << out;
    // The standalone load of a pack without the configuration item.
    testing::internal::CaptureStdout();
    // The standalone loader looks only in the outer pack's own directory, where no ./masknet.cfg
    // is listed.
    EXPECT_EQ(ysp_masknet_cfg_new_bin2(file.c_str()), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":read [" + file + ":./masknet.cfg] failed."), std::string::npos) << out;
    EXPECT_EQ(ysp_gainnet7_cfg_delete_bin3(nullptr), 0);
    EXPECT_EQ(ysp_gainnet7_cfg_delete_bin2(nullptr), 0);
    // The good pack still loads at its offset.
    ysp_gainnet7_cfg_t *cfg = ysp_gainnet7_cfg_new_bin3(file.c_str(), offset);
    ASSERT_NE(cfg, nullptr);
    ysp_gainnet7_cfg_delete_bin3(cfg);
}

/* A nested configuration text has no pack for its includes: they come from
 * disk, while a standalone pack's includes come from the pack itself. */
TEST(ModelCfg, IncludesComeFromDiskOnlyInTheNestedLoad)
{
    std::mt19937 rng(2);
    std::string extra = write_temp_file("agc_on.cfg", "use_agc=1;\n");
    ModelPack p;
    // The include names the file by its path on disk, a name under which the pack holds no item.
    p.cfg_text = "#include " + extra + ";\n";
    // The model file contains the agc chain. If the include were skipped, the load would still
    // succeed and leave that chain unread, so the checks on use_agc and agc_odnn are the ones that
    // prove the include was used.
    p.model = marked_file(kinds_of(model_sequence(ModelFamily::gainnet5, true)), rng);
    int offset = 0;
    std::string file = write_nested_model_pack("incl.pack", p, &offset);
    ysp_gainnet5_cfg_t *nested = ysp_gainnet5_cfg_new_bin3(file.c_str(), offset);
    ASSERT_NE(nested, nullptr);
    EXPECT_TRUE(nested->use_agc);
    EXPECT_NE(nested->agc_odnn, nullptr);
    ysp_gainnet5_cfg_delete_bin3(nested);

    testing::internal::CaptureStdout();
    // The same text in a standalone pack: the include is looked up inside the pack, is not found
    // there, and the load has to fail. What it prints is captured only to keep it out of the test
    // output.
    ysp_gainnet5_cfg_t *standalone =
        ysp_gainnet5_cfg_new_bin2(write_model_pack("incl2.pack", p).c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(standalone, nullptr);
}

/* The component operations on their own: keys from a section, a model file
 * from disk through the default loader. */
TEST(ModelCfg, ComponentOperationsWithoutAPack)
{
    std::mt19937 rng(4);
    // This is a bare model file and not a pack, so the path itself can serve as model_fn.
    std::string model = write_temp_file(
        "g7.bin", marked_file(kinds_of(model_sequence(ModelFamily::gainnet7, true)), rng));
    CfgTree tree("model_fn=" + model + ";\nuse_agc=1;\n");
    ASSERT_NE(tree.root, nullptr);
    ysp_gainnet7_cfg_t c;
    // init must run before the first update, because an update leaves the fields of absent keys as
    // they are and would otherwise keep undefined values.
    ASSERT_EQ(ysp_gainnet7_cfg_init(&c), 0);
    EXPECT_EQ(c.model_fn, nullptr);
    EXPECT_FALSE(c.use_agc);
    ASSERT_EQ(ysp_gainnet7_cfg_update_local(&c, tree.root), 0);
    EXPECT_EQ(std::string(c.model_fn), model);
    // An absent key keeps the value already there.
    CfgTree other("something=else;");
    ASSERT_EQ(ysp_gainnet7_cfg_update_local(&c, other.root), 0);
    EXPECT_TRUE(c.use_agc);
    EXPECT_EQ(std::string(c.model_fn), model);
    // Reads the records from the file named by model_fn, so the keys must have been stored first;
    // use_agc decides whether the third chain is read.
    ASSERT_EQ(ysp_gainnet7_cfg_update2(&c, nullptr), 0);
    // agc_odnn is the last record of three chains of five, so its mark is 15.
    EXPECT_EQ(marker("dnn", c.agc_odnn), 15);
    EXPECT_EQ(ysp_gainnet7_cfg_clean(&c), 0);
    // clean also resets the pointers, so the structure does not keep addresses of freed layers.
    EXPECT_EQ(c.ns_dnn, nullptr);
    EXPECT_EQ(c.agc_odnn, nullptr);

    // clean accepts a zero-filled record, as the drivers' failure paths need.
    ysp_masknet_cfg_t zero = {};
    EXPECT_EQ(ysp_masknet_cfg_clean(&zero), 0);
    ysp_gainnet_cfg_t zero2 = {};
    EXPECT_EQ(ysp_gainnet_cfg_clean(&zero2), 0);
}

} // namespace

} // namespace model_cfg_test
