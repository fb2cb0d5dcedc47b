#!/bin/sh
# Runs a test command in a network namespace of its own: whatever the
# programs inside multicast (mDNS queries, UPnP searches) never reaches the
# machine's real network, and each test has its own port 3000, so tests no
# longer wait for one another. Namespace hosts made by netns.mjs still work
# from inside (they hang off this namespace).
#
# Inside: loopback, and one LAN-like interface, lan0 at 10.99.0.1/24 (one
# end of a veth pair whose other end, lan1, has nobody behind it), with the
# multicast range routed to it. So a node sees a loopback and a LAN
# address as on a real machine, and programs in the same namespace find
# each other by multicast (the kernel loops group traffic back to local
# members).
#
# As root a plain network namespace; otherwise a user namespace maps us to
# root inside it, which is enough for all of the above but not for
# `ip netns`, so TAVRIN_NETNS_UNAVAILABLE tells netns.mjs to skip.
set -eu
# lan0 and lan1 get no IPv6: a link-local address that turns up a moment
# after the test started counts as a network change to Chromium, which
# then fails the page load it had under way (ERR_NETWORK_CHANGED).
setup='{ echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; } 2>/dev/null || true
  ip link set lo up &&
  ip link add lan0 type veth peer name lan1 &&
  ip addr add 10.99.0.1/24 dev lan0 &&
  ip link set lan1 up && ip link set lan0 up &&
  ip route add 224.0.0.0/4 dev lan0 &&
  exec "$@"'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c "$setup" isolated "$@"
fi
export TAVRIN_NETNS_UNAVAILABLE="not root: tests run in a user namespace, where network namespace hosts cannot be made"
exec unshare --user --map-root-user --net -- sh -c "$setup" isolated "$@"
