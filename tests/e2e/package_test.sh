#!/usr/bin/env bash
# The install rules and the Debian package: `cmake --install` lays out the
# launcher, root.cer, the per-user starter and the desktop entry; CPack builds
# a .deb; unpacked into a temporary root, its starter makes a per-user copy
# of the launcher and runs it through first use against the update server,
# and a second start finds nothing new.
source "$(dirname "$0")/lib.sh"

: "${MERVO_BUILD_DIR:?}"
command -v cpack >/dev/null || skip "cpack is not installed"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
built_cert=$(dirname "$MERVO_STARTUP_BIN")/root.cer

log "cmake --install into a prefix"
prefix=$E2E_DIR/prefix
cmake --install "$MERVO_BUILD_DIR" --prefix "$prefix" >"$E2E_DIR/install.log" 2>&1 ||
  { show_file "$E2E_DIR/install.log"; fail "cmake --install failed"; }
expect_same_file "$prefix/lib/mervo-startup/mervo-startup" "$MERVO_STARTUP_BIN"
[[ -x $prefix/lib/mervo-startup/mervo-startup ]] || fail "the installed launcher is not executable"
expect_same_file "$prefix/lib/mervo-startup/root.cer" "$built_cert"
[[ -x $prefix/bin/mervo-startup ]] || fail "bin/mervo-startup is missing or not executable"
expect_same_file "$prefix/share/applications/mervo-startup.desktop" "$MERVO_SOURCE_DIR/dist/mervo-startup.desktop"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/mervo-startup.desktop" ||
    fail "the desktop entry is not valid"
fi

log "cpack -G DEB"
(cd "$MERVO_BUILD_DIR" && cpack -G DEB -B "$E2E_DIR/pkg") >"$E2E_DIR/cpack.log" 2>&1 ||
  { show_file "$E2E_DIR/cpack.log"; fail "cpack failed"; }
deb=$(ls "$E2E_DIR"/pkg/mervo-startup_*.deb 2>/dev/null | head -n 1)
[[ -n $deb ]] || { show_file "$E2E_DIR/cpack.log"; fail "no package was built"; }
dpkg-deb --field "$deb" Package Version Depends >"$E2E_DIR/fields"
expect_line "$E2E_DIR/fields" "Package: mervo-startup"
expect_line "$E2E_DIR/fields" "Version: 1.6.6"
grep -q '^Depends: .*libssl3' "$E2E_DIR/fields" || { show_file "$E2E_DIR/fields"; fail "Depends lacks libssl3"; }
dpkg-deb -c "$deb" | awk '{ print $1, $6 }' | grep -v '/$' | sort >"$E2E_DIR/contents"
diff -u - "$E2E_DIR/contents" <<EOT || fail "the package holds other files"
-rw-r--r-- ./usr/lib/mervo-startup/root.cer
-rw-r--r-- ./usr/share/applications/mervo-startup.desktop
-rwxr-xr-x ./usr/bin/mervo-startup
-rwxr-xr-x ./usr/lib/mervo-startup/mervo-startup
EOT

log "the package unpacked into a temporary root, started as a user would"
root=$E2E_DIR/root
dpkg -x "$deb" "$root"
snapshot "$root" >"$E2E_DIR/root.before"
release=$E2E_DIR/release
new_release "$release"
start_server "$release"
wait_launcher_lock
(cd "$E2E_DIR" && printf 'y\nDEMO01\nkasir1\n' | timeout -k 5 60 "$root/usr/bin/mervo-startup" \
  >"$E2E_DIR/first.out" 2>"$E2E_DIR/first.out.err") || { show_file "$E2E_DIR/first.out"; fail "first use failed"; }
expect_clean_stderr "$E2E_DIR/first.out.err"
app=$XDG_DATA_HOME/mervo-startup/app
expect_line "$E2E_DIR/first.out" "information: Registrasi berhasil pada tanggal $(date +%d/%m/%Y) !"
expect_line "$E2E_DIR/first.out" "status: Install mervo-main-1.0.0.zip ..."
expect_same_file "$app/mervo-startup" "$root/usr/lib/mervo-startup/mervo-startup"
expect_same_file "$app/root.cer" "$root/usr/lib/mervo-startup/root.cer"
wait_for_lines "$app/launched.txt" 1 || fail "Mervo.exe was not started from the per-user copy"
expect_tokens "$app/launched.txt" 1
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 1.0.0 ]] || fail "no MAIN record in the per-user copy"

wait_launcher_lock
(cd "$E2E_DIR" && timeout -k 5 60 "$root/usr/bin/mervo-startup" </dev/null >"$E2E_DIR/again.out" 2>"$E2E_DIR/again.out.err") ||
  fail "the second start failed"
expect_clean_stderr "$E2E_DIR/again.out.err"
expect_line "$E2E_DIR/again.out" "status: Tidak ada patch baru!"
wait_for_lines "$app/launched.txt" 2 || fail "the second start did not launch"
expect_tokens "$app/launched.txt" 2
# The installed files themselves were only read.
expect_unchanged "$root" "$E2E_DIR/root.before"
log "ok"
