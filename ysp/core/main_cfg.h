#ifndef YSP_CORE_MAIN_CFG_H
#define YSP_CORE_MAIN_CFG_H

#include "ysp/core/cfg_file.h"
#include "ysp/core/rbin2.h"
#include "ysp/core/source.h"

/* Loading a component's configuration record, from a text file or from a
 * resource pack. The component supplies the record's size and callbacks
 * (each returns 0 on success); the driver allocates the record zero-filled,
 * runs the callbacks in order and keeps the parsed text alive as long as
 * itself, so strings taken from the sections stay valid. clean must accept
 * a zero-filled record: every failure path calls it, even before init. */

typedef int (*ysp_cfg_init_f)(void *cfg);
typedef int (*ysp_cfg_clean_f)(void *cfg);
typedef int (*ysp_cfg_update_local_f)(void *cfg, ysp_local_cfg_t *section);
typedef int (*ysp_cfg_update_f)(void *cfg);
typedef int (*ysp_cfg_update2_f)(void *cfg, ysp_source_loader_t *loader);

typedef struct {
    ysp_cfg_file_t *parser; /* null when no path was given */
    void *cfg;
    int cfg_bytes;
    ysp_cfg_init_f init;
    ysp_cfg_clean_f clean;
    ysp_cfg_update_local_f update_local;
    ysp_cfg_update_f update;
} ysp_main_cfg_t;

typedef struct {
    void *cfg;
    ysp_cfg_file_t *parser;
    ysp_rbin2_t *pack;
    ysp_cfg_init_f init;
    ysp_cfg_clean_f clean;
    ysp_cfg_update_local_f update_local;
    ysp_cfg_update2_f update2;
    ysp_source_loader_t loader; /* {pack, ysp_rbin2_load_file}, handed to update2 */
} ysp_mbin_cfg_t;

/* init, then (with a path) update_local on the root section "main" of the
 * parsed file and update. Without a path only init runs. */
ysp_main_cfg_t *ysp_main_cfg_new(int cfg_bytes, ysp_cfg_init_f init, ysp_cfg_clean_f clean,
                                 ysp_cfg_update_local_f update_local, ysp_cfg_update_f update,
                                 const char *path);
int ysp_main_cfg_delete(ysp_main_cfg_t *main_cfg);

/* Parses the pack item cfg_name (includes come from the same pack), then
 * init, the overlay merged over the root, update_local and update2. */
ysp_mbin_cfg_t *ysp_mbin_cfg_new(int cfg_bytes, ysp_cfg_init_f init, ysp_cfg_clean_f clean,
                                 ysp_cfg_update_local_f update_local, ysp_cfg_update2_f update2,
                                 const char *pack_path, const char *cfg_name, ysp_local_cfg_t *overlay);
int ysp_mbin_cfg_delete(ysp_mbin_cfg_t *mbin_cfg);

#endif
