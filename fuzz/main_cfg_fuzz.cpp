// The component configuration drivers: the text as a configuration file of
// its own, and as the configuration item of a generated pack whose other
// items it may include, with an overlay merged over it.
#include <string.h>

#include "fuzz/harness.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/main_cfg.h"

namespace main_cfg_fuzz {

namespace {

struct Rec {
    int level;
    float gain;
    int on;
    const char *name;
    ysp_array_t *list;
};

int rec_init(void *p)
{
    ((Rec *)p)->level = 3;
    return 0;
}

int rec_clean(void *) { return 0; }

int rec_local(void *p, ysp_local_cfg_t *s)
{
    Rec *r = (Rec *)p;
    ysp_cfg_value_int(s, "level", &r->level);
    ysp_cfg_value_float(s, "gain", &r->gain);
    r->on = ysp_cfg_value_switch(s, "on", r->on);
    r->name = ysp_cfg_value(s, "name");
    r->list = ysp_local_cfg_find_array(s, "list", 4);
    if (ysp_local_cfg_t *sub = ysp_local_cfg_find_lc(s, "sub", 3))
        ysptest::cfg_dump(sub);
    return r->level < 0 ? -1 : 0;
}

int rec_update(void *) { return 0; }

int rec_update2(void *, ysp_source_loader_t *loader)
{
    /* The item the text names as its model, read as bytes. */
    return ysp_source_loader_load(
        loader, nullptr, [](void *, ysp_source_t *src) { while (ysp_source_read_char(src) != -1) {} return 0; },
        "data.bin");
}

} // namespace

YSP_FUZZ_TARGET(main_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    std::string text((const char *)data, size);
    std::string path = yspfuzz::write_input("main.cfg", data, size);
    ysp_main_cfg_t *m = ysp_main_cfg_new((int)sizeof(Rec), rec_init, rec_clean, rec_local, rec_update,
                                         path.c_str());
    ysp_main_cfg_delete(m);

    std::string pack = ysptest::pack_bytes(
        2, {{"./main.cfg", text}, {"inc.cfg", "level=4; sub={name=n;}"}, {"data.bin", "\x01\x02\x03"}});
    std::string pack_path = yspfuzz::write_input("in.pack", (const uint8_t *)pack.data(), pack.size());
    ysptest::CfgTree overlay("gain=0.5; sub={on=1;}");
    ysp_mbin_cfg_t *b = ysp_mbin_cfg_new((int)sizeof(Rec), rec_init, rec_clean, rec_local, rec_update2,
                                         pack_path.c_str(), "./main.cfg", overlay.root);
    ysp_mbin_cfg_delete(b);
    return 0;
}

} // namespace main_cfg_fuzz
