#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, from Debian's own packages,
# then the pinned npm packages. Each command asks only for what it uses:
#
#   (no argument)  building and running the node (scripts/run)
#   --package      and building its Debian package (scripts/package)
#   --test         and the test build and its tests (scripts/test)
#   --bench        and the benchmarks' reference servers and load tools
#   --fuzz         and clang with its libFuzzer runtime (fuzz/README.md)
set -euo pipefail

# The compiler, the build tools and the libraries the node links. Boost is
# only its headers (Asio, Beast) and Boost.System, not all of Boost (which
# brings MPI, Python and ICU along).
PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-system1.81-dev libssl-dev libargon2-dev
  libnghttp2-dev protobuf-compiler libprotobuf-dev libminiupnpc-dev
  nlohmann-json3-dev libsodium-dev
)
# CPack's DEB generator reads the package's library dependencies with
# dpkg-shlibdeps (dpkg-dev), which needs file to find the executables.
PACKAGE_PACKAGES=(dpkg-dev file)
# GoogleTest, Google Benchmark (the test build compiles the benchmarks),
# the header the fuzz replay build copies from clang's runtime package, and
# what the tests run: argon2 (the reference key), curl, ip (namespace hosts),
# Debian's browser, which the console page tests drive headless, for the
# package tests a fresh Debian root (debootstrap), the unit's checks
# (systemd-analyze) and the system calls the node makes (strace), and
# prometheus for its promtool, which checks the node's /metrics.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  argon2 curl iproute2 chromium
  debootstrap systemd strace prometheus
)
# The reference servers, load tools and helpers of bench/*.sh.
BENCH_PACKAGES=(nginx-light nghttp2-client wrk openssl procps)

# npm: the run needs only the page's build packages (dependencies); the
# tests and benchmarks also run js-libp2p peers and drive the browser
# (devDependencies).
npm_set=run
# The page's build (esbuild) runs on Debian 12's Node.js 18; the test and
# benchmark scripts need 20 or newer (playwright-core asks for it, and they
# use node:test as 20 has it).
node_major=18
case "${1:-}" in
  '') ;;
  --package) PACKAGES+=("${PACKAGE_PACKAGES[@]}") ;;
  --test) PACKAGES+=("${PACKAGE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"); npm_set=all; node_major=20 ;;
  --bench) PACKAGES+=("${PACKAGE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"); npm_set=all; node_major=20 ;;
  --fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
  *) echo "usage: $0 [--package|--test|--bench|--fuzz]" >&2; exit 2 ;;
esac

missing=()
# Node.js may come from elsewhere than Debian (with its own npm): ask for
# Debian's only when there is no node/npm at all.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

have_major=$(node -p 'process.versions.node.split(".")[0]')
if ((have_major < node_major)); then
  echo "This needs Node.js $node_major or newer; this machine has $(node --version)." >&2
  echo "Debian 12 ships Node.js 18, enough to build and run the node (scripts/run) and its package" >&2
  echo "(scripts/package); the tests and benchmarks need a Node.js $node_major package installed first." >&2
  exit 1
fi

"$(dirname "$0")/npm-packages.sh" "$npm_set"
