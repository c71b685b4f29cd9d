#!/usr/bin/env bash
# Boots Debian's arm64 kernel under qemu-system-aarch64 (TCG) in the classes of
# 64-bit ARM machines a fleet holds, and checks what "vornctl attributes" of
# an arm64 build reports inside each:
#   uefi      UEFI firmware with SMBIOS: serial, UUID, disks and adapter are
#             those QEMU was told; the agent (vorn) obtains an identity from
#             the reference service (vorn-cloud, with a certificate made in
#             the guest), both on loopback: the store holds a VORN id and
#             "vornctl status" says the identity is held; the unit-test
#             programs of the pure logic and the collector run there too.
#   dt        a device tree only: no serial, no UUID, and the output says why.
#   dtserial  a device tree with a "serial-number": the serial; no UUID unless
#             the opt-in setting derives one (collected without it, then with).
#   qemu_guest_arm64_test.sh ARM64_BUILD_DIR [SOURCE_DIR]
# ARM64_BUILD_DIR (else $VORN_ARM64_BUILD_DIR) is a cross build for aarch64 (its bin/ holds vornctl and the
# test programs; vorn and vorn-cloud for the identity). Exits 77 (skipped) when it cannot run: no arm64 build given,
# not root, no qemu-system-aarch64, UEFI firmware, dtc, or kernel package.
# VORN_GUEST_DT_UUID_SETTING is the id.json "id" member that turns the derived
# UUID on; VORN_GUEST_ARM64_TESTS names the test programs run in the guest.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${VORN_ARM64_BUILD_DIR:-}}
cache=${VORN_TEST_CACHE:-/var/cache/vorn-test}/kernel
boot_timeout=${VORN_GUEST_TIMEOUT:-900}
firmware=/usr/share/qemu-efi-aarch64/QEMU_EFI.fd
optin_setting=${VORN_GUEST_DT_UUID_SETTING:-\"derive_uuid_from_devicetree_serial\": true}
# The pure logic the collector rests on, and the collector itself.
test_programs=(${VORN_GUEST_ARM64_TESTS:-attribute_test attributecollector_test disktopology_test
  wmiinterface_test networkadapters_test superblockprobe_test cryptoutils_test textescape_test
  untrustedtext_test crash_handler_test})
dt_reason="device-tree machine: the firmware publishes no UUID"
# shellcheck source=guestlib.sh
source "$here/guestlib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}

[ -n "$build" ] || skip "no arm64 build given (configure with VORN_ARM64_BUILD_DIR=<cross build>)"
vornctl=$build/bin/vornctl
[ -x "$vornctl" ] || skip "no vornctl in the arm64 build $build"
file -L "$vornctl" | grep -q 'ARM aarch64' || skip "$vornctl is not an arm64 program"
[ "$(id -u)" -eq 0 ] || skip "needs root (the kernel package is unpacked and cached as root)"
for tool in qemu-system-aarch64 dtc cpio mkfs.ext4 jq dpkg-deb xz apt-get readelf; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
[ -r "$firmware" ] || skip "no UEFI firmware $firmware (Debian qemu-efi-aarch64)"
busybox_host=$(command -v busybox || true)
[ -n "$busybox_host" ] || skip "no busybox on this machine to list the applets"
sources=${2:-$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)}
[ -d "$sources/tests/data" ] || skip "no source tree for the test data of $build"

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-guest-arm64.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [ -n "${VORN_GUEST_KEEP:-}" ] && echo "guest files kept in $work" || rm -rf "$work"
}
trap cleanup EXIT

# --- Debian's arm64 kernel and busybox, downloaded once --------------------
unpacked=$(debian_package "$cache" bookworm arm64 linux-image-arm64 linux-image-6) ||
  skip "no Debian arm64 kernel in $cache and none to download"
kernel_tree "$unpacked" || skip "the arm64 kernel package is not as expected"
bb=$(debian_package "$cache" bookworm arm64 busybox-static) || skip "no arm64 busybox-static"
busybox=$bb/bin/busybox
pack_initramfs "$work/initramfs" "$busybox" "$busybox_host" "$here/init" "$work/initramfs.gz" \
  virtio_pci virtio_blk virtio_net virtio_console virtio_rng nvme crc32c_generic ext4

# --- The root file system: vornctl, the test programs, their libraries -----
rootfs=$work/rootfs
mkdir -p "$rootfs"/{bin,proc,sys,dev,etc,tmp,tests,etc/vorn-guest}
guest_applets "$rootfs" "$busybox" "$busybox_host"
cp "$here/init" "$rootfs/init"
strip_tool=$(command -v aarch64-linux-gnu-strip || true)
install_program() {  # install_program FILE DEST: without its debug information
  cp "$1" "$2"
  [ -z "$strip_tool" ] || "$strip_tool" --strip-debug "$2"
}
install_program "$vornctl" "$rootfs/bin/vornctl"
# The agent and the reference service, for the identity on the UEFI machine.
missing_programs=()
for program in vorn vorn-cloud; do
  if [ -x "$build/bin/$program" ]; then
    install_program "$build/bin/$program" "$rootfs/bin/$program"
  else
    missing_programs+=("$program")
  fi
done
# The program the crash handler's test makes crash (the AArch64 register block
# and FP/SIMD note of its dumps).
[ ! -x "$build/bin/crashchild" ] || install_program "$build/bin/crashchild" "$rootfs/bin/crashchild"
missing_tests=()
for t in "${test_programs[@]}"; do
  if [ -x "$build/bin/$t" ]; then
    install_program "$build/bin/$t" "$rootfs/tests/$t"
  else
    missing_tests+=("$t")
  fi
done
# The test programs find their fixtures where the build's sources were, and
# the programs they run where the build put them.
mkdir -p "$rootfs$sources/tests"
cp -a "$sources/tests/data" "$rootfs$sources/tests/"
bin_dir=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)/bin
mkdir -p "$rootfs$bin_dir"
for program in "$rootfs"/bin/vorn* "$rootfs"/bin/crashchild; do
  [ -e "$program" ] || continue
  ln -s "/bin/${program##*/}" "$rootfs$bin_dir/${program##*/}"
done
# The shared libraries every program needs, found the way the arm64 loader
# finds them; libblkid is loaded when needed, not linked.
libdirs=(/lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
declare -A copied=()
copy_library() {
  local name=$1 dir path
  [ -n "${copied[$name]:-}" ] && return 0
  copied[$name]=1
  for dir in "${libdirs[@]}"; do
    path=$dir/$name
    if [ -e "$path" ]; then
      mkdir -p "$rootfs$dir"
      cp -L "$path" "$rootfs$dir/$name"
      needed "$path"
      return 0
    fi
  done
  echo "no arm64 $name on this machine (its :arm64 package?)" >&2
  return 1
}
needed() {
  local lib
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    copy_library "$lib" || skip "missing arm64 library $lib"
  done
}
for program in "$rootfs"/bin/vorn* "$rootfs"/tests/*; do
  [ -f "$program" ] && needed "$program"
done
copy_library libblkid.so.1 || skip "no arm64 libblkid"
interp=$(readelf -l "$vornctl" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
if [ -n "$interp" ]; then
  mkdir -p "$rootfs$(dirname "$interp")"
  cp -L "$interp" "$rootfs$interp"
fi
cat >"$rootfs/etc/os-release" <<'OS'
PRETTY_NAME="Vorn Guest 12"
NAME="Vorn Guest"
VERSION_ID="12"
ID=vornguest
OS
echo "{\"id\": {$optin_setting}}" >"$rootfs/etc/vorn-guest/optin.json"
root_uuid=6a1d7c3e-2b4f-4e8a-9d5c-0f1e2d3c4b5a
size=$(($(du -sm "$rootfs" | cut -f1) + 48))
mkfs.ext4 -q -F -O ^has_journal -U "$root_uuid" -d "$rootfs" "$work/root.img" "${size}M"

b64() { printf '%s' "$1" | base64 -w0; }

# --- The machine classes ---------------------------------------------------
# The virt machine has one serial port, the console: results leave through a
# virtio console (hvc0).
machine_args() {  # machine_args CLASS: the virt machine, the root disk, a NIC
  args=(-machine virt -accel tcg -cpu cortex-a57 -m 1024 -smp 1 -nodefaults -display none
    -no-reboot -kernel "$kernel" -initrd "$work/initramfs.gz" -serial "file:$work/$1.console"
    -device virtio-serial-pci,addr=6 -chardev "file,id=out,path=$work/$1.out"
    -device virtconsole,chardev=out
    -drive "if=none,id=root,format=raw,readonly=on,file=$work/root.img"
    -device "virtio-blk-pci,drive=root,serial=ROOT-$1,addr=3"
    -netdev user,id=n0 -device "virtio-net-pci,netdev=n0,mac=$mac,addr=5")
}
dt_serial=ARMBOARD-0042
declare -A args_of=() cmdline_of=() mac_of=()
mac=52:54:00:a6:40:01
machine_args uefi
# A cloud VM's entropy source: the certificate and keys made in the guest
# need the kernel's random pool, which TCG alone is slow to fill.
args_of[uefi]="$(printf '%q ' "${args[@]}" -bios "$firmware" \
  -smbios "type=1,manufacturer=Vorn Test,product=Arm Server,serial=ARMUEFI0001,uuid=1b4e28ba-2fa1-4d2e-883f-0016d3cca427" \
  -blockdev driver=null-co,node-name=nvme1,size=67108864,read-zeroes=on \
  -device nvme,id=nvme0,serial=ARMNVME0001,addr=4 -device nvme-ns,bus=nvme0,drive=nvme1,nsid=1 \
  -device virtio-rng-pci,addr=7)"
cmdline_of[uefi]="vorn.disks=2 vorn.identity=1 vorn.tests=1" mac_of[uefi]=$mac
mac=52:54:00:a6:40:02
machine_args dt
args_of[dt]="$(printf '%q ' "${args[@]}")"
cmdline_of[dt]="vorn.disks=1" mac_of[dt]=$mac
mac=52:54:00:a6:40:03
machine_args dtserial
# QEMU's own device tree for this machine, with a serial number added.
qemu-system-aarch64 "${args[@]}" -machine "virt,dumpdtb=$work/virt.dtb" >/dev/null 2>&1 ||
  { echo "FAIL: QEMU did not dump its device tree"; exit 1; }
dtc -q -I dtb -O dts "$work/virt.dtb" |
  sed "0,/^\/ {/s//\/ {\n\tserial-number = \"$dt_serial\";/" >"$work/serial.dts"
dtc -q -I dts -O dtb -o "$work/serial.dtb" "$work/serial.dts"
args_of[dtserial]="$(printf '%q ' "${args[@]}" -dtb "$work/serial.dtb")"
cmdline_of[dtserial]="vorn.disks=1 vorn.optin=1" mac_of[dtserial]=$mac

classes=(${VORN_GUEST_CLASSES:-uefi dt dtserial})
start=$(date +%s)
status=0
for class in "${classes[@]}"; do
  eval "args=(${args_of[$class]})"
  : >"$work/$class.out"
  timeout "$boot_timeout" qemu-system-aarch64 "${args[@]}" -append \
    "console=ttyAMA0 quiet panic=-1 vorn.out=hvc0 vorn.root=ROOT-$class ${cmdline_of[$class]}" \
    >"$work/$class.qemu" 2>&1 &
  pids+=($!)
done
for i in "${!classes[@]}"; do
  wait "${pids[$i]}" || { echo "FAIL ${classes[$i]}: QEMU ended with $? (timeout ${boot_timeout}s?)"; status=1; }
done
pids=()
echo "${#classes[@]} arm64 guests booted and collected in $(($(date +%s) - start)) s"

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
run_output() {  # run_output FILE RUN: the attribute JSON a run collected
  sed -n "/^VORN-BEGIN $2/,/^VORN-END $2/p" "$1" | tr -d '\r' | sed '1d;$d'
}
run_log() {  # run_log FILE RUN: what vornctl wrote besides the attributes
  sed -n "/^VORN-LOG $2/,/^VORN-\(BEGIN\|TEST\)/p" "$1" | tr -d '\r'
}
identity_output() {  # identity_output FILE: what the guest reported of the identity
  sed -n '/^VORN-IDENTITY-BEGIN/,/^VORN-IDENTITY-END/p' "$1" | tr -d '\r'
}
says_why() {  # says_why FILE RUN: whether the run names the missing UUID's reason
  { run_output "$1" "$2"; run_log "$1" "$2"; } | grep -qF "$dt_reason" && echo yes || echo no
}
for class in "${classes[@]}"; do
  out=$work/$class.out
  if grep -q VORN-GUEST-ERROR "$out" || ! grep -q 'VORN-END boot' "$out"; then
    echo "FAIL $class: the guest did not collect"
    grep VORN-GUEST-ERROR "$out" || true
    tail -n 20 "$work/$class.console" | tr -d '\r'
    failures=$((failures + 1))
    continue
  fi
  json=$(run_output "$out" boot)
  hw() { jq -c "$1" <<<"$json"; }
  check "$class" "arch" '"64-bit"' "$(hw .os.arch)"
  check "$class" "adapter" "[\"${mac_of[$class]//:/-}\"]" "$(hw '[.os.adapters[]?.mac]')"
  check "$class" "partition_id (the root file system's UUID)" "\"$root_uuid\"" "$(hw .os.partition_id)"
  case $class in
    uefi)
      check "$class" "serial_number" "\"$(b64 ARMUEFI0001)\"" "$(hw .hardware.serial_number)"
      check "$class" "uuid (upper case)" '"1B4E28BA-2FA1-4D2E-883F-0016D3CCA427"' "$(hw .hardware.uuid)"
      check "$class" "disk_list" \
        "[{\"serial_number\":\"$(b64 ROOT-uefi)\",\"internal\":true},{\"serial_number\":\"$(b64 "ARMNVME0001         ")\",\"internal\":true}]" \
        "$(hw .hardware.disk_list)"
      check "$class" "no device-tree reason on a UEFI machine" no "$(says_why "$out" boot)"
      if [ ${#missing_programs[@]} -gt 0 ]; then
        echo "FAIL $class: no ${missing_programs[*]} in $build for the identity"
        failures=$((failures + 1))
      else
        id_out=$(identity_output "$out")
        stored=$(sed -n 's/^VORN-IDENTITY-STORE vorn=//p' <<<"$id_out")
        check "$class" "the store holds a VORN id from vorn-cloud" yes "$([ -n "$stored" ] && echo yes || echo no)"
        check "$class" "the store holds the token and instance key" "vorn_token instance_key" \
          "$(sed -n 's/^VORN-IDENTITY-STORE \([a-z_]*\) held$/\1/p' <<<"$id_out" | tr '\n' ' ' | sed 's/ $//')"
        check "$class" "vornctl status: the identity is held" "identity:      held" \
          "$(grep '^identity:' <<<"$id_out")"
        check "$class" "vornctl status: the stored VORN id" "${stored:-(a VORN id)}" \
          "$(sed -n 's/^vorn id: *//p' <<<"$id_out")"
        id_time=$(sed -n 's/^VORN-IDENTITY-TIME //p' <<<"$id_out")
        echo "     identity obtained in the guest in ${id_time:-?} s (certificate, both starts, the exchange)"
        if [ -z "$stored" ] || grep -q '^VORN-IDENTITY-\(ERROR\|LOG\)' <<<"$id_out"; then
          tail -n 60 <<<"$id_out"
        fi
      fi
      for t in "${missing_tests[@]}"; do
        echo "FAIL $class: no test program $t in $build"
        failures=$((failures + 1))
      done
      for t in "${test_programs[@]}"; do
        [ -x "$build/bin/$t" ] || continue
        result=$(tr -d '\r' <"$out" | sed -n "s/^VORN-TEST-RESULT $t //p")
        check "$class" "$t passes in the guest" 0 "${result:-did not finish}"
        [ "$result" = 0 ] || tr -d '\r' <"$out" | sed -n "/^VORN-TEST $t\$/,/^VORN-TEST-RESULT $t /p" | tail -n 30
      done
      ;;
    dt)
      check "$class" "no serial" '""' "$(hw '.hardware.serial_number // ""')"
      check "$class" "no uuid" '""' "$(hw '.hardware.uuid // ""')"
      check "$class" "says why there is no UUID" yes "$(says_why "$out" boot)"
      ;;
    dtserial)
      check "$class" "serial_number from the device tree" "\"$(b64 "$dt_serial")\"" \
        "$(hw .hardware.serial_number)"
      check "$class" "no uuid without the setting" '""' "$(hw '.hardware.uuid // ""')"
      check "$class" "says why there is no UUID" yes "$(says_why "$out" boot)"
      optin=$(run_output "$out" optin)
      check "$class" "with the setting: a name-based (version 5) UUID in upper case" true \
        "$(jq '.hardware.uuid // "" | test("^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")' <<<"$optin")"
      check "$class" "with the setting: the serial unchanged" "\"$(b64 "$dt_serial")\"" \
        "$(jq -c .hardware.serial_number <<<"$optin")"
      ;;
  esac
done
echo "$failures failed checks in ${#classes[@]} arm64 guests ($(($(date +%s) - start)) s)"
[ "$failures" -eq 0 ] && [ "$status" -eq 0 ]
