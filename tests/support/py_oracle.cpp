#include "tests/support/py_oracle.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace {

/* A file under $TMPDIR that disappears with the object. */
struct TempFile {
    std::string path;
    FILE *f = nullptr;
    explicit TempFile(const char *suffix)
    {
        const char *dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/py_oracle_XXXXXX" + suffix;
        int fd = mkstemps(&path[0], (int)strlen(suffix));
        if (fd >= 0)
            f = fdopen(fd, "w");
    }
    ~TempFile()
    {
        if (f)
            fclose(f);
        unlink(path.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};

const char kPrelude[] = "import sys\n"
                        "import numpy as np\n"
                        "with open(sys.argv[1]) as f:\n"
                        "    a = [np.array([float(v) for v in line.split()]) for line in f]\n";

} // namespace

std::vector<double> py_oracle(const char *code, const std::vector<std::vector<double>> &inputs)
{
    TempFile data(".txt"), script(".py");
    if (!data.f || !script.f) {
        ADD_FAILURE() << "py_oracle: cannot create temporary files";
        return {};
    }
    for (const auto &in : inputs) {
        for (double v : in)
            fprintf(data.f, "%.17g ", v);
        fputc('\n', data.f);
    }
    // scipy takes longer to load than most snippets take to run.
    fprintf(script.f, "%s%s%s\nfor v in np.ravel(np.asarray(out, dtype=np.float64)):\n    print(repr(float(v)))\n",
            kPrelude, strstr(code, "scipy") ? "import scipy.linalg, scipy.signal\n" : "", code);
    fclose(data.f);
    fclose(script.f);
    data.f = script.f = nullptr;

    std::string cmd = "/usr/bin/python3 " + script.path + " " + data.path;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "py_oracle: cannot run " << cmd;
        return {};
    }
    std::vector<double> out;
    char line[128];
    while (fgets(line, sizeof line, p))
        out.push_back(strtod(line, nullptr));
    int status = pclose(p);
    if (status != 0) {
        ADD_FAILURE() << "py_oracle: python failed (status " << status << ") on:\n" << code;
        return {};
    }
    return out;
}
