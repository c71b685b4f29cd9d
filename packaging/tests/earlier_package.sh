#!/usr/bin/env bash
# Builds the packages of an earlier commit of this repository once and caches
# them, so that upgrades from a release a fleet may still run can be tested:
#   earlier_package.sh COMMIT       prints the directory holding its *.deb
# The commit's tree comes from "git archive" (no worktree is registered) and
# is built with its own build scripts, as its release was. Cached under
# $VORN_TEST_CACHE (default /var/cache/vorn-test)/earlier-packages/<commit>/.
# Exit status: 0 built or cached, 1 the build failed, 77 no git history here.
set -euo pipefail

commit=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
cache=${VORN_TEST_CACHE:-/var/cache/vorn-test}/earlier-packages
full=$(git -C "$repo" rev-parse --verify --quiet "$commit^{commit}") || {
    echo "SKIP: commit $commit is not in this clone's history" >&2
    exit 77
}
out=$cache/$full
mkdir -p "$cache"
exec 9>"$cache/$full.lock"
flock 9
if ! ls "$out"/vorn_*.deb >/dev/null 2>&1; then
    src=$(mktemp -d /var/tmp/vorn-earlier.XXXXXX)
    trap 'rm -rf "$src"' EXIT
    git -C "$repo" archive "$full" | tar -x -C "$src"
    echo "building the packages of ${full:0:12} (once): $out" >&2
    # Its own scripts/package: the release build without tests, then cpack.
    (cd "$src" && nice scripts/package --dir build-release) >"$src/package.log" 2>&1 || {
        tail -20 "$src/package.log" >&2
        exit 1
    }
    rm -rf "$out.part"
    mkdir -p "$out.part"
    cp "$src"/build-release/*.deb "$out.part/"
    mv "$out.part" "$out"
fi
echo "$out"
