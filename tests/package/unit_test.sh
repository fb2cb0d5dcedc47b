#!/usr/bin/env bash
# The packaged unit: systemd-analyze verify finds nothing wrong with it, and
# its offline security rating is 2.0 or lower ("OK"). The rating and each
# exposure left are printed (docs/operations.md says why each stays).
#
#   unit_test.sh DEB
source "$(dirname "$0")/lib.sh"
deb=$(realpath "${1:?usage: $0 package.deb}")
TEST_DIR=$(mktemp -d -p "${TAVRIN_PACKAGE_WORK:?}" unit.XXXX)
trap 'rm -rf "$TEST_DIR"' EXIT
dpkg-deb -x "$deb" "$TEST_DIR/tree"
unit="$TEST_DIR/tree/usr/lib/systemd/system/$UNIT_NAME"
[[ -f "$unit" ]] || fail "the package has no /usr/lib/systemd/system/$UNIT_NAME"

# Checked against this machine's systemd units and commands; the node's
# own path is an argument of env there, and install_test.sh runs it.
systemd-analyze verify "$unit" || fail "systemd-analyze verify"

rating=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
echo "$rating" | grep '✗' || true
overall=$(echo "$rating" | sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) \(.*\)$/\1 \2/p')
[[ -n "$overall" ]] || { echo "$rating" >&2; fail "no overall rating"; }
echo "overall exposure: $overall"
awk -v r="${overall%% *}" 'BEGIN { exit !(r <= 2.0) }' || fail "exposure ${overall%% *} is above 2.0"

# The open-file limit gives the console its largest connection cap, as the
# node derives it: (limit - reserved) / 2, at most the ceiling.
config="$here/../../src/console/config.hpp"
ceiling=$(sed -n "s/.*kMaxConnectionsCeiling = \([0-9']*\);.*/\1/p" "$config" | tr -d "'")
reserved=$(sed -n "s/.*reserved_descriptors = \([0-9']*\);.*/\1/p" "$config" | tr -d "'")
nofile=$(unit_setting "$unit" LimitNOFILE)
(((nofile - reserved) / 2 == ceiling)) || fail "LimitNOFILE=$nofile gives $(((nofile - reserved) / 2)) connections, not $ceiling"
echo "LimitNOFILE=$nofile: $ceiling console connections"
