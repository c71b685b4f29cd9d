#!/usr/bin/env bash
# Boots small Linux guests under QEMU with hardware chosen on its command line
# (firmware serial and UUID, disks with serials on SATA, NVMe, virtio, SCSI and
# USB, NVMe namespaces shared by two controllers, CD-ROMs, NICs, a root file
# system) and checks that "vornctl attributes" inside each guest reports what
# QEMU was told. Every class boots under the kernel of each Debian release in
# support, and the attribute lists must be byte for byte the same apart from
# the kernel release: a distribution upgrade must not change a machine.
#   qemu_guest_test.sh VORNCTL
# Exits 77 (skipped) when it cannot run: not root, no QEMU, busybox, cpio or
# mkfs.ext4, or a kernel package neither in the cache nor to be downloaded.
# Kernel packages are cached under $VORN_TEST_CACHE (default /var/cache/vorn-test).
# VORN_GUEST_KERNELS names the releases (default "bookworm trixie"),
# VORN_GUEST_CLASSES the machine classes (default "server desk").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
vornctl=${1:?usage: qemu_guest_test.sh VORNCTL}
cache=${VORN_TEST_CACHE:-/var/cache/vorn-test}/kernel
boot_timeout=${VORN_GUEST_TIMEOUT:-300}
# shellcheck source=guestlib.sh
source "$here/guestlib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root (the kernel package is unpacked and cached as root)"
for tool in qemu-system-x86_64 cpio mkfs.ext4 jq dpkg-deb xz apt-get; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
busybox=$(command -v busybox || true)
[ -n "$busybox" ] && file -L "$busybox" | grep -q 'statically linked' ||
  skip "no statically linked busybox (Debian busybox-static)"
[ -x "$vornctl" ] || skip "no vornctl at $vornctl"

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-guest.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [ -n "${VORN_GUEST_KEEP:-}" ] && echo "guest files kept in $work" || rm -rf "$work"
}
trap cleanup EXIT

# --- The kernels: Debian's, one per release, downloaded once ---------------
# Each gets an initramfs of its own: busybox and the drivers every class needs,
# loaded in dependency order (the ones without hardware load idle).
kernels=(${VORN_GUEST_KERNELS:-bookworm trixie})
declare -A kernel_of=() kver_of=()
for release in "${kernels[@]}"; do
  unpacked=$(debian_package "$cache" "$release" amd64 linux-image-amd64 linux-image-6) ||
    skip "no Debian $release kernel in $cache and none to download"
  kernel_tree "$unpacked" || skip "the $release kernel package is not as expected"
  kernel_of[$release]=$kernel kver_of[$release]=$kver
  pack_initramfs "$work/initramfs-$release" "$busybox" "$busybox" "$here/init" \
    "$work/initramfs-$release.gz" virtio_pci virtio_blk virtio_scsi virtio_net nvme ahci \
    ata_piix sd_mod sr_mod xhci_pci usb_storage uas e1000 e1000e ip_gre crc32c_generic ext4
done

# --- The root file system: vornctl, its libraries, an os-release -----------
rootfs=$work/rootfs
mkdir -p "$rootfs"/{bin,proc,sys,dev,etc,tmp}
guest_applets "$rootfs" "$busybox"
cp "$here/init" "$rootfs/init"
cp "$vornctl" "$rootfs/bin/vornctl"
# libblkid is loaded when needed, not linked.
blkid=$(ldconfig -p | awk '/libblkid.so.1 .*x86-64/ {print $NF; exit}')
for lib in $(ldd "$vornctl" | grep -o '/[^ ]*') $blkid; do
  mkdir -p "$rootfs$(dirname "$lib")"
  cp -L "$lib" "$rootfs$lib"
done
cat >"$rootfs/etc/os-release" <<'OS'
PRETTY_NAME="Vorn Guest 12"
NAME="Vorn Guest"
VERSION_ID="12"
ID=vornguest
OS
root_uuid=0f3c2a55-6d1e-4b7a-9c2d-5e8f1a2b3c4d
mkfs.ext4 -q -F -O ^has_journal -U "$root_uuid" -d "$rootfs" "$work/root.img" 96M

b64() { printf '%s' "$1" | base64 -w0; }

# --- The machine classes ---------------------------------------------------
# Each fills: args (QEMU's, for the kernel of $release), disks (drives to wait
# for), reorder (SCSI targets to rename), rebind (1: NVMe controllers to bind
# again in reverse order), serial, uuid, product, macs (expected adapters, in any order),
# expected_disks (the "disk_list" JSON, in order) and rows (further checks,
# each "what#jq filter#expected result").
common_args() {
  args=(-machine q35 -accel tcg -cpu qemu64 -m 384 -smp 1 -nodefaults -display none
    -no-reboot -kernel "${kernel_of[$release]}" -initrd "$work/initramfs-$release.gz"
    -serial "file:$work/$release-$1.console" -serial "file:$work/$release-$1.out"
    -smbios "type=1,manufacturer=Dell Inc.,product=$product,serial=$serial,uuid=$uuid"
    -smbios "type=2,manufacturer=Dell Inc.,product=0H28RR,serial=.BOARD$1."
    -smbios "type=3,manufacturer=Dell Inc.,serial=CHASSIS$1"
    -drive "if=none,id=root,format=raw,readonly=on,file=$work/root.img"
    -device "virtio-blk-pci,drive=root,serial=ROOT-$1,addr=3")
  expected_disks="[{\"serial_number\":\"$(b64 "ROOT-$1")\",\"internal\":true}"
}
disk() {  # disk ID SERIAL INTERNAL: a blank drive and its expected entry
  args+=(-blockdev "driver=null-co,node-name=$1,size=67108864,read-zeroes=on")
  [ -n "$2" ] && expected_disks+=",{\"serial_number\":\"$(b64 "$2")\",\"internal\":$3}"
  return 0
}

# A rack server: SATA, NVMe with two namespaces, 28 disks on one SCSI
# controller that the guest names again in two other orders, two NICs,
# ip_gre's fallback devices.
class_server() {
  product="PowerEdge R740" serial=7XK2M93 uuid=4c4c4544-0058-4b10-8032-b7c04f4d3933
  common_args server
  # The controller's serial, blank-padded to its 20 bytes as the kernel shows it.
  disk nvme1 "NVME0SERIAL         " true
  disk nvme2 "NVME0SERIAL         " true
  args+=(-device nvme,id=nvme0,serial=NVME0SERIAL,addr=4
    -device nvme-ns,bus=nvme0,drive=nvme1,nsid=1 -device nvme-ns,bus=nvme0,drive=nvme2,nsid=2
    -device virtio-scsi-pci,id=scsi0,addr=5)
  for t in $(seq 0 27); do
    disk "lun$t" "SCSI$(printf %02d "$t")SERIAL" true
    args+=(-device "scsi-hd,bus=scsi0.0,channel=0,scsi-id=$t,lun=0,drive=lun$t,serial=SCSI$(printf %02d "$t")SERIAL")
  done
  # Two dual-ported NVMe drives: each namespace is reached through two
  # controllers of one subsystem, and the kernel shows it once, as a virtual
  # head named in the order the subsystems were probed. Each takes the place
  # of its lowest controller (06 before 07), whichever head name it gets; the
  # guest binds the controllers again in reverse order, which swaps the names.
  local s
  for s in 1 2; do
    disk "shared$s" "DUAL${s}SERIAL         " true
    args+=(-device "nvme-subsys,id=subsys$s,nqn=vorn.test:dual$s"
      -device "nvme,id=dual${s}a,serial=DUAL${s}SERIAL,subsys=subsys$s,addr=$((5 + s))"
      -device "nvme-ns,bus=dual${s}a,drive=shared$s,nsid=1,shared=on,uuid=5e1f0000-0000-4000-8000-00000000000$s"
      -device "nvme,id=dual${s}b,serial=DUAL${s}SERIAL,subsys=subsys$s,addr=$((9 + s))")
  done
  disk sata0 SATA0SERIAL true
  args+=(-device ide-hd,bus=ide.0,drive=sata0,serial=SATA0SERIAL
    -netdev user,id=n0 -device e1000,netdev=n0,mac=52:54:00:12:34:01,addr=8
    -netdev user,id=n1 -device virtio-net-pci,netdev=n1,mac=52:54:00:12:34:02,addr=9)
  macs='["52-54-00-12-34-01","52-54-00-12-34-02"]'
  disks=34 reorder=28 rebind=1
  nvme=$(b64 "NVME0SERIAL         ")
  rows=("two namespaces of one NVMe controller are two disks#[.hardware.disk_list[] | select(.serial_number == \"$nvme\")] | length#2")
}

# A workstation with USB sticks (one with a serial, one without), a UAS disk,
# a SCSI CD-ROM whose model reads "Virtual CD", and ip_gre loaded.
class_desk() {
  product="PowerEdge R740" serial=DESK0001 uuid=9a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9
  common_args desk
  disk stick1 USBSTICK01 false
  # QEMU gives a USB device without serial= one made of its place (bus, host
  # controller, port); the disk takes that, never its root hub's "0000:00:04.0".
  disk stick2 "1-0000:00:04.0-2" false
  disk uas1 UAS0SERIAL false
  args+=(-device qemu-xhci,id=xhci,addr=4
    -device usb-storage,bus=xhci.0,port=1,drive=stick1,serial=USBSTICK01
    -device usb-storage,bus=xhci.0,port=2,drive=stick2
    -device usb-uas,bus=xhci.0,port=3,id=uas
    -device scsi-hd,bus=uas.0,scsi-id=0,lun=0,drive=uas1,serial=UAS0SERIAL
    -device virtio-scsi-pci,id=scsi1,addr=5
    -drive if=none,id=cd0,media=cdrom
    -device "scsi-cd,bus=scsi1.0,scsi-id=0,lun=0,drive=cd0,serial=CD0SERIAL,product=Virtual CD"
    -netdev user,id=n0 -device e1000,netdev=n0,mac=52:54:00:ab:cd:01,addr=8)
  macs='["52-54-00-ab-cd-01"]'
  disks=5 reorder= rebind=
  rows=("the usb-storage stick has its USB device's serial#[.hardware.disk_list[].serial_number] | index(\"$(b64 USBSTICK01)\") != null#true"
    "the CD-ROM is not a disk#[.hardware.disk_list[].serial_number] | index(\"$(b64 CD0SERIAL)\")#null")
}

classes=(${VORN_GUEST_CLASSES:-server desk})
declare -A expected_of=() macs_of=() serial_of=() uuid_of=() runs_of=() rows_of=()
start=$(date +%s)
status=0
for release in "${kernels[@]}"; do
  started=$(date +%s)
  for class in "${classes[@]}"; do
    "class_$class"
    expected_of[$class]="$expected_disks]"
    macs_of[$class]=$macs serial_of[$class]=$serial uuid_of[$class]=$uuid
    runs_of[$class]="boot${reorder:+ reversed interleaved}${rebind:+ rebound}"
    rows_of[$class]=$(printf '%s\n' "${rows[@]}")
    : >"$work/$release-$class.out"
    timeout "$boot_timeout" qemu-system-x86_64 "${args[@]}" -append \
      "console=ttyS0 quiet panic=-1 vorn.root=ROOT-$class vorn.disks=$disks${reorder:+ vorn.reorder=$reorder}${rebind:+ vorn.rebind=1}" \
      >"$work/$release-$class.qemu" 2>&1 &
    pids+=($!)
  done
  for i in "${!classes[@]}"; do
    wait "${pids[$i]}" || { echo "FAIL $release ${classes[$i]}: QEMU ended with $? (timeout ${boot_timeout}s?)"; status=1; }
  done
  pids=()
  echo "guests under $release's kernel ${kver_of[$release]} booted and collected in $(($(date +%s) - started)) s"
done

failures=0
check() {  # check GUEST WHAT EXPECTED ACTUAL
  if [ "$3" = "$4" ]; then
    echo "ok   $1: $2"
  else
    echo "FAIL $1: $2"
    echo "       expected $3"
    echo "       actual   $4"
    failures=$((failures + 1))
  fi
}
# The disk list as a reader compares it: each serial decoded, internal or not.
disks_read='[.hardware.disk_list[]? | (.serial_number | @base64d) + (if .internal then "" else " (external)" end)]'
run_output() {  # run_output FILE RUN: the attribute JSON a run collected
  sed -n "/^VORN-BEGIN $2/,/^VORN-END $2/p" "$1" | tr -d '\r' | sed '1d;$d'
}
for release in "${kernels[@]}"; do
  for class in "${classes[@]}"; do
    guest="$class ($release)"
    out=$work/$release-$class.out
    if grep -q VORN-GUEST-ERROR "$out" || ! grep -q 'VORN-END boot' "$out"; then
      echo "FAIL $guest: the guest did not collect"
      grep VORN-GUEST-ERROR "$out" || true
      tail -n 20 "$work/$release-$class.console" | tr -d '\r'
      failures=$((failures + 1))
      continue
    fi
    for run in ${runs_of[$class]}; do
      json=$(run_output "$out" "$run")
      names=$(sed -n "/^VORN-END $run/{n;p}" "$out" | tr -d '\r')
      echo "     $guest $run: kernel names $names"
      hw() { jq -c "$1" <<<"$json"; }
      if [ "$run" = boot ]; then
        check "$guest" "serial_number" "\"$(b64 "${serial_of[$class]}")\"" "$(hw .hardware.serial_number)"
        check "$guest" "uuid" "\"${uuid_of[$class]^^}\"" "$(hw .hardware.uuid)"
        check "$guest" "partition_id (the root file system's UUID)" "\"$root_uuid\"" "$(hw .os.partition_id)"
        check "$guest" "is_virtual" "false" "$(hw .misc.is_virtual)"
        check "$guest" "adapters (no all-zero address)" "$(jq -c sort <<<"${macs_of[$class]}")" \
          "$(hw '[.os.adapters[]?.mac] | sort')"
        while IFS="#" read -r what filter want; do
          if [ -n "$what" ]; then check "$guest" "$what" "$want" "$(hw "$filter")"; fi
        done <<<"${rows_of[$class]}"
        boot_disks=$(hw "$disks_read")
      else
        check "$guest" "disk_list unchanged when the disks are renamed ($run)" "$boot_disks" \
          "$(hw "$disks_read")"
      fi
      check "$guest" "disk_list ($run)" "$(jq -c "$disks_read" <<<"{\"hardware\":{\"disk_list\":${expected_of[$class]}}}")" \
        "$(hw "$disks_read")"
    done
  done
done

# The same machine under each release's kernel: the same attributes, byte for
# byte, apart from the kernel release itself.
first=${kernels[0]}
for release in "${kernels[@]:1}"; do
  for class in "${classes[@]}"; do
    for run in ${runs_of[$class]}; do
      a=$(run_output "$work/$first-$class.out" "$run")
      b=$(run_output "$work/$release-$class.out" "$run")
      a=${a//"${kver_of[$first]}"/KERNEL-RELEASE}
      b=${b//"${kver_of[$release]}"/KERNEL-RELEASE}
      if [ -z "$a" ] || [ -z "$b" ]; then
        continue  # a guest that did not collect has failed above
      elif [ "$a" = "$b" ]; then
        echo "ok   $class ($run): the same attributes under $first's and $release's kernels"
      else
        echo "FAIL $class ($run): the attributes differ between $first's and $release's kernels"
        diff <(echo "$a") <(echo "$b") | head -n 20 || true
        failures=$((failures + 1))
      fi
    done
  done
done
echo "$failures failed checks in $((${#classes[@]} * ${#kernels[@]})) guests ($(($(date +%s) - start)) s)"
[ "$failures" -eq 0 ] && [ "$status" -eq 0 ]
