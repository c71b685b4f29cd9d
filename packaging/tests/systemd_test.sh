#!/usr/bin/env bash
# The packages under a real service manager, on every Debian release in
# support: a minimal root of each (built with mmdebstrap, cached under
# /var/cache/vorn-test) booted with systemd-nspawn on a private network, where
# the administrator's steps are taken and checked:
#   - the first datagram starts the agent through vorn.socket and is answered;
#   - the status line and the journal name what is wrong: a missing
#     configuration, an untrusted certificate; and a working service;
#   - stop, start and restart, each followed by an answered refresh, and
#     vorn.socket never failed;
#   - reinstall, upgrade to a rebuilt higher version, remove + install (still
#     enabled and running), purge; "systemctl --failed" empty throughout;
#   - an upgrade from the packages of earlier commits (built once and cached,
#     see earlier_package.sh) while clients ask in a loop over the Unix socket
#     and over UDP: every Unix request answered or refused at once, at most a
#     datagram in flight at the switch lost, the same VORN id after, both
#     channels serving, no unit failed;
#   - a distribution upgrade 12 -> 13 of a machine that runs this build for
#     Debian 12 from a flat apt repository and holds an identity: the sources
#     switched to trixie and to the repository's Debian 13 build, "apt
#     full-upgrade", the release notes' "apt purge '~o'", a reboot; vorn is then
#     the Debian 13 build, its data and VORN id kept, no unit failed, a refresh
#     answered. The Debian 13 packages come from release_package.sh (built once
#     per source state), the archive's packages are cached under
#     $VORN_TEST_CACHE/nspawn/apt-archives (a second run downloads none).
#
#   systemd_test.sh BUILD_DIR VERSION
# VORN_SYSTEMD_RELEASES (default "bookworm trixie") names the releases booted,
# VORN_EARLIER_COMMITS (default "2aba756 5d2c8ab": the release whose agent shut
# the passed sockets down, and the one after it, which leaves them to systemd)
# the commits whose packages are upgraded from, VORN_SYSTEMD_DISTUPGRADE=0
# skips the distribution upgrade (it downloads Debian 13 once and takes minutes).
# Exit status: 0 pass, 1 fail, 77 skipped (not root, no systemd-nspawn or
# mmdebstrap, no network to the package archive, or a container that cannot
# boot here).
set -uo pipefail

build=$(cd "$1" && pwd)
version=$2
cache=${VORN_TEST_CACHE:-/var/cache/vorn-test}/nspawn
packaging=$(cd "$(dirname "$0")/.." && pwd)

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root (booting a container needs root)"
for tool in systemd-nspawn mmdebstrap dpkg-deb cpack nsenter git; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

work=$(mktemp -d /var/tmp/vorn-systemd-test.XXXXXX)
nspawn_pid=
cgroups=()
# Powers the booted container off and removes the cgroups made for it, with
# the ones systemd made inside them (deepest first: rmdir takes only empty
# ones).
power_off() {
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        kill -TERM "$nspawn_pid" 2>/dev/null # nspawn powers the container off
        for _ in $(seq 100); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$nspawn_pid" 2>/dev/null
        wait "$nspawn_pid" 2>/dev/null
    fi
    nspawn_pid=
    local group
    for group in "${cgroups[@]}"; do
        [ -d "$group" ] && find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    cgroups=()
}
cleanup() {
    power_off
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# --- the packages: as built, and the same rebuilt with a higher version --------
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; exit 1; }
arch=$(dpkg --print-architecture)
deb=$work/pkg/vorn_${version}_${arch}.deb
cloud_deb=$work/pkg/vorn-cloud_${version}_${arch}.deb
[ -f "$deb" ] && [ -f "$cloud_deb" ] || { fail "packages missing: $(ls "$work/pkg")"; exit 1; }
upgrade_version=${version}.1
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/upgrade/DEBIAN/control"
upgrade_deb=$work/pkg/vorn_${upgrade_version}_${arch}.deb
dpkg-deb --root-owner-group -b "$work/upgrade" "$upgrade_deb" >/dev/null ||
    { fail "cannot rebuild the package as $upgrade_version"; exit 1; }

# The agent packages of earlier commits, built once (minutes) and cached.
earlier_debs=()
for commit in ${VORN_EARLIER_COMMITS-2aba756 5d2c8ab}; do
    dir=$("$packaging/tests/earlier_package.sh" "$commit") || {
        rc=$?
        [ "$rc" -eq 77 ] && { echo "SKIP (part): no upgrade from $commit: not in this clone"; continue; }
        fail "cannot build the packages of $commit"
        continue
    }
    earlier_debs+=("$(ls "$dir"/vorn_*.deb | head -1)")
done

# --- the root of a release, cached by its package list ------------------------------
# What the packages depend on (dpkg -i installs no dependencies); the names of
# the libraries renamed for 64-bit time differ between the releases.
prepare_root() { # RELEASE -> the unpacked root in $root
    local release=$1 packages key image
    packages=systemd,systemd-sysv,dbus
    case "$release" in
    bookworm)
        # With the TPM stack, which the earlier packages depended on.
        packages+=,libcurl4,libcjson1,libsqlite3-0,libblkid1,libmd0,ca-certificates,openssl
        packages+=,init-system-helpers,libtss2-esys-3.0.2-0,libtss2-mu0,libtss2-rc0,libtss2-tctildr0
        ;;
    *)
        packages+=,libcurl4t64,libcjson1,libsqlite3-0,libblkid1,libmd0,ca-certificates,openssl
        packages+=,init-system-helpers
        ;;
    esac
    key=$(printf '%s minbase %s\n' "$release" "$packages" | sha256sum | cut -c1-16)
    image=$cache/root-$key.tar
    mkdir -p "$cache"
    exec 8>"$image.lock"
    flock 8
    if [ ! -f "$image" ]; then
        echo "building the $release container root (once): $image"
        rm -rf "$image.part" # what an interrupted build left
        if ! timeout 900 mmdebstrap --quiet --variant=minbase --format=tar --include="$packages" \
            "$release" "$image.part" http://deb.debian.org/debian >"$work/mmdebstrap.log" 2>&1; then
            rm -rf "$image.part"
            tail -5 "$work/mmdebstrap.log"
            skip "mmdebstrap failed (no network to the package archive?)"
        fi
        mv "$image.part" "$image"
    fi
    flock -u 8
    root=$work/root-$release
    mkdir -p "$root"
    tar -C "$root" -xf "$image" || { fail "cannot unpack $image"; exit 1; }
    cp "$deb" "$upgrade_deb" "$cloud_deb" "$root/root/"
    local i
    for i in "${!earlier_debs[@]}"; do
        cp "${earlier_debs[$i]}" "$root/root/earlier-$i.deb"
    done
    # A container has no DMI of its own (and this host may have none either): the
    # agent reads a fixture machine instead, whose serial number and UUID the
    # service requires. Everything else is the container's own.
    mkdir -p "$root/var/lib/vorn-test" "$root/etc/systemd/system/vorn.service.d"
    cp -a "$packaging/../tests/data/machines/workstation" "$root/var/lib/vorn-test/machine"
    printf '[Service]\nEnvironment=VORN_SYSROOT=/var/lib/vorn-test/machine\n' \
        >"$root/etc/systemd/system/vorn.service.d/test-machine.conf"
    # No other console: keep the boot quiet and quick.
    ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
    ln -sf /dev/null "$root/etc/systemd/system/getty@.service"
}

# --- boot ------------------------------------------------------------------------
# Not under systemd here, nspawn is told not to register with machined nor to
# make a scope (--register=no --keep-unit); the container gets cgroups of its
# own, where systemd inside may create its tree. nspawn_extra holds further
# options of nspawn (binds). A root that booted before must boot again ("again"):
# then not booting is a failure, not a reason to skip.
nspawn_extra=()
boot() {
    local again=${1:-}
    rm -f "$work/cgroups"
    (
        name=vorn-test-$BASHPID
        for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
            if [ -d "$hierarchy" ] && [ -w "$hierarchy" ] && [ -f "$hierarchy/cgroup.procs" ] &&
                mkdir "$hierarchy/$name" 2>/dev/null; then
                echo "$BASHPID" >"$hierarchy/$name/cgroup.procs" 2>/dev/null
                echo "$hierarchy/$name" >>"$work/cgroups"
            fi
        done
        exec systemd-nspawn --quiet -D "$root" -b --private-network --register=no --keep-unit \
            --machine="$name" "${nspawn_extra[@]}" >>"$work/console.log" 2>&1 </dev/null
    ) &
    nspawn_pid=$!
    # Filled by the subshell before exec; read for the clean-up.
    sleep 0.2
    [ -f "$work/cgroups" ] && mapfile -t cgroups <"$work/cgroups"

    leader=
    for _ in $(seq 300); do
        leader=$(pgrep -P "$nspawn_pid" | head -1)
        [ -n "$leader" ] && [ "$(cat /proc/"$leader"/comm 2>/dev/null)" = systemd ] && break
        kill -0 "$nspawn_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$leader" ] || [ "$(cat /proc/"$leader"/comm 2>/dev/null)" != systemd ]; then
        tail -20 "$work/console.log"
        [ -n "$again" ] && { fail "the container did not boot again"; exit 1; }
        skip "the container did not boot systemd here"
    fi
    # Until systemd's own bus is up, systemctl cannot even ask; how it says so
    # differs between releases ("Failed to connect to bus" in 252, "Failed to
    # connect to system scope bus" in 257), so anything but a state is retried.
    local state
    for _ in $(seq 90); do
        state=$(inside timeout 90 systemctl is-system-running --wait 2>&1)
        case "$state" in
        initializing | starting | running | degraded | maintenance | stopping | offline) break ;;
        esac
        sleep 1
    done
    case "$state" in
    running | degraded) ;;
    *)
        tail -20 "$work/console.log"
        [ -n "$again" ] && { fail "systemd did not finish booting again ($state)"; exit 1; }
        skip "systemd inside the container did not finish booting ($state)"
        ;;
    esac
    if [ "$state" = degraded ]; then
        echo "note: the container booted degraded: $(inside systemctl --failed --no-legend --plain)"
    fi
}

# A command inside the container, as root there.
inside() {
    nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# The checks ---------------------------------------------------------------------
no_failed_units() {
    local failed
    failed=$(inside systemctl --failed --no-legend --plain 2>&1)
    [ -z "$failed" ] || fail "$1: systemctl --failed lists: $failed"
}
status_line() {
    inside systemctl show -p StatusText --value vorn.service
}
# vornctl refresh, which must be answered with $2 (an outcome name).
refresh_answers() {
    local out
    out=$(inside timeout 40 vornctl refresh --timeout 30 2>"$work/vornctl.err")
    [ "$out" = "$2" ] ||
        fail "$1: vornctl refresh printed '$out' ($(cat "$work/vornctl.err")), expected '$2'"
}
socket_healthy() {
    local result
    result=$(inside systemctl show -p Result --value vorn.socket)
    [ "$result" = success ] || fail "$1: vorn.socket Result=$result"
    inside systemctl --quiet is-active vorn.socket || fail "$1: vorn.socket not active"
}
write_bootstrap() { # URL
    printf '{"id": {"business_id": "b-1", "installer_key": "k-1", "url": "%s"}}\n' "$1" |
        inside tee /etc/vorn/bs.json >/dev/null
}

vorn_id() {
    inside vornctl status 2>/dev/null | sed -n 's/^vorn id: *//p'
}

# Install, activation, the status line, stop/start/restart, reinstall,
# upgrade, remove + install, purge.
check_lifecycle() {
    inside dpkg -i /root/$(basename "$cloud_deb") /root/$(basename "$deb") >"$work/install.log" 2>&1 ||
        { cat "$work/install.log"; fail "install failed"; }
    # For the record: the sandbox as this systemd scores it.
    echo "note: $(inside systemd-analyze security vorn.service 2>/dev/null | tail -1)"
    inside systemctl --quiet is-enabled vorn.socket || fail "install: vorn.socket not enabled"
    inside systemctl --quiet is-enabled vorn.service || fail "install: vorn.service not enabled"
    inside systemctl --quiet is-active vorn.service && fail "install: agent started without business data"
    
    # Activation by the first datagram, with the configuration still empty.
    refresh_answers "activation" comm-error
    status=$(status_line)
    [ "$status" = "no identity: configuration missing: /etc/vorn/bs.json has an empty business_id" ] ||
        fail "missing configuration: status '$status'"
    inside journalctl -u vorn.service -o cat | grep -qx "$status" ||
        fail "missing configuration: the journal has no line '$status'"
    
    # The reference service, once with a certificate nobody trusts and once with
    # one from a CA the machine trusts.
    inside vorn-cloud --generate-cert /root/certs >/dev/null || fail "vorn-cloud --generate-cert failed"
    inside cp /root/certs/ca.pem /usr/local/share/ca-certificates/vorn-test.crt
    inside update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates failed"
    inside systemd-run --quiet --unit=cloud-untrusted vorn-cloud --no-stdin --port 8444 \
        --cert /root/certs/untrusted.pem --key /root/certs/untrusted.key
    inside systemd-run --quiet --unit=cloud vorn-cloud --no-stdin --port 8443 \
        --cert /root/certs/server.pem --key /root/certs/server.key
    sleep 1
    
    write_bootstrap https://127.0.0.1:8444/v1/identity
    refresh_answers "untrusted certificate" comm-error
    status=$(status_line)
    [[ "$status" == "no identity: certificate of 127.0.0.1 not trusted: "* ]] ||
        fail "untrusted certificate: status '$status'"
    inside journalctl -u vorn.service -o cat | grep -qxF "$status" ||
        fail "untrusted certificate: the journal has no line '$status'"
    
    write_bootstrap https://127.0.0.1:8443/v1/identity
    refresh_answers "working service" success
    status=$(status_line)
    if [ "$status" != "identity held" ]; then
        fail "working service: status '$status'"
        inside grep -E 'S: (error|warning)' /var/lib/vorn/vornagent.log | tail -15
    fi
    inside journalctl -u vorn.service -o cat | grep -qx "identity held" ||
        fail "working service: the journal has no line 'identity held'"
    
    # Stop, start, restart: answered every time, on the one socket systemd keeps.
    for round in 1 2 3; do
        inside systemctl stop vorn.service
        socket_healthy "stop $round"
        refresh_answers "after stop $round (socket activation)" success
        inside systemctl restart vorn.service
        refresh_answers "after restart $round" success
        inside systemctl start vorn.service
        refresh_answers "after start $round" success
    done
    socket_healthy "stop/start/restart"
    no_failed_units "stop/start/restart"
    
    # Reinstall, then upgrade: the agent is restarted with the package's binary.
    pid_before=$(inside systemctl show -p MainPID --value vorn.service)
    inside dpkg -i /root/$(basename "$deb") >"$work/reinstall.log" 2>&1 ||
        { cat "$work/reinstall.log"; fail "reinstall failed"; }
    refresh_answers "reinstall" success
    inside dpkg -i /root/$(basename "$upgrade_deb") >"$work/upgrade.log" 2>&1 ||
        { cat "$work/upgrade.log"; fail "upgrade failed"; }
    pid_after=$(inside systemctl show -p MainPID --value vorn.service)
    [ "$pid_after" != 0 ] && [ "$pid_after" != "$pid_before" ] ||
        fail "upgrade: the agent was not restarted (MainPID $pid_before -> $pid_after)"
    refresh_answers "upgrade" success
    socket_healthy "reinstall/upgrade"
    
    # Remove + install: enabled and running again, the identity kept.
    inside dpkg -r vorn >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove failed"; }
    no_failed_units "remove"
    inside dpkg -i /root/$(basename "$upgrade_deb") >"$work/install2.log" 2>&1 ||
        { cat "$work/install2.log"; fail "install after remove failed"; }
    inside systemctl --quiet is-enabled vorn.service || fail "remove + install: vorn.service not enabled"
    inside systemctl --quiet is-active vorn.service || fail "remove + install: vorn.service not running"
    refresh_answers "remove + install" success
    status=$(status_line)
    [ "$status" = "identity held" ] || fail "remove + install: status '$status'"
    
    # Purge: nothing left failed or not-found.
    inside dpkg -P vorn >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge failed"; }
    no_failed_units "purge"
    inside test -e /var/lib/vorn && fail "purge: /var/lib/vorn still there"
    state=$(inside systemctl is-system-running 2>&1)
    [ "$state" = running ] || fail "purge: the system is '$state'"
}

# A client asking in a loop over one channel until /run/loop.stop exists; a
# line per request: exit status, then what vornctl printed.
cat >"$work/loop.sh" <<'LOOP'
#!/bin/sh
channel=$1
rm -f "/run/loop.$channel"
while [ ! -e /run/loop.stop ]; do
    if [ "$channel" = udp ]; then
        # Longer than the agent's refresh spacing (10 s), which may hold a
        # request that comes just after an exchange.
        # An earlier release's vornctl asks only over the port and knows no
        # --udp; the package installed at this moment decides.
        udp=--udp
        vornctl refresh --help 2>&1 | grep -q -e --udp || udp=
        out=$(timeout 20 vornctl refresh $udp --timeout 15 2>&1)
    else
        out=$(timeout 20 vornctl refresh --timeout 15 2>&1)
    fi
    echo "$? $out" | tr '\n' ' ' >>"/run/loop.$channel"
    echo >>"/run/loop.$channel"
    sleep 0.1
done
LOOP

# Upgrade from an earlier package ($1 in the container) to this build, with
# the earlier agent running and clients asking all the while.
check_upgrade_from() { # DEB NAME
    local earlier=$1 name=$2 id_before id_after unix_pids lines
    inside dpkg -P vorn >/dev/null 2>&1
    inside dpkg -i "$earlier" >"$work/earlier.log" 2>&1 ||
        { cat "$work/earlier.log"; fail "$name: installing the earlier package failed"; return; }
    write_bootstrap https://127.0.0.1:8443/v1/identity
    inside systemctl start vorn.service
    refresh_answers "$name: earlier agent" success
    id_before=$(vorn_id)
    [ -n "$id_before" ] || fail "$name: no VORN id before the upgrade"

    cp "$work/loop.sh" "$root/root/loop.sh"
    inside rm -f /run/loop.stop
    inside sh /root/loop.sh unix &
    unix_pids=$!
    inside sh /root/loop.sh udp &
    unix_pids="$unix_pids $!"
    sleep 2
    inside dpkg -i /root/$(basename "$deb") >"$work/upgrade-$name.log" 2>&1 ||
        { cat "$work/upgrade-$name.log"; fail "$name: upgrade failed"; }
    sleep 3
    inside touch /run/loop.stop
    # shellcheck disable=SC2086
    wait $unix_pids

    # Unix socket: every request answered, refused at once, or told within
    # its time-out that no answer came (the one the stopping agent held);
    # none hung. The earlier package's vornctl asks over the port.
    lines=$(inside cat /run/loop.unix)
    [ -n "$lines" ] || fail "$name: the Unix-socket client asked nothing"
    grep -v '^0 success' <<<"$lines" | grep -v '^5 vornctl refresh: no agent is listening' |
        grep -v '^5 vornctl refresh: no answer from the agent within' |
        grep . && fail "$name: Unix-socket requests not answered (above)"
    [ "$(grep -c '^5 vornctl refresh: no answer' <<<"$lines")" -le 1 ] ||
        fail "$name: more than the request held at the switch went unanswered: $lines"
    # UDP: at most the datagram in flight at the switch goes unanswered.
    local lost
    lost=$(inside cat /run/loop.udp | grep -c -e 'no answer from' -e '^124 ')
    [ "$lost" -le 1 ] || fail "$name: $lost datagrams unanswered during the upgrade"
    echo "note: $name: Unix $(grep -c '^0 success' <<<"$lines")/$(wc -l <<<"$lines") answered" \
        "with success, UDP $(inside grep -c '^0 success' /run/loop.udp)/$(inside cat /run/loop.udp | wc -l)" \
        "($lost lost)"

    # Both channels serve the new agent, and the port outlives a stop.
    [ "$(inside timeout 20 vornctl refresh --udp --timeout 15 2>/dev/null)" = success ] ||
        fail "$name: no answer over UDP after the upgrade"
    refresh_answers "$name: after the upgrade" success
    inside systemctl stop vorn.service
    socket_healthy "$name: stop after the upgrade"
    [ "$(inside timeout 20 vornctl refresh --udp --timeout 15 2>/dev/null)" = success ] ||
        fail "$name: no answer over UDP after a stop (socket activation)"
    id_after=$(vorn_id)
    [ "$id_after" = "$id_before" ] || fail "$name: VORN id changed: '$id_before' -> '$id_after'"
    no_failed_units "$name"
}

# --- every release -----------------------------------------------------------------
for release in ${VORN_SYSTEMD_RELEASES-bookworm trixie}; do
    started=$SECONDS
    failed_before=$failures
    prepare_root "$release"
    boot
    echo "note: $release: systemd $(inside systemctl --version | head -1 | cut -d' ' -f2) booted"
    check_lifecycle
    # The earlier packages were built for Debian 12 only (they depend on its
    # TPM libraries, which Debian 13 renamed): a fleet upgrades them there.
    [ "$release" = bookworm ] && for i in "${!earlier_debs[@]}"; do
        check_upgrade_from "/root/earlier-$i.deb" \
            "$release upgrade from $(basename "$(dirname "${earlier_debs[$i]}")" | cut -c1-7)"
    done
    if [ "$failures" -ne "$failed_before" ]; then
        echo "--- $release: journal of vorn.service"
        inside journalctl -u vorn.service -u vorn.socket --no-pager -o short-precise | tail -40
    fi
    power_off
    rm -rf "$root"
    echo "note: $release: $((SECONDS - started)) s"
done

# --- the distribution upgrade 12 -> 13 ------------------------------------------------
# A command inside the container that reaches the package archive: the
# container's mounts and processes, this host's network (the container has
# none of its own, so that its port 60110 is private).
online() {
    nsenter --target "$leader" --mount --uts --ipc --pid --cgroup -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# apt as an unattended administrator runs it: the configuration files an
# administrator changed are kept, the ones nobody changed follow the package.
apt_options=(-y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
# apt-get update with the indexes of RELEASE's last run put back first, so that
# an unchanged archive answers "Hit" and nothing is downloaded again.
apt_update() { # RELEASE
    local lists=$cache/apt-lists-$1
    mkdir -p "$lists"
    cp -a "$lists/." "$root/var/lib/apt/lists/"
    online apt-get -q update >"$work/apt-update-$1.log" 2>&1 || return 1
    grep -q '^[WE]:' "$work/apt-update-$1.log" && return 1
    rm -rf "$lists"
    cp -a "$root/var/lib/apt/lists" "$lists"
    rm -rf "$lists/partial" "$lists/lock"
}
# The package DEB with its version changed to VERSION, as OUT.
reversion() { # DEB VERSION OUT
    local unpacked=$work/reversion
    rm -rf "$unpacked"
    dpkg-deb -R "$1" "$unpacked"
    sed -i "s/^Version: .*/Version: $2/" "$unpacked/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$unpacked" "$3" >/dev/null
}
package_state() { # PACKAGE -> "ii VERSION" when installed
    inside dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$1" 2>/dev/null
}

check_distupgrade() {
    local started=$SECONDS phase trixie_dir bookworm_version trixie_version id_before id_after repo
    bookworm_version=${version}~deb12
    trixie_version=${version}~deb13

    # The repository of each release's build. This build serves as the Debian
    # 12 one (it was built here, on Debian 12, for this release's libraries);
    # the Debian 13 build is scripts/package's, with its own repository index.
    command -v dpkg-scanpackages >/dev/null 2>&1 ||
        { echo "SKIP (part): no distribution upgrade: dpkg-scanpackages is not installed"; return; }
    trixie_dir=$("$packaging/tests/release_package.sh" trixie) || {
        [ $? -eq 77 ] && { echo "SKIP (part): no distribution upgrade: no Debian 13 build here"; return; }
        fail "distribution upgrade: cannot build the Debian 13 packages"
        return
    }
    echo "note: distribution upgrade: the Debian 13 packages took $((SECONDS - started)) s (cached: $trixie_dir)"
    [ -f "$trixie_dir/vorn_${trixie_version}_${arch}.deb" ] || {
        fail "distribution upgrade: no vorn $trixie_version in $trixie_dir: $(ls "$trixie_dir")"
        return
    }

    # The archive's cache and indexes are shared with any other run of this
    # test: one distribution upgrade at a time (the lock goes with the process).
    exec 7>"$cache/distupgrade.lock"
    flock 7
    prepare_root bookworm
    repo=$root/srv/vorn
    mkdir -p "$repo/bookworm" "$repo/trixie"
    reversion "$deb" "$bookworm_version" "$repo/bookworm/vorn_${bookworm_version}_${arch}.deb"
    reversion "$cloud_deb" "$bookworm_version" "$repo/bookworm/vorn-cloud_${bookworm_version}_${arch}.deb"
    (cd "$repo/bookworm" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
    cp "$trixie_dir"/*.deb "$trixie_dir"/Packages* "$trixie_dir"/Release "$repo/trixie/"
    printf 'deb [trusted=yes] file:/srv/vorn/bookworm ./\n' >"$root/etc/apt/sources.list.d/vorn.list"
    # The reference service as a unit of its own, with its devices in a file:
    # it comes back after the reboot knowing the machine.
    cat >"$root/etc/systemd/system/vorn-test-cloud.service" <<'UNIT'
[Unit]
Description=reference identity service of the test
[Service]
ExecStart=/usr/bin/vorn-cloud --no-stdin --port 8443 --cert /root/certs/server.pem --key /root/certs/server.key --db /root/cloud.db
[Install]
WantedBy=multi-user.target
UNIT
    # Name resolution for apt, which reaches the archive over this host's network.
    rm -f "$root/etc/resolv.conf"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
    mkdir -p "$cache/apt-archives"
    nspawn_extra=(--bind="$cache/apt-archives:/var/cache/apt/archives")
    boot

    # Debian 12 with vorn from the repository, holding an identity.
    if ! apt_update bookworm; then
        tail -5 "$work/apt-update-bookworm.log"
        echo "SKIP (part): no distribution upgrade: apt cannot reach the package archive"
        power_off
        return
    fi
    inside env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install vorn vorn-cloud \
        >"$work/apt-install.log" 2>&1 || { cat "$work/apt-install.log"; fail "distribution upgrade: apt install failed"; }
    [ "$(package_state vorn)" = "ii $bookworm_version" ] ||
        fail "distribution upgrade: before it, vorn is '$(package_state vorn)', not $bookworm_version"
    inside vorn-cloud --generate-cert /root/certs >/dev/null || fail "vorn-cloud --generate-cert failed"
    inside cp /root/certs/ca.pem /usr/local/share/ca-certificates/vorn-test.crt
    inside update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates failed"
    inside systemctl enable --quiet --now vorn-test-cloud.service
    sleep 1
    write_bootstrap https://127.0.0.1:8443/v1/identity
    refresh_answers "distribution upgrade: before it" success
    id_before=$(vorn_id)
    [ -n "$id_before" ] || fail "distribution upgrade: no VORN id before it"

    # The administrator's steps: the sources to trixie, vorn's to its Debian 13
    # build, full-upgrade, the cleanup of obsolete packages. The archive's
    # packages are fetched first over this host's network (into the cache);
    # the upgrade itself runs inside, offline.
    phase=$SECONDS
    inside sed -i 's/\bbookworm\b/trixie/g' /etc/apt/sources.list
    printf 'deb [trusted=yes] file:/srv/vorn/trixie ./\n' >"$root/etc/apt/sources.list.d/vorn.list"
    if ! apt_update trixie; then
        grep -E '^[WE]:' -A3 "$work/apt-update-trixie.log" | head -20
        fail "distribution upgrade: apt update for trixie failed"
        power_off
        return
    fi
    online apt-get "${apt_options[@]}" --download-only full-upgrade >"$work/apt-download.log" 2>&1 ||
        { tail -20 "$work/apt-download.log"; fail "distribution upgrade: downloading trixie failed"; power_off; return; }
    echo "note: distribution upgrade: $(grep -c '^Get:[0-9]* http' "$work/apt-download.log") packages downloaded," \
        "$(grep -o '^Fetched .*' "$work/apt-download.log" || echo 'nothing fetched'), in $((SECONDS - phase)) s"
    phase=$SECONDS
    inside env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" full-upgrade \
        >"$work/apt-full-upgrade.log" 2>&1 ||
        { tail -30 "$work/apt-full-upgrade.log"; fail "distribution upgrade: apt full-upgrade failed"; }
    inside env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" purge '~o' \
        >"$work/apt-purge.log" 2>&1 || { tail -30 "$work/apt-purge.log"; fail "distribution upgrade: apt purge '~o' failed"; }
    [ "$(package_state vorn)" = "ii $trixie_version" ] ||
        fail "distribution upgrade: after the upgrade and the cleanup vorn is '$(package_state vorn)'"
    # What the archive no longer offers leaves the cache.
    inside apt-get -q autoclean >/dev/null 2>&1
    echo "note: distribution upgrade: full-upgrade and purge '~o' took $((SECONDS - phase)) s"

    # Reboot into Debian 13.
    phase=$SECONDS
    power_off
    boot again
    echo "note: distribution upgrade: rebooted into $(inside sh -c '. /etc/os-release; echo $PRETTY_NAME')," \
        "systemd $(inside systemctl --version | head -1 | cut -d' ' -f2), in $((SECONDS - phase)) s"
    inside sh -c '. /etc/os-release; [ "$VERSION_ID" = 13 ]' || fail "distribution upgrade: not Debian 13 after it"
    [ "$(package_state vorn)" = "ii $trixie_version" ] ||
        fail "distribution upgrade: after it, vorn is '$(package_state vorn)', not $trixie_version"
    inside test -d /var/lib/vorn || fail "distribution upgrade: /var/lib/vorn is gone"
    id_after=$(vorn_id)
    [ "$id_after" = "$id_before" ] || fail "distribution upgrade: VORN id changed: '$id_before' -> '$id_after'"
    no_failed_units "distribution upgrade: after the reboot"
    for _ in $(seq 50); do
        inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/8443' 2>/dev/null && break
        sleep 0.2
    done
    refresh_answers "distribution upgrade: after the reboot" success
    [ "$(status_line)" = "identity held" ] || fail "distribution upgrade: status '$(status_line)'"
    [ "$(vorn_id)" = "$id_before" ] || fail "distribution upgrade: VORN id changed at the refresh"
    power_off
    nspawn_extra=()
    rm -rf "$root"
    flock -u 7
    echo "note: distribution upgrade: $((SECONDS - started)) s in all"
}
if [ "${VORN_SYSTEMD_DISTUPGRADE:-1}" != 0 ]; then
    failed_before=$failures
    check_distupgrade
    if [ "$failures" -ne "$failed_before" ] && [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
        echo "--- distribution upgrade: journal of vorn.service"
        inside journalctl -u vorn.service -u vorn.socket --no-pager -o short-precise | tail -40
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "systemd: all checks passed"
