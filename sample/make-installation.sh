#!/usr/bin/env bash
# Lays out a fresh sample TOLVANE installation in DIR, ready for tolstart:
#
#   DIR/diskette/    the source diskette: the operator screens (drive A)
#   DIR/system/      the system portion (drive C): MAIL.BOX, the template
#                    directory live, the next stage INSTALL3.BAT (a stub),
#                    and TOLDATA/TOLMAIL/, the mail portion of domain HARBOR:
#                    the Name file HARBOR, the Pathway file TOLNPATH and
#                    their lock file TOLVANE.LOK
#
# Usage: make-installation.sh [--empty] [--] DIR
#   --empty   leave the user databases empty (without it they hold the
#             users ADMIN and MARY of workgroup OFFICE and PETER of DOCKS)
# DIR must be missing or an empty directory. The tree is laid out under a
# temporary name beside DIR and moved into place only when it is complete,
# so a failure leaves no partial tree.
#
# toldb is TOLDB when set, else the toldb beside this script (the installed
# command's, under any prefix), else the toldb on PATH, else build/bin/toldb
# of the source tree this script lies in.
#
# Exit codes: 0 done, 1 standard output cannot be written (the usage of
# --help, or the drive mappings after a layout, which is complete and
# stays), 2 bad command line or a DIR that cannot hold an installation,
# 3 the layout failed (nothing is left behind).
set -euo pipefail

prog=${0##*/}
# The sample's files lie beside this script in the source tree; the
# installed command has this line set to where they were installed,
# relative to the command.
sample_data=.

die() {
  echo "$prog: $2" >&2
  exit "$1"
}
usage() {
  echo "usage: $prog [--empty] [--] DIR" >&2
  exit 2
}

here=$(dirname "$(readlink -f "$0")")
data=$(cd "$here/$sample_data" 2>/dev/null && pwd) || die 3 "the sample's files are not in $here/$sample_data"

empty=0
while [ $# -gt 0 ]; do
  case $1 in
    --empty) empty=1; shift ;;
    --help) echo "usage: $prog [--empty] [--] DIR" || exit 1; exit 0 ;;
    --) shift; break ;;
    -?*) die 2 "unknown option '$1' (usage: $prog [--empty] [--] DIR)" ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
dir=$1

# Refused before anything is made: a name that reads as an option, a
# backslash (which the kit's DOS paths take for a separator), a file in
# DIR's place, a directory in use, a path the host cannot hold.
case $dir in
  '') die 2 "DIR is empty" ;;
  -*) die 2 "'$dir' looks like an option; write ./$dir for a directory of that name" ;;
  *\\*) die 2 "'$dir' holds a backslash, which the DOS paths of the installation read as a separator" ;;
esac
if [ -e "$dir" ] || [ -L "$dir" ]; then
  [ -d "$dir" ] || die 2 "$dir exists and is not a directory"
  [ -z "$(ls -A "$dir")" ] || die 2 "$dir is not empty"
  dir=$(cd "$dir" && pwd -P)
  existed=1
else
  case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
  existed=0
fi
# The deepest file of the tree, with room for the temporary names that
# toldb's writes use beside their files.
deepest=system/TOLDATA/TOLMAIL/TOLNPATH.i.new.XXXXXX
existing=$dir
while [ ! -d "$existing" ]; do existing=$(dirname "$existing"); done
path_max=$(getconf PATH_MAX "$existing" 2>/dev/null || echo 4096)
name_max=$(getconf NAME_MAX "$existing" 2>/dev/null || echo 255)
# Lengths in bytes, as the host counts them, whatever the locale.
bytes() { (LC_ALL=C; echo ${#1}); }
dir_bytes=$(bytes "$dir")
if [ $((dir_bytes + 1 + ${#deepest})) -ge "$path_max" ]; then
  die 2 "DIR is too long ($dir_bytes bytes): the installation's files would pass the host's path limit of $path_max bytes"
fi
IFS=/ read -r -a parts <<<"$dir"
for part in "${parts[@]}"; do
  part_bytes=$(bytes "$part")
  [ "$part_bytes" -le "$name_max" ] || die 2 "DIR holds a name of $part_bytes bytes, longer than the host's limit of $name_max"
done

if [ -n "${TOLDB:-}" ]; then
  toldb=$TOLDB
elif [ -x "$here/toldb" ] && [ ! -d "$here/toldb" ]; then
  toldb=$here/toldb
else
  toldb=$(command -v toldb || echo "$data/../build/bin/toldb")
fi
[ -x "$toldb" ] || die 2 "toldb not found (install it or build it first, or set TOLDB)"

# Everything made from here on is removed again unless the layout completes.
made_parents=()
tmp=
cleanup() {
  [ -z "$tmp" ] || rm -rf -- "$tmp"
  local i
  for ((i = ${#made_parents[@]} - 1; i >= 0; i--)); do
    rmdir -- "${made_parents[i]}" 2>/dev/null || break
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

parent=$(dirname "$dir")
missing=$parent
while [ ! -e "$missing" ]; do
  made_parents=("$missing" "${made_parents[@]}")
  missing=$(dirname "$missing")
done
mkdir -p -- "$parent" || die 3 "cannot make $parent"
tmp=$(mktemp -d "$parent/.tolvane-sample.XXXXXX") || die 3 "cannot make a temporary directory in $parent"
# mktemp's directory is private (0700); moved into place it becomes DIR,
# which the installation's users share: the mode of any new directory.
chmod "$(printf '%o' $((0777 & ~0$(umask))))" -- "$tmp" || die 3 "cannot set the mode of $tmp"

# Each step checked by hand: set -e does not act inside a function whose
# status is tested.
layout() {
  cp -R -- "$data/diskette" "$data/system" "$tmp/" || return
  local mail=$tmp/system/TOLDATA/TOLMAIL
  "$toldb" create "$mail/HARBOR" "$data/names.schema" || return
  "$toldb" create "$mail/TOLNPATH" "$data/tolnpath.schema" || return
  "$toldb" lock-init "$mail" HARBOR TOLNPATH || return
  [ $empty -eq 0 ] || return 0
  "$toldb" load "$mail/HARBOR" "$data/users.jsonl" || return
  "$toldb" load "$mail/TOLNPATH" "$data/paths.jsonl" || return
  local id
  for id in ADMIN MARY PETER; do
    mkdir -p -- "$tmp/system/TOLDATA/$id" || return
    cp -- "$tmp/system/live/"* "$tmp/system/TOLDATA/$id/" || return
  done
}
layout || die 3 "laying out the installation failed; nothing was left in $dir"

if [ $existed -eq 0 ]; then
  mv -T -- "$tmp" "$dir" || die 3 "cannot move the installation into $dir"
else
  # DIR stays the directory it was (a shell may be in it): its two parts
  # move in, and out again should the second move fail.
  if ! mv -T -- "$tmp/diskette" "$dir/diskette"; then
    die 3 "cannot move the installation into $dir"
  fi
  if ! mv -T -- "$tmp/system" "$dir/system"; then
    rm -rf -- "$dir/diskette"
    die 3 "cannot move the installation into $dir"
  fi
  rmdir -- "$tmp"
fi
tmp=
made_parents=()

# A reader that has gone (SIGPIPE) ends cat alone: the same exit code.
cat <<EOT || die 1 "cannot write to standard output; the installation in $dir is complete"
Sample installation in $dir. Drive mappings for tolstart:
  export TOLVANE_DRIVE_A=$dir/diskette
  export TOLVANE_DRIVE_C=$dir/system
Then, in the system portion (TOLSTDRV.BAT is written there):
  cd $dir/system && tolstart A: C:
EOT
