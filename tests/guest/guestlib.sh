# Sourced by the guest tests: Debian packages of any release and architecture,
# downloaded once into a cache with an apt list of their own (the host's own
# sources and state are neither read nor changed), and unpacked beside it.
#   debian_package CACHE RELEASE ARCH PACKAGE [FOLLOW]
# prints the directory the package is unpacked in. With FOLLOW, PACKAGE is a
# metapackage ("linux-image-arm64") and the package taken is its first
# dependency whose name starts with FOLLOW ("linux-image-6"). Returns 1, with
# the reason on standard error, when the package cannot be had.
# The cache is shared by concurrent test runs: each fill holds a lock.

debian_mirror=${VORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# Runs apt-get/apt-cache against CACHE/apt/RELEASE-ARCH only, bounded in time.
_debian_apt() {
  local state=$1 tool=$2
  shift 2
  timeout 600 "$tool" -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$state/lists" -o Dir::State::Status="$state/status" \
    -o Dir::Cache="$state/cache" -o APT::Architecture="$_debian_arch" \
    -o APT::Architectures="$_debian_arch" -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}

debian_package() {
  local cache=$1 release=$2 arch=$3 package=$4 follow=${5:-}
  local dir=$cache/$release-$arch state=$cache/apt/$release-$arch
  _debian_arch=$arch
  mkdir -p "$dir" "$state/lists/partial" "$state/cache/archives/partial" || return 1
  (
    flock 9
    local marker=$dir/$package.unpacked
    if [ -e "$marker" ] && [ -d "$(cat "$marker")" ]; then
      cat "$marker"
      exit 0
    fi
    if [ ! -s "$state/sources.list" ] || [ -z "$(ls "$state/lists" 2>/dev/null | grep Packages)" ]; then
      echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian_mirror $release main" \
        >"$state/sources.list"
      : >"$state/status"
      _debian_apt "$state" apt-get -qq update >&2 ||
        { echo "cannot read the package lists of $release/$arch from $debian_mirror" >&2; exit 1; }
    fi
    local name=$package
    if [ -n "$follow" ]; then
      name=$(_debian_apt "$state" apt-cache depends "$package" 2>/dev/null |
        awk -v f="$follow" '$1 == "Depends:" && index($2, f) == 1 {print $2; exit}')
      [ -n "$name" ] || { echo "$package of $release/$arch names no $follow* package" >&2; exit 1; }
    fi
    local deb
    deb=$(ls -t "$dir/${name%%:*}"_*.deb 2>/dev/null | head -1)
    if [ -z "$deb" ]; then
      (cd "$dir" && _debian_apt "$state" apt-get -qq download "$name" >&2) ||
        { echo "cannot download $name ($release/$arch)" >&2; exit 1; }
      deb=$(ls -t "$dir/${name%%:*}"_*.deb | head -1)
    fi
    local unpacked=${deb%.deb}
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked" || exit 1
    echo "$unpacked" >"$marker"
    echo "$unpacked"
  ) 9>"$dir/.lock"
}

# Sets kernel (the image), kver (its release) and moddir (its modules: under
# lib/modules in Debian 12, usr/lib/modules in Debian 13) for the kernel
# package unpacked in $1.
kernel_tree() {
  kernel=$(ls "$1"/boot/vmlinuz-* 2>/dev/null | head -1)
  [ -n "$kernel" ] || { echo "no kernel image in $1/boot" >&2; return 1; }
  kver=${kernel##*/vmlinuz-}
  moddir=$1/lib/modules/$kver
  [ -d "$moddir" ] || moddir=$1/usr/lib/modules/$kver
  [ -d "$moddir" ] || { echo "no modules of $kver in $1" >&2; return 1; }
}

# The busybox applets as links beside it, in DIR/bin; LISTER is a busybox this
# machine can run (BUSYBOX itself unless it is another architecture's).
guest_applets() {  # guest_applets DIR BUSYBOX [LISTER]
  mkdir -p "$1/bin"
  cp "$2" "$1/bin/busybox"
  local applet
  for applet in $("${3:-$2}" --list); do
    [ -e "$1/bin/$applet" ] || ln -s busybox "$1/bin/$applet"
  done
}

# Packs an initramfs (gzip'd cpio) into OUT: busybox, INIT as /init, and the
# modules named (with their dependencies, first) of the kernel in $moddir,
# listed in load order in /modules/order. A module the kernel builds in
# (modules.builtin) needs no file; one it has neither way is reported and left
# out. Compressed modules are unpacked, for busybox's insmod takes only plain
# ones. BUSYBOX_LIST is a busybox this machine can run, to list the applets.
pack_initramfs() {  # pack_initramfs DIR BUSYBOX BUSYBOX_LIST INIT OUT MODULE...
  local dir=$1 busybox=$2 lister=$3 init=$4 out=$5 path name
  shift 5
  mkdir -p "$dir"/{bin,proc,sys,dev,newroot,modules}
  guest_applets "$dir" "$busybox" "$lister"
  cp "$init" "$dir/init"
  declare -A module_file=() builtin=() loaded=()
  while IFS= read -r path; do
    name=${path##*/}
    name=${name%%.ko*}
    module_file[${name//-/_}]=$path
  done < <(find "$moddir/kernel" -name '*.ko' -o -name '*.ko.xz')
  while IFS= read -r path; do
    name=${path##*/}
    name=${name%%.ko*}
    builtin[${name//-/_}]=1
  done <"$moddir/modules.builtin"
  local order=()
  _add_module() {
    local name=${1//-/_} dep path
    [ -n "${loaded[$name]:-}" ] && return 0
    loaded[$name]=1
    path=${module_file[$name]:-}
    if [ -z "$path" ]; then
      [ -n "${builtin[$name]:-}" ] || echo "note: $kver has no module $name" >&2
      return 0
    fi
    case $path in
      *.xz) xz -dc "$path" >"$dir/modules/$name.ko" ;;
      *) cp "$path" "$dir/modules/$name.ko" ;;
    esac
    for dep in $(tr '\0' '\n' <"$dir/modules/$name.ko" | sed -n 's/^depends=//p' | head -1 | tr , ' '); do
      _add_module "$dep"
    done
    order+=("$name")
  }
  for name in "$@"; do
    _add_module "$name"
  done
  for name in "${order[@]}"; do
    case $name in
      usb_storage) echo "$name delay_use=0" ;;
      *) echo "$name" ;;
    esac
  done >"$dir/modules/order"
  (cd "$dir" && find . | cpio -o -H newc --quiet | gzip -1 >"$out")
}
