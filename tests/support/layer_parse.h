#ifndef TESTS_SUPPORT_LAYER_PARSE_H
#define TESTS_SUPPORT_LAYER_PARSE_H
#include <string>

#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"

namespace ysptest {

/* Reads one record written by the model writer: its kind token, then the
 * record through layer_new. Null when the reader refuses it. */
template <class Layer, class New>
Layer *parse_record(const std::string &bytes, New layer_new)
{
    ysp_source_t src;
    ysp_source_init_str(&src, bytes.data(), (int)bytes.size());
    ysp_strbuf_t *buf = ysp_strbuf_new(32, 0.5f);
    Layer *l = nullptr;
    if (ysp_source_read_string(&src, buf) == 0)
        l = layer_new(&src, buf);
    ysp_strbuf_delete(buf);
    ysp_source_clean_str(&src);
    return l;
}

} // namespace ysptest

#endif
