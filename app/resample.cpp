#include "app/resample.h"

#include <libresample.h>
#include <math.h>
#include <stdlib.h>

#include "ysp/core/debug.h"

ysp_resample_t *ysp_resample_new(int chunk)
{
    if (chunk < 1 || chunk > (1 << 24)) {
        ysp_debug("chunk %d invalid\n", chunk);
        return nullptr;
    }
    ysp_resample_t *r = (ysp_resample_t *)calloc(1, sizeof(ysp_resample_t));
    if (!r)
        return nullptr;
    r->chunk = chunk;
    r->process = resample_process;
    r->pending = ysp_strbuf_new(1024, 1.0f);
    r->fin = (float *)malloc(sizeof(float) * (size_t)chunk);
    r->fout = (float *)malloc(sizeof(float) * (size_t)chunk);
    r->sout = (short *)malloc(sizeof(short) * (size_t)chunk);
    if (!r->pending || !r->fin || !r->fout || !r->sout) {
        ysp_resample_delete(r);
        return nullptr;
    }
    return r;
}

int ysp_resample_delete(ysp_resample_t *r)
{
    if (r) {
        if (r->handle)
            resample_close(r->handle);
        ysp_strbuf_delete(r->pending);
        free(r->fin);
        free(r->fout);
        free(r->sout);
        free(r);
    }
    return 0;
}

void ysp_resample_set_notify(ysp_resample_t *r, void *user, ysp_resample_notify_f notify)
{
    r->user = user;
    r->notify = notify;
}

int ysp_resample_start(ysp_resample_t *r, int in_rate, int out_rate)
{
    if (r->handle) {
        resample_close(r->handle);
        r->handle = nullptr;
    }
    r->pending->pos = 0;
    if (in_rate < 1 || out_rate < 1) {
        ysp_debug("rates %d -> %d invalid\n", in_rate, out_rate);
        return -1;
    }
    r->factor = (double)out_rate / (double)in_rate;
    r->handle = resample_open(1, r->factor, r->factor);
    if (!r->handle) {
        ysp_debug("resample_open failed for factor %f\n", r->factor);
        return -1;
    }
    return 0;
}

short ysp_resample_to_short(float v)
{
    if (v > 32767.0f)
        return 32767;
    if (v < -32767.0f)
        return -32767;
    return (short)floor(v + 0.5);
}

int ysp_resample_feed(ysp_resample_t *r, const char *samples, int bytes, int is_end)
{
    if (!r->handle)
        return -1;
    if (bytes > 0 && ysp_strbuf_push(r->pending, samples, bytes) != 0)
        return -1;
    const short *in = (const short *)r->pending->data;
    int total = r->pending->pos / 2;
    int pos = 0;
    /* A call that fails or makes no progress would repeat for ever: the
     * loop ends there, and with is_end the rest still goes in the last call. */
    bool stalled = false;
    for (;;) {
        int n = total - pos < r->chunk ? total - pos : r->chunk;
        int last = 0;
        if (n < r->chunk || stalled) {
            if (!is_end)
                break;
            last = 1;
        }
        for (int i = 0; i < n; ++i)
            r->fin[i] = (float)in[pos + i];
        int used = 0;
        int m = r->process(r->handle, r->factor, r->fin, n, last, &used, r->fout, r->chunk);
        if (m > 0 || used > 0) {
            if (used > 0)
                pos += used < n ? used : n;
            if (m > r->chunk)
                m = r->chunk;
            if (m > 0) {
                for (int i = 0; i < m; ++i)
                    r->sout[i] = ysp_resample_to_short(r->fout[i]);
                if (r->notify)
                    r->notify(r->user, r->sout, 2 * m);
            }
        } else if (!last && is_end) {
            stalled = true;
            continue;
        }
        if (last || !(m > 0 || used > 0))
            break;
    }
    if (pos > 0)
        ysp_strbuf_pop(r->pending, nullptr, 2 * pos);
    return 0;
}
