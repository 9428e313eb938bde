#!/bin/bash
# An operator's first day with the Debian package on a real systemd: boots a Debian 12 root in
# a container (systemd-nspawn, which needs no systemd on the host), installs the package there
# and checks each step an operator takes. Every step runs, also after one failed, so that the
# result lists each step's outcome; the test fails when any step did.
#
# Usage: operator_day_test.sh SOURCE_DIR WORK_DIR BASE_CACHE_DIR
#   TESSAD_DEB=/path/to.deb  test that package instead of building one with `make package`
#   TESSAD_DEBIAN_MIRROR=URL use that mirror instead of the one the host's apt uses
#
# BASE_CACHE_DIR holds the package test's pristine base system, which this test shares; WORK_DIR
# keeps that base with systemd and dbus added (cache/), so a warm run downloads nothing.
set -euo pipefail

readonly BOOT_SECONDS=120

source_dir=$(cd "$1" && pwd)
# shellcheck source=tests/package/debian-root.sh
source "$source_dir/tests/package/debian-root.sh"
work_dir=$2
base_cache=$3
started=$(date +%s)
test_name="systemd test"

[ "$(id -u)" -eq 0 ] || skip "the systemd test needs root (debootstrap, systemd-nspawn)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps)"
command -v systemd-nspawn >/dev/null ||
    skip "systemd-nspawn is not installed (systemd-container; scripts/install-deps)"
command -v nsenter >/dev/null || skip "nsenter is not available"

mkdir -p "$work_dir/cache/apt-archives" "$work_dir/logs"
work_dir=$(cd "$work_dir" && pwd)
rm -f "$work_dir"/logs/*
readonly root=$work_dir/root
readonly logs=$work_dir/logs
readonly base_tar=$base_cache/$SUITE-minbase.tar
readonly systemd_tar=$work_dir/cache/$SUITE-systemd.tar

nspawn_pid=""
leader=""
failed_steps=()

stop_container() {
    [ -n "$nspawn_pid" ] || return 0
    # systemd-nspawn turns SIGTERM into an orderly shut-down of the container.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    local deadline=$(($(date +%s) + 30))
    while kill -0 "$nspawn_pid" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do
        sleep 0.2
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=""
}

cleanup() {
    local status=$?
    stop_container
    if [ -d "$root" ]; then
        local mount_point
        for mount_point in $(mounted_below "$root" | sort -r); do
            umount "$mount_point" 2>/dev/null || umount -l "$mount_point" || true
        done
        cp -a "$root"/var/cache/apt/archives/*.deb "$work_dir/cache/apt-archives/" 2>/dev/null ||
            true
    fi
    exit_with "$status"
}
trap cleanup EXIT

# A root that boots: the base system with systemd, dbus and procps (pgrep, kill), cached as a tar file of its own.
prepare_root() {
    remove_root
    if [ -f "$systemd_tar" ] && [ "$systemd_tar" -nt "$base_tar" ]; then
        say "unpacking the cached $SUITE system with systemd"
        mkdir -p "$root"
        tar -C "$root" --numeric-owner -xpf "$systemd_tar"
        return
    fi
    unpack_base_root "$root" "$base_tar" "$logs/debootstrap.log"
    say "adding systemd and dbus to the base system (once; cached in $systemd_tar)"
    cp -a "$work_dir"/cache/apt-archives/. "$root/var/cache/apt/archives/"
    mount -t proc proc "$root/proc"
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends systemd systemd-sysv dbus procps' \
        >"$logs/apt-systemd.log" 2>&1 ||
        fail "installing systemd in the root failed: $(tail -n 20 "$logs/apt-systemd.log")"
    umount "$root/proc"
    cp -a "$root"/var/cache/apt/archives/*.deb "$work_dir/cache/apt-archives/" 2>/dev/null || true
    rm -f "$root"/var/cache/apt/archives/*.deb
    # No login prompt on the container's console.
    ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
    tar -C "$root" --numeric-owner -cpf "$systemd_tar.$$" . && mv "$systemd_tar.$$" "$systemd_tar"
}

in_container() {
    nsenter --target "$leader" --mount --uts --ipc --net --pid --root --wd=/ \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@"
}

boot_container() {
    say "booting the container"
    cp -a "$work_dir"/cache/apt-archives/. "$root/var/cache/apt/archives/"
    systemd-nspawn --quiet --directory="$root" --boot --register=no --keep-unit \
        --machine=tessad-test </dev/null >"$logs/boot.log" 2>&1 &
    nspawn_pid=$!
    local deadline=$(($(date +%s) + BOOT_SECONDS)) state=""
    until [ -n "$leader" ]; do
        kill -0 "$nspawn_pid" 2>/dev/null ||
            skip "the container cannot boot here: $(tail -n 5 "$logs/boot.log")"
        [ "$(date +%s)" -lt "$deadline" ] || skip "the container did not start within $BOOT_SECONDS s"
        leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
        sleep 0.2
    done
    until [ "$state" = running ] || [ "$state" = degraded ]; do
        kill -0 "$nspawn_pid" 2>/dev/null ||
            skip "the container stopped while booting: $(tail -n 5 "$logs/boot.log")"
        [ "$(date +%s)" -lt "$deadline" ] ||
            skip "the container did not finish booting within $BOOT_SECONDS s (state $state)"
        state=$(in_container systemctl is-system-running 2>/dev/null || true)
        sleep 0.5
    done
    say "booted ($state)"
}

# Each step is a function that returns non-zero and says why when the step fails.
run_step() {
    local name=$1
    shift
    if "$@" >"$logs/step.log" 2>&1; then
        say "PASS $name"
    else
        say "FAIL $name: $(tail -n 15 "$logs/step.log")"
        failed_steps+=("$name")
    fi
    cat "$logs/step.log" >>"$logs/steps.log"
}

expect() {
    local what=$1 expected=$2 actual=$3
    [ "$expected" = "$actual" ] || {
        echo "$what: expected \"$expected\", got \"$actual\""
        return 1
    }
}

unit_state() { in_container systemctl is-active tessad.service || true; }
main_pid() { in_container systemctl show --property=MainPID --value tessad.service; }
tessad_processes() { in_container pgrep -x tessad || true; }

# Waits (30 s at most) until the unit is active with a main process other than $1.
wait_active_with_new_pid() {
    local old=$1 deadline=$(($(date +%s) + 30)) pid
    while :; do
        pid=$(main_pid)
        if [ "$(unit_state)" = active ] && [ "$pid" != 0 ] && [ "$pid" != "$old" ]; then
            return 0
        fi
        [ "$(date +%s)" -lt "$deadline" ] || {
            echo "not active again with a new main process: $(unit_state), MainPID $pid (was $old)"
            in_container systemctl status --no-pager tessad.service
            return 1
        }
        sleep 0.2
    done
}

fetch_byte_exact() {
    in_container rm -f /srv/work/fetched
    in_container tessactl get /images/debian-12/disk.img -o /srv/work/fetched --timeout 30 || {
        echo "tessactl get exited with $?"
        return 1
    }
    cmp "$root/srv/repository/images/debian-12/disk.img" "$root/srv/work/fetched"
}

# The container mounts a tmpfs on /tmp, so files shared with it live in /srv/work.
make_repository() {
    mkdir -p "$root/srv/repository/images/debian-12" "$root/srv/work"
    head -c 300000 /dev/urandom >"$root/srv/repository/images/debian-12/disk.img"
    # For the clients that fetch through restarts and upgrades: one transfer long enough to be
    # under way when the service stops, and one small enough to come and go many times.
    mkdir -p "$root/srv/repository/load"
    head -c $((64 << 20)) /dev/urandom >"$root/srv/repository/load/large.img"
    head -c 1024 /dev/urandom >"$root/srv/repository/load/small.img"
    echo '{"name": "debian-12"}' >"$root/srv/repository/images/debian-12/metadata.json"
    # Leads out of the repository: requested, it makes the service log a warning.
    ln -s /etc "$root/srv/repository/escape"
}

step_install() {
    cp "$deb" "$root/srv/work/tessad.deb"
    in_container apt-get update -q >"$logs/apt-update.log" 2>&1 || {
        tail -n 20 "$logs/apt-update.log"
        return 1
    }
    in_container apt-get install -y -q --no-install-recommends /srv/work/tessad.deb \
        >"$logs/apt-install.log" 2>&1 || {
        tail -n 20 "$logs/apt-install.log"
        return 1
    }
    expect "service unit enabled" enabled "$(in_container systemctl is-enabled tessad.service)" &&
        expect "socket unit enabled" enabled "$(in_container systemctl is-enabled tessad.socket)" &&
        expect "service after installation" inactive "$(unit_state)"
}

step_start_skipped_without_repository() {
    in_container systemctl start tessad.service || {
        echo "systemctl start failed ($?) instead of skipping"
        return 1
    }
    expect "condition result" no \
        "$(in_container systemctl show --property=ConditionResult --value tessad.service)" &&
        expect "service state" inactive "$(unit_state)" &&
        expect "tessad processes" "" "$(tessad_processes)"
}

socket_state() { in_container systemctl is-active tessad.socket || true; }
# The container has /run of its own: only it sees the socket file.
socket_file_exists() {
    in_container test -S /run/tessad.sock || {
        echo "no socket file /run/tessad.sock"
        return 1
    }
}

# Neither unit may be left failed: a failed socket unit is what made later starts do nothing.
# (A skipped start leaves the service's result "exec-condition", but not the unit failed.)
expect_nothing_failed() {
    local unit
    for unit in tessad.socket tessad.service; do
        [ "$(in_container systemctl is-failed "$unit" || true)" != failed ] || {
            echo "$unit is failed"
            in_container systemctl status --no-pager "$unit"
            return 1
        }
    done
}

# The socket unit is started as at boot on a host without a repository, and a client connects:
# the start is skipped, the socket unit stops (its queued connection would otherwise start the
# service again and again), and nothing is left failed.
step_connection_without_repository_leaves_no_trap() {
    in_container systemctl start tessad.socket || return 1
    expect "socket state" active "$(socket_state)" || return 1
    # Nothing can answer it: the client gives up or sees the connection closed.
    in_container tessactl get /images/debian-12/disk.img -o /srv/work/none --timeout 5 || true
    local deadline=$(($(date +%s) + 15))
    until [ "$(socket_state)" = inactive ]; do
        [ "$(date +%s)" -lt "$deadline" ] || {
            echo "the socket unit is $(socket_state) 15 s after the connection"
            return 1
        }
        sleep 0.2
    done
    expect "service state" inactive "$(unit_state)" && expect_nothing_failed &&
        expect "tessad processes" "" "$(tessad_processes)"
}

step_set_repository_start_and_get() {
    in_container tessactl store set-repository --url ds:///srv/repository &&
        in_container systemctl start tessad.service &&
        expect "service state" active "$(unit_state)" &&
        expect "socket state" active "$(socket_state)" &&
        socket_file_exists &&
        fetch_byte_exact
}

# More restarts in a minute than any start limit would allow, then a stop and a client's
# connection: it starts the service again, and so does a plain start after another stop.
step_restarts_hit_no_limit() {
    local i
    for i in 1 2 3 4 5 6; do
        in_container systemctl restart tessad.service || {
            echo "restart $i failed ($?)"
            return 1
        }
    done
    in_container systemctl stop tessad.service || return 1
    fetch_byte_exact || return 1
    expect "service state after a connection" active "$(unit_state)" || return 1
    in_container systemctl stop tessad.service || return 1
    in_container systemctl start tessad.service || return 1
    expect "service state after start" active "$(unit_state)" && expect_nothing_failed &&
        socket_file_exists && fetch_byte_exact
}

# "tessactl stop" stops what would bring the service back; a client's connection then finds
# no socket and starts nothing.
step_tessactl_stop_stays_stopped() {
    local output
    output=$(in_container tessactl stop --wait 30) || {
        echo "tessactl stop failed: $output"
        return 1
    }
    echo "$output"
    grep -q 'systemctl stop tessad.socket tessad.service' <<<"$output" || {
        echo "tessactl stop did not say that it stops the socket unit"
        return 1
    }
    ! in_container tessactl get /images/debian-12/disk.img -o /srv/work/none --timeout 3 || {
        echo "a client was served after tessactl stop"
        return 1
    }
    sleep 1
    expect "service state" inactive "$(unit_state)" &&
        expect "socket state" inactive "$(socket_state)" &&
        expect "tessad processes" "" "$(tessad_processes)" && expect_nothing_failed
}

# Waits (10 s at most) until tessad.service's journal has a line matching the extended regular
# expression $1.
journal_shows() {
    local deadline=$(($(date +%s) + 10)) journal
    while :; do
        journal=$(in_container journalctl --no-pager -o cat -u tessad.service || true)
        ! grep -Eq "$1" <<<"$journal" || return 0
        [ "$(date +%s)" -lt "$deadline" ] || {
            echo "journalctl -u tessad has no line matching \"$1\""
            return 1
        }
        sleep 0.5
    done
}

step_good_reload() {
    in_container systemctl reload tessad.service || {
        echo "systemctl reload failed ($?)"
        return 1
    }
    expect "service state" active "$(unit_state)" && fetch_byte_exact
}

step_bad_reload_refused() {
    local pid status=0
    pid=$(main_pid)
    in_container tessactl store set-repository --url ds:///srv/no-such-repository || return 1
    in_container systemctl reload tessad.service || status=$?
    in_container tessactl store set-repository --url ds:///srv/repository || return 1
    [ "$status" -ne 0 ] || {
        echo "systemctl reload succeeded with a repository that does not exist"
        return 1
    }
    # The reload hook says why, where "systemctl status" and the journal show it.
    journal_shows '/srv/no-such-repository/: No such file or directory' &&
        journal_shows 'reload refused, no signal sent' &&
        expect "service state" active "$(unit_state)" &&
        expect "main process" "$pid" "$(main_pid)" &&
        fetch_byte_exact
}

# After a failed step, the service is brought back so that the next steps test their own part.
serve_again() {
    if [ "$(unit_state)" != active ]; then
        say "restarting the service for the next steps"
        in_container systemctl reset-failed tessad.service || true
        in_container systemctl start tessad.service || true
    fi
}

step_kill_brings_it_back() {
    local pid
    pid=$(main_pid)
    [ "$pid" != 0 ] || {
        echo "no main process to kill"
        return 1
    }
    in_container kill -KILL "$pid"
    wait_active_with_new_pid "$pid" && fetch_byte_exact
}

# Clients fetching in loops through an action that replaces the running service: three fetch
# 64 MiB and three 1 KiB, each byte compared. The old instance lets the transfers under way
# finish, and connections made meanwhile wait in the socket's queue for the new one: nothing
# may be refused, cut or left unanswered.
write_stream_script() {
    cat >"$root/srv/work/stream" <<'STREAM'
#!/bin/sh
# Fetches $2 until /srv/work/stream.stop appears; prints one line per request: ok, cut or failed.
cd /
n=0
while [ ! -e /srv/work/stream.stop ]; do
    n=$((n + 1))
    if tessactl get "$2" -o "/srv/work/stream.$1" --timeout 30 2>/srv/work/stream.$1.error &&
        cmp -s "/srv/repository$2" "/srv/work/stream.$1"; then
        echo ok
    elif grep -q truncated-content "/srv/work/stream.$1.error"; then
        echo "cut (request $n)"
    else
        echo "failed (request $n)"
    fi
    cat "/srv/work/stream.$1.error" >&2
done
rm -f "/srv/work/stream.$1"
STREAM
    chmod 755 "$root/srv/work/stream"
}

# Lines (requests) that stream $1 has finished.
stream_count() { wc -l <"$logs/stream.$1.log"; }

# Waits (90 s at most) until every stream has finished $1 more requests than in $2 (a list of
# counts, one per stream).
wait_for_each_stream() {
    local more=$1 deadline=$(($(date +%s) + 90)) i
    local -a base
    read -r -a base <<<"$2"
    for i in 1 2 3 4 5 6; do
        until [ "$(stream_count "$i")" -ge $((${base[i - 1]} + more)) ]; do
            [ "$(date +%s)" -lt "$deadline" ] || {
                echo "stream $i finished only $(stream_count "$i") requests within 90 s"
                return 1
            }
            sleep 0.2
        done
    done
}

under_load() {
    write_stream_script
    rm -f "$root/srv/work/stream.stop" "$logs"/stream.*
    local streams=() i counts status=0
    for i in 1 2 3 4 5 6; do
        local resource=/load/small.img
        [ "$i" -gt 3 ] || resource=/load/large.img
        : >"$logs/stream.$i.log"
        in_container /srv/work/stream "$i" "$resource" >"$logs/stream.$i.log" \
            2>"$logs/stream.$i.errors" &
        streams+=($!)
    done
    # Every stream has been served before: the large ones are mid-transfer most of the time.
    wait_for_each_stream 1 "0 0 0 0 0 0" || status=1
    if [ "$status" -eq 0 ]; then
        local pid
        pid=$(main_pid)
        "$@" || {
            echo "$* failed ($?)"
            status=1
        }
        wait_active_with_new_pid "$pid" || status=1
        counts=$(for i in 1 2 3 4 5 6; do stream_count "$i"; done | tr "\n" " ")
        wait_for_each_stream 2 "$counts" || status=1
    fi
    touch "$root/srv/work/stream.stop"
    wait "${streams[@]}"
    echo "$(cat "$logs"/stream.*.log | wc -l) requests ($(cat "$logs"/stream.[123].log | wc -l) of 64 MiB) through: $*"
    local failures
    failures=$(grep -hv '^ok$' "$logs"/stream.*.log || true)
    [ -z "$failures" ] || {
        echo "requests that were cut or failed: $failures"
        sort "$logs"/stream.*.errors | uniq -c
        return 1
    }
    in_container journalctl --no-pager -o cat -u tessad.service | grep 'Drained ' | tail -n 1
    return "$status"
}

step_restart_under_load() { under_load in_container systemctl restart tessad.service; }

step_reinstall_under_load() {
    under_load in_container apt-get install -y -q --reinstall /srv/work/tessad.deb
}

# A request that leads out of the repository is logged as a warning; the journal's warning
# level must show it, and none of the service's informational lines.
step_journal_shows_warnings() {
    # Answered as "not found" only after the delay: the request is given up long before. Root
    # can read the repository, so get would answer from its own check without asking.
    in_container tessactl get /escape/ -o /srv/work/escaped --timeout 2 --no-local-check || true
    local deadline=$(($(date +%s) + 15)) warnings
    while :; do
        warnings=$(in_container journalctl --no-pager -o cat -p warning -u tessad.service)
        grep -q 'leads out of the repository' <<<"$warnings" && break
        [ "$(date +%s)" -lt "$deadline" ] || {
            echo "journalctl -p warning -u tessad shows no warning of tessad's:"
            echo "$warnings"
            in_container journalctl --no-pager -o verbose -u tessad.service |
                grep -E 'PRIORITY=|MESSAGE=.*leads out' | tail -n 6
            return 1
        }
        sleep 0.5
    done
    ! grep -E ' (info|verbose|debug) ' <<<"$warnings" || {
        echo "informational lines at warning level (above)"
        return 1
    }
}

# A user in the client group fetches through the socket unit's socket; one outside it is
# refused, and tessactl says why rather than "not running".
as_user() {
    local user=$1
    shift
    in_container setpriv --reuid="$user" --regid="$user" --init-groups "$@"
}

step_client_group() {
    expect "group" tessad-clients "$(in_container getent group tessad-clients | cut -d: -f1)" &&
        expect "socket /run/tessad.sock" "660 root:tessad-clients" \
            "$(in_container stat -c '%a %U:%G' /run/tessad.sock)" || return 1
    in_container useradd --system --no-create-home --groups tessad-clients tessa-member &&
        in_container useradd --system --no-create-home tessa-outsider || return 1
    rm -f "$root/srv/work/member-fetched"
    as_user tessa-member tessactl get /images/debian-12/disk.img --timeout 30 \
        >"$root/srv/work/member-fetched" || {
        echo "a member of tessad-clients was not served (tessactl get exited with $?)"
        return 1
    }
    cmp "$root/srv/repository/images/debian-12/disk.img" "$root/srv/work/member-fetched" || return 1
    local command output status
    for command in "get /images/debian-12/disk.img --timeout 10" status; do
        status=0
        # shellcheck disable=SC2086 # the command's words
        output=$(as_user tessa-outsider tessactl $command 2>&1 >/dev/null) || status=$?
        echo "outsider: tessactl $command: exit $status: $output"
        if [ "$status" -eq 0 ] || ! grep -qi 'permission denied' <<<"$output"; then
            echo "tessactl $command by a user outside tessad-clients did not say permission denied"
            return 1
        fi
    done
}

# A configuration the service cannot read: the start fails, and systemd shows the service's
# own non-zero exit status (a start that failed with status 0 would read as a protocol error).
step_failed_start_shows_failed() {
    local config=/etc/corvane/tessad/config.xml status=0 shown result
    cp -a "$root$config" "$root/srv/work/config.xml.saved"
    echo '<config><udsPath>/run/tessad.sock</config>' >"$root$config"
    in_container systemctl restart tessad.service || status=$?
    shown=$(in_container systemctl status --no-pager tessad.service || true)
    result=$(in_container systemctl show --property=Result --value tessad.service)
    cp -a "$root/srv/work/config.xml.saved" "$root$config"
    echo "$shown"
    [ "$status" -ne 0 ] || {
        echo "systemctl restart succeeded with a configuration that does not parse"
        return 1
    }
    expect "result" exit-code "$result" || return 1
    grep -Eq '(Main PID:|ExecStart=).*code=exited, status=[1-9][0-9]*/' <<<"$shown" || {
        echo "systemctl status shows no non-zero exit status of tessad"
        return 1
    }
    ! grep -Eq '(Main PID:|ExecStart=).*status=0/SUCCESS' <<<"$shown" || {
        echo "systemctl status shows the failed start as status=0/SUCCESS"
        return 1
    }
    # Where systemctl points the operator: the journal says where the file is broken.
    journal_shows 'Cannot read configuration file .* at line 1, column [0-9]+' || return 1
    in_container systemctl restart tessad.service && expect "service state" active "$(unit_state)" &&
        fetch_byte_exact
}

readonly metrics_file=/var/lib/prometheus/node-exporter/tessad.prom
exporter_port=""

# The container shares the host's network: the node exporter listens on a free loopback port
# rather than on its 9100, which may be taken.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Every sample the node exporter shows, as read_metrics.py prints it: 'name{labels} value'.
scrape_exporter() {
    python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
        "http://127.0.0.1:$exporter_port/metrics" |
        "$source_dir/tests/integration/read_metrics.py" prometheus
}
sample() { awk -v key="$1" '$1 == key { print $2 }' <<<"$2"; }
served_requests() {
    awk '$1 ~ /^tessad_requests_total\{outcome="served_from_(cache|datastore)"\}$/ { n += $2 }
        END { print n + 0 }' <<<"$1"
}

# Debian's prometheus-node-exporter, installed like the other packages; its own start at
# installation is held back until it is told which port to use.
step_install_node_exporter() {
    exporter_port=$(free_port)
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    local status=0
    in_container apt-get install -y -q --no-install-recommends prometheus-node-exporter \
        >"$logs/apt-node-exporter.log" 2>&1 || status=$?
    rm -f "$root/usr/sbin/policy-rc.d"
    [ "$status" -eq 0 ] || {
        tail -n 20 "$logs/apt-node-exporter.log"
        return 1
    }
    echo "ARGS=\"--web.listen-address=127.0.0.1:$exporter_port\"" \
        >>"$root/etc/default/prometheus-node-exporter"
    in_container systemctl restart prometheus-node-exporter.service || return 1
    expect "metrics timer before it is enabled" disabled \
        "$(in_container systemctl is-enabled tessad-metrics.timer || true)"
}

# Waits (30 s at most) until the exporter shows $1 (a 'name{labels}') with the value $2.
wait_for_sample() {
    local key=$1 value=$2 deadline=$(($(date +%s) + 30)) scraped
    while :; do
        scraped=$(scrape_exporter 2>&1) && [ "$(sample "$key" "$scraped")" = "$value" ] && return 0
        [ "$(date +%s)" -lt "$deadline" ] || {
            echo "the node exporter does not show $key $value within 30 s:"
            grep -E "^$key|rror" <<<"$scraped"
            return 1
        }
        sleep 0.5
    done
}

# Counters read from the service, a known set of requests, then the timer enabled as the guide
# says: its first run brings the counters, moved by as much, to the node exporter. Each run
# replaces the file whole (a new inode) and leaves nothing beside it.
step_timer_brings_metrics_to_node_exporter() {
    local before served refused
    before=$(in_container tessactl status --prometheus |
        "$source_dir/tests/integration/read_metrics.py" prometheus) || return 1
    served=$(served_requests "$before")
    refused=$(sample 'tessad_requests_total{outcome="refused"}' "$before")
    echo "before: $served served, $refused refused"
    local i
    for i in 1 2 3; do fetch_byte_exact || return 1; done
    if in_container tessactl get /images/debian-12/disk.img --deny '.*' --timeout 10 >/dev/null; then
        echo "a request denied by its own rule was served"
        return 1
    fi

    in_container systemctl enable --now tessad-metrics.timer || return 1
    expect "timer" active "$(in_container systemctl is-active tessad-metrics.timer || true)" &&
        wait_for_sample 'tessad_requests_total{outcome="refused"}' \
            "$(awk -v n="$refused" 'BEGIN { printf "%.1f", n + 1 }')" || return 1
    local scraped version
    scraped=$(scrape_exporter) || return 1
    version=$(dpkg-deb -f "$deb" Version | cut -d- -f1)
    expect "served requests" $((served + 3)) "$(served_requests "$scraped")" &&
        expect "node_textfile_scrape_error" 0.0 "$(sample 'node_textfile_scrape_error{}' "$scraped")" &&
        expect "build info" 1.0 "$(sample "tessad_build_info{version=\"$version\"}" "$scraped")" &&
        expect "file mode" "644 root:root" "$(stat -c '%a %U:%G' "$root$metrics_file")" || return 1
    grep -q '^tessad_request_duration_seconds_count{outcome="served_from_' <<<"$scraped" || {
        echo "no response-time histogram"
        return 1
    }

    local inode
    inode=$(stat -c %i "$root$metrics_file")
    in_container systemctl start tessad-metrics.service || return 1
    [ "$(stat -c %i "$root$metrics_file")" != "$inode" ] || {
        echo "$metrics_file was rewritten in place, not replaced"
        return 1
    }
    expect "files beside tessad.prom" "tessad.prom" \
        "$(find "$root$(dirname "$metrics_file")" -mindepth 1 -printf '%f ' | sed 's/ $//')"
}

# While tessad is not running, a run of the metrics service removes the file, so that the
# exporter drops the series rather than repeating their last values.
step_metrics_gone_while_stopped() {
    in_container systemctl start tessad-metrics.service || {
        echo "tessad-metrics.service failed while tessad is stopped"
        in_container systemctl status --no-pager tessad-metrics.service
        return 1
    }
    [ ! -e "$root$metrics_file" ] || {
        echo "$metrics_file is still there"
        return 1
    }
    local scraped
    scraped=$(scrape_exporter) || return 1
    ! grep -q '^tessad_' <<<"$scraped" || {
        echo "the node exporter still shows tessad's series"
        return 1
    }
}

step_stop_leaves_no_process() {
    in_container systemctl stop tessad.service || {
        echo "systemctl stop failed ($?)"
        return 1
    }
    expect "service state" inactive "$(unit_state)" &&
        expect "tessad processes" "" "$(tessad_processes)"
}

build_package
prepare_root
make_repository
boot_container
run_step "install: both units enabled, nothing started" step_install
run_step "start skipped without a repository" step_start_skipped_without_repository
run_step "a connection without a repository leaves no failed unit" \
    step_connection_without_repository_leaves_no_trap
run_step "set the repository, start, tessactl get byte-exact" step_set_repository_start_and_get
serve_again
run_step "good reload keeps serving" step_good_reload
serve_again
run_step "bad reload refused, the old service keeps serving" step_bad_reload_refused
serve_again
run_step "kill -9 brings it back" step_kill_brings_it_back
serve_again
run_step "restart under load: nothing refused, cut or unanswered" step_restart_under_load
serve_again
run_step "reinstall under load: nothing refused, cut or unanswered" step_reinstall_under_load
serve_again
run_step "six restarts, a stop and a connection: no start limit" step_restarts_hit_no_limit
serve_again
run_step "journalctl -p warning -u tessad shows tessad's warning" step_journal_shows_warnings
serve_again
run_step "tessad-clients member fetches, an outsider is told permission denied" step_client_group
serve_again
run_step "a broken configuration: the start shows as failed, with its exit status" \
    step_failed_start_shows_failed
serve_again
run_step "prometheus-node-exporter installed, the metrics timer still off" \
    step_install_node_exporter
run_step "metrics timer enabled: the node exporter shows the requests sent" \
    step_timer_brings_metrics_to_node_exporter
run_step "stop leaves no process" step_stop_leaves_no_process
run_step "while tessad is stopped its metrics go from the node exporter" \
    step_metrics_gone_while_stopped
serve_again
run_step "tessactl stop, then a connection: stays stopped" step_tessactl_stop_stays_stopped
stop_container

if [ "${#failed_steps[@]}" -ne 0 ]; then
    printf 'failed step: %s\n' "${failed_steps[@]}" >&2
    exit 1
fi
say "passed"
