#!/usr/bin/env bash
# scripts/run on Debian 12's own Node.js (18) and npm (9): in a Debian 12
# root with only those, the npm packages the run installs
# (scripts/npm-packages.sh run) build the console page's bundle, and
# nothing of the tests' set (js-libp2p, playwright-core) comes along.
source "$(dirname "$0")/lib.sh"
enter_private_mounts "$@"
project=$(cd "$here/../.." && pwd)

make_test_dir node18
root=$ROOT

layer="$TAVRIN_DEBIAN_CACHE/node18"
[[ -f "$layer/.complete" ]] || fail "no cached node18 root (the package.debian_root test makes it)"
mkdir -p "$TEST_DIR/upper" "$TEST_DIR/work" "$root"
mount -t overlay overlay -o "lowerdir=$layer/upper:$BASE_ROOT,upperdir=$TEST_DIR/upper,workdir=$TEST_DIR/work" "$root"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# npm in the root trusts what this machine trusts (a proxy's authority,
# say; NODE_EXTRA_CA_CERTS passes through to it).
mount --bind /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
mkdir -p "$TAVRIN_DEBIAN_CACHE/npm-cache" "$root/root/.npm"
mount --bind "$TAVRIN_DEBIAN_CACHE/npm-cache" "$root/root/.npm"

version=$(chroot "$root" node --version)
[[ $version == v18.* ]] || fail "the root's Node.js is $version, not Debian 12's 18"
echo "Node.js $version, npm $(chroot "$root" npm --version)"

# The project as the run sees it: the npm files, the script and the page's
# sources, without anything built.
mkdir -p "$root/project/scripts"
cp "$project"/{package.json,package-lock.json,.npmrc} "$root/project/"
cp "$project/scripts/npm-packages.sh" "$root/project/scripts/"
cp -r "$project/web" "$root/project/web"
rm -rf "$root/project/web/dist"

chroot "$root" sh -c 'cd /project && scripts/npm-packages.sh run && npm run --silent build:web' ||
  fail "the run's npm packages or the page build failed on Node.js $version"
[[ -s "$root/project/web/dist/app.js" && -s "$root/project/web/dist/sealing_worker.js" ]] || fail "no bundle"
for dev in libp2p playwright-core @libp2p/tcp; do
  [[ ! -e "$root/project/node_modules/$dev" ]] || fail "the run installed $dev, a test package"
done
echo "the page built on Node.js $version; npm installed: $(cd "$root/project/node_modules" && ls -d */package.json @*/*/package.json 2>/dev/null | sed 's|/package.json||' | tr '\n' ' ')"
