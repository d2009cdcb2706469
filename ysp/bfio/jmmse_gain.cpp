#include "ysp/bfio/jmmse.h"

/* Gain stage of the suppressor. Until the gain rule is in, the gains stay
 * as reset left them and the spectrum passes through untouched. */

void ysp_jmmse_flush(ysp_jmmse_t *, ysp_complex_t *, int, const float *)
{
}

void ysp_jmmse_flush2(ysp_jmmse_t *, ysp_complex_t *, int, const float *)
{
}
