# shellcheck shell=bash
# Shell helpers for running a tessad instance under its own TESSAD_ROOT, shared by the demo and
# the benchmark. Source this file from bash; every function takes its paths as arguments.

# The service's fixed paths, as seen under a TESSAD_ROOT.
tessad_pid_file() { printf '%s/var/run/corvane/tessad.PID' "$1"; }
tessad_store_file() { printf '%s/var/lib/corvane/configstore/store.db' "$1"; }

# tessad_prepare_root ROOT: the directories the service expects to find (it creates the PID
# file's directory itself, but not the early log's).
tessad_prepare_root() {
    mkdir -p "$1/var/log" "$1/var/run/corvane" "$1/var/lib/corvane/configstore"
}

# tessad_write_config FILE SOCKET LOG_LEVEL THREADS
tessad_write_config() {
    cat >"$1" <<XML
<?xml version="1.0"?>
<config>
  <log><level>$3</level></log>
  <threadPool><threads>$4</threads></threadPool>
  <udsPath>$2</udsPath>
</config>
XML
}

# tessad_store_repository TESSACTL ROOT REPOSITORY_DIR: the repository comes only from the
# configuration store, so it is written there the way an operator would.
tessad_store_repository() {
    TESSAD_ROOT="$2" "$1" store set-repository --url "ds://$3" >/dev/null
}

# tessad_is_running PID: true when PID is a live tessad process (not a reused PID).
tessad_is_running() {
    [ -n "$1" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = tessad ]
}

# tessad_running_pid ROOT: prints the PID of the tessad that the root's PID file names, if that
# process is alive; a stale PID file is removed.
tessad_running_pid() {
    local pidFile pid
    pidFile=$(tessad_pid_file "$1")
    [ -f "$pidFile" ] || return 1
    pid=$(cat "$pidFile" 2>/dev/null)
    if tessad_is_running "$pid"; then
        printf '%s' "$pid"
        return 0
    fi
    rm -f "$pidFile"
    return 1
}

# tessad_wait_for_socket SOCKET PID SECONDS: waits until the service has created its socket;
# fails early when the process has gone.
tessad_wait_for_socket() {
    local deadline=$((SECONDS + $3))
    while [ ! -S "$1" ]; do
        kill -0 "$2" 2>/dev/null || return 1
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# tessad_stop PID SECONDS: the orderly stop (SIGTERM), waited for; a service that does not end
# in time is killed and the call fails. The PID must be a child of the calling shell. The exit
# status is the service's own when it stopped in order.
tessad_stop() {
    local pid=$1 deadline=$((SECONDS + $2)) status
    kill -TERM "$pid" 2>/dev/null || return 0
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "tessad (PID $pid) did not stop within $2 s of SIGTERM; killing it" >&2
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        return 1
    fi
    wait "$pid" 2>/dev/null
    status=$?
    return "$status"
}
