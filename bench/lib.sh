# Shared by the side-by-side benchmarks against nginx. Source it after
# setting ROOT (the repository).

# Exits 2 naming the first tool that is not installed.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
  done
}

# The binary to measure: $1 when given, else build/release/tavrin_core,
# built as Release when missing. Prints its absolute path.
release_binary() {
  local binary=${1:-$ROOT/build/release/tavrin_core}
  if [[ ! -x $binary ]]; then
    echo "building $binary (Release)..." >&2
    cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
    cmake --build "$ROOT/build/release" --target tavrin_core >/dev/null
    binary=$ROOT/build/release/tavrin_core
  fi
  realpath "$binary"
}

# nginx gets the same kind of certificate as the console: P-256,
# self-signed, for localhost. $1 is the folder for key.pem and cert.pem.
nginx_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
}
