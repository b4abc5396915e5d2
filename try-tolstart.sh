#!/usr/bin/env bash
# Quick start: installs what the build needs, builds tolstart and toldb,
# lays out a fresh sample installation in a temporary directory and runs
# tolstart on it at this terminal. Afterwards it shows the new records and
# the generated TOLSTDRV.BAT and, where DOSBox is installed, runs that batch
# file in it and lists the users' new directories.
set -euo pipefail
cd "$(dirname "$0")"
src=$(pwd)

.ci/install-packages
# The compiler's lines go to a log; only its name is shown, and only when
# the build fails.
mkdir -p build
log=$src/build/try-tolstart-build.log
echo "Building tolstart and toldb (the first build takes a few minutes) ..."
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target tolstart toldb; } >"$log" 2>&1; then
  echo "The build failed; its output is in $log." >&2
  exit 1
fi
toldb=$src/build/bin/toldb

# Each run lays out a new installation under TMPDIR (default /tmp); the
# README says how to remove them.
dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-sample-XXXXXX")
# Ctrl-C at a prompt (tolstart ends on it too, its databases closed).
trap 'echo; echo "Stopped. The installation stays in $dir (remove it with: rm -rf $dir)."; exit 130' INT
echo
TOLDB=$toldb sample/make-installation.sh "$dir"
export TOLVANE_DRIVE_A=$dir/diskette
export TOLVANE_DRIVE_C=$dir/system
mail=$dir/system/TOLDATA/TOLMAIL
cd "$dir/system"
echo
echo "Starting tolstart A: C: (the domain HARBOR has the users ADMIN and MARY"
echo "in workgroup OFFICE and PETER in DOCKS; an empty ID ends the setup)."
read -r -p "Press ENTER to begin. " _ || true   # input at its end: tolstart sees it too
set +e
"$src/build/bin/tolstart" A: C:
rc=$?
set -e
echo
echo "tolstart ended with exit code $rc."
echo
echo "Name file $mail/HARBOR, in user-number order:"
"$toldb" dump --table --fields USERNO,WORKGROUP,ID,NAME --key 0 "$mail/HARBOR"
echo
echo "Pathway file $mail/TOLNPATH (each user's data directory):"
"$toldb" dump --table --fields USERNO,DATADIR --key 0 "$mail/TOLNPATH"
echo "(toldb dump NAME shows every field of the records, as JSON lines.)"
if [ ! -f TOLSTDRV.BAT ]; then
  echo
  case $rc in
    1) why="no user was added, or a screen file is missing" ;;
    2) why="the input ended before an empty ID, or the databases did not open" ;;
    *) why="exit code $rc" ;;
  esac
  echo "No TOLSTDRV.BAT was written ($why). The installation stays in $dir."
  exit 0
fi
echo
echo "$dir/system/TOLSTDRV.BAT (DOS text: CR LF, a 1Ah byte at the end):"
tr -d '\r\032' < TOLSTDRV.BAT | sed 's/^/    /'

if command -v dosbox >/dev/null 2>&1; then
  echo
  echo "Running TOLSTDRV.BAT C D E in DOSBox (headless), C: = $dir/system ..."
  cat > "$dir/dosbox.conf" <<EOT
[sdl]
fullscreen=false
[mixer]
nosound=true
[speaker]
pcspeaker=false
[cpu]
cycles=max
[autoexec]
mount c "$dir/system"
c:
command /c TOLSTDRV.BAT C D E
exit
EOT
  HOME=$dir SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy dosbox -conf "$dir/dosbox.conf" -exit >"$dir/dosbox.log" 2>&1 ||
    echo "DOSBox ended with a failure (its output: $dir/dosbox.log)."
  echo "The new users' directories (made from the template directory live):"
  # The IDs of the batch file's md lines.
  for id in $(tr -d '\r' < TOLSTDRV.BAT | sed -n 's/^md TOLDATA\\//p'); do
    if [ -d "TOLDATA/$id" ]; then
      echo "    TOLDATA\\$id: $(ls "TOLDATA/$id" | tr '\n' ' ')"
    else
      echo "    TOLDATA\\$id: missing"
    fi
  done
  [ -f INSTALL3.ARG ] && echo "install3 was started with: $(tr -d '\r' < INSTALL3.ARG)"
else
  echo
  echo "DOSBox is not installed (apt-get install dosbox): TOLSTDRV.BAT was not run."
fi
echo
echo "The installation stays in $dir (remove it with: rm -rf $dir)."
