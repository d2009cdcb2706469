#ifndef TESTS_SUPPORT_WAIT_H
#define TESTS_SUPPORT_WAIT_H

#include <chrono>
#include <thread>

namespace ysp_test {

/* Polls done() until it holds or `seconds` have passed, so that a test
 * waiting for something that never comes fails instead of spinning until
 * CTest kills it. True when done() held. */
template <class Done> bool wait_until(Done done, double seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace ysp_test

#endif
