#!/usr/bin/env bash
# The package in a fresh Debian 12 root: apt installs it with the libraries
# it depends on, the installed node runs as its unit would run it and
# answers, and the vault it holds survives an upgrade, a removal and a purge.
#
#   install_test.sh DEB
source "$(dirname "$0")/lib.sh"
enter_private_mounts "$@"
deb=$(realpath "${1:?usage: $0 package.deb}")

make_test_dir install
root=$ROOT

started=$SECONDS
step() { echo "== $* ($((SECONDS - started))s)"; }

step "the package depends on Debian's runtime libraries only"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ -n "$depends" ]] || fail "no Depends: the libraries were not read"
for dep in $(echo "$depends" | sed -e 's/([^)]*)//g' -e 's/[,|]/ /g'); do
  [[ $dep == lib* && $dep != *-dev ]] || fail "$dep is not a runtime library package"
done
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/tavrin_core ./usr/share/tavrin-core/web/index.html ./usr/share/tavrin-core/web/pages/app.html \
  ./usr/share/tavrin-core/web/dist/app.js ./usr/share/tavrin-core/web/style.css "./usr/lib/systemd/system/$UNIT_NAME"; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
! grep -q '^./usr/share/tavrin-core/web/src' <<<"$contents" || fail "the package ships the bundle's sources"

step "a fresh Debian 12 root installs the package and the libraries it depends on"
fresh_root "$TEST_DIR"
install_package "$root" "$deb"
version=$(chroot "$root" dpkg-query -W -f='${Version}' tavrin-core)
echo "installed tavrin-core $version"

step "the node runs as its unit runs it and answers /ping"
start_as_unit "$root"
[[ $(console https://127.0.0.1:3000/ping) == pong ]] || fail "/ping did not answer pong"
node=$(node_process)
grep -q '^Current directory: "/var/lib/private/tavrin-core/node"$' "$NODE_LOG" ||
  { cat "$NODE_LOG" >&2; fail "the node did not start in the state directory's node/"; }
grep -q 'Does file exist? true' "$NODE_LOG" || fail "the node does not see its pages at ../web"
for path in /app /static/dist/app.js /static/style.css; do
  code=$(console -o /dev/null -w '%{http_code}' "https://127.0.0.1:3000$path")
  [[ $code == 200 ]] || fail "$path answered $code"
done
grep -Eq "^Uid:\s+$DYNAMIC_UID\s+$DYNAMIC_UID\s+$DYNAMIC_UID\s+$DYNAMIC_UID$" "/proc/$node/status" || fail "the node is not its own user"
grep -Eq '^CapBnd:\s+0+$' "/proc/$node/status" || fail "the node kept capabilities"
grep -Eq '^NoNewPrivs:\s+1$' "/proc/$node/status" || fail "the node may gain privileges"
nofile=$(unit_setting "$root/usr/lib/systemd/system/$UNIT_NAME" LimitNOFILE)
grep -Eq "^Max open files\s+$nofile\s+$nofile\s" "/proc/$node/limits" || fail "the open-file limit is not $nofile"

step "a file uploaded into the vault"
head -c 300000 /dev/urandom >"$TEST_DIR/keep.bin"
code=$(console -o /dev/null -w '%{http_code}' --data-binary "@$TEST_DIR/keep.bin" \
  'https://127.0.0.1:3000/send_slice?name=keep.bin')
[[ $code == 200 ]] || fail "the upload answered $code"
vault_file="$root/var/lib/private/tavrin-core/node/downloads/keep.bin"
cmp -s "$TEST_DIR/keep.bin" "$vault_file" || fail "the vault does not hold the upload"
[[ $(stat -c '%u %a' "$vault_file") == "$DYNAMIC_UID 600" ]] || fail "the vault file is $(stat -c '%u %a' "$vault_file")"
stop_node

vault_lists_keep() {
  start_as_unit "$root"
  console https://127.0.0.1:3000/vault | grep -q '"name":"keep.bin","size":300000' ||
    fail "$1: the node's vault does not list keep.bin: $(console https://127.0.0.1:3000/vault)"
  stop_node
}
vault_kept() {
  cmp -s "$TEST_DIR/keep.bin" "$vault_file" || fail "$1: the vault lost keep.bin"
}

step "an upgrade keeps the vault"
# The same contents under a later version: dpkg runs the upgrade path of
# the maintainer scripts and replaces every file of the package.
mkdir "$TEST_DIR/next"
dpkg-deb -R "$deb" "$TEST_DIR/next/tree"
sed -i "s/^Version: .*/Version: $version+1/" "$TEST_DIR/next/tree/DEBIAN/control"
dpkg-deb -b --root-owner-group "$TEST_DIR/next/tree" "$root/tmp/tavrin-core-next.deb" >/dev/null
root_apt "$root" install -y /tmp/tavrin-core-next.deb >"$TEST_DIR/apt.log" 2>&1 ||
  { cat "$TEST_DIR/apt.log" >&2; fail "the upgrade failed"; }
[[ $(chroot "$root" dpkg-query -W -f='${Version}' tavrin-core) == "$version+1" ]] || fail "not upgraded"
vault_kept "upgrade"
vault_lists_keep "upgrade"

step "removal and purge keep the vault"
# As systemctl enable leaves it: purge takes it away.
wants="$root/etc/systemd/system/multi-user.target.wants"
mkdir -p "$wants"
ln -s "/usr/lib/systemd/system/$UNIT_NAME" "$wants/$UNIT_NAME"
root_apt "$root" remove -y tavrin-core >/dev/null
[[ ! -e "$root/usr/bin/tavrin_core" && ! -e "$root/usr/lib/systemd/system/$UNIT_NAME" ]] || fail "removal left the node"
vault_kept "removal"
root_apt "$root" purge -y tavrin-core >/dev/null
vault_kept "purge"
[[ ! -L "$wants/$UNIT_NAME" ]] || fail "purge left the service enabled"
root_apt "$root" install -y --no-install-recommends /tmp/tavrin-core.deb >/dev/null
vault_lists_keep "reinstall after purge"

step "done"
