// Resource packs from a file: the directory, every item's bytes and the
// item byte source, at offset 0 and inside a larger file.
#include <string.h>

#include "fuzz/harness.h"
#include "ysp/core/queue.h"
#include "ysp/core/rbin2.h"

namespace rbin2_fuzz {

namespace {

int read_all(void *user, ysp_source_t *src)
{
    ysp_strbuf_t *buf = (ysp_strbuf_t *)user;
    float f[4];
    int v = 0;
    for (int step = 0; step < 256; ++step) {
        int r = step % 3 == 0   ? ysp_source_read_string(src, buf)
                : step % 3 == 1 ? ysp_source_atoi(src, &v)
                                : ysp_source_read_float_little(src, f, 4, 1);
        if (r != 0 && ysp_source_read_char(src) == -1)
            break;
    }
    return 0;
}

void walk(ysp_rbin2_t *pack)
{
    ysp_strbuf_t *buf = ysp_strbuf_new(16, 0.5f);
    ysp_queue_node_t *n;
    for (n = pack->items.head; n; n = n->next) {
        ysp_rbin2_item_t *it = ysp_queue_data(n, ysp_rbin2_item_t, link);
        ysp_rbin2_t *p = it->pack;
        std::string name(it->name.data ? it->name.data : "", (size_t)(it->name.len > 0 ? it->name.len : 0));
        ysp_rbin2_item_t *got = ysp_rbin2_get2(p, name.data(), (int)name.size());
        if (got)
            ysp_rbin2_item_clean(got);
        ysp_rbin2_load_file(p, buf, read_all, name.c_str());
    }
    ysp_strbuf_delete(buf);
}

} // namespace

YSP_FUZZ_TARGET(rbin2)
{
    std::string path = yspfuzz::write_input("in.pack", data, size);
    ysp_rbin2_t *pack = ysp_rbin2_new();
    if (ysp_rbin2_read(pack, path.c_str()) == 0)
        walk(pack);
    ysp_rbin2_delete(pack);
    /* The same bytes behind a 3-byte prefix, read from that offset. */
    if (size > 3) {
        pack = ysp_rbin2_new();
        if (ysp_rbin2_read2(pack, path.c_str(), 3) == 0)
            walk(pack);
        ysp_rbin2_delete(pack);
    }
    return 0;
}

} // namespace rbin2_fuzz
