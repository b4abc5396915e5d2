#!/usr/bin/env bash
# check-lock-example.sh TOLDB SAMPLE PAGE: runs the commands of the EXAMPLE
# section of tolvane.lok(5) (the indented lines after "$ ") with TOLDB, on
# the sample's Name file and Pathway file made afresh in a scratch
# directory that stands for the page's directory, and fails unless their
# output is the page's, line for line.
set -euo pipefail
toldb=$1 sample=$2 page=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-lok-example-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# The example block: the indented lines of the section.
example=$(awk '/^# /{on = ($0 == "# EXAMPLE")} on && /^    /{print substr($0, 5)}' "$page")
[ -n "$example" ] || { echo "$page: no EXAMPLE section with an indented block" >&2; exit 1; }
dir=$(printf '%s\n' "$example" | sed -n 's/^\$ toldb lock-init \([^ ]*\) .*/\1/p')
[ -n "$dir" ] || { echo "$page: the example runs no toldb lock-init" >&2; exit 1; }

"$toldb" create "$work/HARBOR" "$sample/names.schema"
"$toldb" create "$work/TOLNPATH" "$sample/tolnpath.schema"
# Each command's line followed by what it prints, as the page shows them
# (a line of the block that is neither is a difference).
while IFS= read -r line; do
  case $line in
    '$ toldb '*)
      read -r -a words <<<"${line#'$ toldb '}"
      printf '%s\n' "$line"
      "$toldb" "${words[@]//"$dir"/$work}" 2>&1
      ;;
  esac
done <<<"$example" >"$work/actual"
if ! diff <(printf '%s\n' "$example") "$work/actual" >&2; then
  echo "$page: the example is not what toldb prints (< the page, > toldb)" >&2
  exit 1
fi
