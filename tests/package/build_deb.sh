#!/usr/bin/env bash
# Packs the Release tree into its .deb (cmake's package target: the node
# brought up to date, then cpack), as scripts/package does in its own tree.
set -euo pipefail
tree=${1:?usage: $0 release-tree}
[[ -f "$tree/CPackConfig.cmake" ]] ||
  { echo "FAIL: $tree is not a configured Release tree: scripts/test makes it" >&2; exit 1; }
[[ -s "$(dirname "$0")/../../web/dist/app.js" ]] ||
  { echo "FAIL: web/dist is not built: npm run build:web" >&2; exit 1; }
cmake --build "$tree" --target package
ls "$tree"/*.deb
