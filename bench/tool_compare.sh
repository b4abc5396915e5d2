#!/usr/bin/env bash
# toldb's whole-file operations beside their peers' programs, side by side:
# load (random and sorted input; toldb without and with a lock file), dump,
# check and reindex of a Name file of N records, against sqlite3, LMDB's
# mdb_load/mdb_dump and Berkeley DB's db5.3_load/db5.3_verify/db5.3_dump
# (Debian: sqlite3, lmdb-utils, db5.3-util). Each figure is the median of
# R runs; every result is checked (records after a load, lines of a dump, a
# check that says sound). A peer whose programs are missing is named and
# its rows left out. See doc/benchmarks.md.
#
# Exit codes: 0 done, 1 a tool's result is wrong, 2 bad command line,
# 3 a tool failed (or the CSV file cannot be written).
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
Usage: bench/tool_compare.sh [OPTION]...
  --n N[,N...]     records (default 100000)
  --reps R         runs; each figure is the median (default 3)
  --dir DIR        where the inputs and databases go (default /dev/shm,
                   else $TMPDIR or /tmp); removed at the end
  --toldb PATH     the toldb to measure (default build/bin/toldb, or $TOLDB)
  --only T,...     these tools alone: toldb, sqlite3, lmdb, bdb
  --csv FILE       every figure as CSV too
  --timeout S      stop an operation after S seconds (its row says so;
                   default 0, none)
  --missing-exit C exit code when a peer's programs are missing (default 0)
  -h, --help       this text
EOF
}

src=$(cd "$(dirname "$0")/.." && pwd)
ns=100000 reps=3 dir= toldb=${TOLDB:-$src/build/bin/toldb} only=toldb,sqlite3,lmdb,bdb
csv= timeout_s=0 missing_exit=0
while [ $# -gt 0 ]; do
  case $1 in
    --n|--reps|--dir|--toldb|--only|--csv|--timeout|--missing-exit)
      [ $# -ge 2 ] || { echo "tool_compare: $1 needs a value" >&2; usage >&2; exit 2; } ;;
  esac
  case $1 in
    --n) ns=$2; shift ;;
    --reps) reps=$2; shift ;;
    --dir) dir=$2; shift ;;
    --toldb) toldb=$2; shift ;;
    --only) only=$2; shift ;;
    --csv) csv=$2; shift ;;
    --timeout) timeout_s=$2; shift ;;
    --missing-exit) missing_exit=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "tool_compare: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for n in ${ns//,/ }; do
  [[ $n =~ ^[1-9][0-9]{0,7}$ ]] || { echo "tool_compare: bad record count '$n'" >&2; exit 2; }
done
[[ $reps =~ ^[1-9][0-9]?$ ]] || { echo "tool_compare: bad run count '$reps'" >&2; exit 2; }
[[ $timeout_s =~ ^[0-9]+$ ]] || { echo "tool_compare: bad timeout '$timeout_s'" >&2; exit 2; }
[ -x "$toldb" ] || { echo "tool_compare: no toldb at $toldb (build first, or --toldb PATH)" >&2; exit 2; }
for t in ${only//,/ }; do
  case $t in toldb|sqlite3|lmdb|bdb) ;; *) echo "tool_compare: unknown tool '$t'" >&2; exit 2 ;; esac
done
if [ -z "$dir" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then dir=/dev/shm; else dir=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$dir/tool_compare.XXXXXX") || { echo "tool_compare: cannot make a directory under $dir" >&2; exit 3; }
trap 'rm -rf "$work"' EXIT

# The peers present, each with the programs it needs.
declare -A needs=([sqlite3]="sqlite3" [lmdb]="mdb_load mdb_dump mdb_stat"
                  [bdb]="db5.3_load db5.3_dump db5.3_verify db5.3_stat")
tools=() missing=()
for t in ${only//,/ }; do
  if [ "$t" != toldb ]; then
    lack=
    for p in ${needs[$t]}; do command -v "$p" >/dev/null || lack+=" $p"; done
    if [ -n "$lack" ]; then
      echo "tool_compare: $t left out: no$lack (Debian: sqlite3, lmdb-utils, db5.3-util)"
      missing+=("$t")
      continue
    fi
  fi
  tools+=("$t")
done
has() { [[ " ${tools[*]} " == *" $1 "* ]]; }

fail() { echo "tool_compare: $*" >&2; exit 3; }
wrong() { echo "tool_compare: wrong result: $*" >&2; exit 1; }

# The machine's line, as db_compare prints one.
fs=$(stat -f -c %T "$dir" 2>/dev/null || echo ?)
echo "machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) cores," \
     "$(sed -n 's/^MemTotal:[[:space:]]*//p' /proc/meminfo) memory; $(uname -s) $(uname -r)"
versions="toldb $("$toldb" --version | head -1 | awk '{ print $NF }')"
has sqlite3 && versions+=", SQLite $(sqlite3 --version | awk '{ print $1 }')"
has lmdb && versions+=", $(mdb_load -V | sed 's/:.*//')"
has bdb && versions+=", $(db5.3_load -V | sed 's/:.*//')"
echo "databases in $dir ($fs); $versions"
echo "page cache of SQLite and Berkeley DB: 64 MiB each"

# The Name file's shape: 108-byte records, key 0 the user number, key 1 the ID.
cat > "$work/names.schema" <<'EOF'
reclen 108
dataoff 2
org indexed
flags 1
field USERNO type=int length=4 offset=0
field ID type=text length=10
field NAME type=text length=26
field DATADIR type=text length=66
key 0 USERNO
key 1 ID
EOF

# The inputs of N records in $1 order (sorted or random), once for every
# tool and run: toldb's JSON lines, SQLite's CSV, and the key and value
# lines of mdb_load -T and db5.3_load -T (the same text format): the records
# by user number (the other fields at toldb's widths), the IDs to user numbers.
make_inputs() {
  local n=$1 order=$2 out=$work/in-$1-$2
  awk -v n="$n" -v order="$order" -v out="$out" 'BEGIN {
    split("Andersson Berg Carlsson Dahl Eriksson Falk Gustafsson Holm Isaksson Jansson Karlsson Lind Magnusson Nilsson Olsson Persson", sur, " ")
    split("Anna Bo Carl Dora Erik Frida Gun Hans Ida Johan Karin Lars Maja Nils Olle Pia", giv, " ")
    for (i = 1; i <= n; i++) p[i] = i
    if (order == "random") {
      srand(22)
      for (i = n; i > 1; i--) { j = int(rand() * i) + 1; t = p[i]; p[i] = p[j]; p[j] = t }
    }
    for (k = 1; k <= n; k++) {
      u = p[k]
      id = sprintf("U%07d", u)
      name = sur[u % 16 + 1] " " giv[int(u / 16) % 16 + 1] " " int(u / 256)
      printf "{\"USERNO\":%d,\"ID\":\"%s\",\"NAME\":\"%s\",\"DATADIR\":\"TOLDATA\\\\%s\"}\n", u, id, name, id > (out ".jsonl")
      printf "%d,%s,%s,TOLDATA\\%s\n", u, id, name, id > (out ".csv")
      printf "%08d\n%-10s%-26sTOLDATA\\\\%-58s\n", u, id, name, id > (out ".rec")
      printf "%s\n%08d\n", id, u > (out ".id")
    }
  }'
}

# Runs "$@" timed; its seconds go to $secs. False (with stopped=1) when
# --timeout stopped it; a failure ends the benchmark.
secs= stopped=0
timed() {
  local t0 t1 rc=0
  t0=$EPOCHREALTIME
  if [ "$timeout_s" -gt 0 ]; then timeout "$timeout_s" "$@" || rc=$?; else "$@" || rc=$?; fi
  t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
  stopped=0
  if [ "$rc" -eq 124 ] && [ "$timeout_s" -gt 0 ]; then stopped=1; return 1; fi
  [ "$rc" -eq 0 ] || fail "failed (exit $rc): $*"
}

# Every time of a run, by "n tool op"; the stopped ones by the same.
declare -A times=() stops=()
note() { times["$1 $2 $3"]+=" $secs"; [ "$stopped" -eq 0 ] || stops["$1 $2 $3"]=1; }
expect() { [ "$2" = "$3" ] || wrong "$1: $2, expected $3"; }

toldb_run() {   # n order lock: load, and on the random one with a lock file dump, check, reindex
  local n=$1 order=$2 lock=$3 d=$work/toldb op=load-$2
  rm -rf "$d"; mkdir "$d"
  "$toldb" create "$d/NAMES" "$work/names.schema" >/dev/null || fail "toldb create"
  local excl=()   # a new database listed in a lock file: loaded as an administrator would, --exclusive
  if [ "$lock" = lock ]; then "$toldb" lock-init "$d" NAMES >/dev/null || fail "toldb lock-init"; op+=-lock; excl=(--exclusive); fi
  if ! timed "$toldb" load -q "${excl[@]}" "$d/NAMES" "$work/in-$n-$order.jsonl"; then note "$n" toldb "$op"; return; fi
  note "$n" toldb "$op"
  expect "toldb $op: records" "$("$toldb" stat --json "$d/NAMES" | sed 's/.*"records":\([0-9]*\).*/\1/')" "$n"
  [ "$order$lock" = randomlock ] || return 0
  if timed "$toldb" dump "$d/NAMES" > "$work/out"; then
    expect "toldb dump: lines" "$(wc -l < "$work/out")" "$n"
  fi
  note "$n" toldb dump
  if timed "$toldb" check -q "$d/NAMES" > "$work/out"; then
    grep -qx "$d/NAMES: sound" "$work/out" || wrong "toldb check: $(tail -1 "$work/out")"
    grep -q "^data file: $n active," "$work/out" || wrong "toldb check: $(head -1 "$work/out")"
  fi
  note "$n" toldb check
  if timed "$toldb" reindex -q "$d/NAMES" > "$work/out"; then
    expect "toldb reindex" "$(cat "$work/out")" "$d/NAMES: $n active records, $((2 * n)) index entries"
  fi
  note "$n" toldb reindex
}

# SQLite: a table with an index on each key (USERNO unique), 64 MiB of
# page cache, synchronous off; .import runs in one transaction.
sql=(sqlite3 -cmd "PRAGMA cache_size=-65536" -cmd "PRAGMA synchronous=OFF")
sqlite_run() {
  local n=$1 order=$2 db=$work/names.sqlite
  rm -f "$db"
  sqlite3 "$db" "CREATE TABLE names(USERNO INTEGER NOT NULL, ID TEXT NOT NULL, NAME TEXT, DATADIR TEXT);
                 CREATE UNIQUE INDEX names_userno ON names(USERNO); CREATE INDEX names_id ON names(ID);" ||
    fail "sqlite3 create"
  if ! timed "${sql[@]}" "$db" ".import --csv $work/in-$n-$order.csv names"; then note "$n" sqlite3 "load-$order"; return; fi
  note "$n" sqlite3 "load-$order"
  expect "sqlite3 load-$order: records" "$(sqlite3 "$db" 'SELECT count(*) FROM names')" "$n"
  [ "$order" = random ] || return 0
  if timed sqlite3 -csv "$db" "SELECT * FROM names" > "$work/out"; then
    expect "sqlite3 dump: lines" "$(wc -l < "$work/out")" "$n"
  fi
  note "$n" sqlite3 dump
  if timed "${sql[@]}" "$db" "PRAGMA integrity_check" > "$work/out"; then
    expect "sqlite3 integrity_check" "$(cat "$work/out")" ok
  fi
  note "$n" sqlite3 check
  timed "${sql[@]}" "$db" "REINDEX" || true
  note "$n" sqlite3 reindex
}

# LMDB: one environment, two named databases: the records by user number
# and the IDs to user numbers. mdb_load -T takes no map size, so an empty
# load with a header makes the environment large enough first.
lmdb_run() {
  local n=$1 order=$2 env=$work/lmdb
  rm -rf "$env"; mkdir "$env"
  printf 'VERSION=3\nformat=print\ntype=btree\nmapsize=%d\nHEADER=END\nDATA=END\n' $((n * 1024 + 67108864)) |
    mdb_load -s byno "$env" || fail "mdb_load (empty)"
  if ! timed sh -c 'mdb_load -T -s byno "$1" < "$2.rec" && mdb_load -T -s byid "$1" < "$2.id"' \
       sh "$env" "$work/in-$n-$order"; then note "$n" lmdb "load-$order"; return; fi
  note "$n" lmdb "load-$order"
  local s
  for s in byno byid; do
    expect "lmdb load-$order: $s entries" "$(mdb_stat -s $s "$env" | awk '/Entries:/ { print $2 }')" "$n"
  done
  [ "$order" = random ] || return 0
  if timed mdb_dump -p -s byno "$env" > "$work/out"; then
    expect "lmdb dump: data lines" "$(grep -c '^ ' "$work/out")" $((2 * n))
  fi
  note "$n" lmdb dump
}

# Berkeley DB: one file of two btree databases, the records by user number
# and the IDs to user numbers, in a private environment of 64 MiB of cache.
bdb_run() {
  local n=$1 order=$2 home=$work/bdb
  rm -rf "$home"; mkdir "$home"
  echo "set_cachesize 0 67108864 1" > "$home/DB_CONFIG"
  if ! timed sh -c 'db5.3_load -h "$1" -T -t btree -c database=byno names.db < "$2.rec" &&
                    db5.3_load -h "$1" -T -t btree -c database=byid names.db < "$2.id"' \
       sh "$home" "$work/in-$n-$order"; then note "$n" bdb "load-$order"; return; fi
  note "$n" bdb "load-$order"
  local s
  for s in byno byid; do
    expect "bdb load-$order: $s keys" \
      "$(db5.3_stat -h "$home" -d names.db -s $s | awk '/Number of unique keys/ { print $1 }')" "$n"
  done
  [ "$order" = random ] || return 0
  if timed db5.3_dump -h "$home" -p -s byno names.db > "$work/out"; then
    expect "bdb dump: data lines" "$(grep -c '^ ' "$work/out")" $((2 * n))
  fi
  note "$n" bdb dump
  timed db5.3_verify -h "$home" -q names.db || true
  note "$n" bdb check
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { m = int((NR + 1) / 2); printf "%.4f", NR % 2 ? a[m] : (a[m] + a[m + 1]) / 2 }'; }

ops=(load-random load-random-lock load-sorted load-sorted-lock dump check reindex)
declare -A label=([toldb]=toldb [sqlite3]="SQLite" [lmdb]="LMDB" [bdb]="Berkeley DB"
                  [load-random]="load, random order" [load-random-lock]="load, random order, lock file"
                  [load-sorted]="load, sorted" [load-sorted-lock]="load, sorted, lock file"
                  [dump]=dump [check]=check [reindex]=reindex)
declare -A peer_how=([load-random]=".import / mdb_load -T / db5.3_load -T" [load-sorted]="the same"
                     [dump]="sqlite3 -csv / mdb_dump -p / db5.3_dump -p"
                     [check]="PRAGMA integrity_check / db5.3_verify" [reindex]="REINDEX")
if [ -n "$csv" ]; then
  echo "n,tool,operation,seconds,ratio,ratio_lock,stopped" > "$csv" || { echo "tool_compare: cannot write $csv" >&2; exit 3; }
fi

for n in ${ns//,/ }; do
  for order in sorted random; do make_inputs "$n" "$order"; done
  for ((r = 0; r < reps; r++)); do
    for order in random sorted; do
      if has toldb; then toldb_run "$n" "$order" nolock; toldb_run "$n" "$order" lock; fi
      if has sqlite3; then sqlite_run "$n" "$order"; fi
      if has lmdb; then lmdb_run "$n" "$order"; fi
      if has bdb; then bdb_run "$n" "$order"; fi
    done
  done
  rm -f "$work"/in-"$n"-*

  echo
  echo "N = $(printf "%'d" "$n" 2>/dev/null || echo "$n") records; seconds, median of $reps runs (ratio: toldb's time / the peer's)"
  printf '%-32s' operation
  for t in "${tools[@]}"; do printf '%13s' "${label[$t]}"; done
  printf '\n'
  declare -A med=()
  for op in "${ops[@]}"; do
    for t in "${tools[@]}"; do
      k="$n $t $op"
      [ -n "${times[$k]:-}" ] && med[$k]=$(median <<< "${times[$k]}")
    done
  done
  for op in "${ops[@]}"; do
    line= any=
    for t in "${tools[@]}"; do
      k="$n $t $op"
      if [ -n "${med[$k]:-}" ]; then
        any=1
        if [ -n "${stops[$k]:-}" ]; then line+=$(printf "%13s" ">${timeout_s} stopped"); else line+=$(printf '%13.3f' "${med[$k]}"); fi
      else
        line+=$(printf '%13s' -)
      fi
    done
    [ -n "$any" ] && printf '%-32s%s\n' "${label[$op]}" "$line"
  done
  # The ratios, toldb / peer: each load against toldb's load without and
  # with the lock file.
  peers=()
  for t in "${tools[@]}"; do [ "$t" = toldb ] || peers+=("$t"); done
  if has toldb && [ ${#peers[@]} -gt 0 ]; then
    echo "ratio toldb / peer"
    for op in "${ops[@]}"; do
      base=${op%-lock}
      line= any=
      for t in "${peers[@]}"; do
        a=${med["$n toldb $op"]:-} b=${med["$n $t $base"]:-}
        if [ -n "$a" ] && [ -n "$b" ]; then
          # Above the figure when toldb's run was stopped.
          more=; [ -z "${stops["$n toldb $op"]:-}" ] || more=">"
          any=1; line+=$(printf '%13s' "$more$(awk -v a="$a" -v b="$b" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')")
        else
          line+=$(printf '%13s' -)
        fi
      done
      [ -n "$any" ] && printf '%-32s%13s%s\n' "${label[$op]}" "" "$line"
    done
  fi
  if [ -n "$csv" ]; then
    for t in "${tools[@]}"; do
      for op in "${ops[@]}"; do
        k="$n $t $op"
        [ -n "${med[$k]:-}" ] || continue
        ratio= ratio_lock=
        if [ "$t" != toldb ]; then
          a=${med["$n toldb $op"]:-} b=${med[$k]} c=${med["$n toldb $op-lock"]:-}
          [ -n "$a" ] && ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.3f", a / b }')
          [ -n "$c" ] && ratio_lock=$(awk -v a="$c" -v b="$b" 'BEGIN { if (b > 0) printf "%.3f", a / b }')
        fi
        echo "$n,$t,$op,${med[$k]},$ratio,$ratio_lock,${stops[$k]:-0}" >> "$csv" ||
          { echo "tool_compare: cannot write $csv" >&2; exit 3; }
      done
    done
  fi
  unset med
done
echo
echo "toldb: dump, check and reindex of the database loaded in random order, listed in its lock file."
echo "peers: load ${peer_how[load-random]}; dump ${peer_how[dump]}; check ${peer_how[check]}; reindex ${peer_how[reindex]}"
[ ${#missing[@]} -eq 0 ] || { echo "left out: ${missing[*]}"; exit "$missing_exit"; }
exit 0
