# Sourced by tests/nfs/guest.sh: two PCs in one guest. Each is a network
# namespace with its own host name, joined to the guest's root namespace
# (the server's) by a veth pair on a subnet of its own, so a server there
# meets two clients with two names and two addresses, as it meets two PCs.
# A process (`sleep`) holds each namespace; its PID is how the others enter.
#
#   clients_up [NAME...]       make the PCs (default: a b); 0 when all are up
#   client_pid NAME            the PID that holds NAME's namespaces
#   client_addr NAME           NAME's address; server_addr NAME the server's
#   client_wrap NAME           the command prefix that runs a program as NAME
#   client_run NAME CMD...     run CMD in NAME's network and host name
#   client_link NAME up|down   plug or cut NAME's cable (the server's end)
#   client_mount_nfs NAME DIR [OPTIONS]   mount the server's export on DIR as NAME
#   clients_down               end the holders (only those clients_up started)
#
# PC number k (from 1) has 10.0.k.2/24, the server 10.0.k.1/24 on its end
# (tol-Nk); the host name is pc-NAME. Mounts are in the one mount namespace
# everyone shares, so any process sees them; what talks to the server for
# a mount is the namespace that mounted it.

declare -A CLIENT_PID=() CLIENT_NO=()

client_pid() { echo "${CLIENT_PID[$1]}"; }
client_addr() { echo "10.0.${CLIENT_NO[$1]}.2"; }
server_addr() { echo "10.0.${CLIENT_NO[$1]}.1"; }
client_wrap() { echo "nsenter -t ${CLIENT_PID[$1]} -n -u --"; }
client_run() {
  local name=$1
  shift
  nsenter -t "${CLIENT_PID[$name]}" -n -u -- "$@"
}
client_link() { ip link set "tol-n${CLIENT_NO[$1]}" "$2"; }

clients_up() {
  [ $# -gt 0 ] || set -- a b
  if ! ip link add tol-probe type veth peer name tol-probe1 2>/dev/null; then
    modprobe -d "$TOL_KDIR" -S "$TOL_KVER" veth || return 1
  else
    ip link del tol-probe
  fi
  local name k=${#CLIENT_NO[@]} pid
  for name in "$@"; do
    k=$((k + 1))
    unshare --net --uts sh -c "hostname pc-$name && exec sleep 1000000" &
    pid=$!
    CLIENT_PID[$name]=$pid CLIENT_NO[$name]=$k
    # The holder is up once its network namespace is no longer ours.
    local i
    for i in $(seq 100); do
      [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] &&
        [ "$(nsenter -t "$pid" -u hostname)" = "pc-$name" ] && break
      sleep 0.05
    done
    ip link add "tol-n$k" type veth peer name eth0 netns "$pid" || return 1
    ip addr add "10.0.$k.1/24" dev "tol-n$k" && ip link set "tol-n$k" up || return 1
    client_run "$name" ip link set lo up || return 1
    client_run "$name" ip addr add "10.0.$k.2/24" dev eth0 || return 1
    client_run "$name" ip link set eth0 up || return 1
  done
}

client_mount_nfs() {   # client_mount_nfs NAME DIR [OPTIONS]
  local opts=vers=4.2
  [ -z "${3:-}" ] || opts=$opts,$3
  client_run "$1" mount -t nfs4 -o "$opts,clientaddr=$(client_addr "$1")" "$(server_addr "$1"):/" "$2"
}

clients_down() {
  local name
  for name in "${!CLIENT_PID[@]}"; do
    kill "${CLIENT_PID[$name]}" 2>/dev/null
    wait "${CLIENT_PID[$name]}" 2>/dev/null
  done
  CLIENT_PID=() CLIENT_NO=()
}
