/*
 * Parses the keywords and counts that layer records have in common, taking tokens from src through
 * buf. A step that fails prints a message and returns a failure value; the token it read is not
 * put back, so the caller cannot try another step on it.
 */
#include "ysp/nnet/layer_reader.h"

#include <stdarg.h>

void ysp_layer_reader::error(int line, const char *fmt, ...) const
{
    printf("%s:%d:", func, line);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    // Flushed at once so the message is not lost if the process ends abruptly.
    fflush(stdout);
}

int ysp_layer_reader::bias_keyword(int line)
{
    if (token()) {
        if (is("use_bias"))
            return 1;
        if (is("use_zero_bias"))
            return 0;
    }
    error(line, "error: no use_bias ");
    return -1;
}

bool ysp_layer_reader::activation(int line, bool allow_log_softmax, ysp_nnet_act_t *act, float *slope)
{
    static const struct {
        const char *word;
        ysp_nnet_act_t act;
    } kWords[] = {
        {"use_sigmoid", YSP_NNET_ACT_SIGMOID},
        {"use_relu", YSP_NNET_ACT_RELU},
        {"use_prelu", YSP_NNET_ACT_PRELU},
        {"use_tanh", YSP_NNET_ACT_TANH},
        {"use_log_softmax", YSP_NNET_ACT_LOG_SOFTMAX},
        {"use_no_nonlinearity", YSP_NNET_ACT_LINEAR},
    };
    *act = YSP_NNET_ACT_NONE;
    if (token()) {
        // A log softmax where it is not allowed matches nothing and is reported like an unknown
        // word.
        for (const auto &w : kWords)
            if (is(w.word) && (allow_log_softmax || w.act != YSP_NNET_ACT_LOG_SOFTMAX))
                *act = w.act;
    }
    if (*act == YSP_NNET_ACT_NONE) {
        error(line, "error: no nonlinearity msg");
        return false;
    }
    // Only use_prelu is followed by a number; otherwise slope is left untouched.
    if (*act == YSP_NNET_ACT_PRELU && ysp_source_read_float(src, slope, 1, 0) != 0) {
        error(line, "error: no prelu slope");
        return false;
    }
    return true;
}

bool ysp_layer_reader::bias_header(int line, int n, const char *count_msg)
{
    if (!expect("bias")) {
        error(line, "error: no bias ");
        return false;
    }
    int count;
    // The count is compared only if it was read.
    if (!integer(&count) || count != n) {
        error(line, "%s", count_msg);
        return false;
    }
    return true;
}
