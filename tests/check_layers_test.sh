#!/usr/bin/env bash
# scripts/check-layers on small trees of its own: a tree whose includes all
# point down passes, and the same tree with one climbing include fails and
# names that include. Nothing else would notice a checker that lets every
# include through: every library is built with the root include folder.
set -euo pipefail
check="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# A tree of the layers with includes that all point down (or sideways in one
# folder), a test that includes a stand-in, and tests/ including anything.
make_tree() {
  local dir="$1"
  mkdir -p "$dir"
  (
    cd "$dir"
    mkdir -p detect runtime service reader/config reader/tg reader/links \
      reader/loop reader/cli ui app/gtk main tests/fakes tests/e2e
    printf '#include <vector>\n' >detect/text.h
    printf '#include "detect/text.h"\n' >runtime/error.h
    printf '#include "runtime/error.h"\n#include "detect/text.h"\n' >service/net.h
    printf '#include "service/net.h"\n' >reader/config/config.h
    printf '#include "reader/config/config.h"\n' >reader/tg/tg.h
    printf '#include "reader/tg/tg.h"\n' >reader/links/links.h
    printf '#include "reader/links/links.h"\n#include "reader/loop/loop.h"\n' >reader/loop/road.h
    printf '#include "reader/links/links.h"\n' >reader/loop/loop.h
    printf '#include "reader/loop/loop.h"\n' >reader/cli/cli.h
    printf '#include "reader/loop/loop.h"\n#include "tests/fakes/td.h"\n' >reader/loop/loop_test.cc
    printf '#include "service/net.h"\n' >reader/loop/loop_testing.h
    printf '#include "reader/cli/cli.h"\n' >ui/ui.h
    printf '#include "ui/ui.h"\n' >app/app.h
    printf '#include "app/app.h"\n' >app/gtk/window.h
    printf '#include "app/gtk/window.h"\n' >main/main.cc
    printf '#include "service/net.h"\n' >tests/fakes/td.h
    printf '#include "main/main.h"\n#include "app/gtk/window.h"\n' >tests/e2e/run_test.cc
    git init -q .
    git add -A
  )
}

tree="$tmp/tree"
make_tree "$tree"
if ! out="$("$check" "$tree" 2>&1)"; then
  echo "FAIL: a tree whose includes all point down was refused:" >&2
  echo "$out" >&2
  exit 1
fi

# One climbing include at a time, added to the clean tree and taken out again.
failures=0
# file | its one include | the line the checker must print
while IFS='|' read -r file include want; do
  printf '#include <string>\n#include "%s"\n' "$include" >"$tree/$file"
  git -C "$tree" add "$file"
  if out="$("$check" "$tree" 2>&1)"; then
    echo "FAIL: $file including $include passed" >&2
    failures=$((failures + 1))
  elif ! grep -qxF "$want" <<<"$out"; then
    echo "FAIL: $file including $include: no line \"$want\" in:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
  git -C "$tree" rm -q -f "$file"
done <<'CASES'
runtime/files.cc|service/net.h|runtime/files.cc:2: includes service/net.h, a layer above it
detect/index.h|runtime/error.h|detect/index.h:2: includes runtime/error.h, a layer above it
reader/config/config.cc|reader/tg/tg.h|reader/config/config.cc:2: includes reader/tg/tg.h, a layer above it
reader/loop/loop.cc|reader/cli/cli.h|reader/loop/loop.cc:2: includes reader/cli/cli.h, a layer above it
app/state.cc|app/gtk/window.h|app/state.cc:2: includes app/gtk/window.h, a layer above it
reader/loop/loop.cc|tests/fakes/td.h|reader/loop/loop.cc:2: production code includes the test stand-in tests/fakes/td.h
CASES
[ "$failures" -eq 0 ] || exit 1
echo "check-layers test: every climbing include was caught"
