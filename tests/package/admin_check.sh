#!/usr/bin/env bash
# admin_check.sh BINDIR SHAREDIR: the administrator's toolkit, run from the
# installed files only (BINDIR holds toldb, tolstart and tolvane-sample;
# SHAREDIR is the installed share/, with the sample and toldb's completion):
#   - toldb backup twice while four tolstart runs add users: each copy sound
#     and paired (every user number in both HARBOR and TOLNPATH), the runs'
#     users all in the live databases;
#   - toldb restore of a backup into a new directory;
#   - toldb delete and update of users while a toldb load runs;
#   - toldb load --unique and --dry-run, a table of cases (when this toldb
#     has them);
#   - the repair line toldb check prints, for a path with a blank and a
#     quote, run as it stands by a shell;
#   - toldb dump --csv read back with Python's csv module;
#   - bash completion of database names with a blank and a quote.
# Each failure prints "FAIL: what" and exits 1.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: admin_check.sh BINDIR SHAREDIR" >&2; exit 2; }
bindir=$(cd "$1" && pwd)
sharedir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
readback=$here/../dump_load_check/csv_readback.py
export PATH=$bindir:/usr/bin:/bin
unset TOLDB
for v in "${!TOLVANE_@}"; do unset "$v"; done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-admin-XXXXXX")
started=()   # background programs, killed if the check ends early
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
t0=$(date +%s%N)
lap() {
  local ms=$((($(date +%s%N) - t0) / 1000000))
  printf '  (%d.%01d s so far)\n' $((ms / 1000)) $((ms % 1000 / 100))
}
command -v python3 >/dev/null || fail "python3 is needed (it reads the dumps back)"
for p in toldb tolstart tolvane-sample; do
  [ "$(command -v $p)" = "$bindir/$p" ] || fail "$p is not $bindir/$p"
done

# User numbers (100 and above: the loaded records are numbered 0) of a
# database's dump, one a line, sorted.
user_numbers() {
  toldb dump "$1" | python3 -c '
import json, sys
print("\n".join(sorted({str(r["USERNO"]) for r in map(json.loads, sys.stdin) if r["USERNO"] >= 100})))'
}
sound() {
  for db in HARBOR TOLNPATH; do
    toldb check "$1/$db" >"$tmp/check.out" 2>&1 || { cat "$tmp/check.out" >&2; fail "$2: $db is not sound"; }
  done
}
paired() {
  user_numbers "$1/HARBOR" >"$tmp/names" || fail "$2: toldb dump HARBOR"
  user_numbers "$1/TOLNPATH" >"$tmp/paths" || fail "$2: toldb dump TOLNPATH"
  if ! diff "$tmp/names" "$tmp/paths" >"$tmp/diff"; then
    cat "$tmp/diff" >&2
    fail "$2: user numbers not in both HARBOR (<) and TOLNPATH (>)"
  fi
}

echo "== a sample installation, made large"
inst=$tmp/inst
tolvane-sample "$inst" >/dev/null || fail "tolvane-sample"
mail=$inst/system/TOLDATA/TOLMAIL
for f in TOLVANE.LOK HARBOR TOLNPATH; do [ -f "$mail/$f" ] || fail "the installation lacks $f"; done
# Records that are no users (number 0) make the Name file large enough that
# a backup takes a while.
python3 -c '
for i in range(20000):
    print("{\"KIND\":\"L\",\"DOMAIN\":\"HARBOR\",\"WORKGROUP\":\"BULK\",\"ID\":\"B%d\"}" % i)' >"$tmp/bulk.jsonl"
toldb load -q "$mail/HARBOR" "$tmp/bulk.jsonl" || fail "toldb load of 20000 records"
lap

echo "== toldb backup beside four tolstart runs"
runs=4
users=400
for j in $(seq 0 $((runs - 1))); do
  mkdir "$tmp/run$j"
  { for i in $(seq 1 $users); do printf 'R%dU%d\nUser %d of run %d\n' "$j" "$i" "$i" "$j"; done; echo; } >"$tmp/run$j/input"
done
runpids=()
for j in $(seq 0 $((runs - 1))); do
  (
    cd "$tmp/run$j"
    exec env TOLVANE_DRIVE_A="$inst/diskette" TOLVANE_DRIVE_C="$inst/system" tolstart A: C: <input >out 2>err
  ) &
  runpids+=($!)
  started+=($!)
done
running() {
  for pid in "${runpids[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}
# The first backup once the runs have begun to add users, the second right
# after it, so that both catch the runs in the middle. (The Pathway file is
# the small one to count: its records are the users.)
beside=0
for k in 0 1; do
  while [ $k -eq 0 ] && running && [ "$(toldb dump "$mail/TOLNPATH" | wc -l)" -le 3 ]; do
    sleep 0.01
  done
  running && beside=$((beside + 1))
  toldb backup -q "$mail" "$tmp/backup$k" >"$tmp/backup$k.out" 2>&1 ||
    { cat "$tmp/backup$k.out" >&2; fail "toldb backup $k"; }
done
for j in $(seq 0 $((runs - 1))); do
  wait "${runpids[$j]}" || fail "tolstart run $j ended with $?: $(tail -c 300 "$tmp/run$j/out")"
done
started=()
[ $beside -gt 0 ] || fail "the runs ended before a backup began: none was made beside them"
for k in 0 1; do
  [ -f "$tmp/backup$k/MANIFEST" ] || fail "backup $k has no MANIFEST"
  sound "$tmp/backup$k" "backup $k"
  paired "$tmp/backup$k" "backup $k"
done
# Nothing lost: every ID of every run stored once, with its Pathway record.
toldb dump "$mail/HARBOR" >"$tmp/live.jsonl" || fail "toldb dump of the live HARBOR"
python3 - "$tmp/live.jsonl" "$runs" "$users" <<'EOF' || fail "the live HARBOR lacks the runs' users"
import collections, json, sys
ids = collections.Counter(json.loads(l)["ID"] for l in open(sys.argv[1]))
want = ["R%dU%d" % (j, i) for j in range(int(sys.argv[2])) for i in range(1, int(sys.argv[3]) + 1)]
bad = [i for i in want if ids[i] != 1]
if bad:
    print("stored not once:", " ".join(bad[:10]), file=sys.stderr)
    sys.exit(1)
EOF
for j in $(seq 0 $((runs - 1))); do
  [ "$(grep -c '^md TOLDATA\\' "$tmp/run$j/TOLSTDRV.BAT")" -eq $users ] || fail "run $j's TOLSTDRV.BAT lacks users"
done
sound "$mail" "the live databases"
paired "$mail" "the live databases"
echo "$((runs * users)) users added by $runs runs; 2 backups sound and paired, $beside of them made while runs went on," \
  "holding $(($(user_numbers "$tmp/backup0/HARBOR" | wc -l) - 3)) and $(($(user_numbers "$tmp/backup1/HARBOR" | wc -l) - 3)) of the users"
lap

echo "== toldb restore"
toldb restore "$tmp/backup0" "$tmp/restored" >"$tmp/restore.out" 2>&1 || { cat "$tmp/restore.out" >&2; fail "toldb restore"; }
sound "$tmp/restored" "the restored copy"
for db in HARBOR TOLNPATH; do
  cmp -s <(toldb dump "$tmp/backup0/$db") <(toldb dump "$tmp/restored/$db") || fail "restored $db differs from the backup's"
done
[ -f "$tmp/restored/TOLVANE.LOK" ] || fail "the restore put no lock file in place"
echo "backup 0 restored into a new directory: sound, its records the backup's"
lap

echo "== toldb delete and update beside a load"
python3 -c '
for i in range(10000):
    print("{\"KIND\":\"L\",\"DOMAIN\":\"HARBOR\",\"WORKGROUP\":\"LOADED\",\"ID\":\"L%d\"}" % i)' >"$tmp/load.jsonl"
toldb load -q "$mail/HARBOR" "$tmp/load.jsonl" >"$tmp/load.out" 2>&1 &
loadpid=$!
started=("$loadpid")
edits_beside=no
kill -0 $loadpid 2>/dev/null && edits_beside=yes
toldb delete "$mail/HARBOR" --key 3 HARBOR OFFICE MARY >"$tmp/delete.out" 2>&1 ||
  { cat "$tmp/delete.out" >&2; fail "toldb delete of MARY"; }
# A name with a comma and quotes, for the CSV below; DEPT is no key, ID of key 3 is.
toldb update "$mail/HARBOR" --key 0 102 'NAME=Peter "Pete" Okafor, Jr.' DEPT=Harbour ID=PETE >"$tmp/update.out" 2>&1 ||
  { cat "$tmp/update.out" >&2; fail "toldb update of PETER"; }
wait $loadpid || { cat "$tmp/load.out" >&2; fail "the load beside delete and update ended with $?"; }
started=()
toldb check "$mail/HARBOR" >"$tmp/check.out" 2>&1 || { cat "$tmp/check.out" >&2; fail "HARBOR not sound after delete, update and load"; }
toldb dump "$mail/HARBOR" >"$tmp/edited.jsonl" || fail "toldb dump after the edits"
python3 - "$tmp/edited.jsonl" <<'EOF' || fail "the edits beside the load"
import collections, json, sys
recs = [json.loads(l) for l in open(sys.argv[1])]
ids = collections.Counter(r["ID"] for r in recs)
bad = ["L%d" % i for i in range(10000) if ids["L%d" % i] != 1]
if bad:
    sys.exit("loaded records not there once: " + " ".join(bad[:10]))
if ids["MARY"] or any(r["USERNO"] == 101 for r in recs):
    sys.exit("MARY still stored")
peter = [r for r in recs if r["USERNO"] == 102]
if len(peter) != 1 or (peter[0]["NAME"], peter[0]["DEPT"], peter[0]["ID"]) != ('Peter "Pete" Okafor, Jr.', "Harbour", "PETE"):
    sys.exit("user 102 is %r" % peter)
EOF
toldb dump "$mail/HARBOR" --key 3 >"$tmp/key3.jsonl" || fail "toldb dump --key 3"
grep -q '"ID":"PETE"' "$tmp/key3.jsonl" || fail "key 3 does not find the updated ID"
# The key's entries moved with the update: the old value finds nothing.
if toldb update "$mail/HARBOR" --key 3 HARBOR DOCKS PETER DEPT=x >/dev/null 2>&1; then fail "key 3 still finds PETER"; fi
echo "MARY deleted, user 102 updated (a key among the fields), 10000 records loaded (the edits begun while it ran: $edits_beside); sound"
lap

echo "== toldb load --unique and --dry-run"
if toldb load --help 2>&1 | grep -q -- --unique; then
  # What | options | the lines (\n between) | exit | records added | the line refused
  cases=(
    'new IDs stored|--unique 3|{"DOMAIN":"HARBOR","WORKGROUP":"U","ID":"N1"}\n{"DOMAIN":"HARBOR","WORKGROUP":"U","ID":"N2"}|0|2|'
    'a duplicate in the input: the line before it stays|--unique 3|{"DOMAIN":"HARBOR","WORKGROUP":"U","ID":"D1"}\n{"DOMAIN":"HARBOR","WORKGROUP":"U","ID":"D1"}|1|1|2'
    'a duplicate of a stored record|--unique 3|{"DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"ADMIN"}|1|0|1'
    'a duplicate of a stored user number|--unique 0|{"USERNO":100,"ID":"X"}|1|0|1'
    'one of two keys stored|--unique 0,3|{"USERNO":500,"DOMAIN":"HARBOR","WORKGROUP":"DOCKS","ID":"PETER"}|1|0|1'
    'without --unique a stored value goes in||{"DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"ADMIN"}|0|1|'
    'dry run, all would load|--dry-run --unique 3|{"DOMAIN":"HARBOR","WORKGROUP":"U","ID":"N1"}|0|0|'
    'dry run, a duplicate of stored|--dry-run --unique 3|{"DOMAIN":"HARBOR","WORKGROUP":"U","ID":"N1"}\n{"DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"MARY"}|1|0|2'
    'dry run, a duplicate in the input|--dry-run --unique 3|{"DOMAIN":"HARBOR","WORKGROUP":"U","ID":"N1"}\n{"DOMAIN":"HARBOR","WORKGROUP":"U","ID":"N1"}|1|0|2'
    'dry run, a bad line|--dry-run|{"DOMAIN":"HARBOR","NOSUCH":1}|1|0|1'
  )
  n=0
  for c in "${cases[@]}"; do
    IFS='|' read -r what opts lines want_rc want_added refused <<<"$c"
    d=$tmp/unique$n
    n=$((n + 1))
    mkdir "$d"
    cp "$tmp/backup0/HARBOR" "$tmp/backup0/HARBOR.d" "$tmp/backup0/HARBOR.i" "$d/"
    printf '%b\n' "$lines" >"$d/in.jsonl"
    before=$(toldb dump "$d/HARBOR" | wc -l)
    sha256sum "$d"/HARBOR* >"$d/sums"
    rc=0
    # shellcheck disable=SC2086 # the options are words
    toldb load -q $opts "$d/HARBOR" "$d/in.jsonl" >"$d/out" 2>&1 || rc=$?
    [ "$rc" -eq "$want_rc" ] || { cat "$d/out" >&2; fail "load $opts, $what: exit $rc, not $want_rc"; }
    after=$(toldb dump "$d/HARBOR" | wc -l)
    [ $((after - before)) -eq "$want_added" ] || fail "load $opts, $what: $((after - before)) records added, not $want_added"
    if [ "$want_added" -eq 0 ]; then
      sha256sum -c --quiet "$d/sums" >/dev/null 2>&1 || fail "load $opts, $what: the files changed"
    fi
    if [ -n "$refused" ]; then
      grep -qF "in.jsonl:$refused: " "$d/out" || { cat "$d/out" >&2; fail "load $opts, $what: line $refused not named"; }
    fi
    toldb check "$d/HARBOR" >/dev/null 2>&1 || fail "load $opts, $what: HARBOR not sound"
  done
  # How to go on after a refusal, pasted: the duplicate in the input mended,
  # the line the refusal prints loads the rest.
  d=$tmp/unique1
  goon=$(sed -n 's/.*then load from it on: //p' "$d/out")
  [ -n "$goon" ] || { cat "$d/out" >&2; fail "the refusal says not how to go on"; }
  sed -i '2s/"D1"/"D2"/' "$d/in.jsonl"
  (cd / && sh -c "$goon") >"$d/goon.out" 2>&1 || { cat "$d/goon.out" >&2; fail "the line to go on failed: $goon"; }
  ids=$(toldb dump "$d/HARBOR" | grep -c '"ID":"D[12]"') || true
  [ "$ids" -eq 2 ] || fail "after $goon: $ids of D1 and D2 stored, not 2"
  echo "$n cases, and the line to go on after a refusal"
  unique="load --unique and --dry-run ($n cases)"
else
  echo "this toldb has no load --unique: left out"
  unique="no load --unique (left out)"
fi
lap

echo "== the repair line, pasted into a shell"
odd="$tmp/it's a \"mail\" dir"
mkdir "$odd"
cp "$tmp/backup0/HARBOR" "$tmp/backup0/HARBOR.d" "$tmp/backup0/HARBOR.i" "$odd/"
: >"$odd/HARBOR.i"
rc=0
toldb check "$odd/HARBOR" >"$tmp/damaged.out" 2>&1 || rc=$?
[ $rc -eq 1 ] || { cat "$tmp/damaged.out" >&2; fail "toldb check of a truncated HARBOR.i: exit $rc, not 1"; }
line=$(sed -n 's/.*`\(toldb reindex .*\)` repairs it$/\1/p' "$tmp/damaged.out")
[ -n "$line" ] || { cat "$tmp/damaged.out" >&2; fail "toldb check printed no repair line"; }
rc=0
(cd / && sh -c "$line") >"$tmp/repair.out" 2>&1 || rc=$?
[ $rc -eq 0 ] || { cat "$tmp/repair.out" >&2; fail "the repair line ended with $rc: $line"; }
toldb check "$odd/HARBOR" >"$tmp/repaired.out" 2>&1 || { cat "$tmp/repaired.out" >&2; fail "not sound after $line"; }
echo "ran: $line"
lap

echo "== toldb dump --csv, read back"
for fields in '' '--fields ID,NAME,DEPT,USERNO'; do
  # shellcheck disable=SC2086
  toldb dump --csv $fields "$mail/HARBOR" >"$tmp/dump.csv" || fail "toldb dump --csv $fields"
  toldb dump "$mail/HARBOR" >"$tmp/dump.jsonl" || fail "toldb dump"
  python3 "$readback" "$tmp/dump.csv" "$tmp/dump.jsonl" >"$tmp/readback.out" ||
    fail "dump --csv $fields against the JSON lines: $(cat "$tmp/readback.out")"
  echo "--csv${fields:+ $fields}: $(cat "$tmp/readback.out") rows"
done
grep -qF '"Peter ""Pete"" Okafor, Jr."' "$tmp/dump.csv" || fail "the CSV does not quote a name with a comma and quotes"
lap

echo "== bash completion of quoted names"
completion=$sharedir/bash-completion/completions/toldb
[ -f "$completion" ] || fail "no $completion"
comp=$tmp/comp
mkdir "$comp"
for name in "my db" "it's" HARBOR; do
  for ext in "" .d .i; do cp "$tmp/backup0/HARBOR$ext" "$comp/$name$ext"; done
done
# What the last word completes to (blank between names) | the words after
# toldb as typed, the last under the cursor.
ccases=(
  'my\ db|dump|my'
  'my db|dump|'"'"'my '
  'my db|dump|"my'
  "it\\'s|check|it"
  "it\\'s|check|it\\'"
  "HARBOR it\\'s my\\ db|lock-init|.|"
)
for c in "${ccases[@]}"; do
  IFS='|' read -r -a words <<<"$c|"
  want=${words[0]}
  words=("${words[@]:1}")
  got=$(cd "$comp" && bash --norc --noprofile -c '
    source "$1" || exit 9
    shift
    COMP_WORDS=(toldb "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _toldb toldb "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "' _ "$completion" "${words[@]}") ||
    fail "the completion of toldb ${words[*]} did not run"
  [ "${got% }" = "$want" ] || fail "toldb ${words[*]}<TAB> completes to '${got% }', not '$want'"
done
echo "${#ccases[@]} completions"
lap

ms=$((($(date +%s%N) - t0) / 1000000))
echo "admin check passed in $((ms / 1000)).$((ms % 1000 / 100)) s: 2 backups beside $runs tolstart runs, a restore, delete and update beside a load, $unique, a pasted repair line, CSV read back, ${#ccases[@]} completions"
