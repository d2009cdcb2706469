#ifndef TESTS_UACBRIDGE_FAKE_TINYALSA_H
#define TESTS_UACBRIDGE_FAKE_TINYALSA_H

/* A scripted PCM layer with the tinyalsa interface, for unit tests of the
 * bridge: it records every open, close and transfer, refuses opens on
 * demand and returns scripted transfer results. */

#include <tinyalsa/pcm.h>

#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fake_pcm {

struct Open {
    unsigned card, device, flags;
    unsigned char config[32]; /* the pcm_config bytes as received */
    bool ready;
    pcm_config cfg() const
    {
        pcm_config c;
        memcpy(&c, config, sizeof c);
        return c;
    }
};

struct State {
    std::vector<Open> opens;  /* every pcm_open, in order */
    std::vector<Open> closes; /* every pcm_close, in order */
    int live = 0;             /* stream records not yet closed, ready or not */
    std::function<bool(const Open &)> accept; /* unset: every open succeeds */
    std::function<void(const Open &)> on_refuse;
    std::deque<int> write_results, read_results; /* then the full count */
    std::vector<unsigned> writes, reads;         /* frames (or bytes, mapped) asked */
    std::string written;                         /* bytes of every write */
    unsigned char fill = 0xA5;                   /* what reads deliver */
};

State &state();
void reset();
/* Lets a test make an open stream look broken, and mend it again. */
void set_ready(struct pcm *pcm, bool ready);

} // namespace fake_pcm

#endif
