#!/usr/bin/env bash
# ./run.sh        the launcher window, with your own settings and cookie
# ./run.sh demo   the connector against the local stand-in service, with a demo
#                 cookie and settings of its own (nothing of yours is touched)
# ./run.sh package  the Debian package, build/gadri-nadiro-connector_<version>_<arch>.deb
# ./run.sh windows  the Windows installer and zip, cross-built:
#                   build-windows/gadri-nadiro-connector-<version>-win64.{exe,zip}
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

# Runs a build step quietly; when it fails, shows what it printed (the last
# 80 lines) and stops.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    echo "run.sh: '$*' failed (exit $status); its last lines:" >&2
    tail -n 80 "$log" >&2
    rm -f -- "$log"
    exit "$status"
  fi
  rm -f -- "$log"
}

build() {
  ./install-deps.sh
  quietly cmake --preset default
  quietly cmake --build --preset default
}

# The demo's background processes, stopped however the script ends: Ctrl-C,
# a kill, or the connector ending by itself.
DEMO_PIDS=()
stop_demo() {
  local pid
  for pid in "${DEMO_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${DEMO_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  DEMO_PIDS=()
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

demo() {
  build
  local dir="$ROOT/.demo"
  mkdir -p "$dir/materials"
  local sim_port=${DEMO_SIM_PORT:-$(free_port)}
  local port=${DEMO_PORT:-8765}
  local cookie="sid=demo-session; uid=10001"

  trap stop_demo EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  python3 sim/nadiro_sim.py --port "$sim_port" --state "$dir/sim" --cookie "$cookie" >"$dir/sim.out" 2>&1 &
  DEMO_PIDS+=($!)
  for _ in $(seq 1 100); do
    [ -s "$dir/sim/server.pem" ] && (echo >"/dev/tcp/127.0.0.1/$sim_port") 2>/dev/null && break
    sleep 0.1
  done

  cat >"$dir/settings.toml" <<TOML
# Settings of the demo: the connector talks to the local stand-in service.
base_url = "https://127.0.0.1:$sim_port"
ca_bundle = "$dir/sim/ca.pem"
object_store_domain = "localhost:$sim_port"
storage_account_id = 1250000000
stamper = "演示-13800000000"
listen_port = $port
TOML
  printf '%s\n' "$cookie" >"$dir/cookie"
  chmod 600 "$dir/cookie"

  # Small materials for a demo release.
  python3 - "$dir/materials" <<'PY'
import struct, sys, zlib, pathlib
d = pathlib.Path(sys.argv[1])
def wav(seconds=1, rate=8000):
    data = bytes(128 for _ in range(rate * seconds))
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate, 1, 8) + b"data" + struct.pack("<I", len(data)) + data)
def png():
    raw = b"".join(b"\x00" + b"\x80\x40\x20" * 8 for _ in range(8))
    def chunk(t, b): return struct.pack(">I", len(b)) + t + b + struct.pack(">I", zlib.crc32(t + b))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
(d / "夜路（伴奏）.wav").write_bytes(wav())
(d / "夜路.wav").write_bytes(wav())
(d / "cover.png").write_bytes(png())
(d / "带人声歌词.txt").write_text("夜路\n作词：示例\n\n第一行\n第二行\n", encoding="utf-8")
(d / "contract.pdf").write_bytes(b"%PDF-1.4\n%demo contract\n%%EOF\n")
PY

  cat <<MSG
Demo: the stand-in Nadiro service runs on https://127.0.0.1:$sim_port (state in .demo/sim,
every request it receives is in .demo/sim/journal.jsonl). The connector is starting on
http://127.0.0.1:$port with .demo/settings.toml and the demo cookie. Try, in another terminal:

  curl -s http://127.0.0.1:$port/health
  curl -s 'http://127.0.0.1:$port/artist-search?name=%E6%9E%97%E5%A4%9C'
  curl -s -F songName=夜路 -F artist=林夜 -F audioCount=1 -F languages=1 -F lyricsMode=txt-fill \\
       --form-string 'selectedArtists=[{"requested_name": "林夜", "singer_id": "880001"}]' \\
       -F 'audio=@.demo/materials/夜路.wav' -F 'cover=@.demo/materials/cover.png' \\
       -F 'lyrics=@.demo/materials/带人声歌词.txt' -F 'contract=@.demo/materials/contract.pdf' \\
       http://127.0.0.1:$port/drafts
  curl -s -F songName=夜路 -F artist=林夜 -F audioCount=2 \\
       --form-string 'selectedArtists=[{"requested_name": "林夜", "singer_id": "880001"}]' \\
       -F 'audio=@.demo/materials/夜路.wav' -F 'audio=@.demo/materials/夜路（伴奏）.wav' \\
       -F 'cover=@.demo/materials/cover.png' -F 'contract=@.demo/materials/contract.pdf' \\
       'http://127.0.0.1:$port/drafts?requestId=demo-1'
  curl -s 'http://127.0.0.1:$port/draft-status?requestId=demo-1'

Press Ctrl-C to stop both.
MSG
  # In the background, so that a signal reaches the traps at once rather
  # than after the connector has ended.
  GADRI_NADIRO_SETTINGS="$dir/settings.toml" NADIRO_COOKIE_FILE="$dir/cookie" \
    ./build/bin/nadiro_connector_server &
  DEMO_PIDS+=($!)
  wait "${DEMO_PIDS[-1]}"
}

package() {
  ./install-deps.sh package
  quietly cmake --preset default
  quietly cmake --build --preset default --target package
  ls build/gadri-nadiro-connector_*.deb
}

windows() {
  ./install-deps.sh windows
  local deps
  deps=$(packaging/windows/build-deps.sh)
  GADRI_WINDOWS_DEPS=$deps quietly cmake --preset windows
  quietly cmake --build --preset windows --target windows_installer windows_zip
  ls build-windows/gadri-nadiro-connector-*-win64.exe build-windows/gadri-nadiro-connector-*-win64.zip
}

case "${1:-}" in
  demo) demo ;;
  package) package ;;
  windows) windows ;;
  "")
    build
    if [ ! -x build/bin/gadri_nadiro_connector_app ]; then
      echo "run.sh: build/bin/gadri_nadiro_connector_app was not built: this build tree has" \
        "GADRI_BUILD_APP=$(sed -n 's/^GADRI_BUILD_APP:BOOL=//p' build/CMakeCache.txt)." \
        "Turn it on (cmake --preset default -DGADRI_BUILD_APP=ON) and run again." >&2
      exit 1
    fi
    exec ./build/bin/gadri_nadiro_connector_app
    ;;
  *) echo "usage: ./run.sh [demo|package|windows]" >&2; exit 2 ;;
esac
