#!/bin/bash
# Runs in the qemu guest of tests/nfs/run.sh, as root in the host's root
# (read-only): starts the NFS server in the guest's root namespace, mounts
# its export once from each of two PCs (network namespaces with host names
# of their own, clients.sh) and runs the cases. The report goes to
# $TOL_SCRATCH/log, the exit code to $TOL_SCRATCH/rc.
set -uo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
log=$TOL_SCRATCH/log
: >"$log"
say() { echo "$*" >>"$log"; }
finish() { echo "$1" >"$TOL_SCRATCH/rc"; exit "$1"; }
. "$TOL_ROOT/tests/nfs/clients.sh"

setup() {
  mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t devtmpfs devtmpfs /dev || return 1
  # A fresh tmpfs over each directory the server and the cases write to,
  # but never over the tree under test (a clone in /tmp, say), which the
  # guest would no longer see.
  local d p
  for d in /run /tmp /var/lib/nfs /srv /mnt; do
    for p in "$TOL_ROOT" "$TOL_BUILD" "$TOL_SCRATCH" "$TOL_KDIR"; do
      case "$p/" in "$d"/*) say "setup: $d holds $p, so it stays as it is"; continue 2 ;; esac
    done
    mount -t tmpfs tmpfs "$d" || return 1
  done
  mkdir -p /var/lib/nfs/rpc_pipefs /var/lib/nfs/v4recovery /var/lib/nfs/sm /run/rpcbind /srv/nfs /mnt/a /mnt/b
  mount -t tmpfs tmpfs /srv/nfs || return 1
  : >/var/lib/nfs/etab; : >/var/lib/nfs/rmtab
  ip link set lo up || return 1
  modprobe -d "$TOL_KDIR" -S "$TOL_KVER" nfsd && modprobe -d "$TOL_KDIR" -S "$TOL_KVER" nfsv4 || return 1
  mount -t nfsd nfsd /proc/fs/nfsd || return 1
  mount -t rpc_pipefs rpc_pipefs /var/lib/nfs/rpc_pipefs || true
  # Delegations stay on, as on every real server (NFS_DELEG=0 switches them
  # off, a control); the shortest lease the server takes, so that a PC cut
  # off loses its locks within seconds.
  [ "${NFS_DELEG:-1}" = 1 ] || sysctl -qw fs.leases-enable=0 || return 1
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  clients_up a b || return 1
  rpcbind || return 1
  exportfs -o rw,sync,no_root_squash,no_subtree_check,insecure,fsid=0 10.0.0.0/16:/srv/nfs || return 1
  rpc.mountd -N 3 || return 1
  rpc.nfsd -N 3 4 || return 1
  client_mount_nfs a /mnt/a || return 1
  client_mount_nfs b /mnt/b || return 1
  return 0
}

# The server's view: the name of each client it knows, and the states it
# holds granted to the client named (server_delegs NAME: its delegations).
server_clients() { grep -h -e '^name:' /proc/fs/nfsd/clients/*/info 2>/dev/null; }
server_states() {
  local c
  for c in /proc/fs/nfsd/clients/*; do
    grep -q "^name: \"Linux NFSv4.2 pc-$1\"" "$c/info" 2>/dev/null && cat "$c/states"
  done
}
server_delegs() { server_states "$1" | grep -c 'type: deleg'; }

bin=$TOL_BUILD/bin
toldb=$bin/toldb
N=${NFS_N:-400}          # records per load
failed=0
ran=0
fail() { say "  FAIL: $*"; failed=1; }
want() { [ -z "$NFS_CASES" ] || [[ ",$NFS_CASES," == *",$1,"* ]]; }

# A database of two keys in directory $1 with its lock file.
make_db() {
  mkdir -p "$1" && "$toldb" create "$1/T" "$tmp/t.schema" >/dev/null && "$toldb" lock-init "$1" T >/dev/null
}
records() {   # records() PREFIX COUNT: JSON lines
  awk -v p="$1" -v n="$2" 'BEGIN { for (i = 1; i <= n; ++i) printf "{\"ID\":\"%s%06d\",\"NAME\":\"name %d\"}\n", p, i, i % 97 }'
}
# stored DIR EXPECTED: every record once, check sound, counts back to 0.
stored() {
  local got uniq
  got=$("$toldb" dump "$1/T" | wc -l)
  uniq=$("$toldb" dump "$1/T" | sed 's/.*"ID":"\([^"]*\)".*/\1/' | sort -u | wc -l)
  say "  stored $got records ($uniq distinct) of $2"
  [ "$got" = "$2" ] && [ "$uniq" = "$2" ] || fail "records lost or doubled"
  "$toldb" check "$1/T" >"$tmp/check.out" 2>&1 || { fail "check: $(tail -1 "$tmp/check.out")"; grep damage "$tmp/check.out" | head -5 >>"$log"; }
  "$toldb" lock-status "$1" >"$tmp/status.out" 2>&1
  grep -q '^attach count: 0$' "$tmp/status.out" && grep -q 'open count 0,' "$tmp/status.out" ||
    fail "counts not back to 0: $(tr '\n' ' ' <"$tmp/status.out")"
}
# loads DIR COUNT MOUNT...: one load per mount named, started at one instant.
loads() {
  local dir=$1 n=$2 k=0 m pids=() rc=0 t=$(date +%s%N)
  shift 2
  for m in "$@"; do
    records "L$k" "$n" >"$tmp/in$k"
    ( while [ ! -e "$tmp/go" ]; do sleep 0.05; done
      exec $(client_wrap "$m") "$toldb" load "/mnt/$m/$dir/T" "$tmp/in$k" ) 2>"$tmp/err$k" &
    pids+=($!)
    k=$((k + 1))
  done
  touch "$tmp/go"
  k=0
  for p in "${pids[@]}"; do
    wait "$p" || { rc=1; say "  load $k: exit $? $(head -c 300 "$tmp/err$k")"; }
    k=$((k + 1))
  done
  rm -f "$tmp/go"
  say "  $# loads of $n records: $(( ($(date +%s%N) - t) / 1000000 )) ms"
  return $rc
}

# The server meets two clients, one per PC, and delegates: a file open for
# reading on one PC is delegated to it, and an open for writing on the
# other recalls that delegation.
case_clients() {
  say "two PCs are two clients to the server, and it delegates"
  local names
  names=$(server_clients | tr '\n' ' ')
  say "  clients: $names"
  [[ "$names" == *'"Linux NFSv4.2 pc-a"'* && "$names" == *'"Linux NFSv4.2 pc-b"'* ]] || fail "the server does not see pc-a and pc-b"
  echo deleg >/srv/nfs/deleg
  exec {d}</mnt/a/deleg
  local granted=$(server_states a | grep -c 'type: deleg.*"/deleg"')
  say "  delegations of the file to pc-a while it has it open for reading: $granted"
  [ "$granted" = 1 ] || fail "no delegation granted"
  echo more >>/mnt/b/deleg || fail "write through pc-b"
  local left=$(server_states a | grep -c 'type: deleg.*"/deleg"')
  say "  after pc-b wrote it: $left"
  [ "$left" = 0 ] || fail "the delegation was not recalled"
  exec {d}<&-
}

# The delegations the server hands out (the engine's handles on a share
# are O_DIRECT, but a file is delegated all the same): a client that holds
# a read delegation of a file answers a size asked past its cache (statx
# with AT_STATX_FORCE_SYNC) from the cache, so the server must recall it
# before another client writes: pc-b holds the file open for reading and
# writing, pc-a opens it so, as the engine does, and appends; pc-b's
# delegation is gone and pc-b sees the new size.
case_deleg_size() {
  say "a size asked past the cache on pc-b while pc-a appends"
  local pid pw i d1 d2 now
  head -c 4096 /dev/zero >/srv/nfs/probe
  mkfifo "$tmp/probe.in"
  $(client_wrap b) python3 "$TOL_ROOT/tests/nfs/size_probe.py" /mnt/b/probe <"$tmp/probe.in" >"$tmp/probe.out" 2>&1 &
  pid=$!
  exec {pw}>"$tmp/probe.in"
  for i in $(seq 100); do [ -s "$tmp/probe.out" ] && break; sleep 0.1; done
  d1=$(server_states b | grep -c 'type: deleg.*"/probe"')
  client_run a python3 "$TOL_ROOT/tests/nfs/size_probe.py" /mnt/a/probe append || fail "append through pc-a"
  d2=$(server_states b | grep -c 'type: deleg.*"/probe"')
  echo >&"$pw"
  exec {pw}>&-
  wait "$pid"
  now=$(sed -n 2p "$tmp/probe.out")
  say "  pc-b's delegations of the file: $d1, after pc-a appended: $d2; the size pc-b is given: $now of 8192"
  [ "$d2:$now" = 0:8192 ] || fail "pc-b kept its delegation or its old size"
}

case_two_loads() {   # case_two_loads [MOUNT MOUNT]: through /mnt/a and /mnt/b by default
  local ma=${1:-a} mb=${2:-b}
  say "two loads, one through each mount"
  make_db /mnt/$ma/two || { fail "setup"; return; }
  loads two "$N" "$ma" "$mb" || fail "a load failed"
  stored /mnt/$ma/two $((2 * N))
}

case_four_loads() {   # case_four_loads [MOUNT MOUNT]
  local ma=${1:-a} mb=${2:-b}
  say "four loads at the same instant, two through each mount"
  make_db /mnt/$ma/four || { fail "setup"; return; }
  loads four $((N / 2)) "$ma" "$mb" "$ma" "$mb" || fail "a load was refused or failed"
  stored /mnt/$mb/four $((2 * N))
}

# Two loads, one per PC, NFS_TRIALS times, each into a new database
# (NFS_TRIAL_PCS="a a" starts both on pc-a, a control). The server's delegations are sampled meanwhile; those of the
# database files are reported (a failed trial's with their times).
case_trials() {
  local n=$NFS_TRIALS i lost=0 sampler
  say "$n trials of two loads of $N records, one per PC"
  deleg_sampler "$tmp/delegs" &
  sampler=$!
  for i in $(seq "$n"); do
    make_db "/mnt/a/trial$i" || { fail "setup"; break; }
    local before=$failed
    failed=0
    echo "trial $i $(date +%s.%N)" >>"$tmp/delegs"
    loads "trial$i" "$N" ${NFS_TRIAL_PCS:-a b} || fail "trial $i: a load failed"
    stored "/mnt/b/trial$i" $((2 * N))
    if [ "$failed" != 0 ]; then
      lost=$((lost + 1))
      cp -a "/mnt/a/trial$i" "$TOL_SCRATCH/trial$i"   # the damage, for NFS_KEEP=1
      say "  trial $i: FAILED; the delegations of its files:"
      awk -v t="trial $i" '$1 " " $2 == t { on = 1; next } /^trial / { on = 0 } on' "$tmp/delegs" | sort -u -k2 | head -20 >>"$log"
    fi
    failed=$(( before | failed ))
    rm -rf "/mnt/a/trial$i"
  done
  kill "$sampler"; wait "$sampler" 2>/dev/null
  say "  trials: $n, failed: $lost; database files delegated during them (client file: samples):"
  awk '$1 != "trial" { sub(".*/", "", $3); print $2, $3 }' "$tmp/delegs" | sort | uniq -c | sed 's/^/   /' >>"$log"
}
# The write byte without the kit (lock_probe.py), on both PCs at once,
# NFS_PROBE_N times each, with each way of taking it: the counter and the
# appends come out whole unless exclusion or the O_DIRECT transfers fail.
case_lock_probe() {
  local m n=${NFS_PROBE_N:-500} pa pb c s p=/mnt/a/probe
  for m in ofd ofdpoll posix; do
    mkdir -p $p && : >$p/LOK && : >$p/APP && head -c 4096 /dev/zero >$p/CNT
    $(client_wrap a) python3 "$TOL_ROOT/tests/nfs/lock_probe.py" $p "$n" $m A >>"$log" 2>&1 &
    pa=$!
    $(client_wrap b) python3 "$TOL_ROOT/tests/nfs/lock_probe.py" /mnt/b/probe "$n" $m B >>"$log" 2>&1 &
    pb=$!
    wait $pa $pb
    c=$(od -An -tu8 -N8 /srv/nfs/probe/CNT | tr -d ' ') s=$(stat -c %s /srv/nfs/probe/APP)
    say "  lock probe ($m): counter $c of $((2 * n)), appended $((s / 4096)) blocks of $((2 * n))"
    [ "$c:$s" = "$((2 * n)):$((2 * n * 4096))" ] || fail "the lock probe ($m) lost an update"
    rm -rf $p
  done
}
# deleg_sampler FILE: every 0.1 s a line "TIME pc-X FILE" for each
# delegation the server holds on a file of a trial's directory.
deleg_sampler() {
  local c name
  while :; do
    for c in /proc/fs/nfsd/clients/*; do
      name=$(sed -n 's/^name: "Linux NFSv4.2 \(.*\)"/\1/p' "$c/info" 2>/dev/null)
      sed -n "s|.*type: deleg.*filename: \"\(trial[^\"]*\)\".*|$(date +%s.%N) $name \1|p" "$c/states" 2>/dev/null
    done >>"$1"
    sleep 0.1
  done
}

# The soak (tests/soak/soak.py) across the two PCs, for NFS_SOAK_SECONDS.
case_soak() {
  local soak=$TOL_ROOT/tests/soak/soak.py
  [ -f "$soak" ] || { say "soak: $soak missing, skipped"; return; }
  say "soak across the two PCs for $NFS_SOAK_SECONDS s"
  mkdir -p /mnt/a/soak
  # OUT on the guest's tmpfs: the backups' copies go there, and copies made
  # in the scratch directory (the host's, through 9p) were checked short of
  # their last records, also where nothing had run on the other PC. The
  # table and the kept rounds are copied to the scratch directory after.
  local rc=0
  python3 "$soak" --build "$TOL_BUILD" --seconds "$NFS_SOAK_SECONDS" \
    --client "/mnt/a/soak=$(client_wrap a)" --client "/mnt/b/soak=$(client_wrap b)" \
    --out /run/soak >>"$log" 2>&1 || rc=1
  mkdir -p "$TOL_SCRATCH/soak"
  cp -a /run/soak/soak.md /run/soak/rounds.jsonl /run/soak/anomalies "$TOL_SCRATCH/soak/" 2>/dev/null
  [ "$rc" = 0 ] || fail "soak"
}

# A PC that drops off the network while its load holds the write byte of
# a database a lock file lists: the other PC's load goes on once the
# server has let the first PC's lease lapse, nothing it stores is lost,
# and the cut-off load, its link back, ends with an error. Run on pc-a's
# mount as set up (hard) and on a soft mount of pc-a that gives up on the
# server within the lease (NFS_CUT="hard soft" runs both; hard alone by
# default).
case_cut() {
  local v
  mkdir -p /mnt/as
  client_mount_nfs a /mnt/as soft,timeo=20,retrans=1 || { fail "soft mount"; return; }
  for v in ${NFS_CUT:-hard}; do
    if [ "$v" = soft ]; then cut_trial soft /mnt/as; else cut_trial hard /mnt/a; fi
  done
  umount /mnt/as
}
waitfor() {   # waitfor PID SECONDS: 0 once PID has ended (its status in $waited)
  local i
  for i in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; waited=$?; return 0; }
    sleep 0.1
  done
  return 1
}
cut_trial() {   # cut_trial NAME MOUNT_OF_PC_A
  local v=$1 ma=$2 db=cut$1 pa pb key d t held i
  say "pc-a's link cut while its load holds the write byte ($v mount: $(awk -v m="$ma" '$2 == m { print $4 }' /proc/mounts | grep -o 'soft\|hard\|timeo=[0-9]*' | tr '\n' ' '))"
  make_db "/mnt/b/$db" || { fail "setup"; return; }
  records A 50000 >"$tmp/cut.a"
  records B 200 >"$tmp/cut.b"
  $(client_wrap a) "$toldb" load "$ma/$db/T" "$tmp/cut.a" 2>"$tmp/cut.a.err" &
  pa=$!
  d=$(stat -c %d "$ma/$db/TOLVANE.LOK")
  key=$(printf '%02x:%02x:%s' $((d >> 8)) $((d & 255)) "$(stat -c %i "$ma/$db/TOLVANE.LOK")")
  # The write byte of the lock file's first entry: 4 + 18 * 0 + 15.
  held() { grep -c " WRITE .* $key 19 19\$" /proc/locks; }
  # The load gives the byte back between its batches: a cut that came in
  # such a gap is undone at once (far within the lease) and tried again.
  local try
  for try in $(seq 20); do
    for i in $(seq 600); do [ "$(held)" -gt 0 ] && break; sleep 0.02; done
    client_link a down
    held=$(held)
    [ "$held" -gt 0 ] && break
    client_link a up
    sleep 0.3
  done
  say "  cut with $("$toldb" dump "/mnt/b/$db/T" 2>/dev/null | wc -l) records stored; the write byte held by pc-a's load at the cut: $held"
  [ "$held" -gt 0 ] || fail "the load did not hold the write byte at the cut"
  t=$(date +%s)
  $(client_wrap b) "$toldb" load "/mnt/b/$db/T" "$tmp/cut.b" 2>"$tmp/cut.b.err" &
  pb=$!
  if waitfor "$pb" 120; then
    say "  pc-b's load ended after $(( $(date +%s) - t )) s: exit $waited $(head -c 200 "$tmp/cut.b.err")"
    [ "$waited" = 0 ] || fail "pc-b's load failed"
  else
    fail "pc-b's load still waits after 120 s"
  fi
  say "  pc-a's load meanwhile: $(kill -0 "$pa" 2>/dev/null && echo running || echo ended)"
  cut_count "$db" "after pc-b's load"
  client_link a up
  t=$(date +%s)
  if waitfor "$pa" 180; then
    say "  pc-a's load, its link back, ended after $(( $(date +%s) - t )) s: exit $waited: $(tr '\n' ' ' <"$tmp/cut.a.err" | head -c 300)"
    [ "$waited" != 0 ] || fail "the cut-off load reported success"
  else
    fail "pc-a's load still runs 180 s after its link came back"
    kill "$pa"
  fi
  waitfor "$pb" 1 || kill "$pb"
  cut_count "$db" "at the end"
  "$toldb" lock-status "/mnt/b/$db" 2>&1 | sed 's/^/    /' >>"$log"
}
cut_count() {   # cut_count DB WHEN: pc-b's records all there, check's verdict
  local b a c
  b=$("$toldb" dump "/mnt/b/$1/T" 2>/dev/null | grep -c '"ID":"B')
  a=$("$toldb" dump "/mnt/b/$1/T" 2>/dev/null | grep -c '"ID":"A')
  c=$("$toldb" check "/mnt/b/$1/T" 2>&1 | tail -1)
  say "  $2: pc-b's records $b of 200, pc-a's $a; check: $c"
  [ "$b" = 200 ] || fail "pc-b's records lost ($2)"
}

# The control: the same two loads reading through the clients' caches.
case_pread_control() {
  say "control: two loads, one through each mount, TOLVANE_IO=pread (not coherent)"
  make_db /mnt/a/ctl || { fail "setup"; return; }
  TOLVANE_IO=pread loads ctl "$N" a b
  local got
  got=$("$toldb" dump /mnt/a/ctl/T 2>/dev/null | wc -l)
  say "  control stored $got records of $((2 * N)); check: $("$toldb" check /mnt/a/ctl/T 2>&1 | tail -1)"
}

# A driver process (tests/access) holding the database open on one mount.
driver_start() {   # driver_start NAME MOUNT DIR
  mkfifo "$tmp/$1.in" "$tmp/$1.out"
  $(client_wrap "$2") "$bin/access_driver" <"$tmp/$1.in" >"$tmp/$1.out" 2>&1 &
  eval "${1}_pid=\$!"
  eval "exec {${1}_w}>\"\$tmp/$1.in\" {${1}_r}<\"\$tmp/$1.out\""
  ask "$1" "file /mnt/$2/$3/ T" >/dev/null
  ask "$1" "size 32" >/dev/null
  ask "$1" "o 0" >/dev/null
  ask "$1" "key 0" >/dev/null
  ask "$1" "s" >/dev/null
}
ask() {   # ask NAME LINE: its one-line answer
  local w r
  eval "w=\$${1}_w r=\$${1}_r"
  echo "$2" >&"$w"
  IFS= read -r -t 60 reply <&"$r" || reply="(no answer)"
  echo "$reply"
}
find_id() { ask "$1" "rec $2" >/dev/null; ask "$1" "p"; }

case_at_once() {   # case_at_once [MOUNT MOUNT]: through /mnt/a and /mnt/b by default
  local ma=${1:-a} mb=${2:-b}
  say "a record written through one mount, read at once through the other"
  make_db /mnt/$ma/once || { fail "setup"; return; }
  records W 50 | "$toldb" load /mnt/$ma/once/T - || { fail "setup load"; return; }
  driver_start da "$ma" once
  driver_start db "$mb" once
  local r
  find_id da W000007 >/dev/null; find_id db W000007 >/dev/null   # both caches warm
  for step in "da db Y000001" "db da Y000002" "da db Y000003"; do
    set -- $step
    r=$(find_id "$2" "$3")
    [ "${r%% *}" != 0 ] || fail "$3 found before it was written"
    ask "$1" "rec $3" >/dev/null
    r=$(ask "$1" "w")
    [ "${r%% *}" = 0 ] || fail "insert of $3 through $1: $r"
    r=$(find_id "$2" "$3")
    say "  written by $1, found by $2 at once: $r"
    [ "${r%% *}" = 0 ] || fail "$3 not seen through the other mount"
  done
  ask da c >/dev/null; ask db c >/dev/null
  exec {da_w}>&- {db_w}>&-
  wait "$da_pid" "$db_pid"   # not the PCs' holders
  stored /mnt/$ma/once 53
}

case_mode() {
  say "the engine on the mount chooses the coherent mode"
  make_db /mnt/b/mode || { fail "setup"; return; }
  mkfifo "$tmp/feed"
  $(client_wrap b) "$toldb" load /mnt/b/mode/T "$tmp/feed" &
  local pid=$! fd flags direct=0 files=0
  exec {feed}>"$tmp/feed"
  records M 1 >&"$feed"
  for i in $(seq 100); do
    [ "$("$toldb" dump /mnt/a/mode/T | wc -l)" = 1 ] && break
    sleep 0.1
  done
  for fd in /proc/$pid/fd/*; do
    case $(readlink "$fd") in
      /mnt/b/mode/T|/mnt/b/mode/T.i)
        files=$((files + 1))
        flags=$(awk '/^flags:/ { print $2 }' "/proc/$pid/fdinfo/${fd##*/}")
        # O_DIRECT is 040000 (octal)
        (( (8#$flags & 8#40000) != 0 )) && direct=$((direct + 1)) ;;
    esac
  done
  exec {feed}>&-
  wait "$pid" || fail "load exit"
  say "  data and index handles: $files, of them with O_DIRECT: $direct"
  [ "$files" = 2 ] && [ "$direct" = 2 ] || fail "not the coherent mode"
}

case_tolstart() {   # case_tolstart [MOUNT MOUNT]: through /mnt/a and /mnt/b by default
  local ms=("${1:-a}" "${2:-b}")
  say "two tolstart runs at once, one through each mount"
  local inst=/mnt/${ms[0]}/inst
  TOLDB=$toldb bash "$TOL_ROOT/sample/make-installation.sh" "$inst" >/dev/null || { fail "setup"; return; }
  local m k=0 pids=()
  for m in "${ms[@]}"; do
    local sys=/mnt/$m/inst/system
    printf 'N%s1\nFirst %s\nN%s2\nSecond %s\n\n' "$m" "$m" "$m" "$m" >"$tmp/ts$m"
    ( while [ ! -e "$tmp/go" ]; do sleep 0.05; done
      cd "$sys" && TOLVANE_DRIVE_A=/mnt/$m/inst/diskette TOLVANE_DRIVE_C=$sys exec $(client_wrap "$m") "$bin/tolstart" A: C: <"$tmp/ts$m" ) \
      >"$tmp/tsout$m" 2>&1 &
    pids+=($!)
  done
  touch "$tmp/go"
  k=0
  for m in "${ms[@]}"; do
    wait "${pids[$k]}" || fail "tolstart through $m: exit $?: $(tr '\n' ' ' <"$tmp/tsout$m" | tail -c 200)"
    k=$((k + 1))
  done
  rm -f "$tmp/go"
  local mail=$inst/system/TOLDATA/TOLMAIL
  local ids nos
  ids=$("$toldb" dump "$mail/HARBOR" | sed 's/.*"ID":"\([^"]*\)".*/\1/' | sort | tr '\n' ' ')
  nos=$("$toldb" dump "$mail/HARBOR" | sed 's/.*"USERNO":\([0-9-]*\).*/\1/' | sort | uniq -d | tr '\n' ' ')
  say "  users: $ids"
  for id in "N${ms[0]^^}1" "N${ms[0]^^}2" "N${ms[1]^^}1" "N${ms[1]^^}2"; do [[ " $ids " == *" $id "* ]] || fail "user $id not stored"; done
  [ -z "$nos" ] || fail "user numbers given twice: $nos"
  for db in HARBOR TOLNPATH; do "$toldb" check "$mail/$db" >/dev/null 2>&1 || fail "check $db"; done
}

# The figures: the engine alone and through the access layer, coherent on
# the mount, by pread through one client's cache, and on the guest's tmpfs.
case_perf() {
  say "figures (db_compare --n ${NFS_PERF_N:-2000})"
  for run in "coherent /mnt/a" "pread /mnt/a" "local /tmp"; do
    set -- $run
    mkdir -p "$2/perf"
    say "  --- $1 in $2"
    if [ "$1" = pread ]; then io=pread; elif [ "$1" = coherent ]; then io=coherent; else io=; fi
    TOLVANE_IO=$io "$bin/db_compare" --n "${NFS_PERF_N:-2000}" --reps 1 --procs 0 --only engine,dbcall --dir "$2/perf" >>"$log" 2>&1 ||
      fail "db_compare in $1"
  done
}


t0=$(date +%s)
if ! setup >>"$log" 2>&1; then
  say "nfs: the NFS server or its mounts could not be set up"
  dmesg | tail -20 >>"$log"
  finish 2
fi
say "nfs: server and two mounts up after $(( $(date +%s) - t0 )) s in the guest"
grep ' /mnt/' /proc/mounts >>"$log"
echo hello >/mnt/a/x && cat /mnt/b/x >/dev/null || { say "nfs: the mounts do not work"; finish 2; }
tmp=/run/cases   # /run is the guest's own tmpfs (/tmp may hold the tree under test)
export TMPDIR=$tmp
mkdir -p "$tmp"
cat >"$tmp/t.schema" <<'EOT'
reclen 40
dataoff 2
org indexed
flags 1
field ID type=text length=10
field NAME type=text length=20
key 0 ID
key 1 NAME
EOT
say "nfs: first open after $(( $(date +%s) - t0 )) s"
. "$TOL_ROOT/tests/nfs/cifs.sh"
for c in clients deleg_size mode at_once two_loads four_loads tolstart trials lock_probe cut pread_control $cifs_cases perf soak; do
  if [ "$c" = perf ] && [ -z "$NFS_CASES" ]; then continue; fi
  if [ "$c" = lock_probe ] && [ -z "$NFS_CASES" ]; then continue; fi
  if [ "$c" = soak ] && [ -z "${NFS_SOAK_SECONDS:-}" ]; then continue; fi
  if [ "$c" = trials ] && [ -z "${NFS_TRIALS:-}" ]; then continue; fi
  want "$c" || continue
  ran=$((ran + 1))
  t=$(date +%s)
  "case_$c"
  say "  ($(( $(date +%s) - t )) s)"
done
[ "$ran" -gt 0 ] || { say "nfs: no case named in NFS_CASES=$NFS_CASES"; finish 2; }
[ "$failed" = 0 ] && say "nfs: all cases passed" || say "nfs: FAILED"
finish "$failed"
