# The client packages (libtessa1, libtessa-dev, python3-tessa) in the package test (sourced by
# install_test.sh, whose helpers and variables it uses): lintian, the symbols file, and the
# documentation's examples built and run inside the root against the installed service.

# What building and running the examples needs in the root, installed with the service's own
# dependencies so that the purge at the end leaves the root as it found it.
readonly client_depends="gcc, libc6-dev, pkg-config, python3"

# client_deb NAME: the package NAME built beside tessad's.
client_deb() {
    local found
    found=$(find "$(dirname "$deb")" -maxdepth 1 -name "${1}_*.deb" -printf '%T@ %p\n' |
        sort -n | tail -n 1 | cut -d ' ' -f 2-)
    [ -f "$found" ] || fail "no $1 package beside $deb"
    echo "$found"
}

check_client_packages() {
    local name package
    for name in libtessa1 libtessa-dev python3-tessa; do
        package=$(client_deb "$name")
        lintian --fail-on error,warning --display-info "$package" >"$logs/lintian-$name.log" 2>&1 ||
            fail "lintian rejects $name: $(cat "$logs/lintian-$name.log")"
        sed "s/^/  lintian $name: /" "$logs/lintian-$name.log"
    done
    # The symbols the library exports are those its package declares.
    local unpacked=$work_dir/unpacked-libtessa1 library
    rm -rf "$unpacked"
    dpkg-deb -R "$(client_deb libtessa1)" "$unpacked"
    library=$(find "$unpacked" -name 'libtessa.so.1.*' -type f)
    (cd "$unpacked" && dpkg-gensymbols -plibtessa1 -v"$(dpkg-deb -f "$(client_deb libtessa1)" Version | cut -d- -f1)" \
        -e"$library" -I"$unpacked/DEBIAN/symbols" -O/dev/null -c4) >"$logs/symbols.log" 2>&1 ||
        fail "the library's symbols differ from its symbols file: $(cat "$logs/symbols.log")"
    rm -rf "$unpacked"
    say "lintian and the symbols check pass for the client packages"
}

# A code block of the given language from the documentation, into the root.
extract_example() {
    awk "/^\`\`\`$1\$/ { inside = 1; next } /^\`\`\`\$/ { inside = 0 } inside" \
        "$source_dir/docs/using-tessad-from-your-program.md" >"$root/tmp/$2"
}

# Needs the installed service running with the repository make_repository made.
run_client_examples() {
    say "installing libtessa-dev and building the C example with pkg-config"
    cp "$(client_deb libtessa1)" "$root/tmp/libtessa1.deb"
    cp "$(client_deb libtessa-dev)" "$root/tmp/libtessa-dev.deb"
    cp "$(client_deb python3-tessa)" "$root/tmp/python3-tessa.deb"
    in_root apt-get install -y -q /tmp/libtessa1.deb /tmp/libtessa-dev.deb \
        >"$logs/apt-install-libtessa.log" 2>&1 ||
        fail "installing libtessa-dev failed: $(tail -n 20 "$logs/apt-install-libtessa.log")"
    extract_example c tessa-fetch.c
    in_root sh -c 'cc -o /tmp/tessa-fetch /tmp/tessa-fetch.c $(pkg-config --cflags --libs tessa)' \
        >"$logs/example-build.log" 2>&1 ||
        fail "the C example does not build: $(cat "$logs/example-build.log")"
    in_root /tmp/tessa-fetch /images/debian-12/disk.img >"$root/tmp/example-fetched" ||
        fail "the C example failed"
    cmp "$root/srv/repository/images/debian-12/disk.img" "$root/tmp/example-fetched" ||
        fail "the C example fetched other bytes"

    say "installing python3-tessa and running the Python example"
    in_root apt-get install -y -q /tmp/python3-tessa.deb >"$logs/apt-install-python.log" 2>&1 ||
        fail "installing python3-tessa failed: $(tail -n 20 "$logs/apt-install-python.log")"
    extract_example python tessa-fetch.py
    # -B: no byte code beside the module, which the purge would leave behind.
    in_root python3 -B /tmp/tessa-fetch.py /run/tessad.sock /images/debian-12/disk.img \
        >"$logs/python-example.log" 2>&1 ||
        fail "the Python example failed: $(cat "$logs/python-example.log")"
    grep -qx '/images/debian-12/disk.img: 300000 bytes' "$logs/python-example.log" ||
        fail "the Python example said: $(cat "$logs/python-example.log")"
    say "the documentation's C and Python examples fetch from the installed service"
}

purge_client_packages() {
    in_root dpkg --purge python3-tessa libtessa-dev libtessa1 >"$logs/dpkg-purge-client.log" 2>&1 ||
        fail "purging the client packages failed: $(cat "$logs/dpkg-purge-client.log")"
}
