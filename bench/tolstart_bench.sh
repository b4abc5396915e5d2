#!/usr/bin/env bash
# Adds 500 users through tolstart (standard input from a file) to a Name
# file that already holds N users (default 100,000; spread over 50
# workgroups, user numbers 100 to 30099), on fresh copies of the sample
# installation. Prints the time of each run and the median, and the host
# calls per added user (strace -c, where strace is installed), for N and
# for a Name file of 1,000 users beside it: only the index descent may grow.
# Then the open alone (a run that adds nobody: open, first screen, close),
# and the open that settles an add a killed run left under way (both
# databases checked whole, once).
#
# Usage: [BIN=DIR] bench/tolstart_bench.sh [N] [RUNS]   (build first: ./run-tests.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
n=${1:-100000}
runs=${2:-3}
add=500
bin=${BIN:-$src/build/bin}   # BIN: the programs to measure (another build, say)
work=$(mktemp -d "${TMPDIR:-/tmp}/tolstart-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# $1 users in the Name file and the Pathway file.
prepare() {
  local users=$1 dir=$work/base-$1
  TOLDB=$bin/toldb sample/make-installation.sh --empty "$dir" >/dev/null
  awk -v n="$users" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "{\"USERNO\":%d,\"KIND\":\"U\",\"STATE\":\"z\",\"DOMAIN\":\"HARBOR\",\"WORKGROUP\":\"WG%02d\",\"ID\":\"U%06d\",\"MAILID\":\"U%06d\",\"NAME\":\"User %d\",\"RIGHTS\":[1,1,1,1,1,1,1],\"ACTIVE\":1,\"INBOX\":1}\n", 100 + i % 30000, i % 50, i, i, i
  }' > "$work/names.jsonl"
  awk -v n="$users" 'BEGIN {
    for (i = 0; i < n; i++) printf "{\"USERNO\":%d,\"KIND\":\"P\",\"DATADIR\":\"TOLDATA\\\\U%06d\"}\n", 100 + i % 30000, i
  }' > "$work/paths.jsonl"
  "$bin/toldb" load "$dir/system/TOLDATA/TOLMAIL/HARBOR" "$work/names.jsonl" 2>/dev/null
  "$bin/toldb" load "$dir/system/TOLDATA/TOLMAIL/TOLNPATH" "$work/paths.jsonl" 2>/dev/null
}

# 500 new users of workgroup OFFICE, then the empty ID.
awk -v n="$add" 'BEGIN { for (i = 0; i < n; i++) printf "N%05d\nNew User %d\n", i, i; print "" }' > "$work/input"

# The empty ID alone: the run adds nobody.
echo > "$work/nobody"

# One run of tolstart on a fresh copy of base-$1 (input $3, default the 500
# users; with $4, an add under way in the journal); prints its seconds.
run_once() {
  local users=$1 prefix=${2:-} input=${3:-$work/input} dir=$work/run
  rm -rf "$dir"
  cp -R "$work/base-$users" "$dir"
  # User 1, ID ZZZ of OFFICE, recorded under way (layout in access/journal.h).
  [ -n "${4:-}" ] && printf 'A\000\001\000OFFICE\000\000\000\000ZZZ\000\000\000\000\000\000\000%8s' '' |
    tr ' ' '\000' > "$dir/system/TOLDATA/TOLMAIL/HARBOR.ADD"
  cd "$dir/system"
  local t0 t1
  t0=$(date +%s.%N)
  TOLVANE_DRIVE_A=$dir/diskette TOLVANE_DRIVE_C=$dir/system $prefix "$bin/tolstart" A: C: < "$input" > /dev/null || true
  t1=$(date +%s.%N)
  cd "$src"
  "$bin/toldb" check "$dir/system/TOLDATA/TOLMAIL/HARBOR" > /dev/null || { echo "HARBOR damaged" >&2; exit 1; }
  echo "$t0 $t1" | awk '{ printf "%.3f\n", $2 - $1 }'
}

for users in 1000 "$n"; do
  echo "Name file of $users users: preparing ..."
  prepare "$users"
  times=()
  for ((r = 0; r < runs; r++)); do times+=("$(run_once "$users")"); done
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  echo "  $add users added: ${times[*]} s; median $median s, $(awk -v m="$median" -v a="$add" 'BEGIN { printf "%.0f", m * 1e6 / a }') us per user"
  if command -v strace >/dev/null 2>&1; then
    run_once "$users" "strace -f -c -o $work/strace.txt" > /dev/null
    awk -v a="$add" '
      $NF ~ /^(read|write|pread64|pwrite64|lseek|openat|close|newfstatat|fstat|fcntl|ioctl|unlink)$/ {
        calls = ($4 ~ /^[0-9]+$/) ? $4 : $5; per[$NF] = calls / a; total += calls }
      END { printf "  host calls per user: %.1f (", total / a
            sep = ""; for (k in per) { printf "%s%s %.1f", sep, k, per[k]; sep = ", " } print ")" }' "$work/strace.txt"
  fi
  times=()
  for ((r = 0; r < runs; r++)); do times+=("$(run_once "$users" "" "$work/nobody")"); done
  echo "  open, first screen and close, nobody added: ${times[*]} s"
  if command -v strace >/dev/null 2>&1; then
    run_once "$users" "strace -f -c -o $work/strace.txt" "$work/nobody" > /dev/null
    awk '$NF ~ /^(read|write|pread64|pwrite64|lseek|openat|close|newfstatat|fstat|fcntl|ioctl|unlink|mmap|munmap|fstatfs)$/ {
        calls = ($4 ~ /^[0-9]+$/) ? $4 : $5; total += calls } END { printf "  host calls of that run: %d\n", total }' "$work/strace.txt"
  fi
  times=()
  for ((r = 0; r < runs; r++)); do times+=("$(run_once "$users" "" "$work/nobody" stopped)"); done
  echo "  the same, settling an add a killed run left under way: ${times[*]} s"
done
