#ifndef TESTS_SUPPORT_GAINNET_SSL_PACK_H
#define TESTS_SUPPORT_GAINNET_SSL_PACK_H
#include <string>

/* Model files and packs for the gain-net localisation front end: nets whose
 * weights are all zero, so that every gain they deliver is the output
 * bias, which shows which net ran.
 *     ysptest::GainnetSslModels m{25, 16};
 *     auto f = ysptest::write_gainnet_ssl_models("a", m);   // two model packs
 *     text += "mdl_fn=\"" + f.ns + "\"; aecmdl_fn=\"" + f.aec + "\";";
 * or one outer pack holding "./cfg" and the model packs "ns.pack" and
 * "aec.pack" for ysp_gainnet_ssl_cfg_new_bin. */
namespace ysptest
{

struct GainnetSslModels {
    int features = 0;      /* the band features' width, each feature bank */
    int bands = 0;         /* gains per delivery */
    float ns_gain = 0.75f; /* the denoise net's every gain */
    float aec_gain = 0.25f;
    int aec_window = 3; /* frames the echo net's CNN spans: nothing until full */
};

/* The model files (layer records) of the two nets. */
std::string gainnet7_const_model(const GainnetSslModels &m);
std::string gainnet2_const_model(const GainnetSslModels &m);

struct GainnetSslFiles {
    std::string ns, aec; /* model pack paths */
};
/* Two model packs in temporary files named after prefix. */
GainnetSslFiles write_gainnet_ssl_models(const std::string &prefix, const GainnetSslModels &m);
/* An outer pack: "./cfg" holding cfg_text, then "ns.pack" and "aec.pack". */
std::string gainnet_ssl_pack_bytes(const std::string &cfg_text, const GainnetSslModels &m);

} // namespace ysptest

#endif
