#!/usr/bin/env bash
# Checks what an administrator gets from the build:
#   1. "cmake --install" into a scratch root: the layout, modes and contents;
#   2. both systemd units pass "systemd-analyze verify" (skipped without it),
#      and the installed agent serves on a socket passed to it the way
#      systemd passes vorn.socket (root, in a private network namespace);
#   3. the postinst's test for business data in bs.json (it starts the agent
#      only when the data is there);
#   4. cpack: every package (vorn, vorn-tpm, vorn-cloud), their contents, modes, conffiles, maintainer
#      scripts and dependencies (every shared library a binary needs);
#   5. the agent package installed, reinstalled, removed and purged in a
#      scratch dpkg root (root only);
#   6. lintian finds no error in any package (skipped without lintian).
#
#   packaging_test.sh BUILD_DIR VERSION TARGETS
# TARGETS: comma-separated binaries the build packages (vorn,vornctl,vorn-cloud).
# Exit status: 0 pass, 1 fail, 77 skipped (no dpkg-deb).
set -uo pipefail

build=$(cd "$1" && pwd)
sanitize=$(sed -n 's/^VORN_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
# The units' directory depends on the release the build is for (/lib on
# Debian 12, /usr/lib from 13 on); without a cache entry, the older layout.
units=$(sed -n 's/^VORN_UNIT_INSTALL_DIR:[A-Z]*=\///p' "$build/CMakeCache.txt" 2>/dev/null || true)
units=${units:-lib/systemd/system}
version=$2
IFS=, read -r -a targets <<<"$3"
here=$(cd "$(dirname "$0")" && pwd)
packaging=$(dirname "$here")

for tool in dpkg-deb dpkg cpack; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (Debian packaging tools needed)"
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
has_target() {
    local t
    for t in "${targets[@]}"; do [ "$t" = "$1" ] && return 0; done
    return 1
}

# Expected layout: "path mode component", installed with prefix /usr.
expected=(
    "usr/bin/vorn 755 vorn"
    "usr/lib/vorn/vorn-tpm 755 vorn-tpm"
    "usr/share/doc/vorn-tpm/copyright 644 vorn-tpm"
    "usr/share/doc/vorn-tpm/changelog.Debian.gz 644 vorn-tpm"
    "etc/vorn/bs.json 600 vorn"
    "etc/vorn/id.json 644 vorn"
    "etc/vorn/registry.d/vorn.reg 644 vorn"
    "$units/vorn.service 644 vorn"
    "$units/vorn.socket 644 vorn"
    "$units/vorn.service.d/vorn-tpm.conf 644 vorn-tpm"
    "usr/share/man/man8/vorn.8.gz 644 vorn"
    "usr/share/doc/vorn/copyright 644 vorn"
    "usr/share/doc/vorn/changelog.Debian.gz 644 vorn"
)
if has_target vornctl; then
    expected+=("usr/bin/vornctl 755 vorn" "usr/share/man/man8/vornctl.8.gz 644 vorn")
fi
if has_target vorn-cloud; then
    expected+=("usr/bin/vorn-cloud 755 vorn-cloud"
               "usr/share/man/man1/vorn-cloud.1.gz 644 vorn-cloud"
               "usr/share/doc/vorn-cloud/copyright 644 vorn-cloud"
               "usr/share/doc/vorn-cloud/changelog.Debian.gz 644 vorn-cloud")
fi

# --- 1. install into a scratch root -------------------------------------------
root=$work/root
if ! DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "cmake --install failed"
fi
for entry in "${expected[@]}"; do
    read -r path mode _ <<<"$entry"
    if [ ! -f "$root/$path" ]; then
        fail "install: /$path missing"
    elif [ "$(stat -c %a "$root/$path")" != "$mode" ]; then
        fail "install: /$path has mode $(stat -c %a "$root/$path"), expected $mode"
    fi
done
# Nothing else: no test programs, static libraries or headers.
(cd "$root" && find . -type f | sed 's|^\./||' | sort) >"$work/installed"
printf '%s\n' "${expected[@]}" | cut -d' ' -f1 | sort >"$work/wanted"
if ! diff -u "$work/wanted" "$work/installed"; then
    fail "install: unexpected set of files (diff above)"
fi

unit=$root/$units/vorn.service
grep -qx 'ExecStart=/usr/bin/vorn --config-path /etc/vorn' "$unit" ||
    fail "unit: ExecStart does not run /usr/bin/vorn --config-path /etc/vorn"
# What the agent needs of its sandbox: stdin on /dev/null (only SIGTERM stops
# it), a writable 0700 state directory, restarts with a back-off, and network
# families for HTTPS, the loopback port, the crash server and adapter listing.
for line in StandardInput=null Restart=on-failure StateDirectory=vorn StateDirectoryMode=0700 \
            ProtectSystem=strict PrivateTmp=yes NoNewPrivileges=yes; do
    grep -qx "$line" "$unit" || fail "unit: no '$line'"
done
grep -Eq '^RestartSec=[1-9]' "$unit" || fail "unit: no RestartSec back-off"
# The port comes from vorn.socket, which systemd binds as root from boot and
# holds across restarts; the agent tells systemd when it serves.
socket_unit=$root/$units/vorn.socket
for line in Type=notify Sockets=vorn.socket Requires=vorn.socket; do
    grep -qx "$line" "$unit" || fail "unit: no '$line'"
done
grep -Eq '^After=.*\bvorn\.socket\b' "$unit" || fail "unit: not ordered after vorn.socket"
# The TPM device's group comes with the helper, in a drop-in of its own, and
# is all that the drop-in gives: the main unit must start where the group
# does not exist (systemd fails a unit whose supplementary group is missing).
dropin=$root/$units/vorn.service.d/vorn-tpm.conf
[ "$(grep -Ev '^[[:space:]]*(#|$)' "$dropin" | tr '\n' ' ')" = "[Service] SupplementaryGroups=tss " ] ||
    fail "unit: the TPM drop-in gives more than SupplementaryGroups=tss"
grep -q '^SupplementaryGroups=' "$unit" && fail "unit: vorn.service itself names a supplementary group"
# The Unix socket (the trusted path, open to every user) and the datagram port.
[ "$(grep -E '^Listen' "$socket_unit" | tr '\n' ' ')" = \
    'ListenSequentialPacket=/run/vorn/vorn.sock ListenDatagram=127.0.0.1:60110 ' ] ||
    fail "socket unit: not exactly the local socket and the port: $(grep -E '^Listen' "$socket_unit")"
for line in SocketMode=0666 DirectoryMode=0755; do
    grep -qx "$line" "$socket_unit" || fail "socket unit: no '$line'"
done
grep -qx 'WantedBy=sockets.target' "$socket_unit" || fail "socket unit: not wanted by sockets.target"
grep -q '^StartLimitBurst=' "$unit" || fail "unit: no StartLimitBurst"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
[ "$families" = "AF_INET AF_INET6 AF_UNIX AF_NETLINK" ] ||
    fail "unit: address families '$families', expected exactly the four the agent uses"
# These would hide DMI, /sys/block, the block devices, the kernel release or
# host-name changes, or drop root.
for key in DynamicUser User PrivateDevices ProtectClock DeviceAllow ReadOnlyPaths \
           InaccessiblePaths ProcSubset ProtectHostname PrivateUsers; do
    grep -q "^$key=" "$unit" && fail "unit: $key would keep the agent from the hardware"
done
# The sandbox measured with the agent under systemd.
for line in CapabilityBoundingSet= SystemCallFilter=@system-service SystemCallErrorNumber=EPERM \
            MemoryDenyWriteExecute=yes ProtectKernelTunables=yes ProtectProc=invisible; do
    grep -qx "$line" "$unit" || fail "unit: no $line"
done

grep -qx '"DataDir"="/var/lib/vorn/"' "$root/etc/vorn/registry.d/vorn.reg" &&
    head -n 1 "$root/etc/vorn/registry.d/vorn.reg" | grep -qx 'Windows Registry Editor Version 5.00' &&
    grep -qxF '[HKEY_LOCAL_MACHINE\SOFTWARE\Zanto\Quoralis\Tessellink\VORN]' \
        "$root/etc/vorn/registry.d/vorn.reg" ||
    fail "registry file: header, key or DataDir wrong"
# The samples: exactly the documented structure, every business value empty.
squash() { tr -d ' \n\t' <"$1"; }
[ "$(squash "$root/etc/vorn/bs.json")" = '{"id":{"business_id":"","installer_key":"","url":""}}' ] ||
    fail "bs.json sample: $(squash "$root/etc/vorn/bs.json")"
[ "$(squash "$root/etc/vorn/id.json")" = '{"id":{"enable_verbose_logs":false}}' ] ||
    fail "id.json sample: $(squash "$root/etc/vorn/id.json")"
for page in "$root"/usr/share/man/man*/*.gz; do
    gzip -t "$page" 2>/dev/null && [ "$(gzip -dc "$page" | head -c 3)" = ".TH" ] ||
        fail "man page ${page#"$root"} is not a gzipped page"
    gzip -dc "$page" | grep -q '@VORN_VERSION@' && fail "man page ${page#"$root"} not configured"
done

# Debian's documentation files: a machine-readable copyright file, and a
# changelog whose latest entry is this version, signed by the maintainer.
for doc in "$root"/usr/share/doc/*/; do
    package=$(basename "$doc")
    head -n 1 "$doc/copyright" 2>/dev/null |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$package: copyright file missing or not in the machine-readable format"
    grep -q '^License: ' "$doc/copyright" 2>/dev/null || fail "$package: copyright without License"
    top=$(gzip -dc "$doc/changelog.Debian.gz" 2>/dev/null | head -n 1)
    [[ "$top" =~ ^vorn\ \($version\)\  ]] ||
        fail "$package: changelog's latest entry is '$top', expected version $version"
    gzip -dc "$doc/changelog.Debian.gz" 2>/dev/null | grep -Eq '^ -- .+ <.+@.+\..+>  ' ||
        fail "$package: changelog entry without a maintainer line"
done

# --- 2. systemd-analyze verify ----------------------------------------------------
if command -v systemd-analyze >/dev/null 2>&1; then
    # The unit as installed, but pointing at the scratch root's agent: verify
    # checks that the command exists. It prints warnings (unknown keys, bad
    # values) yet exits 0, so any output is a failure.
    mkdir -p "$work/verify"
    sed "s|^ExecStart=/usr/bin/vorn |ExecStart=$root/usr/bin/vorn |" "$unit" >"$work/verify/vorn.service"
    cp "$socket_unit" "$work/verify/vorn.socket"
    if ! out=$(cd "$work/verify" && systemd-analyze verify --man=no vorn.socket vorn.service 2>&1) ||
        [ -n "$out" ]; then
        echo "$out"
        fail "systemd-analyze verify reported problems with vorn.socket or vorn.service"
    fi
else
    echo "SKIP (part): systemd-analyze not installed; unit not verified"
fi

# The agent takes the socket it is passed: LISTEN_FDS=1, LISTEN_PID and fd 3,
# bound by a root process (here systemd-socket-activate, as systemd binds
# vorn.socket). A private network namespace keeps port 60110 of the machine
# free for everyone else; vornctl, there too, must get the agent's answer.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1 ||
    ! command -v systemd-socket-activate >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
    echo "SKIP (part): needs root, unshare, ip and systemd-socket-activate; passed socket not tried"
elif [ -x "$root/usr/bin/vornctl" ]; then
    act=$work/activation
    mkdir -p "$act/data" "$act/config" "$act/registry"
    chmod 0700 "$act/data"
    sed "s|^\"DataDir\"=.*|\"DataDir\"=\"$act/data/\"|" "$root/etc/vorn/registry.d/vorn.reg" \
        >"$act/registry/vorn.reg"
    cp "$root/etc/vorn/bs.json" "$root/etc/vorn/id.json" "$act/config/"
    unshare -n sh -c '
        act=$1 root=$2
        ip link set lo up || exit 90
        mkfifo "$act/stdin"
        # The agent stops when its standard input closes: keep it open.
        exec 5<>"$act/stdin"
        systemd-socket-activate --datagram -l 127.0.0.1:60110 \
            -E VORN_REGISTRY_DIR="$act/registry" \
            "$root/usr/bin/vorn" --config-path "$act/config" --socket "$act/run/vorn.sock" \
            <&5 >"$act/agent.out" 2>&1 &
        agent=$!
        i=0
        while [ $i -lt 100 ] && ! grep -q "Registered refresh token handler\|main thread is starting" \
            "$act/data/vornagent.log" 2>/dev/null; do
            sleep 0.1
            i=$((i + 1))
        done
        "$root/usr/bin/vornctl" refresh --udp --timeout 10 >"$act/ctl.out" 2>&1
        echo $? >"$act/ctl.status"
        kill -TERM $agent
        wait $agent
        echo $? >"$act/agent.status"
    ' sh "$act" "$root"
    ctl_status=$(cat "$act/ctl.status" 2>/dev/null)
    # Answered: 0 to 4. Without business data the outcome itself is a failure.
    case $ctl_status in
    0 | 1 | 2 | 3 | 4) ;;
    *) fail "passed socket: vornctl refresh got no answer from the agent (status '$ctl_status'):" \
        "$(cat "$act/ctl.out" "$act/agent.out" 2>/dev/null)" ;;
    esac
    grep -q "Using the socket passed by the service manager for port 60110" "$act/data/vornagent.log" ||
        fail "passed socket: the agent did not use it: $(cat "$act/data/vornagent.log" 2>/dev/null)"
    [ "$(cat "$act/agent.status" 2>/dev/null)" = 0 ] ||
        fail "passed socket: the agent did not stop cleanly: $(cat "$act/agent.out" 2>/dev/null)"
fi

# --- 3. postinst ----------------------------------------------------------------
postinst=$packaging/debian/postinst
# Its business-data check, alone, over a table of bs.json texts.
check_business() { # expected-result json-text
    printf '%s' "$2" >"$work/bs.json"
    (
        BOOTSTRAP=$work/bs.json # read by the function taken from the postinst
        export BOOTSTRAP
        eval "$(sed -n '/^has_business_data() {$/,/^}$/p' "$postinst")"
        has_business_data
    )
    local got=$?
    [ "$got" = "$1" ] || fail "postinst business check: got $got, expected $1 for: $2"
}
check_business 1 "$(cat "$packaging/config/bs.json")"
check_business 0 '{"id": {"business_id": "b-1", "installer_key": "k", "url": "https://id.example/x"}}'
check_business 0 $'{\n "id": {\n  "business_id":\n   "b-1",\n  "installer_key" : "k",\r\n  "url":"u"\n }\n}\n'
check_business 0 '{"ID": {"Business_Id": "b", "INSTALLER_KEY": "k", "Url": "u"}}'
check_business 1 '{"id": {"business_id": "b-1", "installer_key": "", "url": "https://id.example/x"}}'
check_business 1 '{"id": {"business_id": "b-1", "installer_key": "k"}}'
check_business 1 '{"id": {"business_id": "b-1", "installer_key": "k", "url": ""}}'
check_business 1 '{"id": {"business_id": 42, "installer_key": "k", "url": "u"}}'
check_business 1 ''

# The Debian package that ships a shared library, by soname. dpkg knows a
# file by the path its package put it at, which on a merged-/usr system may
# differ from the loader's by a /usr prefix, or be the soname link itself.
package_of() {
    local lib candidate
    lib=$(ldconfig -p | awk -v s="$1" '$1 == s {print $NF; exit}')
    [ -n "$lib" ] || return 0
    for candidate in "$lib" "${lib#/usr}" "/usr$lib" "$(readlink -f "$lib")"; do
        if dpkg -S "$candidate" >/dev/null 2>&1; then
            dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1
            return 0
        fi
    done
}

# --- 4. packages ----------------------------------------------------------------
arch=$(dpkg --print-architecture)
if ! (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack failed"
fi
packages=(vorn vorn-tpm)
has_target vorn-cloud && packages+=(vorn-cloud)
for package in "${packages[@]}"; do
    deb=$work/pkg/${package}_${version}_${arch}.deb
    if [ ! -f "$deb" ]; then
        fail "package $(basename "$deb") not built (have: $(ls "$work/pkg"))"
        continue
    fi
    field() { dpkg-deb --field "$deb" "$1"; }
    [ "$(field Package)" = "$package" ] || fail "$package: Package is '$(field Package)'"
    [ "$(field Version)" = "$version" ] || fail "$package: Version is '$(field Version)'"
    [ "$(field Architecture)" = "$arch" ] || fail "$package: Architecture is '$(field Architecture)'"

    # Contents: exactly this component's files, owned by root, with their modes.
    dpkg-deb --contents "$deb" >"$work/$package.contents"
    awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' "$work/$package.contents" | sort \
        >"$work/$package.files"
    for entry in "${expected[@]}"; do
        read -r path mode component <<<"$entry"
        [ "$component" = "$package" ] && echo "$path"
    done | sort >"$work/$package.wanted"
    diff -u "$work/$package.wanted" "$work/$package.files" ||
        fail "$package: unexpected contents (diff above)"
    awk '$2 != "root/root" {print}' "$work/$package.contents" | grep . &&
        fail "$package: files not owned by root"
    for entry in "${expected[@]}"; do
        read -r path mode component <<<"$entry"
        [ "$component" = "$package" ] || continue
        perms=$(awk -v p="./$path" '$6 == p {print $1}' "$work/$package.contents")
        case $mode in
        755) want=-rwxr-xr-x ;;
        644) want=-rw-r--r-- ;;
        600) want=-rw------- ;;
        esac
        [ "$perms" = "$want" ] || fail "$package: /$path is $perms, expected $want"
    done

    # Depends: the package of every shared library each binary loads.
    depends=$(field Depends)
    for entry in "${expected[@]}"; do
        read -r path _ component <<<"$entry"
        [ "$component" = "$package" ] && [[ "$path" == usr/bin/* || "$path" == usr/lib/vorn/* ]] ||
            continue
        for soname in $(objdump -p "$root/$path" 2>/dev/null | awk '/NEEDED/ {print $2}'); do
            owner=$(package_of "$soname")
            if [ -z "$owner" ]; then
                fail "$package: cannot tell which package provides $soname"
                continue
            fi
            # The library's shlibs may name a virtual package its owner
            # provides (libboost-regex1.74.0 provides ...-icu72).
            found=""
            for name in "$owner" $(dpkg-query -W -f='${Provides}' "$owner" 2>/dev/null |
                                   sed 's/([^)]*)//g; s/,/ /g'); do
                [[ ", $depends," == *", $name "* || ", $depends," == *", $name,"* ]] && found=$name
            done
            [ -n "$found" ] || fail "$package: Depends lacks $owner (for $soname of /$path): $depends"
        done
    done
    if [ "$package" = vorn-tpm ]; then
        # The helper speaks a pipe protocol private to one build of the agent.
        [[ ", $depends," == *", vorn (= $version),"* ]] ||
            fail "vorn-tpm: Depends lacks 'vorn (= $version)': $depends"
        [[ "$depends" == *libtss2-esys* ]] || fail "vorn-tpm: Depends without the TSS libraries: $depends"
    fi
    if [ "$package" = vorn ]; then
        # libcurl and cJSON are what the agent cannot run without today;
        # libblkid it loads when first needed, which no scan of the binaries sees.
        [[ "$depends" == *libcurl4* && "$depends" == *libcjson1* && "$depends" == *libblkid1* ]] ||
            fail "vorn: Depends without libcurl4/libcjson1/libblkid1: $depends"
        # The TPM stack (and with it udev, tpm-udev, a tss user) comes only
        # with vorn-tpm.
        [[ "$depends" == *tss* ]] && fail "vorn: depends on the TPM stack: $depends"
        dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" --one-top-level="$package.control"
        ctl=$work/$package.control
        printf '/etc/vorn/bs.json\n/etc/vorn/id.json\n/etc/vorn/registry.d/vorn.reg\n' >"$work/conffiles.wanted"
        sort "$ctl/conffiles" 2>/dev/null | diff -u "$work/conffiles.wanted" - ||
            fail "vorn: conffiles wrong (diff above)"
        for script in postinst prerm postrm; do
            [ -x "$ctl/$script" ] || fail "vorn: maintainer script $script missing or not executable"
            cmp -s "$ctl/$script" "$packaging/debian/$script" || fail "vorn: $script differs from the source"
        done
    fi
done

# --- 5. the package's life in a scratch dpkg root ------------------------------------
# dpkg --root with chrootless maintainer scripts (they see DPKG_ROOT), the
# service tools replaced by stubs that record their arguments. Install, fill
# in bs.json, reinstall, remove, purge.
deb=$work/pkg/vorn_${version}_${arch}.deb
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP (part): not root; package life cycle not run"
elif [ -f "$deb" ]; then
    droot=$work/dpkg-root
    mkdir -p "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/info" "$work/stubs"
    touch "$droot/var/lib/dpkg/status"
    for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
        printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/stubs/$tool"
        chmod +x "$work/stubs/$tool"
    done
    dpkg_run() { # dpkg arguments...; output in $out, service-tool calls in $work/calls
        rm -f "$work/calls"
        touch "$work/calls"
        out=$(PATH="$work/stubs:$PATH" dpkg --root="$droot" --force-script-chrootless \
              --force-depends --log=/dev/null "$@" 2>&1) || fail "dpkg $*: $out"
    }
    never_started() {
        grep -Eq '^(systemctl|deb-systemd-invoke) ' "$work/calls" &&
            fail "$1: talked to the running systemd while installing into another root"
    }

    dpkg_run -i "$deb"
    [ "$(stat -c %a "$droot/var/lib/vorn" 2>/dev/null)" = 700 ] ||
        fail "install: /var/lib/vorn not created with mode 0700"
    grep -qx 'deb-systemd-helper enable vorn.service' "$work/calls" ||
        fail "install: service not enabled"
    grep -qx 'deb-systemd-helper enable vorn.socket' "$work/calls" ||
        fail "install: socket not enabled"
    never_started install
    [[ "$out" == *"enabled but not started"* ]] ||
        fail "install: no hint that bs.json lacks business data: $out"
    [ "$(dpkg --root="$droot" -s vorn | sed -n 's/^ \(\/etc\/[^ ]*\) .*/\1/p' | sort | tr '\n' ' ')" = \
      "/etc/vorn/bs.json /etc/vorn/id.json /etc/vorn/registry.d/vorn.reg " ] ||
        fail "install: dpkg does not hold the /etc files as conffiles"

    # The administrator's edits survive a reinstall; a wrong mode is mended.
    business='{"id": {"business_id": "b-1", "installer_key": "k-1", "url": "https://id.example/v1"}}'
    printf '%s\n' "$business" >"$droot/etc/vorn/bs.json"
    echo '{}' >"$droot/var/lib/vorn/vornstore.json"
    chmod 0755 "$droot/var/lib/vorn"
    dpkg_run -i "$deb"
    [ "$(cat "$droot/etc/vorn/bs.json")" = "$business" ] || fail "reinstall: bs.json edits lost"
    [ "$(stat -c %a "$droot/var/lib/vorn")" = 700 ] || fail "reinstall: /var/lib/vorn mode not mended"
    [[ "$out" != *"not started"* ]] || fail "reinstall: hint printed although bs.json is filled"
    never_started reinstall

    # Remove: masked, not disabled (the enablement record must survive for a
    # later installation); the identity store and the configuration stay.
    dpkg_run -r vorn
    grep -qx 'deb-systemd-helper mask vorn.service vorn.socket' "$work/calls" ||
        fail "remove: units not masked"
    grep -q 'deb-systemd-helper disable' "$work/calls" &&
        fail "remove: enablement record erased, a reinstallation would leave the units disabled"
    [ -f "$droot/var/lib/vorn/vornstore.json" ] || fail "remove: the identity store was deleted"
    [ -f "$droot/etc/vorn/bs.json" ] || fail "remove: bs.json was deleted"
    [ -e "$droot/usr/bin/vorn" ] && fail "remove: /usr/bin/vorn still there"
    [ -e "$droot/$units/vorn.service" ] && fail "remove: unit still there"
    [ -e "$droot/$units/vorn.socket" ] && fail "remove: socket unit still there"

    # Purge: data directory and configuration gone.
    dpkg_run -P vorn
    grep -qx 'deb-systemd-helper purge vorn.service vorn.socket' "$work/calls" ||
        fail "purge: service and socket state not purged"
    grep -qx 'deb-systemd-helper unmask vorn.service vorn.socket' "$work/calls" ||
        fail "purge: units left masked"
    [ -e "$droot/var/lib/vorn" ] && fail "purge: /var/lib/vorn still there"
    [ -e "$droot/etc/vorn" ] && fail "purge: /etc/vorn still there: $(find "$droot/etc/vorn")"
fi

# --- 6. lintian -------------------------------------------------------------------
# Errors fail; warnings are known and accepted (a 0600 conffile for the
# installer key, systemctl in the maintainer scripts, a changelog named as for
# a package with a Debian revision).
if command -v lintian >/dev/null 2>&1; then
    for package in "${packages[@]}"; do
        deb=$work/pkg/${package}_${version}_${arch}.deb
        [ -f "$deb" ] || continue
        out=$(lintian --allow-root --display-info "$deb" 2>&1)
        if grep -q '^E: ' <<<"$out"; then
            echo "$out"
            fail "$package: lintian reports errors"
        fi
        # Built with Debian's hardening flags: no hardening tag at any level.
        # A sanitizer build goes without them (its instrumentation replaces
        # them), so only a plain build is held to this.
        if [ -z "$sanitize" ] && grep -q ' hardening-' <<<"$out"; then
            grep ' hardening-' <<<"$out"
            fail "$package: lintian finds hardening missing"
        fi
    done
else
    echo "SKIP (part): lintian not installed; packages not linted"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "packaging: all checks passed (${packages[*]})"
