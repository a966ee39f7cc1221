#!/usr/bin/env bash
# The Debian package as a user gets it: `apt-get install` of it into a fresh
# Debian 12 root (while lintian looks at it: no error, no warning), and inside
# that root, as a user who is not root and without a network:
#   - `korvanta-reader help` prints the usage line, `--version` the version;
#   - `login` on the example configuration loads TDLib and ends with its clear
#     errors (input ended; no connection);
#   - the desktop application, headless with KORVANTA_APP_HTTP, loads its
#     window's module (GTK, WebKitGTK) and serves its window document;
#   - `systemctl --user` finds the user unit, `systemd-analyze --user verify`
#     passes it, and its command, run as systemd would run it, takes its
#     relative paths from ~/.config/korvanta-reader;
# then `apt-get remove` takes the program away again.
#
#   tests/package/run.sh BUILD_DIR      (what `make test-package` runs, after
#                                        `make package`)
#
# The root comes from `mmdebstrap --variant=apt bookworm` on the Debian
# mirrors of this machine's own apt sources; it is kept as a tarball in
# BUILD_DIR/package-test/cache (made again after a week, or when the sources
# change), with the packages apt downloaded, so a later run only unpacks.
# Needs root (mmdebstrap, chroot, namespaces); started by another user it asks
# sudo. Stops at the first failed step and names it.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  exec sudo -E bash "$0" "$@"
fi

[[ $# -eq 1 ]] || { echo "usage: tests/package/run.sh BUILD_DIR" >&2; exit 2; }
build="$(cd "$1" && pwd)"
work="$build/package-test"
cache="$work/cache"
root="$work/root"
logs="$work/logs"
# The user inside the root.
user=reader
uid=4711
home="/home/$user"
# The application's port, in the network namespace of the checks, which
# holds nothing else: no other program can have taken it.
http_port=18787

started=$SECONDS
step_name=""
step_started=0
checks=0

step() {
  step_name="$1"
  step_started=$SECONDS
  echo "package test: $step_name"
}
pass() {
  checks=$((checks + 1))
  echo "package test:   ok: $1 ($((SECONDS - step_started)) s)"
}
fail() {
  echo "package test: FAILED at step \"$step_name\": $1" >&2
  shift
  for log in "$@"; do
    [[ -f $log ]] || continue
    echo "----- last lines of $log -----" >&2
    tail -n 40 "$log" >&2
  done
  step_name=""
  exit 1
}
lintian_pid=""
trap 'rc=$?; if ((rc)) && [[ -n $step_name ]]; then
  echo "package test: FAILED at step \"$step_name\" (exit status $rc of the command above)" >&2
fi
if [[ -n $lintian_pid ]]; then
  pkill -P "$lintian_pid" 2>/dev/null || true
  kill "$lintian_pid" 2>/dev/null || true
fi' EXIT

# Mounts into the root live in namespaces of their own and go with them; this
# is the guard before the root is removed.
mounted_under_root() {
  awk -v r="$root" '$5 == r || index($5, r "/") == 1 {found = 1} END {exit !found}' \
    /proc/self/mountinfo
}
remove_root() {
  if mounted_under_root; then
    fail "something is still mounted under $root; unmount it first"
  fi
  rm -rf --one-file-system "$root"
}

# Runs a command in the root as root, with /proc mounted, in its own mount
# and process namespaces (everything it starts ends with it). With the
# network: for apt.
in_root() {
  unshare --mount --pid --fork --kill-child -- bash -c '
    root=$1; shift
    mount -t proc proc "$root/proc"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' _ "$root" "$@"
}

# Runs a bash script (the first argument; the others are its $1, $2, ...)
# in the root as the user, in a network namespace of its own with only the
# loopback device: no way out.
as_user() {
  unshare --mount --pid --net --fork --kill-child -- bash -c '
    root=$1 uid=$2 home=$3 user=$4 script=$5; shift 5
    ip link set lo up
    mount -t proc proc "$root/proc"
    exec chroot --userspec="$uid:$uid" "$root" /usr/bin/env -i \
      HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin \
      LANG=C.UTF-8 XDG_RUNTIME_DIR="$home/.runtime" \
      /bin/bash -euo pipefail -c "$script" as-user "$@"' \
    _ "$root" "$uid" "$home" "$user" "$@"
}

for tool in mmdebstrap lintian unshare chroot ip dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || { echo "package test: $tool is missing: run scripts/setup" >&2; exit 1; }
done
mkdir -p "$cache" "$logs"
rm -f "$logs"/*

# ---------------------------------------------------------------------------
step "the package"
debs=("$build"/korvanta-reader_*_amd64.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] ||
  fail "want exactly one $build/korvanta-reader_*_amd64.deb (make package), found: ${debs[*]}"
deb="${debs[0]}"
version="$(dpkg-deb -f "$deb" Version)"
[[ $(basename "$deb") == "korvanta-reader_${version}_amd64.deb" ]] ||
  fail "$deb is not named after its version $version"
program_version="$("$build/main/korvanta-reader" --version)"
[[ $program_version == "korvanta-reader $version" ]] ||
  fail "the package's version $version is not the program's: $program_version"
pass "$(basename "$deb"), version $version"

# Lintian runs meanwhile (it takes half a minute); its verdict comes after
# the install.
lintian_status="$logs/lintian.status"
(
  status=0
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$logs/lintian.log" 2>&1 || status=$?
  echo "$status" >"$lintian_status"
) &
lintian_pid=$!

# ---------------------------------------------------------------------------
step "a fresh Debian 12 root"
# The Debian 12 mirrors of this machine's apt sources (main only).
list_mirrors() {
  apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(COMPONENT)' \
    'Created-By: Packages' 'Origin: Debian' |
    awk '$2 ~ /^bookworm(-updates|-security)?$/ && $3 == "main" {print "deb " $1 " " $2 " main"}' |
    sort -u
}
mirrors="$(list_mirrors)"
if [[ -z $mirrors ]]; then
  apt-get update -qq >"$logs/host-apt-update.log" 2>&1 || true
  mirrors="$(list_mirrors)"
fi
[[ -n $mirrors ]] ||
  fail "this machine's apt sources name no Debian 12 (bookworm) mirror with main" "$logs/host-apt-update.log"
proxy=""
eval "$(apt-config shell proxy Acquire::http::Proxy)"
mm_args=(--mode=root --variant=apt --format=tar --aptopt='Acquire::Languages "none"')
if [[ -n $proxy ]]; then mm_args+=(--aptopt="Acquire::http::Proxy \"$proxy\""); fi
if grep -q ' https://' <<<"$mirrors"; then mm_args+=(--include=ca-certificates); fi
key="$(printf '%s\n' "${mm_args[@]}" "$mirrors" | sha256sum | cut -c1-12)"
tarball="$cache/bookworm-apt-$key.tar"
if [[ -f $tarball && -n $(find "$tarball" -mtime +7) ]]; then rm -f "$tarball"; fi
if [[ -f $tarball ]]; then
  origin="cached $(basename "$tarball")"
else
  rm -f "$cache"/bookworm-apt-*.tar
  mapfile -t mirror_lines <<<"$mirrors"
  mmdebstrap "${mm_args[@]}" bookworm "$tarball.part" "${mirror_lines[@]}" \
    >"$logs/mmdebstrap.log" 2>&1 || fail "mmdebstrap failed" "$logs/mmdebstrap.log"
  mv "$tarball.part" "$tarball"
  origin="made by mmdebstrap from: $(tr '\n' ';' <<<"$mirrors")"
fi
remove_root
mkdir -p "$root"
tar -xf "$tarball" -C "$root" --numeric-owner || fail "cannot unpack $tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A root that lives for one run: dpkg need not sync every file it unpacks
# (that halves the time of the install below).
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/package-test-unsafe-io"
pass "$origin"

# ---------------------------------------------------------------------------
step "apt-get install of the package"
# Packages downloaded by an earlier run are put where apt looks first; apt
# still decides from the package's Depends what to install.
archives="$root/var/cache/apt/archives"
mkdir -p "$cache/archives" "$archives"
find "$cache/archives" -name '*.deb' -exec cp -l -t "$archives" {} + 2>/dev/null ||
  find "$cache/archives" -name '*.deb' -exec cp -t "$archives" {} +
in_root apt-get update >"$logs/apt-update.log" 2>&1 ||
  fail "apt-get update in the root failed" "$logs/apt-update.log"
cp "$deb" "$root/tmp/"
# Depends only: Recommends are not needed for anything checked here.
in_root apt-get install -y --no-install-recommends "/tmp/$(basename "$deb")" \
  >"$logs/apt-install.log" 2>&1 ||
  fail "apt-get install of the package failed" "$logs/apt-install.log"
status="$(in_root dpkg-query -W -f='${Status} ${Version}' korvanta-reader)"
[[ $status == "install ok installed $version" ]] || fail "dpkg says: $status"
installed="$(grep -c '^Setting up ' "$logs/apt-install.log" || true)"
rm -rf "$cache/archives"
mkdir -p "$cache/archives"
find "$archives" -maxdepth 1 -name '*.deb' ! -name 'korvanta-reader_*' \
  -exec cp -l -t "$cache/archives" {} + 2>/dev/null ||
  find "$archives" -maxdepth 1 -name '*.deb' ! -name 'korvanta-reader_*' -exec cp -t "$cache/archives" {} +
pass "$installed packages set up, korvanta-reader $version among them"

# ---------------------------------------------------------------------------
step "lintian"
# Errors and warnings fail; a tag the package keeps is overridden, with its
# reason, in packaging/lintian-overrides. Lintian says it would rather not
# run as root; that line is left out.
wait "$lintian_pid" || true
lintian_pid=""
if [[ $(cat "$lintian_status" 2>/dev/null) != 0 ]]; then
  grep -v 'running with root privileges' "$logs/lintian.log" >&2 || true
  fail "lintian reports errors or warnings (above), or did not run"
fi
grep -v 'running with root privileges' "$logs/lintian.log" || true
pass "no error, no warning"

# The user, and the folders the checks use.
printf '%s:x:%d:%d:package test:%s:/bin/bash\n' "$user" "$uid" "$uid" "$home" >>"$root/etc/passwd"
printf '%s:x:%d:\n' "$user" "$uid" >>"$root/etc/group"
mkdir -p "$root$home"
chown "$uid:$uid" "$root$home"
chmod 0700 "$root$home"

# ---------------------------------------------------------------------------
step "help and --version, as $user"
out="$(as_user 'cd && command -v korvanta-reader && korvanta-reader help' 2>&1)" ||
  fail "korvanta-reader help failed: $out"
usage="usage: korvanta-reader <login|chats|run|pair|unpair|send-test-signal|feed-test|post-tests|report> [config.toml] [...]"
[[ $out == "/usr/bin/korvanta-reader"$'\n'"$usage" ]] ||
  fail "korvanta-reader help printed: $out"
pass "help prints the usage line"
out="$(as_user 'korvanta-reader --version' 2>&1)" || fail "korvanta-reader --version failed: $out"
[[ $out == "korvanta-reader $version" ]] || fail "korvanta-reader --version printed: $out"
pass "--version prints \"$out\""

# ---------------------------------------------------------------------------
step "login on the example configuration, without a network"
# The answers end at the phone question, which comes only once TDLib (the
# package's /usr/lib/korvanta-reader/libtdjson.so) is loaded and asks for it.
as_user '
  mkdir -p ~/reader && cd ~/reader
  cp /usr/share/doc/korvanta-reader/examples/config.example.toml config.toml
  status=0
  korvanta-reader login config.toml </dev/null >login.out 2>login.err || status=$?
  echo "status $status" >>login.out' || fail "cannot run login in the root"
out="$(cat "$root$home/reader/login.out")"
err="$(cat "$root$home/reader/login.err")"
[[ $out == "Phone number with country code (+39...): status 1" ]] ||
  fail "login's standard output: $out (standard error: $err)"
[[ $err == *"Error: standard input ended before the sign-in was complete"* && $err != *"cannot load"* ]] ||
  fail "login's standard error: $err"
[[ $err == *"connecting to Telegram"* || $err == *"waiting for network"* ]] ||
  fail "login shows no connection state of TDLib: $err"
[[ -f $root$home/reader/tdlib-session/td.binlog ]] ||
  fail "TDLib wrote no session into ~/reader/tdlib-session"
pass "input ended at the phone question: $(tail -n 1 <<<"$err")"
# With a phone number TDLib tries to reach Telegram; its wait is shortened
# from 60 s by the test setting.
as_user '
  cd ~/reader && rm -rf tdlib-session
  status=0
  echo "+390000000000" | KORVANTA_CONNECT_WAIT_MS_FOR_TESTS=3000 korvanta-reader login config.toml \
    >login.out 2>login.err || status=$?
  echo "status $status" >>login.out' || fail "cannot run login in the root"
out="$(cat "$root$home/reader/login.out")"
err="$(cat "$root$home/reader/login.err")"
[[ $out == *"status 1" && $err == *"Error: cannot reach Telegram: no connection for 3 s; check the network and try again" ]] ||
  fail "login with a phone number: standard output: $out; standard error: $err"
pass "no network: $(tail -n 1 <<<"$err")"

# ---------------------------------------------------------------------------
step "the desktop application, headless, on port $http_port"
as_user '
  port=$1
  cd
  KORVANTA_APP_HTTP=$port KORVANTA_APP_HEADLESS=1 korvanta-reader >app.out 2>app.err &
  pid=$!
  # Ready when the port answers: at most 30 s.
  for ((i = 0; i < 150; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    kill -0 "$pid" 2>/dev/null || { echo "the application ended before it served" >app.result; exit 0; }
    sleep 0.2
  done
  exec 3<>"/dev/tcp/127.0.0.1/$port" || { echo "port $port never answered" >app.result; kill "$pid"; exit 0; }
  printf "GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n" "$port" >&3
  timeout 10 cat <&3 >app.page || true
  exec 3>&-
  # The window module and WebKitGTK are loaded in the process.
  grep -o "korvanta-desktop\.so\|libwebkit2gtk-4\.1\.so[.0-9]*" /proc/$pid/maps | sort -u >app.maps || true
  kill -TERM "$pid"
  status=0
  for ((i = 0; i < 150; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; echo "SIGTERM did not end it in 15 s" >app.result; exit 0; fi
  wait "$pid" || status=$?
  echo "ended $status" >app.result' "$http_port" || fail "cannot run the application in the root"
result="$(cat "$root$home/app.result")"
err="$(cat "$root$home/app.err")"
[[ $result == "ended 0" ]] || fail "application: $result; standard error: $err"
[[ $err == *"debug http on http://127.0.0.1:$http_port"* ]] || fail "application's standard error: $err"
[[ $err != *"desktop: no window"* ]] || fail "the window's module did not load: $err"
page="$root$home/app.page"
head -n 1 "$page" | grep -q '^HTTP/1\.1 200' || fail "GET / answered: $(head -n 1 "$page")"
grep -qi '^content-type: text/html' "$page" || fail "GET / is not HTML: $(head -n 8 "$page")"
grep -q '<!DOCTYPE html>' "$page" && grep -q "font-family: 'Montserrat'" "$page" ||
  fail "GET / is not the window document: $(head -c 400 "$page")"
maps="$(cat "$root$home/app.maps")"
[[ $maps == *korvanta-desktop.so* && $maps == *libwebkit2gtk-4.1.so* ]] ||
  fail "the process did not load the window's module and WebKitGTK: $maps"
pass "served its window document ($(wc -c <"$page") bytes) with $(tr '\n' ' ' <<<"$maps")and ended 0 on SIGTERM"

# ---------------------------------------------------------------------------
step "the user unit korvanta-reader-run"
unit=/usr/lib/systemd/user/korvanta-reader-run.service
[[ -f $root$unit ]] || fail "$unit is not installed"
unit_value() { sed -n "s/^$1=//p" "$root$unit"; }
exec_start="$(unit_value ExecStart)"
[[ $exec_start == '"/usr/bin/korvanta-reader" run config.toml' ]] || fail "ExecStart=$exec_start"
[[ -x $root/usr/bin/korvanta-reader ]] || fail "ExecStart names /usr/bin/korvanta-reader, which is not there"
[[ $(unit_value WorkingDirectory) == "%E/korvanta-reader" ]] || fail "WorkingDirectory=$(unit_value WorkingDirectory)"
[[ $(unit_value Restart) == on-failure && -n $(unit_value RestartSec) ]] || fail "no restart after a failure"
[[ $(unit_value KillSignal) == SIGTERM ]] || fail "KillSignal=$(unit_value KillSignal)"
if ! in_root test -x /usr/bin/systemd-analyze; then
  in_root apt-get install -y --no-install-recommends systemd >"$logs/apt-systemd.log" 2>&1 ||
    fail "cannot install systemd into the root" "$logs/apt-systemd.log"
fi
out="$(as_user '
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  systemd-analyze --user verify --man=no korvanta-reader-run.service
  systemctl --user enable korvanta-reader-run.service
  systemctl --user is-enabled korvanta-reader-run.service
  systemctl --user disable korvanta-reader-run.service' 2>&1)" ||
  fail "systemd-analyze verify or systemctl --user enable refused it: $out"
[[ $out == *"enabled"* && $out == *"default.target.wants/korvanta-reader-run.service"* ]] ||
  fail "systemctl --user enable did not enable it: $out"
pass "systemd-analyze --user verify passes it; systemctl --user enables it"
# The unit's command where systemd runs it: %E is ~/.config for a user
# without XDG_CONFIG_HOME. Not signed in, it stops at once, having taken
# session_dir relative to that folder.
as_user '
  mkdir -p ~/.config/korvanta-reader && cd ~/.config/korvanta-reader
  cp /usr/share/doc/korvanta-reader/examples/config.example.toml config.toml
  status=0
  /usr/bin/korvanta-reader run config.toml </dev/null >run.out 2>run.err || status=$?
  echo "status $status" >>run.out' || fail "cannot run the unit's command in the root"
err="$(cat "$root$home/.config/korvanta-reader/run.err")"
[[ $(cat "$root$home/.config/korvanta-reader/run.out") == "status 1" &&
  $err == *"Error: not logged in: run \`korvanta-reader login\` first"* ]] ||
  fail "run in ~/.config/korvanta-reader: $(cat "$root$home/.config/korvanta-reader/run.out"); $err"
[[ -d $root$home/.config/korvanta-reader/tdlib-session ]] ||
  fail "run did not take session_dir relative to ~/.config/korvanta-reader"
pass "its command in ~/.config/korvanta-reader: $(tail -n 1 <<<"$err")"

# ---------------------------------------------------------------------------
step "apt-get remove"
in_root apt-get remove -y korvanta-reader >"$logs/apt-remove.log" 2>&1 ||
  fail "apt-get remove failed" "$logs/apt-remove.log"
for f in /usr/bin/korvanta-reader /usr/lib/korvanta-reader/libtdjson.so "$unit"; do
  [[ ! -e $root$f ]] || fail "$f is still there after apt-get remove"
done
pass "the program, TDLib and the unit are gone"

step_name=""
remove_root
echo "package test: all $checks checks passed in $((SECONDS - started)) s"
