#!/usr/bin/python3
"""Median core_pct of every engine hop and speexdsp peer in one run of
bench_engines (JSON with --benchmark_repetitions), one line per benchmark.

    build/bench_engines --benchmark_filter="$(bench/engines/core_table.py --filter)" \
        --benchmark_repetitions=5 --benchmark_out=run.json --benchmark_out_format=json
    bench/engines/core_table.py run.json
"""
import json
import statistics
import sys

HOPS = ("BM_SpeexPeerHop", "BM_gainnet_bf4_peer_hop", "BM_vboxebf3_hop", "BM_vboxebf6_hop",
        "BM_vboxebf4_hop", "BM_gainnet_bf3_hop", "BM_gainnet_bf4_hop", "BM_gainnet_bf6_hop",
        "BM_gainnet_bf_hop")


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--filter":
        print("^(" + "|".join(HOPS) + ")/")
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        run = json.load(f)
    runs = {}
    for b in run["benchmarks"]:
        if b.get("run_type") == "aggregate" or "core_pct" not in b:
            continue
        runs.setdefault(b["run_name"], []).append(b["core_pct"])
    print("load average: %s" % run.get("context", {}).get("load_avg"))
    for name, v in runs.items():
        print("%-60s median %6.2f %%  (min %.2f, max %.2f, n %d)" %
              (name, statistics.median(v), min(v), max(v), len(v)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
