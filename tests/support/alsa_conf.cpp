#include "alsa_conf.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ysp_test {

namespace {

/* alsa-lib's own configuration is gone once ALSA_CONFIG_PATH is set, so the
 * null slave is defined inline: the name "null" means nothing here. */
const char conf_text[] = R"(pcm.hw {
	@args [ CARD DEV SUBDEV ]
	@args.CARD { type string }
	@args.DEV { type integer }
	@args.SUBDEV { type integer default -1 }
	type file
	slave.pcm { type null }
	format raw
	file {
		@func concat
		strings [ { @func getenv vars [ YSP_ALSA_DIR ] default "/nonexistent" } "/card" $CARD "-" $DEV ".out" ]
	}
	infile {
		@func concat
		strings [ { @func getenv vars [ YSP_ALSA_DIR ] default "/nonexistent" } "/card" $CARD "-" $DEV ".in" ]
	}
}
)";

std::string card_file(const std::string &dir, int card, int device, const char *ext)
{
    return dir + "/card" + std::to_string(card) + "-" + std::to_string(device) + ext;
}

} // namespace

int alsa_conf_write(const char *path)
{
    std::string tmp = std::string(path) + "." + std::to_string(getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!(f << conf_text))
            return -1;
    }
    return rename(tmp.c_str(), path) == 0 ? 0 : -1;
}

AlsaCards::AlsaCards()
{
    const char *conf = getenv("ALSA_CONFIG_PATH");
    ok_ = conf && alsa_conf_write(conf) == 0 && setenv("YSP_ALSA_DIR", dir_.path.c_str(), 1) == 0;
}

std::string AlsaCards::out_path(int card, int device) const { return card_file(dir_.path, card, device, ".out"); }

std::string AlsaCards::in_path(int card, int device) const { return card_file(dir_.path, card, device, ".in"); }

std::string AlsaCards::played(int card, int device) const
{
    std::ifstream f(out_path(card, device), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool AlsaCards::set_capture(int card, int device, const std::string &bytes) const
{
    std::ofstream f(in_path(card, device), std::ios::binary | std::ios::trunc);
    return bool(f << bytes);
}

} // namespace ysp_test
