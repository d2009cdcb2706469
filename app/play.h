#ifndef APP_PLAY_H
#define APP_PLAY_H
#include <alsa/asoundlib.h>

#include "app/play_cfg.h"

typedef struct {
    char *device; /* own copy */
    snd_pcm_t *pcm;
    int channels;
    int rate;
    int buf_time;    /* ms */
    int period_time; /* ms */
    int start_time;  /* the four times are only kept */
    int stop_time;
    int avail_time;
    int silence_time;
    int bytes_per_sample;
    int frame_size; /* bytes_per_sample x channels */
    int opened;
    int nonblock;
} jrn_alsa_player_t;

/* The USB-side player: samples as they are, or each packed into eight
 * 32-bit slots for a TDM interface. */
typedef struct {
    jrn_play_cfg_t *cfg;       /* not owned */
    jrn_alsa_player_t *player; /* null until started, and after a failed card lookup */
    char *pack;                /* buf_time x 102400 bytes; null with use_uac */
    int pack_bytes;
    int words; /* 32-bit slots of the last packed block */
} jrn_play_t;

/* The line-out player. */
typedef struct {
    jrn_play_cfg_t *cfg; /* not owned */
    jrn_alsa_player_t *player;
} jrn_play2_t;

jrn_play_t *jrn_play_new(jrn_play_cfg_t *cfg);
int jrn_play_delete(jrn_play_t *play);
/* 0, or -1 when the card is not found (the player then has no device). */
int jrn_play_start(jrn_play_t *play);
/* Planar 16-bit input of the given channel count. -1 without a device or
 * when the packed block would not fit the packing buffer. */
int jrn_play_write(jrn_play_t *play, const char *samples, int bytes, int channels);
int jrn_play_stop(jrn_play_t *play);
/* Packs a planar block into the packing buffer: its byte count, or -1 when
 * it would not fit. */
int jrn_play_pack(jrn_play_t *play, const char *samples, int bytes, int channels);
int jrn_play_get_sound_card(const char *name);

jrn_play2_t *jrn_play2_new(jrn_play_cfg_t *cfg);
int jrn_play2_delete(jrn_play2_t *play);
int jrn_play2_start(jrn_play2_t *play);
int jrn_play2_write(jrn_play2_t *play, const char *samples, int bytes);
int jrn_play2_stop(jrn_play2_t *play);

/* Open the device or end the process (exit status 0) with the number of
 * the step that failed. */
jrn_alsa_player_t *jrn_alsa_player_start(const char *device, int rate, int channels, int bytes_per_sample,
                                         int buf_time, int period_time, int nonblock);
jrn_alsa_player_t *jrn_alsa_player_start4(const char *device, int rate, int channels, int bytes_per_sample,
                                          int buf_time, int period_time, int start_time, int stop_time,
                                          int avail_time, int silence_time, int nonblock);
int jrn_alsa_player_start3(jrn_alsa_player_t *player);
/* Bytes written, or a negative ALSA error. An underrun reopens the device
 * and writes the block once more. */
int jrn_alsa_player_write(jrn_alsa_player_t *player, const char *data, int bytes);
int jrn_alsa_player_stop(jrn_alsa_player_t *player);

/* Underruns of both players since the process started. */
int jrn_alsa_player_underruns(void);

#endif
