#!/bin/bash
# Runs the documentation's examples against a live service: the C example writes a resource
# byte for byte and fails on a malformed request; the Python example reports both.
#
# Usage: examples_test.sh TEST_HOST C_EXAMPLE [PYTHON PYTHON_EXAMPLE]
set -euo pipefail
host=$1 c_example=$2 python=${3:-} python_example=${4:-}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
coproc SERVICE { "$host" a/file=70000; }
trap 'exec {SERVICE[1]}>&-; wait "$SERVICE_PID" || true; rm -rf "$work"' EXIT
read -r _ socket <&"${SERVICE[0]}" || fail "the test host did not start"
read -r _ repository <&"${SERVICE[0]}"

"$c_example" /a/file "$socket" >"$work/fetched" || fail "the C example failed"
cmp "$repository/a/file" "$work/fetched" || fail "the C example wrote other bytes"
if "$c_example" a/file "$socket" >"$work/refused" 2>"$work/message"; then
    fail "the C example succeeded on a malformed request"
fi
grep -q '^a/file: closed-without-answer (error 0): ' "$work/message" ||
    fail "the C example said: $(cat "$work/message")"

if [ -z "$python" ]; then
    echo "the C example passes (no Python example in this build)"
    exit 0
fi
if "$python" "$python_example" "$socket" /a/file a/file >"$work/python" 2>&1; then
    fail "the Python example succeeded with a malformed request among its paths"
fi
grep -qx '/a/file: 70000 bytes' "$work/python" &&
    grep -q '^a/file: closed-without-answer: .* (error code 0)$' "$work/python" ||
    fail "the Python example printed: $(cat "$work/python")"
echo "examples pass"
