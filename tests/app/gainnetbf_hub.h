#ifndef TESTS_APP_GAINNETBF_HUB_H
#define TESTS_APP_GAINNETBF_HUB_H
#include <vector>

namespace gainnettest {

/* The hub's side: every byte delivered, and the length of each call. */
struct Hub {
    std::vector<short> pcm;
    std::vector<int> calls;
    static void on_audio(void *user, short *data, int bytes)
    {
        auto *h = static_cast<Hub *>(user);
        h->pcm.insert(h->pcm.end(), data, data + bytes / 2);
        h->calls.push_back(bytes);
    }
};

} // namespace gainnettest

#endif
