#ifndef TESTS_UACBRIDGE_PROC_FIXTURE_H
#define TESTS_UACBRIDGE_PROC_FIXTURE_H

/* A throw-away stand-in for /proc/asound, and a fresh fake PCM layer, for
 * every unit test of the bridge. */

#include "fake_tinyalsa.h"
#include "uac_internal.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

struct ProcFixture : ::testing::Test {
    TempDir dir;
    const std::string &root = dir.path;

    void SetUp() override
    {
        uacbridge::proc_root = root.c_str();
        fake_pcm::reset();
    }
    void TearDown() override { uacbridge::proc_root = "/proc/asound"; }
    /* Writes root/<rel>, making its folder. */
    void put(const std::string &rel, const std::string &text) const
    {
        auto slash = rel.rfind('/');
        if (slash != std::string::npos)
            mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0755);
        std::ofstream(root + "/" + rel, std::ios::binary | std::ios::trunc) << text;
    }
    void remove(const std::string &rel) const { unlink((root + "/" + rel).c_str()); }
};

#endif
