#ifndef TESTS_APP_BOARD_ROOT_H
#define TESTS_APP_BOARD_ROOT_H
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "app/board.h"
#include "tests/support/tempdir.h"

/* The board's files of this test process under a scratch root, set before
 * the application first looks at the root (which it does once). */
inline const TempDir &test_board_root()
{
    static TempDir dir;
    static bool set = [] {
        if (!getenv("YSP_BOARD_ROOT"))
            setenv("YSP_BOARD_ROOT", dir.path.c_str(), 1);
        return true;
    }();
    (void)set;
    return dir;
}

/* Writes a board file (its directories made as needed); false when the
 * root in force is not ours to write. */
inline bool write_board_file(jrn_board_path_id_t id, const std::string &text)
{
    test_board_root();
    if (jrn_board_root()[0] == 0)
        return false;
    std::string path = jrn_board_path(id);
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return true;
}

inline void remove_board_file(jrn_board_path_id_t id) { unlink(jrn_board_path(id)); }

#endif
