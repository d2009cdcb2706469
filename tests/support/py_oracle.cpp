/*
 * Runs a Python snippet in a separate process and returns the numbers it prints. Inputs and script
 * go into a temporary folder that lives as long as the call, and results come back through a pipe
 * as one number per line.
 */
#include "tests/support/py_oracle.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

const char kPrelude[] = "import sys\n"
                        "import numpy as np\n";

const char kReadInputs[] = "with open(sys.argv[1]) as f:\n"
                           "    a = [np.array([float(v) for v in line.split()]) for line in f]\n";

// repr gives digits that read back as the same double, so strtod loses nothing.
const char kPrintOut[] = "\nfor v in np.ravel(np.asarray(out, dtype=np.float64)):\n"
                         "    print(repr(float(v)))\n";

} // namespace

std::vector<double> py_oracle(const char *code, const std::vector<std::vector<double>> &inputs)
{
    TempDir dir;
    const std::string data = dir / "inputs.txt", script = dir / "oracle.py";
    FILE *fd = fopen(data.c_str(), "w"), *fs = fopen(script.c_str(), "w");
    if (!fd || !fs) {
        if (fd) fclose(fd);
        if (fs) fclose(fs);
        ADD_FAILURE() << "py_oracle: cannot write to " << dir.path;
        return {};
    }
    for (const auto &in : inputs) {
        // Seventeen significant digits are enough to restore any finite double exactly.
        for (double v : in)
            fprintf(fd, "%.17g ", v);
        // An empty input still writes its line, so later arrays keep their index in a.
        fputc('\n', fd);
    }
    fclose(fd);
    // scipy takes longer to load than most snippets take to run.
    fprintf(fs, "%s%s%s%s%s", kPrelude,
            strstr(code, "scipy") ? "import scipy.linalg, scipy.signal\n" : "", kReadInputs, code,
            kPrintOut);
    // Both files must be closed, and so flushed, before Python opens them.
    fclose(fs);

    const std::string cmd = "/usr/bin/python3 " + script + " " + data;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "py_oracle: cannot run " << cmd;
        return {};
    }
    std::vector<double> out;
    char line[128];
    while (fgets(line, sizeof line, p))
        out.push_back(strtod(line, nullptr));
    const int status = pclose(p);
    // The exit status is known only after the output has been read, so values printed before an
    // error are dropped here.
    if (status != 0) {
        ADD_FAILURE() << "py_oracle: python failed (status " << status << ") on:\n" << code;
        return {};
    }
    return out;
}
