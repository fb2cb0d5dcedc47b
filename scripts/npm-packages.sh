#!/usr/bin/env bash
# Installs the pinned npm packages (package-lock.json) into node_modules:
#
#   run  the console page's build packages only (dependencies)
#   all  and the js-libp2p peers and browser driver of the tests and
#        benchmarks (devDependencies)
#
# Only when the lockfile or the set changed since the last install; an
# install of all serves the run too, so a run never strips the tests' set.
set -euo pipefail
set_wanted=${1:?usage: $0 run|all}
root=$(cd "$(dirname "$0")/.." && pwd)
stamp="$root/node_modules/.installed-lock"
have=$(head -n1 "$stamp" 2>/dev/null || true)
if [[ -f "$stamp" ]] && tail -n +2 "$stamp" | cmp -s "$root/package-lock.json" - &&
   [[ $have == all || $have == "$set_wanted" ]]; then
  exit 0
fi
omit=()
[[ $set_wanted == run ]] && omit=(--omit=dev)
(cd "$root" && npm ci "${omit[@]}" --no-audit --no-fund --loglevel=error)
{ echo "$set_wanted"; cat "$root/package-lock.json"; } >"$stamp"
