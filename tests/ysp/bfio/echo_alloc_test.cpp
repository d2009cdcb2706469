/*
 * Runs three RLS filters with different options and one NLMS filter over 40 random frames and
 * requires the allocation count to stay unchanged. Configuration and init come before the first
 * reading of the counter and may allocate.
 */
#include "ysp/bfio/nlms.h"
#include "ysp/bfio/rls.h"

#include "tests/support/alloc_count.h"
#include "tests/ysp/bfio/echo_fixture.h"

#include <gtest/gtest.h>

namespace echo_alloc_test {

/* The echo filters run for every bin of every frame: their feeds must not
 * allocate. */

namespace
{

using namespace echotest;

TEST(EchoFilters, FeedsAllocateNothing)
{
    if (!alloc_count_works())
        GTEST_SKIP() << "allocator replaced by the sanitizer";
    std::mt19937 rng(61);
    const int ch = 3, N = 2;
    // The signals are built in advance, because creating these vectors would itself be counted.
    std::vector<std::vector<ysp_complex_t>> xs, ds;
    for (int t = 0; t < 40; ++t) {
        xs.push_back(white(N, rng));
        ds.push_back(white(ch, rng));
    }

    ysp_rls_cfg_t rc[3];
    ysp_rls_t rls[3];
    for (int m = 0; m < 3; ++m) {
        ysp_rls_cfg_init(&rc[m]);
        rc[m].L = 3;
        rc[m].N = N;
        rc[m].channel = ch;
        rc[m].use_wx = m == 1;
        rc[m].use_admm = m == 2;
        rc[m].use_zvar = m == 2;
        rc[m].min_lemma = 0.9f;
        rc[m].max_lemma = 0.999f;
        ASSERT_EQ(ysp_rls_cfg_update(&rc[m]), 0);
        ASSERT_EQ(ysp_rls_init(&rls[m], &rc[m]), 0);
    }
    ysp_nlms_cfg_t nc;
    ysp_nlms_t nlms;
    ysp_nlms_cfg_init(&nc);
    nc.N = N;
    nc.channel = ch;
    nc.use_en_step = 1;
    nc.use_sec_iter = 1;
    nc.power_l_scale = 2;
    ASSERT_EQ(ysp_nlms_cfg_update(&nc), 0);
    ASSERT_EQ(ysp_nlms_init(&nlms, &nc), 0);

    const long before = alloc_count();
    // The last argument is 0 at t = 3, 10, 17 and so on, so both of its branches run.
    for (int t = 0; t < 40; ++t) {
        for (auto &r : rls)
            ysp_rls_feed3(&r, ds[t].data(), xs[t].data(), t % 7 != 3);
        ysp_nlms_feed3(&nlms, ds[t].data(), xs[t].data(), t % 7 != 3);
        // A reset in mid-run must not allocate either, nor may the feeds that follow it.
        if (t == 20) {
            for (auto &r : rls)
                ysp_rls_reset(&r);
            ysp_nlms_reset(&nlms);
        }
    }
    EXPECT_EQ(alloc_count(), before);

    /* The counter itself works. */
    void *volatile p = malloc(16);
    free(p);
    EXPECT_EQ(alloc_count(), before + 1);

    for (auto &r : rls)
        ysp_rls_clean(&r);
    ysp_nlms_clean(&nlms);
}

} // namespace

} // namespace echo_alloc_test
