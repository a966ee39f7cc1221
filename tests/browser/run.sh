#!/usr/bin/env bash
# Runs the window document's browser tests. Builds nothing.
#
#   tests/browser/run.sh [BASE_URL]
#
# With a base URL (or KORVANTA_UI_URL) the tests drive that server, for
# example the application in demo mode on its local HTTP port, from a fresh
# first run. Without one, each test starts the stand-in router, which serves
# the built document named by KORVANTA_UI_HTML (default: build/ui/index.html).
# Screenshots go to tests/browser/output/. Exit status 77 means skipped.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

chromium="${KORVANTA_CHROMIUM:-/usr/bin/chromium}"
if [[ ! -x "$chromium" ]]; then
  echo "browser tests skipped: no Chromium at $chromium (scripts/setup installs it)" >&2
  exit 77
fi
if [[ ! -d "$root/node_modules/playwright-core" ]]; then
  echo "browser tests skipped: playwright-core is not installed (scripts/setup runs npm install)" >&2
  exit 77
fi
if ! command -v node >/dev/null 2>&1; then
  echo "browser tests skipped: Node.js is not installed" >&2
  exit 77
fi

if [[ $# -gt 0 ]]; then
  export KORVANTA_UI_URL="$1"
fi
if [[ -z "${KORVANTA_UI_URL:-}" ]]; then
  export KORVANTA_UI_HTML="${KORVANTA_UI_HTML:-$root/build/ui/index.html}"
  KORVANTA_UI_HTML="$(realpath -m "$KORVANTA_UI_HTML")"
  if [[ ! -f "$KORVANTA_UI_HTML" ]]; then
    echo "browser tests: the built document $KORVANTA_UI_HTML is missing; build the korvanta_ui target first" >&2
    exit 1
  fi
fi
export KORVANTA_CHROMIUM="$chromium"
export NODE_PATH="$root/node_modules${NODE_PATH:+:$NODE_PATH}"
cd "$here"
exec node --test --test-concurrency=1 --test-reporter=spec window.test.js
