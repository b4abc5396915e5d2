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
# Usage: make-installation.sh [--empty] DIR
#   --empty   leave the user databases empty (without it they hold the
#             users ADMIN and MARY of workgroup OFFICE and PETER of DOCKS)
# TOLDB names the toldb program (default: build/bin/toldb of this tree).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
toldb=${TOLDB:-$here/../build/bin/toldb}
empty=0
if [ "${1:-}" = --empty ]; then
  empty=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--empty] DIR" >&2
  exit 2
fi
dir=$1
if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  echo "$0: $dir is not empty" >&2
  exit 2
fi
if [ ! -x "$toldb" ]; then
  echo "$0: $toldb not found (build first, or set TOLDB)" >&2
  exit 2
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cp -R "$here/diskette" "$here/system" "$dir/"
mail=$dir/system/TOLDATA/TOLMAIL
"$toldb" create "$mail/HARBOR" "$here/names.schema"
"$toldb" create "$mail/TOLNPATH" "$here/tolnpath.schema"
"$toldb" lock-init "$mail" HARBOR TOLNPATH
if [ $empty -eq 0 ]; then
  "$toldb" load "$mail/HARBOR" "$here/users.jsonl"
  "$toldb" load "$mail/TOLNPATH" "$here/paths.jsonl"
  for id in ADMIN MARY PETER; do
    mkdir -p "$dir/system/TOLDATA/$id"
    cp "$dir/system/live/"* "$dir/system/TOLDATA/$id/"
  done
fi

cat <<EOT
Sample installation in $dir. Drive mappings for tolstart:
  export TOLVANE_DRIVE_A=$dir/diskette
  export TOLVANE_DRIVE_C=$dir/system
Then, in the system portion (TOLSTDRV.BAT is written there):
  cd $dir/system && tolstart A: C:
EOT
