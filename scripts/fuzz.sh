#!/usr/bin/env bash
# Runs the libFuzzer targets of a YSP_FUZZ build.
#   fuzz.sh <build dir> <seconds> [target...]
# seconds > 0: every target fuzzes that long, all at once, from its seeds,
# its committed findings and the corpus it grew before (<build>/corpus);
# new findings land in <build>/findings/<target>/. seconds = 0: each target
# only runs its seeds and committed findings once, as CI does.
set -euo pipefail
build=$1
secs=$2
shift 2
cd "$(dirname "$0")/.."
# Absolute paths: the targets work in a scratch directory of their own.
build=$(realpath "$build")
bin=$build/fuzz
targets=("$@")
if ((!${#targets[@]})); then
  for p in "$bin"/fuzz_*; do
    [ -x "$p" ] && [ "$p" != "$bin/fuzz_seeds" ] && targets+=("${p##*/fuzz_}")
  done
fi

declare -A max_len=([str]=256 [source]=4096 [cfg]=4096 [main_cfg]=4096
                    [rbin2]=65536 [riff]=65536 [layer]=65536 [model_pack]=65536
                    [hub_cfg]=4096 [board_text]=8192 [uart_proto]=4096 [consist_cfg]=4096
                    [gainnet_cfg]=4096 [ssl_cfg]=4096 [engine_cfg]=4096
                    [gainnet_ssl]=65536 [block_cfg]=4096 [ssl_adapter_cfg]=4096
                    [vboxebf_cfg]=4096)
pids=()
for t in "${targets[@]}"; do
  seeds=$build/seeds/$t
  mkdir -p "$seeds" "$build/corpus/$t" "$build/findings/$t" "$build/logs"
  "$bin/fuzz_seeds" "$t" "$seeds" || { echo "fuzz_seeds: failed to write the seeds of $t"; exit 1; }
  dirs=("$seeds")
  [ -d "tests/fuzz/$t" ] && dirs+=("$PWD/tests/fuzz/$t")
  # A slow input (over 30 s under the sanitizers) or one needing over 2 GB counts as a finding.
  opts=(-timeout=30 -rss_limit_mb=2048 -max_len="${max_len[$t]}" -dict="$PWD/fuzz/dict/$t.dict"
        -artifact_prefix="$build/findings/$t/" -print_final_stats=1 -close_fd_mask=1)
  if ((secs > 0)); then
    "$bin/fuzz_$t" "${opts[@]}" -max_total_time="$secs" "$build/corpus/$t" "${dirs[@]}" \
      >"$build/logs/$t.log" 2>&1 &
    pids+=($!)
  else
    "$bin/fuzz_$t" "${opts[@]}" -runs=0 "${dirs[@]}" >"$build/logs/$t.log" 2>&1 ||
      { cat "$build/logs/$t.log"; echo "fuzz_$t: failed on its corpus"; exit 1; }
    echo "fuzz_$t: corpus replayed"
  fi
done
status=0
for i in "${!pids[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -a -E 'stat::number_of_executed_units|cov:' "$build/logs/$t.log" | tail -2 | tr '\n' ' ')"
  else
    status=1
    echo "fuzz_$t: FINDING, see $build/logs/$t.log and $build/findings/$t/"
  fi
done
exit $status
