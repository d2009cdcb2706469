// The configuration language: the text is parsed from a scratch directory
// holding a few files to include, itself among them (as "in.cfg"), so
// nested and repeated includes are reachable. The tree is walked, merged
// into a second tree and looked up afterwards.
#include <string.h>

#include "fuzz/harness.h"
#include "tests/support/cfg_tree.h"
#include "ysp/core/cfg_file.h"

namespace cfg_fuzz {

namespace {

void make_fixtures()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const char *a = "x=1; s={y=2; t=[u, \"v w\"];}\n";
    const char *b = "#include a.cfg;\nif x then z=${x}; end\n";
    yspfuzz::write_input("a.cfg", (const uint8_t *)a, strlen(a));
    yspfuzz::write_input("b.cfg", (const uint8_t *)b, strlen(b));
}

} // namespace

YSP_FUZZ_TARGET(cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    make_fixtures();
    yspfuzz::Bytes in(data, size);
    yspfuzz::write_input("in.cfg", data, size);
    ysp_cfg_file_t *f = ysp_cfg_file_new();
    if (!f)
        return 0;
    ysp_cfg_file_add_var(f, "pwd", 3, ".", 1);
    ysp_cfg_file_feed_string(f, in.data, in.len);
    ysptest::cfg_dump(f->main);
    ysp_local_cfg_find_string(f->main, "x", 1);
    ysp_local_cfg_find_array(f->main, "t", 1);
    ysp_cfg_file_get_var(f, "pwd", 3);
    ysp_cfg_file_t *g = ysp_cfg_file_new();
    if (g && ysp_cfg_file_feed(g, "x=0; s={q=1;} t=[a];", 20) == 0) {
        ysp_local_cfg_update(g->main, f->main);
        ysptest::cfg_dump(g->main);
    }
    ysp_cfg_file_delete(g);
    ysp_cfg_file_delete(f);
    return 0;
}

} // namespace cfg_fuzz
