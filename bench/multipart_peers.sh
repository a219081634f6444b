#!/usr/bin/env bash
# The multipart reader against peer streaming parsers, in the same run, on
# generated bodies (six text fields, three files of random bytes): Go's
# mime/multipart and Node's busboy, each once writing the files to disk as
# the reader does, and once dropping them (their fastest mode); and a plain
# copy of the body into one file, the floor that writing the files sets.
# Prints one JSON line per run and a table (best and median of the measured
# rounds) per parser.
#
#   bench/multipart_peers.sh [MIB...]        default: 64 1024
#
# Environment: ROUNDS (measured rounds after one warm-up round, default 3).
# Bodies and spooled files live in bench/out/multipart and are removed at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then SIZES=("$@"); else SIZES=(64 1024); fi
ROUNDS=${ROUNDS:-3}

need() { command -v "$1" >/dev/null || apt-get install -y -qq --no-install-recommends "$2" >/dev/null; }
need go golang-go
need node nodejs
need npm npm
[ -x build/bench/multipart_bench ] || { cmake --preset default >/dev/null && cmake --build --preset default >/dev/null; }

out=bench/out/multipart
mkdir -p "$out"
trap 'rm -rf "$out/body.bin" "$out/spool" "$out/prime"' EXIT
GOCACHE="$PWD/bench/out/gocache" go build -o "$out/go_peer" bench/peers/multipart_peer.go
(cd bench/peers/node && npm ci --silent --no-audit --no-fund >/dev/null)

results="$out/results.jsonl"
: >"$results"
for mib in "${SIZES[@]}"; do
    ct=$(./build/bench/multipart_bench make "$out/body.bin" "$mib")
    boundary=${ct#*boundary=}
    for round in $(seq 0 "$ROUNDS"); do
        # Round 0 warms the page cache and the allocator; it is not counted.
        for parser in gadri go-disk busboy-disk copy go-drop busboy-drop; do
            rm -rf "$out/spool"
            # Every writer starts with the same warm page cache: on a virtual
            # machine, memory that the guest has not touched lately is slow
            # to fill the first time, whoever touches it.
            dd if=/dev/zero of="$out/prime" bs=1M count="$mib" status=none
            rm -f "$out/prime"
            case $parser in
                copy) mkdir -p "$out/spool" && line=$(./build/bench/multipart_bench copy "$out/body.bin" "$out/spool/copy") ;;
                gadri) line=$(./build/bench/multipart_bench parse "$out/body.bin" "$out/spool") ;;
                go-disk) line=$("$out/go_peer" "$out/body.bin" "$boundary" "$out/spool") ;;
                go-drop) line=$("$out/go_peer" "$out/body.bin" "$boundary" -) ;;
                busboy-disk) line=$(node bench/peers/node/busboy_peer.js "$out/body.bin" "$boundary" "$out/spool") ;;
                busboy-drop) line=$(node bench/peers/node/busboy_peer.js "$out/body.bin" "$boundary" -) ;;
            esac
            echo "$line"
            [ "$round" -gt 0 ] && echo "$line" >>"$results"
        done
    done
    rm -f "$out/body.bin"
done

python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
runs = {}
for r in rows:
    runs.setdefault((round(r["body_bytes"] / 1048576), r["parser"]), []).append(r)
print()
print("| body | parser | MiB/s best | MiB/s median | peak RSS over idle (worst) |")
print("|---|---|---|---|---|")
for (mib, parser), rs in sorted(runs.items(), key=lambda kv: (kv[0][0], -max(r["mib_per_s"] for r in kv[1]))):
    speeds = sorted(r["mib_per_s"] for r in rs)
    over = max(r["peak_rss_kib"] - r["idle_rss_kib"] for r in rs) / 1024
    print(f"| {mib} MiB | {parser} | {speeds[-1]:.0f} | {speeds[len(speeds) // 2]:.0f} | {over:.1f} MiB |")
PY
