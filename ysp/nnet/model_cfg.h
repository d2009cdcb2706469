#ifndef YSP_NNET_MODEL_CFG_H
#define YSP_NNET_MODEL_CFG_H
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/cfg_file.h"
#include "ysp/core/debug.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/rbin2.h"
#include "ysp/core/source.h"

/* What every model configuration shares: reading its layer records from a
 * model file, and loading it from a model pack of its own or from one
 * nested inside an engine's pack. The families differ only in their keys
 * and in the table of positions their model file holds. */

/* Layer kinds of a model file; the values are the mask net's type codes. */
enum {
    YSP_LAYER_CNN = 0,
    YSP_LAYER_LSTM = 1,
    YSP_LAYER_TDNN = 2,
    YSP_LAYER_DNN = 3,
    YSP_LAYER_GRU = 4,
};

/* The kind's token in a model file ("cnn", "lstm", ...). */
const char *ysp_layer_kind_name(int kind);
/* Reads one record of the kind whose token was just read; null after a
 * reported failure. func names the caller in messages. */
void *ysp_layer_read(int kind, ysp_source_t *src, ysp_strbuf_t *buf, const char *func);
void ysp_layer_delete(int kind, void *layer);

/* One position of a family's layer sequence: the slot (a layer pointer in
 * the record, by offset) and the kind expected there. */
typedef struct {
    int kind;
    unsigned need; /* switch bits that must be on for the position to be read; 0: always */
    size_t slot;
    int alt_kind; /* read instead of kind, into alt_slot, when alt_bit is on; -1: none */
    unsigned alt_bit;
    size_t alt_slot;
} ysp_model_pos_t;

// clang-format off
#define YSP_MODEL_SLOT(T, kind, field, need) {kind, need, offsetof(T, field), -1, 0, 0}
#define YSP_MODEL_CHAIN(T, X, need) \
    YSP_MODEL_SLOT(T, YSP_LAYER_DNN, X##_dnn, need), YSP_MODEL_SLOT(T, YSP_LAYER_GRU, X##_gru, need), \
    YSP_MODEL_SLOT(T, YSP_LAYER_GRU, X##_gru2, need), YSP_MODEL_SLOT(T, YSP_LAYER_GRU, X##_gru3, need), \
    YSP_MODEL_SLOT(T, YSP_LAYER_DNN, X##_odnn, need)
// clang-format on

/* Reads the positions whose switches are on, in order, into their slots.
 * Records read before a failure stay in their slots for clean to free. */
int ysp_model_seq_read(void *cfg, const ysp_model_pos_t *pos, int n, unsigned switches, ysp_source_t *src,
                       const char *func);
/* Deletes and empties every filled slot, alternatives included. */
void ysp_model_seq_clean(void *cfg, const ysp_model_pos_t *pos, int n);

/* Key readers: an absent key returns cur. */
char *ysp_model_cfg_text(ysp_local_cfg_t *section, const char *key, char *cur);
int ysp_model_cfg_int(ysp_local_cfg_t *section, const char *key, int cur);
/* On exactly when the value reads as the integer 1. */
unsigned ysp_model_cfg_switch(ysp_local_cfg_t *section, const char *key, unsigned cur);

/* Runs reader on the model file model_fn through loader (null: the file
 * system). Fails with a message when no model file is named. */
int ysp_model_cfg_load(const char *model_fn, ysp_source_loader_t *loader, void *cfg,
                       ysp_source_reader_f reader);
/* Opens the pack at offset of path and parses its item cfg_name (pwd ".",
 * includes from disk). Whatever it made stays in *pack and *parser for the
 * caller to delete, on failure too. */
int ysp_model_cfg_open_nested(const char *path, int offset, const char *cfg_name, ysp_rbin2_t **pack,
                              ysp_cfg_file_t **parser);

/* The update2, loads and deletes of a family, over its typed init, clean,
 * update_local and update_mdl. Cfg has the fields model_fn, parser, pack
 * and mbin_cfg. */
template <class Cfg, int (*Init)(Cfg *), int (*Clean)(Cfg *), int (*UpdateLocal)(Cfg *, ysp_local_cfg_t *),
          int (*UpdateMdl)(Cfg *, ysp_source_t *)>
struct ysp_model_family {
    static int update2(Cfg *cfg, ysp_source_loader_t *loader)
    {
        return ysp_model_cfg_load(cfg->model_fn, loader, cfg, read_model);
    }

    static Cfg *new_bin2(const char *path, const char *cfg_name)
    {
        ysp_mbin_cfg_t *m = ysp_mbin_cfg_new(
            (int)sizeof(Cfg), [](void *c) { return Init((Cfg *)c); }, [](void *c) { return Clean((Cfg *)c); },
            [](void *c, ysp_local_cfg_t *s) { return UpdateLocal((Cfg *)c, s); },
            [](void *c, ysp_source_loader_t *l) { return update2((Cfg *)c, l); }, path, cfg_name, nullptr);
        if (!m)
            return nullptr;
        Cfg *cfg = (Cfg *)m->cfg;
        cfg->mbin_cfg = m;
        return cfg;
    }

    static int delete_bin2(Cfg *cfg)
    {
        if (cfg)
            ysp_mbin_cfg_delete(cfg->mbin_cfg);
        return 0;
    }

    static Cfg *new_bin3(const char *path, int offset, const char *cfg_name)
    {
        Cfg *cfg = (Cfg *)calloc(1, sizeof(Cfg));
        if (!cfg)
            return nullptr;
        Init(cfg);
        ysp_source_loader_t loader = {nullptr, ysp_rbin2_load_file};
        int ret = ysp_model_cfg_open_nested(path, offset, cfg_name, &cfg->pack, &cfg->parser);
        if (ret == 0)
            ret = UpdateLocal(cfg, cfg->parser->main);
        if (ret == 0) {
            loader.hook = cfg->pack;
            ret = ysp_model_cfg_load(cfg->model_fn, &loader, cfg, read_model);
        }
        if (ret != 0) {
            delete_bin3(cfg);
            return nullptr;
        }
        return cfg;
    }

    static int delete_bin3(Cfg *cfg)
    {
        if (!cfg)
            return 0;
        ysp_rbin2_delete(cfg->pack);
        ysp_cfg_file_delete(cfg->parser);
        Clean(cfg);
        free(cfg);
        return 0;
    }

  private:
    static int read_model(void *cfg, ysp_source_t *src) { return UpdateMdl((Cfg *)cfg, src); }
};

#endif
