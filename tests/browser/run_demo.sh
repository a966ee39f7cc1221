#!/usr/bin/env bash
# Runs the window document's browser tests against the real program in demo
# mode, with the service stand-in answering its calls.
#
#   tests/browser/run_demo.sh READER_EXE SERVICE_EXE
#
# The desktop configuration turns the launch feed on, so the program would
# reach out to the public feed. Everything here therefore runs in a network
# namespace of its own with only a loopback device: the stand-in, the program
# and the browser all have to share it to reach each other. Exit status 77
# means skipped (no namespace, or run.sh's own reasons).
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 READER_EXE SERVICE_EXE" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
reader="$1"
service="$2"

if [[ -z "${KORVANTA_BROWSER_NETNS:-}" ]]; then
  if ! unshare -rn sh -c "ip link set lo up" >/dev/null 2>&1; then
    echo "demo browser tests skipped: cannot make a network namespace (unshare -rn with ip link)" >&2
    exit 77
  fi
  KORVANTA_BROWSER_NETNS=1 exec unshare -rn "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
if ! ip link set lo up; then
  echo "demo browser tests skipped: cannot bring up loopback in the namespace" >&2
  exit 77
fi
if ! command -v node >/dev/null 2>&1; then
  echo "demo browser tests skipped: Node.js is not installed" >&2
  exit 77
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/korvanta-browser-demo.XXXXXX")"
service_pid=""
reader_pid=""
cleanup() {
  local status=$?
  if [[ -n "$reader_pid" ]]; then
    kill "$reader_pid" 2>/dev/null || true
    wait "$reader_pid" 2>/dev/null || true
  fi
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  exec 3>&- 2>/dev/null || true
  if [[ $status -ne 0 && $status -ne 77 ]]; then
    for log in "$tmp/reader.err" "$tmp/service.err"; do
      if [[ -s "$log" ]]; then
        echo "---- last lines of $(basename "$log") ----" >&2
        tail -n 40 "$log" >&2
      fi
    done
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# The program's window port, known before the stand-in starts: its link page
# links the program there.
port="$(node -e '
  const s = require("net").createServer();
  s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });
')"

# The service has no chat routes yet, so the chats are chosen locally. Every
# test starts the first run again, so there are answers to spare.
APP_URL="http://127.0.0.1:$port" node -e '
  const replies = Array.from({ length: 100 }, () => ({ status: 404 }));
  process.stdout.write(JSON.stringify({ "PUT /device/chats": replies, app: process.env.APP_URL }));
' >"$tmp/service.json"

# The stand-in runs until its standard input closes; the pipe stays open on
# descriptor 3 until this script ends.
mkfifo "$tmp/service.in"
exec 3<>"$tmp/service.in"
"$service" "$tmp/service.json" <"$tmp/service.in" >"$tmp/service.out" 2>"$tmp/service.err" &
service_pid=$!
service_port=""
for _ in $(seq 100); do
  service_port="$(head -n 1 "$tmp/service.out" 2>/dev/null || true)"
  [[ "$service_port" =~ ^[0-9]+$ ]] && break
  service_port=""
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$service_port" ]]; then
  echo "demo browser tests: the service stand-in did not start" >&2
  exit 1
fi


mkdir -p "$tmp/app" "$tmp/config"
KORVANTA_APP_DEMO=1 \
KORVANTA_APP_HEADLESS=1 \
KORVANTA_APP_HTTP="$port" \
KORVANTA_APP_DIR="$tmp/app" \
KORVANTA_API_URL="http://127.0.0.1:$service_port" \
KORVANTA_KEY_STORE=file \
XDG_CONFIG_HOME="$tmp/config" \
  "$reader" app </dev/null >/dev/null 2>"$tmp/reader.err" &
reader_pid=$!

up=""
for _ in $(seq 200); do
  if (exec 4<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    up=1
    break
  fi
  if ! kill -0 "$reader_pid" 2>/dev/null; then
    echo "demo browser tests: the program ended before its port opened" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z "$up" ]]; then
  echo "demo browser tests: port $port did not open" >&2
  exit 1
fi

set +e
"$here/run.sh" "http://127.0.0.1:$port"
status=$?
set -e
exit "$status"
