#!/usr/bin/env bash
# Boots a Debian 12 guest under QEMU (TCG) with a TPM 2.0 device backed by
# swtpm, systemd as PID 1, the packages built from BUILD installed and the
# reference service inside, and checks the device key under the shipped unit:
#   - without the unit's TPM group the agent refuses to send, and the status
#     line, the journal and "vornctl refresh" say "permission denied" and name
#     the group;
#   - with it (the packaged drop-in) the identity is TPM-bound ("vornctl
#     status"), with the default TCTI;
#   - after a reboot of the guest the key is the same (same fingerprint, same
#     VORN id) and still signs.
# It also records what systemd does with a supplementary group that does not
# exist, which is why the group comes in a drop-in of the helper's.
#   tpm_guest_test.sh BUILD
# Exits 77 (skipped) when it cannot run: not root, a tool missing (QEMU,
# swtpm, mmdebstrap, mkfs.ext4, cpack, a static busybox), or no network for
# the first root. The root and Debian's kernel package are cached under
# $VORN_TEST_CACHE/tpm-guest (default /var/cache/vorn-test). The kernel boots
# from a small initramfs of busybox and the disk drivers, which hands over to
# systemd on the guest's root (Debian's kernel has the TPM drivers built in).
set -euo pipefail

build=$(cd "${1:?usage: tpm_guest_test.sh BUILD}" && pwd)
cache=${VORN_TEST_CACHE:-/var/cache/vorn-test}/tpm-guest
timeout_s=${VORN_GUEST_TIMEOUT:-600}

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (unpacks a root file system with its owners)"
for tool in qemu-system-x86_64 swtpm mmdebstrap mkfs.ext4 cpack dpkg-deb cpio; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
busybox=$(command -v busybox || true)
[ -n "$busybox" ] && file -L "$busybox" | grep -q 'statically linked' ||
  skip "no statically linked busybox (Debian busybox-static)"
[ -x "$build/bin/vorn" ] && [ -x "$build/bin/vorn-tpm" ] && [ -x "$build/bin/vorn-cloud" ] ||
  skip "no vorn, vorn-tpm and vorn-cloud in $build/bin"

started=$(date +%s)
work=$(mktemp -d /var/tmp/vorn-tpm-guest.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [ -n "${VORN_GUEST_KEEP:-}" ] && echo "guest files kept in $work" || rm -rf "$work"
}
trap cleanup EXIT

# --- the root: Debian 12 with systemd, udev, tpm-udev and what the packages
# depend on (dpkg -i installs no dependencies) -------------------------------
packages=systemd,systemd-sysv,dbus,udev,tpm-udev,libcurl4,libcjson1,libsqlite3-0,libblkid1,libmd0,ca-certificates,openssl,init-system-helpers,libtss2-esys-3.0.2-0,libtss2-mu0,libtss2-rc0,libtss2-tctildr0,libtss2-tcti-device0
key=$(printf '%s' "bookworm $packages" | sha256sum | cut -c1-12)
image=$cache/root-$key.tar
mkdir -p "$cache"
(
  # One builder at a time; the others wait and use its result.
  flock 9
  if [ ! -f "$image" ]; then
    echo "building the guest root (once): $image"
    rm -f "$image.part"
    if ! timeout 1500 mmdebstrap --quiet --variant=minbase --format=tar --include="$packages" \
      bookworm "$image.part" http://deb.debian.org/debian >"$work/mmdebstrap.log" 2>&1; then
      rm -f "$image.part"
      tail -5 "$work/mmdebstrap.log"
      exit 77
    fi
    mv "$image.part" "$image"
  fi
) 9>"$cache/.lock" || skip "mmdebstrap failed (no network to the package archive?)"

# --- Debian 12's kernel, and an initramfs that mounts the root and starts
# systemd there --------------------------------------------------------------
deb=$(ls -t "$cache"/linux-image-6.1*-amd64_*.deb 2>/dev/null | head -1 || true)
if [ -z "$deb" ]; then
  (
    flock 9
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
      awk '/Depends: linux-image-6\.1/ {print $2; exit}')
    [ -n "$package" ] || exit 77
    cd "$cache" && timeout 600 apt-get download "$package" >/dev/null 2>&1
  ) 9>"$cache/.kernel.lock" || skip "cannot download Debian 12's kernel package"
  deb=$(ls -t "$cache"/linux-image-6.1*-amd64_*.deb | head -1)
fi
dpkg-deb -x "$deb" "$work/kernel"
kernel=$(ls "$work"/kernel/boot/vmlinuz-* | head -1)
kver=${kernel##*/vmlinuz-}
moddir=$work/kernel/lib/modules/$kver
initramfs=$work/initramfs
mkdir -p "$initramfs"/{bin,proc,sys,dev,newroot,modules}
cp "$busybox" "$initramfs/bin/busybox"
for applet in sh mount umount insmod switch_root sleep poweroff cat; do
  ln -s busybox "$initramfs/bin/$applet"
done
declare -A module_file=() loaded=()
while IFS= read -r path; do
  name=${path##*/}
  name=${name%.ko}
  module_file[${name//-/_}]=$path
done < <(find "$moddir/kernel" -name '*.ko')
order=()
add_module() {
  local name=${1//-/_} dep
  [ -n "${loaded[$name]:-}" ] && return
  loaded[$name]=1
  local path=${module_file[$name]:-}
  [ -n "$path" ] || return 0 # built in
  for dep in $(tr '\0' '\n' <"$path" | sed -n 's/^depends=//p' | head -1 | tr , ' '); do
    add_module "$dep"
  done
  order+=("$name")
  cp "$path" "$initramfs/modules/$name.ko"
}
for m in virtio_pci virtio_blk crc32c_generic ext4; do
  add_module "$m"
done
printf '%s\n' "${order[@]}" >"$initramfs/modules/order"
cat >"$initramfs/init" <<'INIT'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r m; do insmod /modules/$m.ko; done </modules/order
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  [ -b /dev/vda ] && break
  sleep 0.5
done
if ! mount -t ext4 -o rw /dev/vda /newroot; then
  echo "VORNTEST: FAIL the root does not mount" >/dev/ttyS0
  poweroff -f
fi
umount /proc /sys /dev
exec switch_root /newroot /sbin/init
INIT
chmod 755 "$initramfs/init"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd")

# --- the packages, as built ------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; echo "FAIL: cpack failed"; exit 1; }

root=$work/root
mkdir -p "$root"
tar -C "$root" -xf "$image"
cp "$work"/pkg/*.deb "$root/root/"
chroot "$root" sh -c 'dpkg -i /root/*.deb' >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: the packages do not install"; exit 1; }
echo vorn-tpm-guest >"$root/etc/hostname"

# The reference service, its CA trusted by the guest, its devices kept.
chroot "$root" vorn-cloud --generate-cert /root/certs >/dev/null
cp "$root/root/certs/ca.pem" "$root/usr/local/share/ca-certificates/vorn-test.crt"
chroot "$root" update-ca-certificates >/dev/null 2>&1
mkdir -p "$root/var/lib/vorn-cloud"
cat >"$root/etc/systemd/system/vorn-cloud.service" <<'EOF'
[Unit]
Description=reference identity service for the test
Before=vorn.service
[Service]
ExecStart=/usr/bin/vorn-cloud --no-stdin --port 8443 --cert /root/certs/server.pem --key /root/certs/server.key --db /var/lib/vorn-cloud/devices.db
[Install]
WantedBy=multi-user.target
EOF
printf '{"id": {"business_id": "b-1", "installer_key": "k-1", "url": "%s"}}\n' \
  https://127.0.0.1:8443/v1/identity >"$root/etc/vorn/bs.json"
# The option on, with the default TCTI.
printf '{"id": {"enable_verbose_logs": false, "device_key": "tpm"}}\n' >"$root/etc/vorn/id.json"

# The checks, run by a unit at each boot; results leave on the serial line.
cat >"$root/usr/local/sbin/vorn-tpm-check" <<'EOF'
#!/bin/bash
out() { echo "VORNTEST: $*" >/dev/ttyS0; }
fail() { out "FAIL $*"; }
timeout 150 systemctl is-system-running --wait >/dev/null 2>&1
out "system $(systemctl is-system-running) $(stat -c '%n %U:%G %a' /dev/tpmrm0 2>&1)"
fingerprint() { vornctl status | sed -n 's/.*TPM-bound, fingerprint SHA256:\([0-9a-f]*\).*/\1/p'; }
vorn_id() { vornctl status | sed -n 's/^vorn id: *//p'; }
if [ ! -f /var/lib/vorn-test/boot1 ]; then
  # Without the group: refused before anything is collected, and said why.
  mkdir -p /run/systemd/system/vorn.service.d
  printf '[Service]\nSupplementaryGroups=\n' >/run/systemd/system/vorn.service.d/zz-no-group.conf
  systemctl daemon-reload
  systemctl restart vorn.service
  answer=$(vornctl refresh --timeout 60 2>/tmp/refresh.err)
  status=$(systemctl show -p StatusText --value vorn.service)
  out "without the group: refresh '$answer' ($(cat /tmp/refresh.err)); status '$status'"
  [ "$answer" = comm-error ] || fail "without the group: refresh answered '$answer'"
  case "$status" in
    *"permission denied on the TPM device /dev/tpmrm0"*"group tss"*) ;;
    *) fail "without the group: status '$status'" ;;
  esac
  grep -q "permission denied on the TPM device /dev/tpmrm0" /tmp/refresh.err ||
    fail "without the group: vornctl refresh does not say why"
  journalctl -u vorn.service -o cat | grep -qF "$status" ||
    fail "without the group: the journal has no line '$status'"
  vornctl status | grep -q "TPM-bound" && fail "without the group: status says TPM-bound"
  rm /run/systemd/system/vorn.service.d/zz-no-group.conf
  systemctl daemon-reload
  systemctl restart vorn.service
  answer=$(vornctl refresh --timeout 60 2>/tmp/refresh.err)
  [ "$answer" = success ] || fail "with the group: refresh answered '$answer' ($(cat /tmp/refresh.err))"
  out "with the group: refresh '$answer'; status '$(systemctl show -p StatusText --value vorn.service)'"
  vornctl status | while read -r line; do out "  $line"; done
  print=$(fingerprint)
  [ -n "$print" ] || fail "with the group: vornctl status does not say TPM-bound"
  # What systemd does with a supplementary group that does not exist.
  result=$(systemd-run --wait -p SupplementaryGroups=vorn-no-such-group /bin/true 2>&1 |
    grep -o 'status=[^ ]*' | head -1)
  out "missing group: $result; $(journalctl -o cat --no-pager | grep -m1 -i 'supplementary group' || true)"
  mkdir -p /var/lib/vorn-test
  printf '%s %s\n' "$print" "$(vorn_id)" >/var/lib/vorn-test/boot1
  out "rebooting"
  systemctl reboot
else
  read -r print id </var/lib/vorn-test/boot1
  answer=$(vornctl refresh --timeout 60 2>/tmp/refresh.err)
  [ "$answer" = success ] || fail "after the reboot: refresh answered '$answer' ($(cat /tmp/refresh.err))"
  [ "$(fingerprint)" = "$print" ] || fail "after the reboot: fingerprint '$(fingerprint)', was '$print'"
  [ "$(vorn_id)" = "$id" ] || fail "after the reboot: vorn id '$(vorn_id)', was '$id'"
  out "after the reboot: refresh '$answer', fingerprint $(fingerprint), vorn id $(vorn_id)"
  out "DONE"
  systemctl poweroff
fi
EOF
chmod 755 "$root/usr/local/sbin/vorn-tpm-check"
cat >"$root/etc/systemd/system/vorn-tpm-check.service" <<'EOF'
[Unit]
Description=device key checks
After=multi-user.target
[Service]
# Not oneshot: is-system-running --wait would wait for this unit's own job.
Type=simple
ExecStart=/usr/local/sbin/vorn-tpm-check
[Install]
WantedBy=multi-user.target
EOF
chroot "$root" systemctl enable vorn-cloud.service vorn-tpm-check.service >/dev/null 2>&1
ln -sf /dev/null "$root/etc/systemd/system/serial-getty@ttyS0.service"
ln -sf /dev/null "$root/etc/systemd/system/getty@.service"

mkfs.ext4 -q -F -L root -d "$root" "$work/disk.img" 2G
rm -rf "$root"
prepared=$(date +%s)

# --- the TPM and the guest ---------------------------------------------------
mkdir -p "$work/tpm"
swtpm socket --tpm2 --tpmstate dir="$work/tpm" --ctrl type=unixio,path="$work/swtpm.sock" \
  --log file="$work/swtpm.log" &
pids+=($!)
for _ in $(seq 50); do
  [ -S "$work/swtpm.sock" ] && break
  sleep 0.1
done
[ -S "$work/swtpm.sock" ] || { cat "$work/swtpm.log"; echo "FAIL: swtpm did not start"; exit 1; }

# One virtual CPU: with two, TCG runs each on a host thread, and on a host
# whose two cores are busy with other tests one vCPU can sit unscheduled while
# the other spins on it in the kernel; a CI run saw udev's workers stuck in
# such soft lockups for the whole time-out. One vCPU cannot wait on another.
timeout "$timeout_s" qemu-system-x86_64 -machine q35 -m 1024 -smp 1 -display none -nic none \
  -uuid 6c1d4a52-7e0f-4c3a-9b1e-2f5d8a9c0b11 -smbios type=1,serial=VORN-TPM-GUEST-0001 \
  -kernel "$kernel" -initrd "$work/initrd" -append 'console=ttyS0 quiet' \
  -drive file="$work/disk.img",format=raw,if=virtio \
  -chardev socket,id=chrtpm,path="$work/swtpm.sock" -tpmdev emulator,id=tpm0,chardev=chrtpm \
  -device tpm-tis,tpmdev=tpm0 \
  -serial file:"$work/console.log" &
qemu=$!
pids+=("$qemu")
rc=0
wait "$qemu" || rc=$?
ended=$(date +%s)

grep -a 'VORNTEST:' "$work/console.log" | sed 's/\r$//' || true
echo "timing: preparation $((prepared - started)) s, guest (two boots) $((ended - prepared)) s"
if [ "$rc" -eq 124 ]; then
  tail -30 "$work/console.log"
  echo "FAIL: the guest did not finish within $timeout_s s"
  exit 1
fi
if grep -aq 'VORNTEST: FAIL' "$work/console.log" || ! grep -aq 'VORNTEST: DONE' "$work/console.log"; then
  grep -aq 'VORNTEST:' "$work/console.log" || tail -40 "$work/console.log"
  echo "FAIL"
  exit 1
fi
echo "PASS"
