#!/usr/bin/env bash
# man_pages_required_test.sh BUILD SOURCE CMAKE: the package's pre-build
# step (packaging/debian-files.cmake, as CPack runs it) on a staged tree
# without man pages, as a build without go-md2man stages it, and with one
# page missing: it fails and says what to install; with every page there it
# puts Debian's files in place.
set -euo pipefail
build=$1 src=$2 cmake=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-pages-XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pre_build() {
  "$cmake" -DCPACK_TEMPORARY_INSTALL_DIRECTORY="$tmp/stage" -DCPACK_PACKAGING_INSTALL_PREFIX=/usr \
    -DCPACK_TOL_SOURCE_DIR="$src" -DCPACK_TOL_BINARY_DIR="$build" -P "$src/packaging/debian-files.cmake" \
    >"$tmp/out" 2>&1
}
stage() {
  rm -rf -- "$tmp/stage"
  mkdir -p "$tmp/stage/usr/share/doc/tolvane"
  : >"$tmp/stage/usr/share/doc/tolvane/LICENSE"
  local md page
  for md in "$src"/doc/*.[1-8].md; do
    page=$(basename "$md" .md)
    [ "$page" = "$1" ] && continue
    mkdir -p "$tmp/stage/usr/share/man/man${page##*.}"
    : >"$tmp/stage/usr/share/man/man${page##*.}/$page.gz"
  done
}
[ -f "$build/changelog.Debian.gz" ] || "$cmake" --build "$build" --target changelog >/dev/null

for missing in all toldb.1 tolvane.7; do
  stage "$missing"
  [ "$missing" != all ] || rm -rf -- "$tmp/stage/usr/share/man"
  ! pre_build || fail "a package without $missing was made"
  want=$missing
  [ "$missing" != all ] || want="ovlsplit.1 toldb.1"
  grep -q "no package without its man pages (missing: $want" "$tmp/out" || fail "$missing: $(cat "$tmp/out")"
  tr -s ' \n' '  ' <"$tmp/out" | grep -q "Install it (Debian: apt-get install go-md2man)" || fail "$missing: $(cat "$tmp/out")"
done

stage none
pre_build || fail "with every page: $(cat "$tmp/out")"
[ -f "$tmp/stage/usr/share/doc/tolvane/copyright" ] || fail "no copyright file"
[ ! -e "$tmp/stage/usr/share/doc/tolvane/LICENSE" ] || fail "LICENSE left in place"
echo "a package needs every man page"
