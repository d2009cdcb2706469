#ifndef TESTS_PARTSEL_FAKE_BSP_H
#define TESTS_PARTSEL_FAKE_BSP_H
// A recording stand-in for the three board-support calls: every command line
// is echoed to standard output as "$ <line>" (so one captured transcript
// holds commands and messages in order) and every stored record is kept.
#include "platform/bsp_upgrade/bsp_upgrade.h"

#include <climits>
#include <map>
#include <string>
#include <vector>

struct FakeBsp {
    struct Failure {
        std::string cmd; // exact command line
        int first;       // 1-based occurrences first..last fail
        int last;
        int result;
    };

    BOOT_INFO_S record{};      // what Get hands out
    bool get_fails = false;
    int set_result = 0;
    std::vector<Failure> failures;
    std::vector<BOOT_INFO_S> stored;
    std::map<std::string, int> seen;

    void fail(const std::string &cmd, int first = 1, int last = INT_MAX, int result = 1)
    {
        failures.push_back({cmd, first, last, result});
    }
};

// The one fake the linked calls use; tests reset it.
FakeBsp &fake_bsp();

#endif
