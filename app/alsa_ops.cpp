/*
 * Fills the table through which alsa-lib calls and pauses are made, and turns sample widths and
 * card names into what those calls take. The table exists twice: a constant one with the real
 * functions and a writable one that starts as its copy. The card lookup reads the board's card
 * list afresh at each call and parses it in place, so it keeps no state between calls.
 */
#include "app/alsa_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/board.h"

// The entries are matched to the struct by position. Several neighbours, such as drain, drop and
// reset, have the same signature, so two swapped lines would still compile.
const jrn_alsa_ops_t jrn_alsa_ops_real = {
    snd_pcm_open,
    snd_pcm_close,
    snd_pcm_drain,
    snd_pcm_drop,
    snd_pcm_reset,
    snd_pcm_prepare,
    snd_pcm_recover,
    snd_pcm_hwsync,
    snd_pcm_resume,
    snd_pcm_nonblock,
    snd_pcm_wait,
    snd_pcm_readi,
    snd_pcm_writei,
    snd_config_update_free_global,
    snd_pcm_hw_params_malloc,
    snd_pcm_hw_params_free,
    snd_pcm_hw_params_any,
    snd_pcm_hw_params_set_access,
    snd_pcm_hw_params_set_format,
    snd_pcm_hw_params_set_channels,
    snd_pcm_hw_params_set_rate_near,
    snd_pcm_hw_params_get_buffer_time_max,
    snd_pcm_hw_params_set_period_time_near,
    snd_pcm_hw_params_set_buffer_time_near,
    snd_pcm_hw_params_get_period_size,
    snd_pcm_hw_params,
    [](unsigned int s) { sleep(s); },
    [](unsigned int us) { usleep(us); },
};

jrn_alsa_ops_t jrn_alsa_ops = jrn_alsa_ops_real;

snd_pcm_format_t jrn_alsa_format(int bytes_per_sample)
{
    switch (bytes_per_sample) {
    case 1:
        return SND_PCM_FORMAT_S8;
    case 2:
        return SND_PCM_FORMAT_S16_LE;
    case 3:
        return SND_PCM_FORMAT_S24_LE;
    case 4:
        return SND_PCM_FORMAT_S32_LE;
    default:
        return SND_PCM_FORMAT_UNKNOWN;
    }
}

namespace {

/* Copies the bytes of [from, to) into a field, cut at its size. */
template <size_t N> void take(char (&field)[N], const char *from, const char *to)
{
    // An end at or before the start gives an empty field. One byte of the field is kept for the
    // NUL, so card[16] holds at most 15 characters.
    size_t n = to > from ? (size_t)(to - from) : 0;
    if (n > N - 1)
        n = N - 1;
    memcpy(field, from, n);
    field[n] = 0;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

int jrn_sound_card_lookup(const char *name)
{
    printf("cardneme: %s\n", name);
    /* One read of at most 2048 bytes, as the list is read on the board. */
    char text[2049];
    int fd = open(jrn_board_path(JRN_BOARD_SOUND_CARDS), O_RDONLY | O_CLOEXEC);
    ssize_t len = fd >= 0 ? read(fd, text, 2048) : -1;
    if (fd >= 0)
        close(fd);
    // A failed open, a failed read and an empty file all leave an empty text, so the loop below
    // does not run and the result is -1. The array's extra byte makes room for this NUL after a
    // full read.
    text[len > 0 ? len : 0] = 0;
    size_t name_len = strlen(name);
    bool first_line = true;
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        if (!end)
            end = line + strlen(line);
        // A card takes two lines in the list, and the flag flips at each line so that the second
        // one is skipped. The line " 0 [Loopback       ]: Loopback - Loopback" gives card "0", id
        // "Loopback", driver "Loopback" and short name "Loopback".
        if (first_line) {
            char card[16], id[64], driver[64], shortname[256];
            const char *p = line;
            while (p < end && blank(*p))
                ++p;
            const char *q = p;
            while (q < end && !blank(*q))
                ++q;
            take(card, p, q);
            p = q;
            while (p < end && *p != '[')
                ++p;
            if (p < end)
                ++p;
            q = p;
            while (q < end && *q != ':')
                ++q;
            const char *id_end = q;
            while (id_end > p && (blank(id_end[-1]) || id_end[-1] == ']'))
                --id_end;
            take(id, p, id_end);
            p = q < end ? q + 1 : q;
            while (p < end && blank(*p))
                ++p;
            q = p;
            while (q < end && !blank(*q))
                ++q;
            take(driver, p, q);
            p = q;
            while (p < end && (blank(*p) || *p == '-'))
                ++p;
            take(shortname, p, end);
            // Compares just the length of name, so "USB" finds "USB Audio", the first match in the
            // list wins, and an empty name matches the first card parsed.
            if (*card && strncmp(shortname, name, name_len) == 0) {
                printf("get asound card success card = %s. cardid = %s. deviceid = %s. cardname = %s.\n",
                       card, id, driver, shortname);
                fflush(stdout);
                return atoi(card);
            }
        }
        first_line = !first_line;
        line = *end ? end + 1 : end;
    }
    printf("[ERROR]:Get asound card failed.\n");
    fflush(stdout);
    return -1;
}
