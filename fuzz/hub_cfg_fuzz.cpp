// The daemon's configuration: the text as the top-level file and as the
// serial-link file, through loading, the sections' readers and the checks.
// A refusal by the checks must say which value it refused.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/mod_cfg.h"
#include "app/uart_cfg.h"
#include "fuzz/harness.h"
#include "tests/support/tempdir.h"

namespace hub_cfg_fuzz {

namespace {

/* Runs the checks with standard output going to a file, and gives back what
 * they printed. */
int update_printing(jrn_mod_cfg_t *cfg, std::string *printed)
{
    const std::string path = yspfuzz::scratch_dir() + "/update.out";
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0)
        abort();
    dup2(fd, 1);
    close(fd);
    int ret = jrn_mod_cfg_update(cfg);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    *printed = read_file(path);
    return ret;
}

} // namespace

YSP_FUZZ_TARGET(hub_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    std::string path = yspfuzz::write_input("hub.cfg", data, size);
    ysp_main_cfg_delete(jrn_mod_cfg_load(path.c_str()));
    ysp_main_cfg_delete(jrn_cfg_load<jrn_uart_cfg_t, jrn_uart_cfg_init, jrn_uart_cfg_clean,
                                     jrn_uart_cfg_update_local, jrn_uart_cfg_update>(path.c_str()));

    ysp_cfg_file_t *file = ysp_cfg_file_new();
    if (!file)
        return 0;
    yspfuzz::Bytes in(data, size);
    if (ysp_cfg_file_feed(file, in.data, in.len) == 0) {
        jrn_mod_cfg_t cfg;
        jrn_mod_cfg_init(&cfg);
        if (jrn_mod_cfg_update_local(&cfg, file->main) == 0) {
            std::string printed;
            if (update_printing(&cfg, &printed) != 0 && printed.find("invalid ") == std::string::npos)
                abort();
        }
        jrn_mod_cfg_clean(&cfg);
    }
    ysp_cfg_file_delete(file);
    return 0;
}

} // namespace hub_cfg_fuzz
