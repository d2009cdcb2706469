#ifndef APP_CONSIST_H
#define APP_CONSIST_H
#include <semaphore.h>
#include <stdint.h>

#include <atomic>

#include "ysp/core/blockqueue.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/lockhoard.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/strbuf.h"
#include "ysp/core/thread.h"

/* Microphone consistency tester: a fixed stretch of capture, recorded while
 * a known signal plays, is checked channel by channel for silence, clipping,
 * crackles, delay and level against the others. */

/* The result arrays hold this many channels of each kind. */
enum { YSP_CONSIST_MAX_CHANNEL = 10 };

typedef struct {
    char *playfn;  /* WAV of the played signal; points into the parsed text */
    int channel;   /* microphones, first in each frame */
    int spchannel; /* references, after the microphones */
    unsigned int use_xcorr : 1;
    unsigned int use_equal : 1;
    float eq_offset;
    float nil_er;
    float mic_corr_er;
    float mic_corr_aver;
    float mic_energy_er;
    float mic_energy_aver;
    float mic_energy_min;
    float spk_corr_er;
    float spk_corr_aver;
    float spk_energy_er;
    float spk_energy_aver;
    ysp_mbin_cfg_t *mbin_cfg; /* owns the record and the parsed text */
} ysp_consist_cfg_t;

int ysp_consist_cfg_init(ysp_consist_cfg_t *cfg);
int ysp_consist_cfg_clean(ysp_consist_cfg_t *cfg);
/* Refuses numbers no int holds and channel counts the result arrays cannot
 * hold (-1 after "invalid <key>=<text>"). */
int ysp_consist_cfg_update_local(ysp_consist_cfg_t *cfg, ysp_local_cfg_t *section);
int ysp_consist_cfg_update2(ysp_consist_cfg_t *cfg, ysp_source_loader_t *loader);
/* From the item "./cfg" of the pack at path; null on failure. */
ysp_consist_cfg_t *ysp_consist_cfg_new_bin(const char *path);
int ysp_consist_cfg_delete_bin(ysp_consist_cfg_t *cfg);

/* Fault and information codes of the callback. */
enum {
    YSP_CONSIST_MIC_NIL = 0,
    YSP_CONSIST_MIC_EQUAL = 1,
    YSP_CONSIST_MIC_CLIP = 2,
    YSP_CONSIST_MIC_CORR = 3,
    YSP_CONSIST_MIC_ENERGY = 4,
    YSP_CONSIST_SPK_NIL = 5,
    YSP_CONSIST_SPK_CLIP = 7,
    YSP_CONSIST_SPK_CORR = 8,
    YSP_CONSIST_SPK_ENERGY = 9,
    YSP_CONSIST_MIC_LEVEL = 10,
    YSP_CONSIST_SPK_LEVEL = 11,
};

/* Bits of the flags byte. */
enum {
    YSP_CONSIST_MIC_RUN = 1,
    YSP_CONSIST_SPK_RUN = 2,
    YSP_CONSIST_READY = 4,
    YSP_CONSIST_LAST_REF = 8, /* the last microphone is the delay reference */
};

/* Channel numbers count from 1 within their kind. The callback runs on the
 * feeding thread and on both workers, possibly at the same time. */
typedef void (*ysp_consist_notify_f)(void *user, int code, int channel, float value);

/* A hand-over to a worker: type 0 carries the played signal. */
typedef struct {
    ysp_queue_node_t pool_link; /* the pool's, in use or free */
    ysp_queue_node_t link;      /* a worker's queue */
    int type;                   /* -1 when idle */
    ysp_strbuf_t *buf;
} ysp_consist_node_t;

/* What the analysis found for one channel. */
typedef struct {
    float corr;   /* lag against the delay reference, samples */
    float max;    /* largest magnitude; 32766 when clipped fewer than 21 times */
    float energy; /* mean absolute level */
    float sum;    /* sum of magnitudes, for the pair comparison */
    int nclip;    /* samples above 32766 in magnitude */
    int ncrack;
    int samples;
    int ref;        /* delay reference: 0-based microphone, -1 the played signal */
    int nil;        /* all samples zero */
    uint32_t codes; /* bit per callback code raised */
} ysp_consist_result_t;

typedef struct {
    ysp_consist_cfg_t *cfg;
    ysp_lockhoard_t pool; /* ysp_consist_node_t */
    ysp_thread_t spk_thread;
    ysp_blockqueue_t spk_queue;
    ysp_thread_t mic_thread;
    ysp_blockqueue_t mic_queue;
    ysp_strbuf_t **bufs;   /* channel + spchannel: microphones, then references */
    ysp_strbuf_t **spbufs; /* bufs + channel */
    uint32_t *faults;      /* channel + spchannel, microphones first */
    float corr[YSP_CONSIST_MAX_CHANNEL];
    float energy[YSP_CONSIST_MAX_CHANNEL];
    float spcorr[YSP_CONSIST_MAX_CHANNEL];
    float spenergy[YSP_CONSIST_MAX_CHANNEL];
    ysp_consist_result_t *results; /* channel + spchannel, microphones first */
    sem_t spk_sem;
    sem_t mic_sem;
    ysp_consist_notify_f notify;
    void *user;
    std::atomic<unsigned char> flags; /* the workers read it while the caller writes */
} ysp_consist_t;

/* Starts both workers; null when a configured size is out of range or a
 * resource cannot be had. The configuration must outlive the tester. */
ysp_consist_t *ysp_consist_new(ysp_consist_cfg_t *cfg);
/* Stops and joins the workers, frees everything. */
int ysp_consist_delete(ysp_consist_t *tester);
int ysp_consist_set_notify(ysp_consist_t *tester, void *user, ysp_consist_notify_f notify);
/* Appends frames of channel + spchannel interleaved samples; with is_end
 * the analysis runs and the call returns when it is complete. */
int ysp_consist_feed2(ysp_consist_t *tester, const short *samples, int frames, int is_end);
int ysp_consist_reset(ysp_consist_t *tester);

/* Robust mean of n values (a value far from the running mean is not taken
 * in) and the root of the summed squared deviations from it. n = 0 gives 0
 * and 0. */
void ysp_consist_mean_spread(const float *values, int n, float *mean, float *spread);
/* Positions whose magnitude stands far above at least three of its four
 * nearest neighbours. */
int ysp_consist_crackles(const short *samples, int n);

#endif
