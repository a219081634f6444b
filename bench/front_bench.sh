#!/usr/bin/env bash
# Tiny replies under keep-alive load: the connector's default GET reply against
# nginx serving the same JSON text as a fixed reply, nginx once with one worker
# and once with two, all driven by wrk on this machine in the same run, at 4 and
# at 32 kept-alive connections. Each round runs the three servers back to back
# at one connection count, so that they meet the same machine load. Prints each
# run, then per connection count the medians over the rounds and the connector's ratios to
# each nginx (requests/s: connector / nginx; p99: connector / nginx), and the
# server's own CPU time per request (user + system, all its threads or
# workers), which a loaded machine disturbs far less than the rates.
#
#   bench/front_bench.sh [seconds per run] [rounds]
#
# With NEW_CONNECTIONS=1 every request comes on a new connection (wrk sends
# "Connection: close"; its "read" socket errors then count the closes), which
# prices what each server does once per connection.
#
# Installs wrk and nginx-light when they are missing (needs root); neither is
# needed by the build or the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_RUN=${1:-5}
ROUNDS=${2:-3}
CONN_COUNTS=${CONN_COUNTS:-"4 32"}
CONNECTOR=${CONNECTOR:-build/bin/nadiro_connector_server}  # another build to compare
export PATH="$PATH:/usr/sbin"
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
command -v nginx >/dev/null || apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
[ -x build/bin/nadiro_connector_server ] || {
  cmake --preset default >/dev/null && cmake --build build --target nadiro_connector_server >/dev/null
}

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wrk_extra=()
[ "${NEW_CONNECTIONS:-0}" = 1 ] && wrk_extra=(-H "Connection: close")

cport=$(port)
printf 'listen_port = %s\n' "$cport" >"$work/settings.toml"
mkdir "$work/home" "$work/tmp"  # the connector's own: nothing of the user's in reach
# Each server and wrk run in sessions of their own. With the kernel's
# autogroups, CPU time is shared fairly between sessions, so on a machine that
# other work keeps busy each server gets the same share however many threads
# it runs, and does not take wrk's.
HOME="$work/home" TMPDIR="$work/tmp" GADRI_NADIRO_SETTINGS="$work/settings.toml" \
  setsid "$CONNECTOR" >/dev/null &
pids+=($!)
declare -A server_pid=([connector]=$!)

start_nginx() {  # workers port
  local dir="$work/nginx$1"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$2;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '{"ok": true, "mode": "new-issue-draft-only-v9-login-sync"}';
    }
  }
}
CONF
  setsid nginx -c "$dir/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  server_pid[nginx-${1}w]=$!
}
n1port=$(port)
n2port=$(port)
start_nginx 1 "$n1port"
start_nginx 2 "$n2port"
sleep 1

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
results="$work/results.tsv"
# CPU time (clock ticks, user + system) of a process and its children's
# live processes: the connector's threads, or nginx's master and workers.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))
run() {  # name url connections
  local threads=$(($3 < 2 ? $3 : 2))
  local out before after
  before=$(cpu_ticks "${server_pid[$1]}")
  out=$(setsid -w wrk "${wrk_extra[@]}" -t"$threads" -c"$3" -d"${SECONDS_RUN}s" --latency "$2")
  after=$(cpu_ticks "${server_pid[$1]}")
  local rps p50 p90 p99 errs requests cpu
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v us="$tick_us" -v n="$requests" 'BEGIN {printf "%.2f", t * us / n}')
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | paste -sd';' || true)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$3" "$rps" "$p50" "$p90" "$p99" "$cpu" >>"$results"
  printf '%-9s c=%-3s %10s req/s  p50 %-8s p90 %-8s p99 %-8s cpu %5s us/req %s\n' \
    "$1" "$3" "$rps" "$p50" "$p90" "$p99" "$cpu" "$errs"
}
for round in $(seq "$ROUNDS"); do
  for c in $CONN_COUNTS; do
    run connector "http://127.0.0.1:$cport/" "$c"
    run nginx-1w "http://127.0.0.1:$n1port/" "$c"
    run nginx-2w "http://127.0.0.1:$n2port/" "$c"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" <<'PY'
import statistics, sys

def ms(text):
    for unit, scale in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * scale
    return float(text)

runs = {}
for line in open(sys.argv[1]):
    name, conns, rps, p50, p90, p99, cpu = line.rstrip("\n").split("\t")
    runs.setdefault((name, int(conns)), []).append((float(rps), ms(p50), ms(p90), ms(p99), float(cpu)))
med = {k: [statistics.median(col) for col in zip(*v)] for k, v in runs.items()}
print()
print("| connections | server | req/s | p50 / p90 / p99 ms | CPU us/request | connector req/s ratio | connector p99 ratio |")
print("|---|---|---|---|---|---|---|")
for conns in sorted({c for _, c in med}):
    conn = med[("connector", conns)]
    for name in ("connector", "nginx-1w", "nginx-2w"):
        rps, p50, p90, p99, cpu = med[(name, conns)]
        ratio = "" if name == "connector" else f"{conn[0] / rps:.2f}"
        p99r = "" if name == "connector" else f"{conn[3] / p99:.2f}"
        print(f"| {conns} | {name} | {rps:,.0f} | {p50:.2f} / {p90:.2f} / {p99:.2f} | {cpu:.1f} | {ratio} | {p99r} |")
PY
