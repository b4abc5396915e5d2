# Sourced by guest.sh: the sharing cases through Samba and Linux cifs
# clients, with guest.sh's helpers. smbd runs in the guest's root namespace
# (the server's), its configuration and state on the guest's tmpfs, and
# serves a tmpfs as the share "tol" with the settings tolvane(7) gives. Two
# more PCs (clients.sh: ca and cb, host names pc-ca and pc-cb) mount it
# with mount -t cifs, each with the mount options tolvane(7) allows:
#   /mnt/ca   pc-ca, the defaults (cache=strict, actimeo=1)
#   /mnt/cb   pc-cb, cache=none and a long attribute cache (actimeo=30)
#   /mnt/na, /mnt/nb   pc-ca and pc-cb with nobrl, which must fail
# The cases are named cifs_*; the first one wanted sets all this up.

cifs_cases="cifs_two_loads cifs_four_loads cifs_tolstart cifs_at_once cifs_locks"
cifs_state=   # empty: not tried yet; up; down
cifs_pass=tolvane
smb=/run/smb

# The share as tolvane(7) asks for it; and "strict", which differs only in
# strict locking = yes (cifs_locks shows the kit served by it too).
cifs_server() {
  mkdir -p "$smb"/{private,lock,state,cache,pid,ncalrpc,log} /srv/smb || return 1
  cat >"$smb/smb.conf" <<EOT
[global]
server role = standalone server
disable netbios = yes
private dir = $smb/private
lock directory = $smb/lock
state directory = $smb/state
cache directory = $smb/cache
pid directory = $smb/pid
ncalrpc dir = $smb/ncalrpc
log file = $smb/log/log.%m
log level = 1
passdb backend = tdbsam:$smb/private/passdb.tdb
load printers = no
printcap name = /dev/null
disable spoolss = yes
kernel oplocks = no

[tol]
path = /srv/smb
read only = no
posix locking = yes
oplocks = no
level2 oplocks = no
smb2 leases = no
strict locking = no

[strict]
copy = tol
strict locking = yes
EOT
  printf '%s\n%s\n' "$cifs_pass" "$cifs_pass" | pdbedit -s "$smb/smb.conf" -a -u root -t >/dev/null || return 1
  smbd -D -s "$smb/smb.conf" -l "$smb/log" || return 1
  local i
  for i in $(seq 100); do
    grep -qs ':01BD 0*:0000 0A' /proc/net/tcp /proc/net/tcp6 && return 0   # 445 listening
    sleep 0.1
  done
  echo "smbd does not listen"
  return 1
}

# cifs_mount PC MOUNT SHARE [OPTION,...]: SHARE at /mnt/MOUNT, mounted as PC.
cifs_mount() {
  mkdir -p "/mnt/$2" &&
    client_run "$1" mount -t cifs "//$(server_addr "$1")/$3" "/mnt/$2" \
      -o "username=root,password=$cifs_pass,hard${4:+,$4}"
}

cifs_up() {
  [ -z "$cifs_state" ] || { [ "$cifs_state" = up ]; return; }
  cifs_state=down
  {
    # cifs asks for its ciphers (its soft dependencies) by name, which the
    # kernel's own modprobe cannot find in the host's root.
    for m in cmac ctr ghash_generic ccm gcm sha512 ecb cifs; do modprobe -d "$TOL_KDIR" -S "$TOL_KVER" "$m" || break; done &&
      clients_up ca cb && cifs_server &&
      cifs_mount ca ca tol && cifs_mount cb cb tol cache=none,actimeo=30 &&
      cifs_mount ca na tol nobrl && cifs_mount cb nb tol nobrl &&
      cifs_mount ca sa strict && cifs_mount cb sb strict &&
      echo hello >/mnt/ca/x && [ "$(cat /mnt/cb/x)" = hello ] &&
      cifs_state=up
    grep ' cifs ' /proc/mounts
  } >>"$log" 2>&1
  [ "$cifs_state" = up ] || { fail "the Samba server or the cifs mounts could not be set up"; dmesg | tail -20 >>"$log"; return 1; }
  # The server's view: a session from each PC's own address.
  local sessions
  sessions=$(smbstatus -s "$smb/smb.conf" -b 2>/dev/null | grep -o -E 'ipv4:10\.0\.[34]\.2' | sort -u | tr '\n' ' ')
  say "cifs: Samba's sessions: $sessions"
  [ "$sessions" = "ipv4:10.0.3.2 ipv4:10.0.4.2 " ] || fail "Samba does not see pc-ca and pc-cb as two clients"
}

# guest.sh's cases, through the two cifs mounts (500 records a load).
cifs_case() {
  local N=${NFS_N:-500}
  cifs_up && say "cifs, through /mnt/ca and /mnt/cb:" && "case_$1" ca cb
}
case_cifs_two_loads() { cifs_case two_loads; }
case_cifs_four_loads() { cifs_case four_loads; }
case_cifs_tolstart() { cifs_case tolstart; }
case_cifs_at_once() { cifs_case at_once; }

# lock_probe PC FILE OFFSET: from PC, whether a write lock on the byte at
# OFFSET of FILE is granted at once ("granted" or "refused").
lock_probe() {
  client_run "$1" python3 -c '
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, int(sys.argv[2]))
    print("granted")
except OSError:
    print("refused")' "$2" "$3"
}

# The write byte (entry 0, offset 19) held by a process on pc-ca: another
# PC is refused it and still opens the database. Through nobrl mounts it is
# granted (the locks stay on each PC): the case that must fail, and does.
# On the share with strict locking = yes Samba refuses the other PC a read
# over the locked byte, and the kit reads the lock file's entries around it:
# the open goes on there too.
case_cifs_locks() {
  cifs_up || return
  say "cifs: the write byte held on pc-ca, asked for on pc-cb"
  make_db /mnt/ca/locks || { fail "setup"; return; }
  records W 5 | "$toldb" load /mnt/ca/locks/T - || { fail "setup load"; return; }
  local m r pc
  for m in "ca cb" "na nb" "sa sb"; do
    set -- $m
    pc=c${2:1}   # the PC that mounted $2
    driver_start h$1 "$1" locks
    r=$(ask h$1 holdwrite)
    [ "$r" = 0 ] || fail "holdwrite through $1: $r"
    r=$(lock_probe "$pc" "/mnt/$2/locks/TOLVANE.LOK" 19)
    say "  through $1 and $2: $r"
    case $1 in
      ca | sa) [ "$r" = refused ] || fail "the other PC was granted the write byte" ;;
      na) [ "$r" = granted ] || fail "nobrl: the other PC was refused (the locks reached the server)" ;;
    esac
    # Opening the database while the other PC holds the write byte.
    r=$($(client_wrap "$pc") "$toldb" dump "/mnt/$2/locks/T" 2>&1 | tail -1)
    say "  $2 opens it meanwhile: ${r:0:160}"
    [ "$1" = na ] || [[ "$r" == '{'* ]] || fail "the other PC could not open the database through $2"
    ask h$1 dropwrite >/dev/null
    ask h$1 c >/dev/null
    eval "exec {h${1}_w}>&-; wait \$h${1}_pid"
  done
}
