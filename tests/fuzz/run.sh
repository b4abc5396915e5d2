#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs them all at once, each
# for FUZZ_SECONDS (default 30) from its seed corpus and its regression
# files. Fails on any finding: the input that found it is left as
# build-fuzz/fuzz-run/TARGET/crash-* (or leak-*, timeout-*, oom-*); copy it
# to tests/fuzz/regressions/TARGET/ with the fix, so that the normal test
# suite replays it.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${FUZZ_SECONDS:-30}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
targets=(dictionary dictionary_agreement database schema json_line param_file mail_box lock_file)

cmake -S . -B build-fuzz -DTOL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null

run=$PWD/build-fuzz/fuzz-run
rm -rf "$run"
for t in "${targets[@]}"; do
  mkdir -p "$run/$t/corpus"
  dirs=("$run/$t/corpus" "$PWD/tests/fuzz/seeds/$t")
  [ -d "tests/fuzz/regressions/$t" ] && dirs+=("$PWD/tests/fuzz/regressions/$t")
  (
    cd "$run/$t"
    rc=0
    "$PWD/../../bin/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
      -artifact_prefix="$run/$t/" "${dirs[@]}" >log 2>&1 || rc=$?
    echo "$rc" >rc
  ) &
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$run/$t/rc")
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 executions in \2 s/p' "$run/$t/log" | tail -1)
  findings=$(find "$run/$t" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
  if [ "$rc" != 0 ] || [ "$findings" != 0 ]; then
    echo "fuzz $t: FINDING (exit $rc, $findings inputs in $run/$t)"
    grep -m1 -A30 -E '^==[0-9]+==ERROR|runtime error|deadly signal|ALARM' "$run/$t/log" || tail -30 "$run/$t/log"
    failed=$((failed + 1))
  else
    echo "fuzz $t: ${runs:-? executions}, no finding"
  fi
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" = 0 ]
