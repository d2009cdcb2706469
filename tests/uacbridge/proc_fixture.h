#ifndef TESTS_UACBRIDGE_PROC_FIXTURE_H
#define TESTS_UACBRIDGE_PROC_FIXTURE_H

/* A throw-away stand-in for /proc/asound, and a fresh fake PCM layer, for
 * every unit test of the bridge. */

#include "fake_tinyalsa.h"
#include "uac_internal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

struct ProcFixture : ::testing::Test {
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/ysp-proc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        uacbridge::proc_root = root.c_str();
        fake_pcm::reset();
    }
    void TearDown() override
    {
        uacbridge::proc_root = "/proc/asound";
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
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
