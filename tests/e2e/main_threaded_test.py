"""The main path and a worker restart, also run against a ThreadSanitizer
build of the daemon (`make tsan-app`)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402


class MainPath(e2e_test.MainPath):
    pass


class Restart(e2e_test.E2E):
    test_new_worker_records_afresh = e2e_test.Restarts.test_new_worker_records_afresh


if __name__ == "__main__":
    e2e_test.main()
