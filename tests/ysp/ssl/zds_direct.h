#ifndef TESTS_YSP_SSL_ZDS_DIRECT_H
#define TESTS_YSP_SSL_ZDS_DIRECT_H
#include <vector>

#include "ysp/ssl/covspec.h"

namespace ssltest {

/* The loaded superdirective scan sum of bin k built directly, as for one
 * grid point: c c^H over the whole-degree azimuths, then ls_eye on the
 * diagonal. any supplies the planar vectors (its sizes only). */
inline void zds_scan_direct(ysp_zdsspec_t *any, float **mic, int nmic, int rate, float speed, int k,
                            float ls_eye, int use_line, std::vector<ysp_complex_t> &S)
{
    std::vector<float> tau(nmic);
    std::vector<ysp_complex_t> c(nmic);
    S.assign((size_t)nmic * nmic, {0, 0});
    for (float psi = 0.0f; psi <= (use_line ? 180.0f : 359.0f); psi += 1.0f) {
        ysp_zdsspec_flush_ovec(any, c.data(), mic, rate, speed, psi, k, tau.data());
        for (int i = 0; i < nmic; ++i) {
            S[i * nmic + i].a += c[i].a * c[i].a + c[i].b * c[i].b;
            for (int j = i + 1; j < nmic; ++j) {
                S[i * nmic + j].a += c[i].a * c[j].a + c[i].b * c[j].b;
                S[i * nmic + j].b += c[i].b * c[j].a - c[i].a * c[j].b;
                S[j * nmic + i] = {S[i * nmic + j].a, -S[i * nmic + j].b};
            }
        }
    }
    for (int i = 0; i < nmic; ++i)
        S[i * nmic + i].a += ls_eye;
}

} // namespace ssltest

#endif
