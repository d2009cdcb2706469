#ifndef TESTS_SUPPORT_ALSA_CONF_H
#define TESTS_SUPPORT_ALSA_CONF_H

#include "tempdir.h"

#include <string>

/* Sound-card-free ALSA for tests. The configuration written here replaces
 * alsa-lib's own (ALSA_CONFIG_PATH, set by CTest before the test starts) and
 * makes every "hw:CARD,DEV" a file PCM over a null device: playback lands in
 * $YSP_ALSA_DIR/cardCARD-DEV.out, capture reads $YSP_ALSA_DIR/cardCARD-DEV.in.
 * The directory is looked up at each open, so each test can have its own. */
namespace ysp_test {

/* Writes the configuration to path through a rename, so that test processes
 * running side by side never read a half-written file. 0 or -1. */
int alsa_conf_write(const char *path);

/* A fresh data directory for one test: writes the configuration at
 * $ALSA_CONFIG_PATH, points YSP_ALSA_DIR here, and removes it all after. */
class AlsaCards {
public:
    AlsaCards();
    AlsaCards(const AlsaCards &) = delete;
    AlsaCards &operator=(const AlsaCards &) = delete;

    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_.path; }
    std::string out_path(int card, int device) const;
    std::string in_path(int card, int device) const;
    /* Whole contents of a card's playback file ("" when missing). */
    std::string played(int card, int device) const;
    /* Sets what a card's capture will read. */
    bool set_capture(int card, int device, const std::string &bytes) const;

private:
    TempDir dir_;
    bool ok_ = false;
};

} // namespace ysp_test

#endif
