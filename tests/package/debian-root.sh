# Shared by the package and systemd tests (sourced): their messages, the package under test, a
# pristine Debian 12 minbase root made with debootstrap once and kept as a tar file, and the
# Debian mirror to take it from.

readonly SKIP=77
readonly SUITE=bookworm

# What the caller sets before using the helpers below: test_name, started (date +%s),
# source_dir and logs.
say() { echo "$test_name [$(($(date +%s) - started)) s]: $*"; }
skip() {
    echo "SKIP: $*"
    exit "$SKIP"
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Sets deb: the package to test, built with `make package` unless TESSAD_DEB names one.
build_package() {
    if [ -n "${TESSAD_DEB:-}" ]; then
        deb=$TESSAD_DEB
    else
        say "building the package (make package)"
        make -C "$source_dir" package >"$logs/make-package.log" 2>&1 ||
            fail "make package failed: $(tail -n 20 "$logs/make-package.log")"
        # The newest, should an older version's package still lie there.
        deb=$(find "$source_dir/build-package" -maxdepth 1 -name 'tessad_*.deb' -printf '%T@ %p\n' |
            sort -n | tail -n 1 | cut -d ' ' -f 2-)
    fi
    [ -f "$deb" ] || fail "no package at $deb"
    say "package $deb"
}

# The Debian mirror the host's apt uses (deb822 or one-line sources), so that a host that can
# reach only its mirror can run the tests.
host_mirror() {
    local url
    url=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -E '^[[:space:]]*(URIs:|deb[[:space:]])' |
        grep -oE 'https?://[^[:space:]]+' | grep -v security | grep -E '/debian/?$' |
        head -n 1 || true)
    echo "${url:-http://deb.debian.org/debian}"
}
mirror=${TESSAD_DEBIAN_MIRROR:-$(host_mirror)}
readonly mirror

mounted_below() {
    awk -v prefix="$1/" 'index($2 "/", prefix) == 1 { print $2 }' /proc/mounts
}

# Removes the test's root ($root), which must have nothing mounted below it any more.
remove_root() {
    [ -z "$(mounted_below "$root")" ] || fail "$root still has mounts: $(mounted_below "$root")"
    rm -rf "$root"
}

# The end of a test's clean-up: says where a failed run left its logs and root, and exits with
# the test's status.
exit_with() {
    local status=$1
    if [ "$status" -ne 0 ] && [ "$status" -ne "$SKIP" ]; then
        echo "$test_name: failed; logs in $logs, the root is kept in $root" >&2
    fi
    exit "$status"
}

# unpack_base_root ROOT BASE_TAR LOG: ROOT (absent) becomes a fresh minbase root with apt
# pointed at the mirror. A base tar older than 30 days is made anew.
unpack_base_root() {
    local target=$1 tar_file=$2 log_file=$3
    mkdir -p "$(dirname "$tar_file")"
    if [ -f "$tar_file" ] && [ -z "$(find "$tar_file" -mtime +30)" ]; then
        say "unpacking the cached $SUITE base system"
        mkdir -p "$target"
        tar -C "$target" --numeric-owner -xpf "$tar_file"
    else
        say "downloading a minimal $SUITE from $mirror (once; cached in $tar_file)"
        debootstrap --variant=minbase "$SUITE" "$target" "$mirror" >"$log_file" 2>&1 ||
            fail "debootstrap failed: $(tail -n 20 "$log_file")"
        rm -f "$target"/var/cache/apt/archives/*.deb
        # A name of its own, so that a test running beside this one never unpacks half a file.
        tar -C "$target" --numeric-owner -cpf "$tar_file.$$" . && mv "$tar_file.$$" "$tar_file"
    fi
    printf 'deb %s %s main\ndeb %s %s-updates main\n' "$mirror" "$SUITE" "$mirror" "$SUITE" \
        >"$target/etc/apt/sources.list"
    cp /etc/resolv.conf "$target/etc/resolv.conf"
}
