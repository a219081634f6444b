#!/usr/bin/env bash
# Tiny replies under keep-alive load: the connector's default GET reply against
# nginx serving a fixed JSON reply, both driven by wrk on this machine in the
# same run. Prints requests/s and latency percentiles for both.
#
#   bench/front_bench.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_RUN=${1:-10}
CONNS=${2:-50}
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
command -v nginx >/dev/null || apt-get install -y -qq nginx-light >/dev/null 2>&1 || apt-get install -y -qq nginx >/dev/null
[ -x build/bin/nadiro_connector_server ] || { cmake --preset default >/dev/null && cmake --build --preset default >/dev/null; }

work=$(mktemp -d)
trap 'kill $conn_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

cport=$(port)
printf 'listen_port = %s\n' "$cport" >"$work/settings.toml"
GADRI_NADIRO_SETTINGS="$work/settings.toml" ./build/bin/nadiro_connector_server >/dev/null &
conn_pid=$!

nport=$(port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '{"ok": true, "mode": "new-issue-draft-only-v9-login-sync"}';
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 1

run() {
  echo "== $1 ($2)"
  wrk -t2 -c"$CONNS" -d"${SECONDS_RUN}s" --latency "$2" | grep -E 'Requests/sec|50%|90%|99%|Non-2xx|Socket errors'
}
run connector "http://127.0.0.1:$cport/"
run nginx "http://127.0.0.1:$nport/"
