#!/usr/bin/env bash
# Makes the cached Debian 12 roots the package tests start from, once:
#
#   base    debootstrap's minimal Debian 12 (minbase) from Debian's archive:
#           what a fresh machine has before anything of ours
#   node18  base plus Debian 12's own nodejs and npm, as a layer over base
#
# Each is complete once its .complete stamp exists; a half-made one (a run
# stopped midway) is made again. Concurrent runs wait for each other.
source "$(dirname "$0")/lib.sh"
enter_private_mounts "$@"

mkdir -p "$TAVRIN_DEBIAN_CACHE"
exec 9>"$TAVRIN_DEBIAN_CACHE/.lock"
flock --timeout 1200 9 || fail "another run holds the cached roots"

started=$SECONDS
if [[ ! -f "$BASE_ROOT/.complete" ]]; then
  rm -rf "$BASE_ROOT" "$TAVRIN_DEBIAN_CACHE/node18"
  debootstrap --variant=minbase bookworm "$BASE_ROOT" >"$TAVRIN_DEBIAN_CACHE/debootstrap.log" 2>&1 ||
    { tail -n 20 "$TAVRIN_DEBIAN_CACHE/debootstrap.log" >&2; fail "debootstrap"; }
  # debootstrap leaves the archive's packages behind; the roots made from
  # this one fetch what they install.
  rm -f "$BASE_ROOT"/var/cache/apt/archives/*.deb
  touch "$BASE_ROOT/.complete"
  echo "base root made in $((SECONDS - started))s"
fi

layer="$TAVRIN_DEBIAN_CACHE/node18"
if [[ ! -f "$layer/.complete" ]]; then
  rm -rf "$layer" "$layer.work"
  mkdir -p "$layer/upper" "$layer.work" "$layer/root"
  mount -t overlay overlay -o "lowerdir=$BASE_ROOT,upperdir=$layer/upper,workdir=$layer.work" "$layer/root"
  mount -t proc proc "$layer/root/proc"
  cp /etc/resolv.conf "$layer/root/etc/resolv.conf"
  root_apt "$layer/root" update
  root_apt "$layer/root" install -y --no-install-recommends nodejs npm >/dev/null
  root_apt "$layer/root" clean
  umount "$layer/root/proc" "$layer/root"
  rm -rf "$layer.work"
  touch "$layer/.complete"
  echo "node18 layer made in $((SECONDS - started))s"
fi
echo "cached roots ready"
