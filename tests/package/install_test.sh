#!/bin/bash
# Checks the tessad Debian package with lintian and hardening-check, installs it into a fresh
# Debian 12 root, sets a repository and runs the service from the installed paths, fetches
# resources through it, builds and runs the documentation's client examples against it from the
# client packages, then purges the packages and checks that nothing they, the service or
# tessactl created is left behind.
#
# Usage: install_test.sh SOURCE_DIR WORK_DIR
#   TESSAD_DEB=/path/to.deb  test that package instead of building one with `make package`
#   TESSAD_DEBIAN_MIRROR=URL use that mirror instead of the one the host's apt uses
#
# WORK_DIR keeps the pristine base system (cache/) between runs, so only the first run
# downloads it; the dependencies apt downloaded are kept there too.
set -euo pipefail


source_dir=$(cd "$1" && pwd)
# shellcheck source=tests/package/debian-root.sh
source "$source_dir/tests/package/debian-root.sh"
# shellcheck source=tests/package/client_packages.sh
source "$source_dir/tests/package/client_packages.sh"
work_dir=$2
started=$(date +%s)
test_name="package test"


# Every check that decides a skip comes before anything is built or downloaded.
[ "$(id -u)" -eq 0 ] || skip "the package test needs root (debootstrap, chroot, mount)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps)"
command -v chroot >/dev/null || skip "chroot is not available"
for tool in lintian hardening-check; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done
chroot / true 2>/dev/null || skip "chroot is not permitted here"

mkdir -p "$work_dir/cache/apt-archives" "$work_dir/cache/apt-lists"
work_dir=$(cd "$work_dir" && pwd)
readonly root=$work_dir/root
readonly base_tar=$work_dir/cache/$SUITE-minbase.tar
readonly logs=$work_dir/logs

service_pid=""
cleanup() {
    local status=$?
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    if [ -d "$root" ]; then
        local mount_point
        for mount_point in $(mounted_below "$root" | sort -r); do
            umount "$mount_point" 2>/dev/null || umount -l "$mount_point" || true
        done
        # Dependencies and package lists for the next run.
        cp -a "$root"/var/cache/apt/archives/*.deb "$work_dir/cache/apt-archives/" 2>/dev/null ||
            true
        cp -a "$root"/var/lib/apt/lists/*_dists_* "$work_dir/cache/apt-lists/" 2>/dev/null ||
            true
    fi
    exit_with "$status"
}
trap cleanup EXIT

# The root the package goes into: its own process environment, nothing inherited from the host.
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

# Debian's own checks on the package as built: no error or warning from lintian (its
# informational tags are printed), and every binary hardened.
check_package() {
    lintian --fail-on error,warning --display-info "$deb" >"$logs/lintian.log" 2>&1 ||
        fail "lintian rejects the package: $(cat "$logs/lintian.log")"
    sed 's/^/  lintian: /' "$logs/lintian.log"
    local unpacked=$work_dir/unpacked binary
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked"
    # Control-flow protection is compiled in (endbr64 everywhere), but hardening-check looks for
    # the linker's IBT/SHSTK note, which the linker drops unless every object linked carries
    # it, and some object linked into these binaries does not. The other checks must say yes.
    for binary in "$unpacked"/usr/sbin/*; do
        hardening-check --nocfprotection "$binary" >"$logs/hardening.log" 2>&1 ||
            fail "$binary is not fully hardened: $(cat "$logs/hardening.log")"
    done
    rm -rf "$unpacked"
    say "lintian and hardening-check pass"
}

prepare_root() {
    remove_root
    unpack_base_root "$root" "$base_tar" "$logs/debootstrap.log"
    # No service starts inside the root behind the test's back.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    cp -a "$work_dir"/cache/apt-archives/. "$root/var/cache/apt/archives/"
    cp -a "$work_dir"/cache/apt-lists/. "$root/var/lib/apt/lists/"
    mount -t proc proc "$root/proc" || skip "cannot mount /proc in the root here"
}

# Every path in the root, less what package management itself keeps.
list_files() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/lib/dpkg -o \
        -path ./var/lib/apt -o -path ./var/cache/apt -o -path ./var/log/apt -o \
        -path ./var/log/dpkg.log -o -path ./var/cache/debconf -o -path ./var/cache/ldconfig \) \
        -prune -o -printf '%p %M\n' | sort)
}

install_package() {
    say "installing the package's dependencies from $mirror"
    in_root apt-get update -q >"$logs/apt-update.log" 2>&1 ||
        fail "apt-get update failed: $(tail -n 20 "$logs/apt-update.log")"
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    in_root apt-get satisfy -y -q --no-install-recommends "$depends, logrotate, $client_depends" \
        >"$logs/apt-dependencies.log" 2>&1 ||
        fail "installing the dependencies failed: $(tail -n 20 "$logs/apt-dependencies.log")"
    list_files >"$logs/files-before.txt"

    say "installing the package"
    cp "$deb" "$root/tmp/tessad.deb"
    in_root apt-get install -y -q /tmp/tessad.deb >"$logs/apt-install.log" 2>&1 ||
        fail "apt-get install failed: $(tail -n 20 "$logs/apt-install.log")"
}

check_installed_files() {
    local path
    for path in /usr/sbin/tessad /usr/sbin/tessactl; do
        [ -x "$root$path" ] || fail "$path is not installed"
    done
    [ -x "$root/usr/libexec/tessad/write-metrics" ] ||
        fail "/usr/libexec/tessad/write-metrics is not installed"
    for path in /lib/systemd/system/tessad.service /lib/systemd/system/tessad.socket \
        /lib/systemd/system/tessad-metrics.service /lib/systemd/system/tessad-metrics.timer \
        /usr/share/bash-completion/completions/tessactl \
        /usr/share/bash-completion/completions/tessad \
        /etc/logrotate.d/tessad /usr/share/doc/tessad/copyright \
        /usr/share/doc/tessad/README.md /usr/share/doc/tessad/operator-guide.md; do
        [ -f "$root$path" ] || fail "$path is not installed"
    done
    gzip -t "$root/usr/share/doc/tessad/changelog.Debian.gz" ||
        fail "/usr/share/doc/tessad/changelog.Debian.gz is not a gzip file"
    for path in /usr/share/man/man8/tessad.8.gz /usr/share/man/man8/tessactl.8.gz \
        /usr/share/man/man5/tessad.conf.5.gz; do
        gzip -t "$root$path" || fail "$path is not a gzip file"
    done
    cmp "$source_dir/packaging/config.xml" "$root/etc/corvane/tessad/config.xml" ||
        fail "/etc/corvane/tessad/config.xml differs from packaging/config.xml"
    local conffiles
    # shellcheck disable=SC2016 # a dpkg-query field, not a shell variable
    conffiles=$(in_root dpkg-query -W -f '${Conffiles}' tessad)
    for path in /etc/corvane/tessad/config.xml /etc/logrotate.d/tessad; do
        grep -q " $path " <<<"$conffiles" || fail "$path is not a conffile: $conffiles"
    done
    in_root logrotate --debug /etc/logrotate.d/tessad >"$logs/logrotate.log" 2>&1 ||
        fail "logrotate rejects /etc/logrotate.d/tessad: $(cat "$logs/logrotate.log")"
    in_root getent group tessad-clients >/dev/null ||
        fail "the installation did not create the group tessad-clients"
}

check_enabled_not_started() {
    grep -q 'tessactl store set-repository' "$logs/apt-install.log" ||
        fail "the installation did not tell the operator to set the repository"
    grep -q 'systemctl start tessad' "$logs/apt-install.log" ||
        fail "the installation did not tell the operator to start the unit"
    if [ -x "$root/usr/bin/deb-systemd-helper" ]; then
        [ -L "$root/etc/systemd/system/multi-user.target.wants/tessad.service" ] ||
            fail "the service unit is not enabled"
        [ -L "$root/etc/systemd/system/sockets.target.wants/tessad.socket" ] ||
            fail "the socket unit is not enabled"
    else
        say "no deb-systemd-helper in the root: enabling is not checked"
    fi
    if [ -e "$root/run/corvane/tessad.PID" ] || [ -e "$root/run/tessad.sock" ]; then
        fail "the installation started the service"
    fi
}

make_repository() {
    mkdir -p "$root/srv/repository/images/debian-12"
    head -c 300000 /dev/urandom >"$root/srv/repository/images/debian-12/disk.img"
    echo '{"name": "debian-12"}' >"$root/srv/repository/images/debian-12/metadata.json"
}

# Waits (up to a minute) for the service's log line that says it accepts connections.
wait_until_serving() {
    local deadline=$(($(date +%s) + 60))
    until grep -q 'Started named pipe server on /run/tessad.sock' "$logs/tessad.log"; do
        kill -0 "$service_pid" 2>/dev/null ||
            fail "tessad ended during start-up: $(cat "$logs/tessad.log" "$root/var/log/tessad.log" 2>/dev/null)"
        [ "$(date +%s)" -lt "$deadline" ] ||
            fail "tessad did not start serving within 60 s: $(cat "$logs/tessad.log")"
        sleep 0.2
    done
}

# Fetches PATH from the running service and compares it with the repository's FILE.
fetch_and_compare() {
    local path=$1 file=$2
    rm -f "$root/tmp/fetched"
    in_root tessactl get "$path" -o /tmp/fetched --timeout 30 ||
        fail "tessactl get $path exited with $?"
    cmp "$root/srv/repository/$file" "$root/tmp/fetched" || fail "$path arrived with other bytes"
}

run_service() {
    say "setting the repository and starting tessad from the installed paths"
    in_root tessactl store set-repository --url ds:///srv/repository >"$logs/tessactl.log" 2>&1
    in_root tessactl config check >>"$logs/tessactl.log" 2>&1 ||
        fail "tessactl config check refuses: $(cat "$logs/tessactl.log")"
    in_root /usr/sbin/tessad >"$logs/tessad.log" 2>&1 &
    service_pid=$!
    wait_until_serving
    # Started without systemd's socket: the service opens its own to the client group.
    local socket_mode
    socket_mode=$(in_root stat -c '%a %U:%G' /run/tessad.sock)
    [ "$socket_mode" = "660 root:tessad-clients" ] ||
        fail "/run/tessad.sock is $socket_mode, not 660 root:tessad-clients"

    fetch_and_compare /images/debian-12/disk.img images/debian-12/disk.img
    [ -n "$(ls -A "$root/var/cache/corvane/tessa")" ] || fail "the content was not cached"
    # Now from the cache.
    fetch_and_compare /images/debian-12/disk.img images/debian-12/disk.img
    fetch_and_compare /images/debian-12/ images/debian-12/metadata.json
    say "resources fetched and compared"
    check_log_modes
}

# The logs hold client paths.
check_log_modes() {
    local log mode
    for log in /var/log/tessad.log /var/log/tessad-service.log; do
        mode=$(stat -c '%a %U:%G' "$root$log")
        [ "$mode" = "640 root:adm" ] || fail "$log is $mode, not 640 root:adm"
    done
}

# A VM played by tessactl and killed, so that it leaves its directory, configuration, socket
# and registry record behind for the purge to remove.
leave_a_killed_vm() {
    in_root tessactl vm-listen --name leftover >"$logs/vm-listen.log" 2>&1 &
    local listener=$! deadline=$(($(date +%s) + 30))
    until grep -q 'listening on' "$logs/vm-listen.log"; do
        [ "$(date +%s)" -lt "$deadline" ] ||
            fail "tessactl vm-listen did not start: $(cat "$logs/vm-listen.log")"
        sleep 0.2
    done
    kill -KILL "$listener"
    wait "$listener" 2>/dev/null || true
    [ -S "$root/var/lib/corvane/vms/leftover/control.sock" ] ||
        fail "the killed VM left no socket to purge: $(cat "$logs/vm-listen.log")"
}

# prerm stops the service (here through its PID file: no systemd in the root); postrm purge
# removes the cache, the store, the logs and the run-time files.
purge_package() {
    say "purging the package"
    in_root dpkg --purge tessad >"$logs/dpkg-purge.log" 2>&1 ||
        fail "dpkg --purge failed: $(cat "$logs/dpkg-purge.log")"
    local state
    state=$(awk '{ print $3 }' "/proc/$service_pid/stat" 2>/dev/null || echo gone)
    [ "$state" = Z ] || [ "$state" = gone ] || fail "tessad still runs after the package's removal"
    wait "$service_pid" || true
    service_pid=""
    grep -q 'Terminating ...' "$logs/tessad.log" || fail "tessad did not stop in order"

    list_files >"$logs/files-after.txt"
    diff -u "$logs/files-before.txt" "$logs/files-after.txt" >"$logs/files.diff" ||
        fail "the purge left the root changed (- gone, + left behind): $(cat "$logs/files.diff")"
}

mkdir -p "$logs"
build_package
check_package
check_client_packages
prepare_root
make_repository
install_package
check_installed_files
check_enabled_not_started
run_service
run_client_examples
leave_a_killed_vm
purge_client_packages
purge_package
say "passed"
