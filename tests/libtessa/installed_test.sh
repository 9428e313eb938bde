#!/bin/bash
# libtessa's development files work where they are installed: the documentation's C example
# builds with pkg-config and with a CMake project that says find_package(tessa), against the
# libtessa1 and libtessa-dev components installed into a directory of their own.
#
# Usage: installed_test.sh BUILD_DIR C_EXAMPLE_SOURCE
set -euo pipefail
build_dir=$1 example=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for component in libtessa1 libtessa-dev; do
    cmake --install "$build_dir" --component "$component" --prefix "$work/usr" >/dev/null
done
[ -f "$work/usr/include/tessa.h" ] || fail "no header installed"

# The pkg-config file names /usr, where the package puts it: the sysroot maps that here.
pc_dir=$(dirname "$(find "$work/usr" -name tessa.pc)")
flags=$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_SYSROOT_DIR=$work pkg-config --cflags --libs tessa)
# shellcheck disable=SC2086 # the flags are words
cc -Werror -o "$work/with-pkg-config" "$example" $flags || fail "no build with pkg-config: $flags"
LD_LIBRARY_PATH=$(dirname "$(find "$work/usr" -name 'libtessa.so.1')") \
    "$work/with-pkg-config" 2>/dev/null && fail "the example fetched without arguments"

mkdir "$work/consumer"
cp "$example" "$work/consumer/main.c"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(tessa 1.0 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE tessa::tessa)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/usr" \
    >"$work/cmake.log" 2>&1 || fail "find_package(tessa) fails: $(cat "$work/cmake.log")"
cmake --build "$work/consumer/build" >"$work/build.log" 2>&1 ||
    fail "the CMake consumer does not build: $(cat "$work/build.log")"
# Read whole before it is searched: with pipefail, a grep -q that stops at the first match can
# fail ldd's write, and with it the check.
linked=$(ldd "$work/consumer/build/consumer")
grep -q "libtessa.so.1 => $work/usr" <<<"$linked" ||
    fail "the consumer is not linked to the installed library: $linked"
echo "pkg-config and find_package(tessa) work against the installed files"
