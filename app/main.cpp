#include <sys/stat.h>

#include "app/daemon.h"
#include "ysp/core/arg.h"
#include "ysp/core/debug.h"
#include "ysp/core/proc.h"

int main(int argc, char **argv)
{
    /* Before anything computes or forks: every thread inherits it. */
    jrn_set_flush_to_zero();
    /* Room recordings and the log are private: files 0640, directories
     * 0750, or stricter when the caller's mask is. */
    umask(umask(0) | 027);
    ysp_arg_t *arg = ysp_arg_new(argc, argv);
    char *cfg_path = nullptr;
    if (!arg || ysp_arg_get_str(arg, "c", 1, &cfg_path) != 0) {
        ysp_debug("cfg not set\n");
        ysp_arg_delete(arg);
        return 0;
    }
    int daemon = 1;
    ysp_arg_get_int(arg, "d", 1, &daemon);
    pid_setup_signal();
    if (daemon)
        jrn_daemon_fixbeam_run_daemon(cfg_path);
    else
        jformssl_run(cfg_path);
    ysp_arg_delete(arg);
    return 0;
}
