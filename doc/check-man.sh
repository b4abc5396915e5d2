#!/usr/bin/env bash
# check-man.sh PAGE...: renders each roff page as lintian does (man-db's
# man with --warnings, UTF-8, 80 columns) and fails on any warning of man
# or groff, naming the page, and on any word that groff hyphenated at a line
# end (its break hyphen, U+2010, last on a line): a file name broken so is
# one that a search in the pager misses. Exit code 77 (skipped) without man.
set -uo pipefail
command -v man >/dev/null || { echo "man is not installed" >&2; exit 77; }
export LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80
rc=0
for page in "$@"; do
  if [ ! -s "$page" ]; then
    echo "$page: missing or empty" >&2
    rc=1
    continue
  fi
  warnings=$(man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings" >&2
    rc=1
  fi
  broken=$(man -E UTF-8 -l -Tutf8 "$page" 2>/dev/null | grep -n $'\u2010$')
  if [ -n "$broken" ]; then
    printf '%s: words hyphenated at a line end:\n%s\n' "$page" "$broken" >&2
    rc=1
  fi
done
exit $rc
