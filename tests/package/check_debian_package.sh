#!/usr/bin/env bash
# The Debian package, end to end: build it with the README's package command
# (a Release build of its own, no sanitizers), check what it holds, run
# lintian on it, install it with apt-get, play the show from PATH and compare
# its bytes with the same run of a build's own skenzatron, find the man page,
# then remove and purge it and check that none of its files is left. Then the
# same for the second binary package, skenzatron-server: its files, lintian,
# its unit installed but not enabled, the system user it makes for its
# visitors (skenzatron, left at purge as Debian leaves system users), its
# manual page, and the installed server refusing a command over ssh on
# loopback (started by root: with its visitors dropped to skenzatron).
#
#   tests/package/check_debian_package.sh [build folder]   (default: build)
#
# The build folder's skenzatron is the reference for the show's bytes; it must
# already be built. Installs and removes the package on this machine, so it
# needs root (or sudo) and apt-get, lintian, dpkg-dev (dpkg-shlibdeps), man-db
# and file.
#
# Lintian leaves three hints of the lowest level (I:), none of them a warning:
#   binary-has-unneeded-section .comment: CPack strips with plain `strip`,
#     which keeps the compiler's version note; harmless.
#   spelling-error-in-binary dont / theres: two of the doctor's verdicts are
#     written that way on purpose ("dont worry about it", "theres a 50 percent
#     chance you have it").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
reference=$(cd "${1:-build}" && pwd)/skenzatron
work=$root/build-package/check
package=skenzatron

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
apt_get() {
    # Another apt or dpkg on the machine holds the lock for a while at most.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"
}
dpkg_status() {
    dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

if [ ! -x "$reference" ]; then
    fail "no built skenzatron in ${1:-build} to compare the installed one with"
fi

# The README's package command, word for word.
package_command=$(awk '/<!-- package-command -->/{found=1; next} found && /^```sh/{getline; print; exit}' README.md)
if [ -z "$package_command" ]; then
    fail "README has no package command"
fi
echo "+ $package_command"
bash -c "$package_command"

version=$(sed -n 's/^project(skenzatron VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb=$root/build-package/${package}_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
    fail "the package command wrote no $(basename "$deb")"
fi
rm -rf "$work"
mkdir -p "$work"
echo "== $(basename "$deb"): $(stat -c %s "$deb") bytes"

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
dpkg-deb -I "$deb" control
[ "$(field Package)" = "$package" ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the project is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ "$(field Section)" = games ] || fail "Section is $(field Section)"
# dpkg-shlibdeps names the C library for any dynamically linked program.
[[ "$(field Depends)" == *libc6* ]] || fail "Depends does not come from dpkg-shlibdeps: $(field Depends)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(dpkg-deb -I "$deb" control | sed -n '/^Description:/,$p' | wc -l)" -gt 2 ] || fail "no long description"

echo "== contents"
# Owner, mode and path of every entry (tar's listing: mode owner size date time path).
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/listing"
cat "$work/listing"
awk '$1 !~ /^d/ { sub(/^\./, "", $3); print $3 }' "$work/listing" | sort >"$work/files"
printf '%s\n' \
    /usr/games/skenzatron \
    /usr/share/doc/skenzatron/changelog.gz \
    /usr/share/doc/skenzatron/copyright \
    /usr/share/man/man6/skenzatron.6.gz \
    /usr/share/skenzatron/SKENZA.COM | sort >"$work/expected-files"
diff -u "$work/expected-files" "$work/files" || fail "the package holds other files than these"
awk '$2 != "root/root" { print "not root/root:", $3; bad = 1 }
     $1 ~ /^d/ && $1 != "drwxr-xr-x" { print "directory not 0755:", $3; bad = 1 }
     $1 ~ /^-/ && $3 == "./usr/games/skenzatron" && $1 != "-rwxr-xr-x" { print "program not 0755:", $3; bad = 1 }
     $1 ~ /^-/ && $3 != "./usr/games/skenzatron" && $1 != "-rw-r--r--" { print "file not 0644:", $3; bad = 1 }
     END { exit bad }' "$work/listing" || fail "owners or modes are wrong"

dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/games/skenzatron
file "$program"
file -b "$program" | grep -q ', stripped' || fail "the packaged program is not stripped"
if readelf -d "$program" | grep -E 'NEEDED.*lib(a|ub|t)san'; then
    fail "the packaged program is built with sanitizers"
fi

# gzip -9n: no file name (FLG bit 3) and no time stamp in the header, and the
# best-compression mark (XFL 2); the text inside as committed.
check_gzip() {
    local gz=$1 source=$2 header
    header=$(od -An -tx1 -N9 "$gz" | tr -d ' \n')
    [ "${header:0:6}" = 1f8b08 ] || fail "$gz is not gzip"
    (( (0x${header:6:2} & 0x08) == 0 )) || fail "$gz holds a file name"
    [ "${header:8:8}" = 00000000 ] || fail "$gz holds a time stamp"
    [ "${header:16:2}" = 02 ] || fail "$gz is not compressed with -9"
    cmp <(gzip -dc "$gz") "$source" || fail "$gz does not hold $source"
}
check_gzip "$work/root/usr/share/man/man6/skenzatron.6.gz" doc/skenzatron.6
check_gzip "$work/root/usr/share/doc/skenzatron/changelog.gz" packaging/debian/changelog
changelog_version=$(gzip -dc "$work/root/usr/share/doc/skenzatron/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[ "$changelog_version" = "$version" ] || fail "the changelog's last entry is $changelog_version, the package $version"
cmp "$work/root/usr/share/skenzatron/SKENZA.COM" build-package/dos/SKENZA.COM || fail "SKENZA.COM differs from the build's"

echo "== lintian"
# Errors fail; warnings and hints are printed (see the top for those left).
lintian_status=0
lintian --fail-on error --display-info --pedantic "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
cat "$work/lintian.txt"
if [ "$lintian_status" -ne 0 ] || grep -q '^E: ' "$work/lintian.txt"; then
    fail "lintian reports errors"
fi

echo "== install"
if [ "$(dpkg_status)" = installed ]; then
    fail "$package is already installed on this machine; remove it first"
fi
installed=0
remove_package() {
    if [ "$installed" -eq 1 ]; then
        as_root dpkg --purge "$package" >/dev/null || true
    fi
}
trap remove_package EXIT
installed=1
# Slim images keep dpkg from unpacking manual pages and docs
# (path-exclude in /etc/dpkg/dpkg.cfg.d); the package's own are let through so
# that what is checked is what the package holds.
apt_get -o DPkg::Options::=--path-include=/usr/share/man/man6/skenzatron.6.gz \
    -o DPkg::Options::=--path-include='/usr/share/doc/skenzatron/*' install -y "$deb"

while read -r path; do
    [ -f "$path" ] || fail "$path was not installed"
done <"$work/files"

echo "== the show from PATH"
# A user's PATH as login sets it on this system (it holds /usr/games, which
# root's does not).
user_path=$(sed -n 's/^ENV_PATH[[:space:]]*PATH=//p' /etc/login.defs)
found=$(PATH=${user_path:-/usr/local/bin:/usr/bin:/bin:/usr/games} command -v skenzatron || true)
[ "$found" = /usr/games/skenzatron ] || fail "skenzatron from PATH is '${found}'"

# The verdict depends on the clock second of the key press, so both shows run
# at once and their key presses fall in the same second but for the rare run
# that straddles a second; then only the verdict may differ, and it is tried
# again. Everything before the doctor's line must always be the same.
lead_in="The doctor at vusk research says : "
verdicts=("dont worry about it" "don't worry too much" "watch out, but I think you're safe"
          "It's possible, but I don't think you have it" "I can't decide, test again"
          "theres a 50 percent chance you have it" "hmmm its not looking good for you"
          "have you been feeling alright lately?" "I hope you have your will written"
          "time to tell your family and friends" "oh no! you have one week to live")
printf 'x' >"$work/keys"
# Splits a show's output into what comes before the doctor's line and that
# line, and checks the line holds one of the verdicts.
split_show() {
    local out=$1 offset line verdict
    offset=$(grep -abo "$lead_in" "$out" | tail -n 1 | cut -d: -f1)
    [ -n "$offset" ] || fail "$out has no doctor's line"
    head -c "$offset" "$out" >"$out.before"
    tail -c +"$((offset + 1))" "$out" >"$out.doctor"
    for verdict in "${verdicts[@]}"; do
        if cmp -s "$out.doctor" <(printf '%s%s\r\n' "$lead_in" "$verdict"); then
            return 0
        fi
    done
    fail "$out ends in no verdict: $(cat -v "$out.doctor")"
}
same=0
for attempt in 1 2 3; do
    # setsid: no controlling terminal, so both run headless.
    PATH=$user_path setsid -w skenzatron <"$work/keys" >"$work/installed.out" 2>"$work/installed.err" &
    installed_pid=$!
    setsid -w "$reference" <"$work/keys" >"$work/reference.out" 2>"$work/reference.err" &
    reference_pid=$!
    installed_status=0
    reference_status=0
    wait "$installed_pid" || installed_status=$?
    wait "$reference_pid" || reference_status=$?
    [ "$installed_status" -eq 0 ] || fail "the installed skenzatron exited with $installed_status"
    [ "$reference_status" -eq 0 ] || fail "$reference exited with $reference_status"
    split_show "$work/installed.out"
    split_show "$work/reference.out"
    cmp "$work/installed.out.before" "$work/reference.out.before" ||
        fail "the installed show's bytes differ from $reference's before the verdict"
    if cmp -s "$work/installed.out" "$work/reference.out"; then
        same=1
        break
    fi
    echo "attempt $attempt: the verdicts differ (a second changed between the key presses), again"
done
[ "$same" -eq 1 ] || fail "the installed show's verdict differed from $reference's three times"
echo "the installed show wrote the same $(stat -c %s "$work/installed.out") bytes as $reference"

echo "== man page"
page=$(man -w skenzatron)
[ "$page" = /usr/share/man/man6/skenzatron.6.gz ] || fail "man -w skenzatron gives '$page'"
MANWIDTH=80 man -P cat skenzatron 2>/dev/null | grep -q 'text-mode prank show' ||
    fail "man skenzatron does not show the page"
echo "$page"

echo "== remove"
apt_get remove -y "$package"
left=0
while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        echo "left behind: $path" >&2
        left=1
    fi
done < <(cat "$work/files"; echo /usr/share/skenzatron; echo /usr/share/doc/skenzatron)
[ "$left" -eq 0 ] || fail "apt-get remove left files of the package"
# apt no longer knows a package from a file once it is removed: dpkg purges.
as_root dpkg --purge "$package"
installed=0
status=$(dpkg_status)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "after purge dpkg still knows $package as '$status'"
echo "== the server's package"
server_package=skenzatron-server
server_deb=$root/build-package/${server_package}_${version}_${arch}.deb
[ -f "$server_deb" ] || fail "the package command wrote no $(basename "$server_deb")"
server_field() { dpkg-deb -f "$server_deb" "$1"; }
dpkg-deb -I "$server_deb" control
[ "$(server_field Package)" = "$server_package" ] || fail "Package is $(server_field Package)"
[ "$(server_field Version)" = "$version" ] || fail "the server's Version is $(server_field Version)"
# The server links libssh as Debian builds it on libgcrypt.
[[ "$(server_field Depends)" == *libssh-gcrypt-4* ]] ||
    fail "the server does not depend on libssh-gcrypt-4: $(server_field Depends)"
[ "$(server_field Description | head -n 1)" = "the skenzatron show over SSH, for anyone who connects" ] ||
    fail "the server's summary is '$(server_field Description | head -n 1)'"
dpkg-deb -c "$server_deb" | awk '{ print $1, $2, $6 }' >"$work/server-listing"
cat "$work/server-listing"
awk '$1 !~ /^d/ { sub(/^\./, "", $3); print $3 }' "$work/server-listing" | sort >"$work/server-files"
printf '%s\n' \
    /usr/lib/systemd/system/skenzatron-server.service \
    /usr/sbin/skenzatron-server \
    /usr/share/doc/skenzatron-server/changelog.gz \
    /usr/share/doc/skenzatron-server/copyright \
    /usr/share/doc/skenzatron-server/examples/haproxy.cfg \
    /usr/share/man/man8/skenzatron-server.8.gz | sort >"$work/server-expected-files"
diff -u "$work/server-expected-files" "$work/server-files" || fail "the server's package holds other files than these"
awk '$2 != "root/root" { print "not root/root:", $3; bad = 1 }
     $1 ~ /^d/ && $1 != "drwxr-xr-x" { print "directory not 0755:", $3; bad = 1 }
     $1 ~ /^-/ && $3 == "./usr/sbin/skenzatron-server" && $1 != "-rwxr-xr-x" { print "program not 0755:", $3; bad = 1 }
     $1 ~ /^-/ && $3 != "./usr/sbin/skenzatron-server" && $1 != "-rw-r--r--" { print "file not 0644:", $3; bad = 1 }
     END { exit bad }' "$work/server-listing" || fail "the server's owners or modes are wrong"
lintian_status=0
lintian --fail-on error --display-info --pedantic "$server_deb" >"$work/server-lintian.txt" 2>&1 || lintian_status=$?
cat "$work/server-lintian.txt"
if [ "$lintian_status" -ne 0 ] || grep -q '^E: ' "$work/server-lintian.txt"; then
    fail "lintian reports errors in the server's package"
fi
server_dpkg_status() {
    dpkg-query -W -f='${db:Status-Status}' "$server_package" 2>/dev/null || true
}
[ "$(server_dpkg_status)" != installed ] || fail "$server_package is already installed on this machine"
server_installed=1
remove_server_package() {
    if [ "$server_installed" -eq 1 ]; then
        as_root dpkg --purge "$server_package" >/dev/null || true
    fi
}
trap remove_server_package EXIT
apt_get -o DPkg::Options::=--path-include=/usr/share/man/man8/skenzatron-server.8.gz \
    -o DPkg::Options::=--path-include='/usr/share/doc/skenzatron-server/*' install -y "$server_deb"
while read -r path; do
    [ -f "$path" ] || fail "$path was not installed"
done <"$work/server-files"
# The unit is installed, not enabled: nothing starts it.
if ls /etc/systemd/system/*.wants/skenzatron-server.service >/dev/null 2>&1; then
    fail "the package enabled skenzatron-server.service"
fi
grep -q '^ExecStart=/usr/sbin/skenzatron-server ' /usr/lib/systemd/system/skenzatron-server.service ||
    fail "the unit does not start the installed program"
# The user the visitors' processes run as: a system user with no home and
# no shell.
visitors_user=$(getent passwd skenzatron) || fail "the package made no user skenzatron"
IFS=: read -r _ _ visitors_uid _ _ visitors_home visitors_shell <<<"$visitors_user"
[ "$visitors_uid" -lt 1000 ] || fail "skenzatron is no system user (uid $visitors_uid)"
[ "$visitors_home" = /nonexistent ] || fail "skenzatron's home is $visitors_home"
[ "$visitors_shell" = /usr/sbin/nologin ] || fail "skenzatron's shell is $visitors_shell"
/usr/sbin/skenzatron-server --help | grep -q -- '--proxy-protocol' || fail "the installed server has no --help"
[ "$(man -w skenzatron-server)" = /usr/share/man/man8/skenzatron-server.8.gz ] || fail "man -w skenzatron-server"
MANWIDTH=80 man -P cat skenzatron-server 2>/dev/null | grep -q 'the skenzatron show over SSH' ||
    fail "man skenzatron-server does not show the page"
# The installed server serves: a command is refused as it should be.
"/usr/sbin/skenzatron-server" --listen 127.0.0.1:0 --host-key "$work/server-key" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on' "$work/server.log" && break
    sleep 0.1
done
server_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
[ -n "$server_port" ] || fail "the installed server did not start: $(cat "$work/server.log")"
if [ "$(id -u)" -eq 0 ]; then
    grep -q '^sandbox for visitors: user=skenzatron ' "$work/server.log" ||
        fail "the installed server does not drop its visitors to skenzatron: $(cat "$work/server.log")"
fi
refusal=$(ssh -p "$server_port" -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -o IdentityAgent=none anyone@127.0.0.1 ls 2>&1 || true)
kill "$server_pid"
wait "$server_pid" || true
[[ "$refusal" == *"exec request failed"* ]] || fail "the installed server did not refuse a command: $refusal"
[ "$(stat -c %a "$work/server-key")" = 600 ] || fail "the host key it made is not 0600"
apt_get remove -y "$server_package"
while read -r path; do
    [ ! -e "$path" ] || fail "apt-get remove left $path"
done <"$work/server-files"
as_root dpkg --purge "$server_package"
server_installed=0
echo "the server's package installs, serves and goes again"
echo "package check passed"
