#ifndef TESTS_SUPPORT_ALSA_CONF_H
#define TESTS_SUPPORT_ALSA_CONF_H

#include "tempdir.h"

#include <stddef.h>

#include <string>
#include <thread>
#include <vector>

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
    ~AlsaCards();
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
    /* Makes a card's capture file a FIFO, held open read-write until the
     * end: opening the device never blocks, and reads wait for data instead
     * of seeing end of file. The descriptor to feed, or -1. */
    int capture_fifo(int card, int device);

private:
    TempDir dir_;
    bool ok_ = false;
    std::vector<int> fifos_;
};

/* Feeds a capture FIFO from a thread of its own. alsa-lib's file plugin does
 * one read(2) per transfer and fills what it did not get with stale data, so
 * capture is exact only when every write is one whole period and the FIFO
 * never holds part of one: a period is written only once the FIFO has room
 * for all of it. Paced at speed times real time (period_ms per period); 0
 * writes as fast as the reader takes. */
class FifoFeeder {
public:
    FifoFeeder(int fd, std::string bytes, size_t period_bytes, double period_ms, double speed);
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder &) = delete;
    FifoFeeder &operator=(const FifoFeeder &) = delete;
    /* Waits until every period is written; false when a write failed. */
    bool join();

private:
    void run();
    int fd_;
    std::string bytes_;
    size_t period_;
    double period_ms_, speed_;
    bool ok_ = true;
    std::thread thread_;
};

} // namespace ysp_test

#endif
