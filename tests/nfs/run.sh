#!/usr/bin/env bash
# The sharing cases on a real NFS server and two NFS clients.
#
# This host has no NFS client, so a Debian kernel (the image package that
# linux-image-amd64 depends on, fetched with apt-get download) boots under
# qemu (TCG; NFS_KVM=1 asks for KVM) with a small busybox initrd.
# The guest sees this host's root read-only over virtio-9p, so it runs the
# built programs and the host's nfs-kernel-server, and a scratch directory
# read-write for its report; it has no network device of its own. There it
# serves a tmpfs over NFSv4.2, delegations on, to two PCs: two network
# namespaces with host names of their own, on veth pairs (clients.sh), each
# mounting the export, so the server meets two clients as it meets two PCs
# (guest.sh runs the cases).
#
# Usage: tests/nfs/run.sh [BUILD_DIR]      (default: build)
# Exit codes: 0 every case passed, 1 a case failed, 2 the guest could not
# be set up, 77 qemu cannot run here (the case is skipped, and says so).
# NFS_CASES=name,... runs only those cases; NFS_KEEP=1 keeps the scratch
# directory; NFS_TRIALS=K runs the two-load trial K times; NFS_DELEG=0
# switches the server's delegations off (a control); NFS_CASES=cut cuts a
# PC's link while its load holds the write byte (a measurement, minutes);
# NFS_SOAK_SECONDS=S runs the soak across the two PCs for S seconds;
# NFS_KVM=1 runs the guest under KVM (faster where /dev/kvm works; where it
# opens but hangs, as in some sandboxes, the guest never boots, so it is not
# the default). The kernel and the initrd are kept in BUILD_DIR/nfs-guest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$build/nfs-guest
mkdir -p "$work"

say() { echo "nfs: $*" >&2; }

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ] || [ "$(uname -m)" != x86_64 ]; then
  say "SKIPPED: qemu-system-x86_64 cannot run here (install qemu-system-x86)"
  exit 77
fi
export PATH=$PATH:/usr/sbin:/sbin
for tool in depmod rpc.nfsd rpc.mountd rpcbind exportfs mount.nfs4; do
  command -v "$tool" >/dev/null || { say "$tool missing (.ci/install-packages installs it)"; exit 2; }
done
busybox=/bin/busybox   # busybox-static: the initrd has no libraries
[ -x "$busybox" ] || { say "$busybox missing (busybox-static)"; exit 2; }

# The kernel: the image package linux-image-amd64 depends on.
kernel_package() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'; }
kpkg=$(kernel_package)
if [ -z "$kpkg" ]; then   # package lists not fetched yet on this machine
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update >/dev/null 2>&1 || true
  kpkg=$(kernel_package)
fi
[ -n "$kpkg" ] || { say "no kernel image package known to apt"; exit 2; }
kver=${kpkg#linux-image-}
kdir=$work/$kver
if [ ! -f "$kdir/boot/vmlinuz-$kver" ]; then
  rm -rf "$kdir" "$work"/*.deb
  (cd "$work" && apt-get download "$kpkg" >/dev/null 2>&1) || { say "apt-get download $kpkg failed"; exit 2; }
  dpkg-deb -x "$work"/"$kpkg"_*.deb "$kdir"
  rm -f "$work"/*.deb
  depmod -b "$kdir" "$kver"
fi

# The initrd: busybox, the modules that reach the host's root, and init.
initrd=$work/initrd-$kver.gz
if [ ! -f "$initrd" ] || [ "$here/init" -nt "$initrd" ]; then
  tree=$(mktemp -d)
  mkdir -p "$tree"/{bin,proc,sys,dev,newroot,mod}
  cp "$busybox" "$tree/bin/busybox"
  for m in virtio_pci 9pnet_virtio 9p; do
    modprobe -d "$kdir" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
  done | awk '!seen[$0]++' >"$tree/mod/order.full"
  : >"$tree/mod/order"
  while read -r ko; do
    cp "$ko" "$tree/mod/"
    basename "$ko" >>"$tree/mod/order"
  done <"$tree/mod/order.full"
  rm "$tree/mod/order.full"
  cp "$here/init" "$tree/init"
  chmod +x "$tree/init"
  (cd "$tree" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1) >"$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  rm -rf "$tree"
fi

scratch=$(mktemp -d "$build/nfs-run.XXXXXX")
cleanup() { [ "${NFS_KEEP:-0}" = 1 ] || rm -rf "$scratch"; }
trap cleanup EXIT
cat >"$scratch/env" <<EOT
TOL_ROOT=$root
TOL_BUILD=$build
TOL_KDIR=$kdir
TOL_KVER=$kver
TOL_SCRATCH=$scratch
NFS_CASES=${NFS_CASES:-}
NFS_N=${NFS_N:-}
NFS_TRIALS=${NFS_TRIALS:-}
NFS_DELEG=${NFS_DELEG:-}
NFS_TRIAL_PCS="${NFS_TRIAL_PCS:-}"
NFS_CUT="${NFS_CUT:-}"
NFS_SOAK_SECONDS=${NFS_SOAK_SECONDS:-}
EOT

accel=tcg
[ "${NFS_KVM:-0}" != 1 ] || accel=kvm
say "booting $kpkg under qemu ($accel)"
start=$(date +%s)
set +e
timeout "${NFS_TIMEOUT:-600}" "$qemu" -machine pc -accel $accel -cpu max -smp 2 -m 1024 \
  -nographic -no-reboot -nic none -monitor none -serial stdio \
  -kernel "$kdir/boot/vmlinuz-$kver" -initrd "$initrd" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 tol.scratch=$scratch" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=scratch,path="$scratch",security_model=none,multidevs=remap \
  -device virtio-9p-pci,fsdev=scratch,mount_tag=scratch </dev/null >"$scratch/console" 2>&1
qrc=$?
set -e
say "guest ran $(( $(date +%s) - start )) s (qemu exit $qrc)"
[ -f "$scratch/log" ] && cat "$scratch/log"
if [ ! -f "$scratch/rc" ]; then
  say "the guest ended without a result; its console:"
  tail -n 40 "$scratch/console" >&2
  exit 2
fi
rc=$(cat "$scratch/rc")
exit "$rc"
