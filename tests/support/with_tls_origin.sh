#!/usr/bin/env bash
# Runs a command beside a loopback HTTPS origin whose certificate (for localhost and 127.0.0.1) is
# made here by a test authority of its own. The origin answers GET /pkg with a small body and
# GET /redirect?to=<address> with a 302 to that address. The command finds the origin's port in
# KORVEL_TLS_ORIGIN_PORT and the authority's certificate in KORVEL_TLS_ORIGIN_CA.
#   with_tls_origin.sh [--system-trust] command...
# --system-trust: the command runs in a private mount namespace (as root) in which the system CA
# bundle also holds the test authority, for clients that trust only the system's (WinHTTP under
# Wine); neither the machine nor the client changes.
set -euo pipefail
system_trust=false
if [[ ${1:-} == --system-trust ]]; then
  system_trust=true
  shift
fi
work=$(mktemp -d)
origin_pid=
cleanup() {
  if [[ -n $origin_pid ]]; then
    kill "$origin_pid" 2>/dev/null || true
    wait "$origin_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2 \
    -subj '/CN=Korvel Redirect Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj '/CN=localhost'
  printf 'subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile ext.cnf
) >/dev/null 2>&1

cat >"$work/origin.py" <<'PY'
import http.server, ssl, sys, threading, urllib.parse

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirect":
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/pkg":
            body = b"package"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
# The handshake happens in each connection's own thread, so that one slow client holds up no other.
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
server.serve_forever()
PY
python3 "$work/origin.py" "$work/server.crt" "$work/server.key" "$work/port" &
origin_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.1
done
[[ -s $work/port ]] || { echo "with_tls_origin: the origin did not start" >&2; exit 1; }
export KORVEL_TLS_ORIGIN_PORT=$(cat "$work/port") KORVEL_TLS_ORIGIN_CA="$work/ca.crt"

if ! $system_trust; then
  "$@"
  exit
fi
cat "$work/ca.crt" /etc/ssl/certs/ca-certificates.crt >"$work/bundle.crt"
code=0
unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$work/bundle.crt" "$@" || code=$?
exit "$code"
