#!/usr/bin/env bash
# install_test.sh BUILD SOURCE [CMAKE]: installs BUILD with `cmake --install` under a
# scratch prefix and checks
#   - the files installed are exactly the programs, tolvane-sample, the man
#     pages, the sample, toldb's completion (when the tree has it) and the
#     documents: no test program, library or header slips in, none is missing;
#   - tolvane-sample, with only the installed programs on PATH, lays out an
#     installation from the installed sample, tolstart adds a user to it from
#     a file, and toldb sees the user;
#   - the administrator's toolkit works from there (admin_check.sh: backup
#     beside tolstart runs, restore, delete, update, loads, repair lines,
#     CSV, completion; it needs python3);
#   - every installed man page renders without a warning.
set -euo pipefail
build=$1
src=$2
cmake=${3:-cmake}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$tmp/usr
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

# What must be there.
{
  printf 'bin/%s\n' ovlsplit toldb tolstart tolutl07 tolvane-sample
  printf 'share/doc/tolvane/%s\n' README.md LICENSE
  (cd "$src/sample" && find diskette system -type f) | sed 's|^|share/tolvane/sample/|'
  printf 'share/tolvane/sample/%s\n' names.schema tolnpath.schema users.jsonl paths.jsonl
  if [ -f "$src/tools/toldb.bash-completion" ]; then
    echo share/bash-completion/completions/toldb
  fi
  if ls "$build"/doc/*.gz >/dev/null 2>&1; then
    for md in "$src"/doc/*.[1-8].md; do
      page=$(basename "$md" .md)
      echo "share/man/man${page##*.}/$page.gz"
    done
  fi
} | sort >"$tmp/expected"
(cd "$prefix" && find . -type f -o -type l) | sed 's|^\./||' | sort >"$tmp/installed"
if ! diff -u "$tmp/expected" "$tmp/installed" >"$tmp/diff"; then
  cat "$tmp/diff" >&2
  fail "the files installed are not the kit's (- missing, + not expected)"
fi
[ -x "$prefix/bin/tolvane-sample" ] || fail "tolvane-sample is not executable"

# The installed programs only: the scratch prefix first on PATH, no TOLDB.
export PATH=$prefix/bin:/usr/bin:/bin
unset TOLDB
inst=$tmp/inst
out=$(tolvane-sample "$inst") || fail "tolvane-sample: $out"
grep -q "export TOLVANE_DRIVE_C=$inst/system" <<<"$out" || fail "tolvane-sample printed: $out"
printf 'ANNE\nAnne Smith\n\n' >"$tmp/input"
(
  export TOLVANE_DRIVE_A=$inst/diskette TOLVANE_DRIVE_C=$inst/system
  cd "$inst/system"
  tolstart A: C: <"$tmp/input" >"$tmp/tolstart.out"
) || fail "tolstart ended with $?"
grep -q 'md TOLDATA\\ANNE' "$inst/system/TOLSTDRV.BAT" || fail "TOLSTDRV.BAT lacks ANNE"
toldb dump "$inst/system/TOLDATA/TOLMAIL/HARBOR" --key 0 | grep -q '"Anne Smith"' || fail "toldb dump lacks ANNE"
toldb check "$inst/system/TOLDATA/TOLMAIL/HARBOR" >/dev/null || fail "toldb check"

# The administrator's toolkit, from the installed files.
if command -v python3 >/dev/null; then
  bash "$src/tests/package/admin_check.sh" "$prefix/bin" "$prefix/share" || fail "admin_check.sh"
else
  echo "no python3: the administrator's toolkit is not checked"
fi

# The man pages, rendered as lintian renders them.
if ls "$prefix"/share/man/man*/*.gz >/dev/null 2>&1; then
  "$src/doc/check-man.sh" "$prefix"/share/man/man*/*.gz || fail "man pages render with warnings"
fi
echo "installed and working: $(wc -l <"$tmp/installed") files"
