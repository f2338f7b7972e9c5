#!/usr/bin/env bash
# scripts/check-layers on a small tree: an include of a subsystem the row does not name,
# a folder without a row, a row without a folder and a file at the top are each reported,
# and the same tree with the faults mended passes.
set -euo pipefail
check=${1:?usage: check_layers_test.sh <scripts/check-layers>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
c=$tmp/comp
mkdir -p "$c/low" "$c/high" "$c/stray"
cat >"$c/README.md" <<'MD'
| Folder | What it promises | May use |
|---|---|---|
| `low/` | the ground | none |
| `high/` | built on the ground | `low/` |
| `gone/` | a folder that was removed | `low/` |
MD
printf '#include "comp/high/b.h"\n' >"$c/low/a.h"
printf '#include "comp/low/a.h"\n#include "comp/high/b.h"\n' >"$c/high/b.h"
: >"$c/stray/s.h"
: >"$c/top.cpp"

fail() { echo "check_layers_test: $*" >&2; exit 1; }
set +e
out=$("$check" "$c")
rc=$?
set -e
[[ $rc -eq 1 ]] || fail "faulty tree: exit $rc, want 1"
want=(
  "LAYER_FAULT: $c/low/a.h:1 includes comp/high/, which low/ may not use ($c/README.md: may use nothing)"
  "LAYER_FAULT: $c/stray/ has no row in $c/README.md"
  "LAYER_FAULT: $c/README.md has a row for gone/, which is not a folder of $c"
  "LAYER_FAULT: $c/top.cpp lies at the top of $c; it belongs in a subsystem's folder"
)
for w in "${want[@]}"; do
  grep -qxF -- "$w" <<<"$out" || fail "missing line: $w (got: $out)"
done
[[ $(grep -c '^LAYER_FAULT:' <<<"$out") -eq ${#want[@]} ]] || fail "unexpected lines: $out"

rm -r "$c/stray" "$c/top.cpp"
sed -i '/gone/d' "$c/README.md"
printf '#pragma once\n' >"$c/low/a.h"
out=$("$check" "$c") || fail "mended tree refused: $out"
[[ -z $out ]] || fail "mended tree printed: $out"
echo "check_layers_test: ok"
