#!/usr/bin/env bash
# Builds this source tree's packages for one Debian release (scripts/package
# --release, in a clean root of that release) once and caches them, so that a
# test needing them pays the build only when the source changed:
#   release_package.sh RELEASE      prints the directory holding its *.deb and
#                                   the flat repository (Packages, Release)
# Cached under $VORN_TEST_CACHE (default /var/cache/vorn-test)/release-packages/
# <release>-<key>/, the key a digest of the tracked files as they are in the
# working tree (staged blobs plus unstaged changes); the tests and the
# documents are left out of it, as they do not go into the packages.
# Exit status: 0 built or cached, 1 the build failed, 77 no git checkout here.
set -euo pipefail

release=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
cache=${VORN_TEST_CACHE:-/var/cache/vorn-test}/release-packages
outside=(':!packaging/tests' ':!*.md')
git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 || {
    echo "SKIP: $repo is not a git checkout" >&2
    exit 77
}
key=$({
    git -C "$repo" ls-files -s -- . "${outside[@]}"
    git -C "$repo" diff --no-ext-diff -- . "${outside[@]}"
} | sha256sum | cut -c1-16)
out=$cache/$release-$key
mkdir -p "$cache"
exec 9>"$out.lock"
flock 9
if ! ls "$out"/vorn_*.deb >/dev/null 2>&1 || [ ! -f "$out/Packages" ]; then
    echo "building the $release packages of this tree (once): $out" >&2
    rm -rf "$out.part"
    log=$(mktemp /var/tmp/vorn-release-package.XXXXXX)
    # scripts/package empties and fills its --dir; a half-built directory never
    # takes the cached name.
    (cd "$repo" && nice scripts/package --release "$release" --dir "$out.part") >"$log" 2>&1 || {
        tail -20 "$log" >&2
        rm -rf "$out.part" "$log"
        exit 1
    }
    rm -f "$log"
    mv "$out.part" "$out"
fi
echo "$out"
