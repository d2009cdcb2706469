#include "app/daemon.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "app/board.h"
#include "app/mod.h"
#include "ysp/core/debug.h"
#include "ysp/core/file.h"
#include "ysp/core/proc.h"

void jrn_set_flush_to_zero(void)
{
#if defined(__arm__)
    uint32_t fpscr;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr));
    fpscr |= 1u << 24; /* FZ */
    __asm__ volatile("vmsr fpscr, %0" : : "r"(fpscr));
#elif defined(__aarch64__)
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= 1u << 24; /* FZ */
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
#elif defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040); /* FTZ | DAZ */
#endif
}

namespace {

double monotonic_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void sleep_s(double s)
{
    if (s <= 0)
        return;
    struct timespec ts = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* A test build can hold a new worker before it asks for the supervisor's
 * death signal, to show what happens when the supervisor dies meanwhile. */
void test_delay_before_pdeathsig()
{
#ifdef JRN_BOARD_ROOT_ENV
    if (const char *ms = getenv("YSP_TEST_PDEATHSIG_DELAY_MS"))
        sleep_s(atof(ms) / 1000.0);
#endif
}

[[noreturn]] void worker(const char *cfg_path, int count)
{
    test_delay_before_pdeathsig();
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    /* A supervisor that died before the request above would never signal:
     * this worker would outlive it beside the next supervisor's. */
    if (getppid() != jrn_supervisor_pid)
        exit(0);
    ysp_debug("run proc[pid=%d,count=%d].\n", (int)getpid(), count);
    jformssl_run(cfg_path);
    ysp_debug("RUN END\n");
    exit(0);
}

} // namespace

int jformssl_run(const char *cfg_path)
{
    const double start = time_get_ms();
    ysp_main_cfg_t *main_cfg = jrn_mod_cfg_load(cfg_path);
    if (!main_cfg) {
        ysp_debug("main_cfg new failed.\n");
        return 0;
    }
    auto *cfg = (jrn_mod_cfg_t *)main_cfg->cfg;
    jrn_mod_t *hub = jrn_mod_new(cfg);
    if (!hub) {
        ysp_debug("mod new failed.\n");
        ysp_main_cfg_delete(main_cfg);
        return 0;
    }
    pid_save_file(jrn_supervisor_pid, jrn_board_path(JRN_BOARD_PID_FILE));
    jrn_mod_start(hub);
    ysp_debug("==========>>>>>>>starttime=%f\n", time_get_ms() - start);
    char cmd[JRN_BOARD_CMD_MAX];
    jrn_board_cmd_drop_caches(cmd, sizeof cmd);
    for (;;) {
        sleep_s(cfg->sleep_time);
        jrn_board_system(cmd);
    }
}

void jrn_daemon_fixbeam_run_daemon(const char *cfg_path)
{
    fflush(stdout);
    pid_daemonize();
    setpgid(0, 0);
    jrn_supervisor_pid = getpid();
    pid_save_file(jrn_supervisor_pid, jrn_board_path(JRN_BOARD_PID_FILE));
    for (int count = 0;; ++count) {
        /* Nothing buffered may reach the worker, or it would print twice. */
        fflush(stdout);
        const double forked = monotonic_s();
        pid_t pid = fork();
        if (pid == 0)
            worker(cfg_path, count);
        if (pid < 0) {
            sleep_s(1.0);
            continue;
        }
        int status;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                perror("jrn_daemon_fixbeam_run_daemon");
                break;
            }
        }
        /* A worker that dies at once is replaced about once a second
         * rather than in a tight loop. */
        sleep_s(forked + 1.0 - monotonic_s());
    }
}
