#!/usr/bin/env bash
# Installs the arm64 packages into a Debian 12 arm64 root, as on an arm64
# server, and checks that they are installed with every dependency met:
#   - each package is labelled arm64 and its programs are AArch64 ones, and
#     lintian finds no error in it;
#   - "dpkg --root" installs vorn and vorn-cloud (dpkg refuses a package
#     whose dependencies the root cannot meet), "dpkg --audit" finds nothing
#     half-installed, and every shared library the programs link to (and the
#     one the agent loads when it probes disks) is in the root;
#   - the maintainer scripts touch only the root they are given: they run on
#     this machine (see below) with its file system read-only to them;
#   - removing and purging leaves nothing installed and no data directory.
#   arm64_package_test.sh [PACKAGE_DIR]
# PACKAGE_DIR holds vorn_*_arm64.deb, vorn-cloud_*_arm64.deb and
# vorn-tpm_*_arm64.deb; without it they are built with
# "scripts/package --arch arm64" (which needs the cross compiler).
# Exits 77 (skipped) when it cannot run: not root, a tool missing, no cross
# compiler to build the packages, or no network for the first root.
#
# The root is made by mmdebstrap in chrootless mode: this machine's dpkg
# installs arm64 packages into a directory and runs their maintainer scripts
# here, with DPKG_ROOT naming the directory. The other ways need arm64
# programs to run on this machine (qemu-user through binfmt_misc, which is
# neither mounted here nor reliable: threaded programs hang under
# qemu-aarch64-static 7.2), or leave no dpkg database to check (mmdebstrap's
# extract variant). Not every Debian 12 maintainer script honours DPKG_ROOT
# (usrmerge's removes /lib64, ca-certificates' writes /etc), so both the root
# and the packages are installed in a mount namespace where everything but
# the work directory and a private /tmp is read-only: a script that reaches
# for this machine's files fails the run instead of changing them. usrmerge
# is replaced by mmdebstrap's merged-/usr hook; the root holds minbase and
# the packages' own dependencies, cached as a tar under
# $VORN_TEST_CACHE/arm64-root (default /var/cache/vorn-test). vorn-tpm is only
# checked for its label: the TSS libraries it needs pull in tpm-udev, whose
# maintainer scripts (adduser's tss group, udev) cannot run outside a root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sources=$(cd "$here/../.." && pwd)
cache=${VORN_TEST_CACHE:-/var/cache/vorn-test}/arm64-root
mirror=${VORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
merged_usr_hooks=/usr/share/mmdebstrap/hooks/merged-usr

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg installs into a root with its owners)"
for tool in mmdebstrap dpkg dpkg-deb unshare readelf file tar; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
[ -d "$merged_usr_hooks" ] || skip "no mmdebstrap merged-/usr hooks in $merged_usr_hooks"

started=$(date +%s)
packages=${1:-}
if [ -z "$packages" ]; then
  command -v aarch64-linux-gnu-g++ >/dev/null ||
    skip "no aarch64-linux-gnu-g++ to build the arm64 packages (scripts/install-deps --arch arm64)"
  built=$("$sources/scripts/package" --arch arm64) || {
    echo "FAIL: scripts/package --arch arm64 failed"
    exit 1
  }
  packages=$(dirname "$(head -n 1 <<<"$built")")
  echo "packages built in $(($(date +%s) - started)) s: $packages"
fi
debs=()
for name in vorn vorn-cloud; do
  deb=$(ls -t "$packages/${name}_"*_arm64.deb 2>/dev/null | head -1 || true)
  [ -n "$deb" ] || {
    echo "FAIL: no ${name}_*_arm64.deb in $packages"
    exit 1
  }
  debs+=("$deb")
done
tpm_deb=$(ls -t "$packages/vorn-tpm_"*_arm64.deb 2>/dev/null | head -1 || true)

work=$(mktemp -d /var/tmp/vorn-arm64-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok   $*"; }

# Runs a command where this machine's files are read-only, but for the work
# directory and a private /tmp.
confined() {
  unshare --mount --propagation private bash -c '
    set -e
    work=$1
    shift
    # The work directory bound first: a bind made after the remount would
    # be read-only too.
    mount --bind "$work" "$work"
    mount -o remount,bind,ro /
    mount -t tmpfs tmpfs /tmp
    exec env TMPDIR=/tmp "$@"
  ' confined "$work" "$@"
}

# --- the packages ------------------------------------------------------------
# The root's extra packages: what ours depend on, first alternatives, without
# versions (dpkg checks those when it installs ours).
ours=" vorn vorn-cloud vorn-tpm "
deps=()
labelled=("${debs[@]}")
[ -z "$tpm_deb" ] || labelled+=("$tpm_deb")
for deb in "${labelled[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = arm64 ] && ok "$(basename "$deb") is labelled arm64" ||
    fail "$(basename "$deb") is labelled '$arch'"
done
# lintian reads a package of any architecture: errors and missing hardening
# (arm64's branch protection among Debian's flags) fail, as for the native
# packages.
if command -v lintian >/dev/null 2>&1; then
  for deb in "${labelled[@]}"; do
    out=$(lintian --allow-root --display-info "$deb" 2>&1 || true)
    if grep -q '^E: ' <<<"$out" || grep -q ' hardening-' <<<"$out"; then
      echo "$out"
      fail "$(basename "$deb"): lintian reports errors or missing hardening"
    else
      ok "$(basename "$deb"): lintian finds no error"
    fi
  done
else
  echo "SKIP (part): lintian not installed; packages not linted"
fi
for deb in "${debs[@]}"; do
  while IFS= read -r dep; do
    dep=${dep%%|*}
    dep=${dep%%(*}
    dep=${dep%%:*}
    dep=$(echo "$dep" | tr -d ' ')
    [ -n "$dep" ] && [[ $ours != *" $dep "* ]] && deps+=("$dep")
  done < <(dpkg-deb -f "$deb" Depends | tr ',' '\n')
done
deps=($(printf '%s\n' "${deps[@]}" | sort -u))
echo "dependencies: ${deps[*]}"

# --- the Debian 12 arm64 root, made once per dependency set -------------------
key=$(printf 'bookworm arm64 minbase merged-usr %s\n' "${deps[*]}" | sha256sum | cut -c1-12)
image=$cache/bookworm-arm64-$key.tar
mkdir -p "$cache"
(
  flock 9
  [ -f "$image" ] && exit 0
  echo "building the Debian 12 arm64 root (once): $image"
  made=$(date +%s)
  if ! confined timeout 1200 mmdebstrap --quiet --mode=chrootless --variant=minbase \
    --architectures=arm64 --skip=check/qemu --hook-dir="$merged_usr_hooks" \
    --include="$(IFS=,; echo "${deps[*]}")" bookworm "$work/made" "$mirror" \
    >"$work/mmdebstrap.log" 2>&1; then
    tr '\r' '\n' <"$work/mmdebstrap.log" | grep -v 'Reading database' | tail -n 15
    # Only an archive out of reach skips; a dependency Debian 12 does not
    # have, or a script that reached outside the root, fails.
    grep -q 'Read-only file system' "$work/mmdebstrap.log" && exit 1
    grep -qE 'Failed to fetch|Could not resolve|Temporary failure|Unable to connect|Connection failed' \
      "$work/mmdebstrap.log" && exit 77
    exit 1
  fi
  tar -C "$work/made" -cf "$image.part" .
  mv "$image.part" "$image"
  rm -rf "$work/made"
  echo "root made in $(($(date +%s) - made)) s"
) 9>"$cache/.lock" || {
  rc=$?
  [ "$rc" -eq 77 ] && skip "mmdebstrap could not make the arm64 root (no network to $mirror?)"
  echo "FAIL: no Debian 12 arm64 root with the packages' dependencies (${deps[*]})"
  exit 1
}
root=$work/root
mkdir -p "$root"
tar -C "$root" -xf "$image"
[ "$(readlink "$root/lib")" = usr/lib ] || fail "the root's /lib is not merged into /usr"

# --- install, audit, libraries -------------------------------------------------
installed=$(date +%s)
dpkg_root() { confined dpkg --root="$root" --force-script-chrootless --log="$root/var/log/dpkg.log" "$@"; }
if dpkg_root --install "${debs[@]}" >"$work/install.log" 2>&1; then
  ok "dpkg --root installs ${#debs[@]} packages with their dependencies met"
else
  cat "$work/install.log"
  fail "dpkg --root does not install the packages"
fi
audit=$(dpkg --root="$root" --audit 2>&1)
[ -z "$audit" ] && ok "dpkg --audit is clean" || fail "dpkg --audit: $audit"
for name in vorn vorn-cloud; do
  state=$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}${Architecture}' "$name" 2>/dev/null || true)
  [ "$state" = "ii arm64" ] && ok "$name installed (arm64)" || fail "$name: status '$state'"
done

# Every library a program links to (and its loader) is in the root, and the
# package that holds it is one the program's own package depends on: the
# other package's dependencies would hide a missing one.
owner() {  # owner FILE_NAME: the package of the root holding a library of that name
  dpkg-query --root="$root" -S "*/$1" 2>/dev/null | sed -n 's/^\([^:,]*\).*/\1/p' | head -1
}
for program in usr/bin/vorn:vorn usr/bin/vornctl:vorn usr/bin/vorn-cloud:vorn-cloud; do
  package=${program#*:}
  program=${program%:*}
  path=$root/$program
  if [ ! -f "$path" ]; then
    fail "/$program is not installed"
    continue
  fi
  file -L "$path" | grep -q 'ARM aarch64' || fail "/$program is not an AArch64 program"
  depends=" $(dpkg-query --root="$root" -W -f='${Depends}' "$package" | tr ',|' '\n\n' |
    sed 's/(.*//; s/:.*//; s/ //g' | tr '\n' ' ') "
  interp=$(readelf -l "$path" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
  unmet=()
  for lib in ${interp##*/} $(readelf -d "$path" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    holder=$(owner "$lib")
    if [ -z "$holder" ]; then
      unmet+=("$lib (not in the root)")
    elif [[ $depends != *" $holder "* ]]; then
      unmet+=("$lib (in $holder, not a dependency of $package)")
    fi
  done
  [ ${#unmet[@]} -eq 0 ] && ok "/$program: loader and every linked library come with $package's dependencies" ||
    fail "/$program: ${unmet[*]}"
done
# The agent loads this one when it first probes disks; no linker records it.
holder=$(owner libblkid.so.1)
[[ " $(dpkg-query --root="$root" -W -f='${Depends}' vorn | tr ',' ' ') " == *" $holder "* ]] &&
  ok "libblkid.so.1 (loaded when disks are probed) comes with vorn's dependency $holder" ||
  fail "libblkid.so.1: held by '${holder:-nothing}', not a dependency of vorn"

# --- removal -------------------------------------------------------------------
if dpkg_root --purge vorn-cloud vorn >"$work/purge.log" 2>&1; then
  left=$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}\n' vorn vorn-cloud 2>/dev/null |
    grep -c '^i' || true)
  [ "$left" = 0 ] && [ ! -e "$root/var/lib/vorn" ] && ok "purged: nothing installed, no /var/lib/vorn" ||
    fail "after the purge: $left packages installed, /var/lib/vorn $([ -e "$root/var/lib/vorn" ] && echo kept)"
else
  cat "$work/purge.log"
  fail "dpkg --root does not purge the packages"
fi
echo "installed and checked in $(($(date +%s) - installed)) s, $(($(date +%s) - started)) s in all"
echo "$failures failed checks"
[ "$failures" -eq 0 ]
