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

# The start of an nginx configuration, as every side-by-side benchmark
# has it, through the opening of its http block: $1 nginx's prefix folder
# (pid, log, temporary files), $2 worker_processes, $3 worker_connections,
# $4 worker_rlimit_nofile (empty: inherited), $5 the request bodies'
# temporary folder (default $1/tmp/body). The caller writes the rest of
# the http block and closes it.
nginx_conf_head() {
  cat <<EOF
worker_processes $2;
${4:+worker_rlimit_nofile $4;}
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections $3; }
http {
  access_log off;
  client_body_temp_path ${5:-$1/tmp/body};
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
EOF
}

# The Master Key the node derives from a password ($1) and a hardware
# identifier ($2), computed by the argon2 program (Argon2id v0x13, 19456 KiB,
# 2 passes, 1 lane; salt = the identifier's first 16 bytes, input = password
# + identifier), independently of the node's own code. Prints it in hex.
master_key_hex() {
  printf '%s%s' "$1" "$2" | argon2 "${2:0:16}" -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r
}

# Writes $2 (clear) to $3 as the vault stores a sealed file under the key
# $1 (hex): 4 MiB clear chunks, each nonce (12) | ciphertext | tag (16).
seal_file() {
  node -e '
    const fs = require("node:fs"), crypto = require("node:crypto")
    const [key, from, to] = [Buffer.from(process.argv[1], "hex"), process.argv[2], process.argv[3]]
    const clear = fs.readFileSync(from), out = fs.openSync(to, "w")
    for (let pos = 0; pos < clear.length; pos += 4194304) {
      const nonce = crypto.randomBytes(12)
      const c = crypto.createCipheriv("chacha20-poly1305", key, nonce, { authTagLength: 16 })
      const body = c.update(clear.subarray(pos, pos + 4194304))
      c.final()
      fs.writeSync(out, Buffer.concat([nonce, body, c.getAuthTag()]))
    }
    fs.closeSync(out)' "$1" "$2" "$3"
}
