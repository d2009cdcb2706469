/*
 * Two loaders of the same shape: each allocates its driver and the record, stores the callbacks,
 * and hands over to a helper (ysp_main_cfg_new2 or mbin_load) that runs the steps that can fail
 * and stops at the first failure. The helpers free nothing; the constructor passes the half-built
 * driver to the matching delete function, which may find the parser or the pack still null. The
 * text loader runs init before parsing, while the pack loader parses first, so there a bad text
 * means init never ran.
 */
#include "ysp/core/main_cfg.h"

#include <stdlib.h>
#include <string.h>

#include "ysp/core/debug.h"

namespace {

/* Null callbacks have nothing to do. */
template <class F, class... Args> int call(F f, Args... args)
{
    return f ? f(args...) : 0;
}

// A size of zero or less is refused, because calloc(1, 0) may return a non-null pointer to no
// usable bytes. The zero fill matters: clean can run on this record before init has.
void *alloc_cfg(int cfg_bytes)
{
    if (cfg_bytes <= 0) {
        ysp_debug("cfg bytes %d invalid\n", cfg_bytes);
        return nullptr;
    }
    return calloc(1, (size_t)cfg_bytes);
}

} // namespace

static int ysp_main_cfg_update_cfg_lc(ysp_main_cfg_t *m)
{
    if (call(m->update_local, m->cfg, m->parser->main) != 0) {
        ysp_debug("update lc failed\n");
        return -1;
    }
    if (call(m->update, m->cfg) != 0) {
        ysp_debug("update failed\n");
        return -1;
    }
    return 0;
}

// Returns 0 with parser still null when there is no path. On -1 whatever was built stays in m for
// the caller to delete.
static int ysp_main_cfg_new2(ysp_main_cfg_t *m, const char *path)
{
    if (call(m->init, m->cfg) != 0) {
        ysp_debug("init failed.\n");
        return -1;
    }
    if (!path)
        return 0;
    m->parser = ysp_cfg_file_new_fn(path);
    if (!m->parser) {
        ysp_debug("%s invalid.\n", path);
        return -1;
    }
    return ysp_main_cfg_update_cfg_lc(m);
}

ysp_main_cfg_t *ysp_main_cfg_new(int cfg_bytes, ysp_cfg_init_f init, ysp_cfg_clean_f clean,
                                 ysp_cfg_update_local_f update_local, ysp_cfg_update_f update,
                                 const char *path)
{
    auto *m = (ysp_main_cfg_t *)calloc(1, sizeof(ysp_main_cfg_t));
    if (!m)
        return nullptr;
    m->cfg = alloc_cfg(cfg_bytes);
    if (!m->cfg) {
        free(m);
        return nullptr;
    }
    m->cfg_bytes = cfg_bytes;
    m->init = init;
    m->clean = clean;
    m->update_local = update_local;
    m->update = update;
    if (ysp_main_cfg_new2(m, path) != 0) {
        fflush(stdout);
        ysp_main_cfg_delete(m);
        return nullptr;
    }
    return m;
}

int ysp_main_cfg_delete(ysp_main_cfg_t *main_cfg)
{
    if (!main_cfg)
        return 0;
    // The record goes before the parser, since its strings may point into the parsed text and
    // clean may still read them.
    if (main_cfg->cfg) {
        call(main_cfg->clean, main_cfg->cfg);
        free(main_cfg->cfg);
    }
    ysp_cfg_file_delete(main_cfg->parser);
    free(main_cfg);
    return 0;
}

static int mbin_load(ysp_mbin_cfg_t *m, const char *pack_path, const char *cfg_name, ysp_local_cfg_t *overlay)
{
    // The messages carry the public function's name, though the line numbers are those of this
    // helper.
    const char *fn = "ysp_mbin_cfg_new";
    m->pack = ysp_rbin2_new();
    ysp_rbin2_item_t *item = nullptr;
    // item stays null if the pack could not be allocated, an argument is null, or the read or
    // lookup fails, so one check below covers these cases.
    if (m->pack && pack_path && cfg_name && ysp_rbin2_read(m->pack, pack_path) == 0)
        item = ysp_rbin2_get2(m->pack, cfg_name, (int)strlen(cfg_name));
    if (!item) {
        printf("%s:%d:read [%s:%s] failed.", fn, __LINE__, pack_path ? pack_path : "",
               cfg_name ? cfg_name : "");
        return -1;
    }
    m->parser = ysp_cfg_file_new();
    if (!m->parser) {
        printf("%s:%d:parse configure failed\n", fn, __LINE__);
        return -1;
    }
    // The pack must be attached before the text is fed, because includes are resolved from it
    // during parsing.
    ysp_cfg_file_set_rbin(m->parser, m->pack);
    /* An empty item is an empty text, not a missing one. */
    const char *text = item->data ? item->data->data : "";
    int len = item->data ? item->data->len : 0;
    if (ysp_cfg_file_add_var(m->parser, "pwd", 3, ".", 1) != 0 ||
        ysp_cfg_file_feed(m->parser, text, len) != 0) {
        printf("%s:%d:parse configure failed\n", fn, __LINE__);
        return -1;
    }
    if (call(m->init, m->cfg) != 0) {
        printf("%s:%d:init configure failed\n", fn, __LINE__);
        return -1;
    }
    // The overlay is merged before update_local runs, so that the callback reads the overlaid
    // values.
    if (overlay && ysp_local_cfg_update(m->parser->main, overlay) != 0) {
        printf("%s:%d:update lc configure failed\n", fn, __LINE__);
        return -1;
    }
    if (call(m->update_local, m->cfg, m->parser->main) != 0) {
        printf("%s:%d:update lc configure failed\n", fn, __LINE__);
        return -1;
    }
    // The loader is a field of m rather than a local, so its address stays valid after update2
    // returns, until the driver is deleted.
    m->loader.hook = m->pack;
    m->loader.load = ysp_rbin2_load_file;
    if (call(m->update2, m->cfg, &m->loader) != 0) {
        printf("%s:%d:update configure failed\n", fn, __LINE__);
        return -1;
    }
    return 0;
}

ysp_mbin_cfg_t *ysp_mbin_cfg_new(int cfg_bytes, ysp_cfg_init_f init, ysp_cfg_clean_f clean,
                                 ysp_cfg_update_local_f update_local, ysp_cfg_update2_f update2,
                                 const char *pack_path, const char *cfg_name, ysp_local_cfg_t *overlay)
{
    auto *m = (ysp_mbin_cfg_t *)calloc(1, sizeof(ysp_mbin_cfg_t));
    if (!m)
        return nullptr;
    m->cfg = alloc_cfg(cfg_bytes);
    if (!m->cfg) {
        free(m);
        return nullptr;
    }
    m->init = init;
    m->clean = clean;
    m->update_local = update_local;
    m->update2 = update2;
    if (mbin_load(m, pack_path, cfg_name, overlay) != 0) {
        // The failure lines went to stdout, and one has no newline at its end; flushing makes them
        // appear now.
        fflush(stdout);
        ysp_mbin_cfg_delete(m);
        return nullptr;
    }
    return m;
}

int ysp_mbin_cfg_delete(ysp_mbin_cfg_t *mbin_cfg)
{
    if (!mbin_cfg)
        return 0;
    if (mbin_cfg->cfg) {
        call(mbin_cfg->clean, mbin_cfg->cfg);
        free(mbin_cfg->cfg);
    }
    // The parser was given the pack, so it is deleted first.
    ysp_cfg_file_delete(mbin_cfg->parser);
    ysp_rbin2_delete(mbin_cfg->pack);
    free(mbin_cfg);
    return 0;
}
