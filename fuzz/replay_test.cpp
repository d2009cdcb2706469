// Every input that ever broke a reader, and the seeds, run through the fuzz
// targets without the fuzzer: any build, any architecture, under the
// sanitizers when the build has them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "fuzz/harness.h"
#include "fuzz/seeds.h"

namespace replay_test {

namespace {

// Each name must equal the text a target registers under, since find() matches by string. The
// names also become test-name suffixes, so they must be unique and hold only letters, digits and
// underscores.
const char *const kTargets[] = {"str",     "source",     "rbin2",   "riff",       "cfg",        "main_cfg",
                                "layer",   "model_pack", "hub_cfg", "board_text", "uart_proto", "consist_cfg",
                                "gainnet_cfg", "ssl_cfg", "engine_cfg",
                                "gainnet_ssl", "block_cfg",
                                "ssl_adapter_cfg", "vboxebf_cfg"};

yspfuzz::target_f find(const std::string &name)
{
    for (const yspfuzz::Target &t : yspfuzz::targets())
        if (name == t.name)
            return t.fn;
    return nullptr;
}

// A target without a findings directory gives an empty list, so its seeds alone are replayed.
// readdir promises no order, hence the sort that keeps runs comparable.
std::vector<std::string> findings(const std::string &target)
{
    std::vector<std::string> paths;
    std::string dir = std::string(YSP_SOURCE_DIR) + "/tests/fuzz/" + target;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                paths.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Opened as binary so that no byte is translated; an empty or unreadable file gives an empty
// string.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Replay : public testing::TestWithParam<const char *> {};

TEST_P(Replay, FindingsAndSeedsLoadOrFailCleanly)
{
    yspfuzz::target_f fn = find(GetParam());
    ASSERT_NE(fn, nullptr) << GetParam();
    auto inputs = yspfuzz::seeds(GetParam());
    EXPECT_FALSE(inputs.empty());
    for (const std::string &p : findings(GetParam()))
        inputs.push_back({p, slurp(p)});
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.first);
        // A refused input must return 0 too, as in the layer target; a broken property aborts the
        // whole test process.
        EXPECT_EQ(fn((const uint8_t *)in.second.data(), in.second.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// Catches a target that is registered but not listed and, through the equal sizes, a listed name
// that nothing registers.
TEST(Replay, EveryTargetIsReplayed)
{
    std::set<std::string> listed(std::begin(kTargets), std::end(kTargets));
    for (const yspfuzz::Target &t : yspfuzz::targets())
        EXPECT_EQ(listed.count(t.name), 1u) << t.name;
    EXPECT_EQ(yspfuzz::targets().size(), listed.size());
}

} // namespace

} // namespace replay_test
