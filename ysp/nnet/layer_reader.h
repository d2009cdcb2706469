#ifndef YSP_NNET_LAYER_READER_H
#define YSP_NNET_LAYER_READER_H
#include <stdio.h>
#include <string.h>

#include "ysp/core/rowarray.h"
#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"
#include "ysp/nnet/nnet.h"

/* The lexical steps every layer reader shares. Errors are printed under the
 * public reader's name, as the readers' users know them. */
struct ysp_layer_reader {
    ysp_source_t *src;
    ysp_strbuf_t *buf;
    const char *func;

    /* Model files are small; a size beyond this is a damaged header. */
    static constexpr long kMaxFloats = 1L << 24;

    void error(int line, const char *fmt, ...) const __attribute__((format(printf, 3, 4)));

    /* Next token; false at the end of the data. */
    bool token() { return ysp_source_read_string(src, buf) == 0; }
    bool is(const char *word) const
    {
        int n = (int)strlen(word);
        return buf->pos == n && memcmp(buf->data, word, (size_t)n) == 0;
    }
    bool expect(const char *word) { return token() && is(word); }
    bool integer(int *v) { return ysp_source_atoi(src, v) == 0; }
    /* Exactly one byte between a block header's last digit and its floats. */
    bool separator() { return ysp_source_read_char(src) != -1; }
    bool floats(float *dst, int n) { return n == 0 || ysp_source_read_float_little(src, dst, n, 1) == 0; }
    bool rows(float **m, int rows, int cols)
    {
        for (int r = 0; r < rows; ++r)
            if (!floats(m[r], cols))
                return false;
        return true;
    }
    static bool size_ok(long a, long b) { return a >= 0 && b >= 0 && (b == 0 || a <= kMaxFloats / b); }
    /* A block of rows, each an allocation of its own: a row costs its
     * allocation header too, so rows of no width cannot be asked by the
     * hundred million. */
    static constexpr long kRowFloats = 4;
    static bool rows_ok(long rows, long cols) { return cols >= 0 && size_ok(rows, cols + kRowFloats); }

    /* "use_bias" -> 1, "use_zero_bias" -> 0, else -1 (reported). */
    int bias_keyword(int line);
    /* "bias" and its count, which must be n; count_msg reports a mismatch. */
    bool bias_header(int line, int n, const char *count_msg);
    /* ok, or msg reported. */
    bool check(int line, bool ok, const char *msg)
    {
        if (!ok)
            error(line, "%s", msg);
        return ok;
    }
    /* The activation keyword and, for use_prelu, its text slope. */
    bool activation(int line, bool allow_log_softmax, ysp_nnet_act_t *act, float *slope);

    /* The bias keyword and the activation that open the dense, CNN and TDNN
     * records, stored in the record's flags; act receives the activation. */
    template <class Layer> bool head(Layer *l, bool allow_log_softmax, ysp_nnet_act_t *act)
    {
        int use_bias = bias_keyword(__LINE__);
        if (use_bias < 0)
            return false;
        l->use_bias = use_bias;
        if (!activation(__LINE__, allow_log_softmax, act, &l->prelu_slope))
            return false;
        ysp_nnet_set_act(l, *act);
        return true;
    }
};

/* Frees a bias or weight block read so far; null-safe. */
inline void ysp_layer_free_rows(float **m, int rows)
{
    if (m)
        ysp_float_delete_p2(m, rows);
}

#endif
