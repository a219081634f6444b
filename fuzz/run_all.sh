#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset: clang, libFuzzer, ASan and
# UBSan) and fuzzes each of them for SECONDS, JOBS targets at a time (default
# one), then reports per target the executions, their rate, the corpus and
# any failure. Everything a run writes (grown corpora, logs, crash inputs)
# stays under build-fuzz/fuzz-runs/, outside the repository's files; corpora
# grow from run to run.
#
#   fuzz/run_all.sh SECONDS [JOBS]
#
# TARGETS="request_head settings" limits the run to some targets; RUNS=N
# stops each target after N executions if that comes before SECONDS. The
# fuzzers run under `nice -n 19`, since the machine is shared.
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [JOBS]" >&2
    exit 2
fi
seconds=$1
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
runs=$build/fuzz-runs

# Per target: longest input, and seed directories beyond fuzz/corpus/<target>.
declare -A max_len=([multipart]=4096 [lyric]=4096 [request_head]=20000
                    [service_reply]=8192 [settings]=4096 [header_param]=1024)
declare -A extra_seeds=([multipart]=$root/tests/fixtures/multipart)

cd "$root"
all=$(sed -n 's/^set(GADRI_FUZZ_TARGETS \(.*\))$/\1/p' fuzz/targets.cmake)
targets=${TARGETS:-$all}

cmake --preset fuzz >/dev/null
cmake --build "$build" -j2 --target $(for t in $targets; do echo "${t}_fuzz"; done)

# Both sanitizers must be in every target, or a run proves little.
for t in $targets; do
    symbols=$(nm "$build/fuzz/${t}_fuzz" 2>/dev/null || true)
    for runtime in __asan_report_load __ubsan_handle_; do
        if ! grep -q "$runtime" <<<"$symbols"; then
            echo "${t}_fuzz lacks $runtime: not built with ASan and UBSan" >&2
            exit 1
        fi
    done
done

run_one() {
    local t=$1 dir=$runs/$1
    mkdir -p "$dir/corpus" "$dir/artifacts"
    # Entropic scheduling over the 20 rarest features instead of 100: the
    # bookkeeping for 100 took half of each run's time.
    local args=(-max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -print_final_stats=1
                -entropic_number_of_rarest_features=20
                -artifact_prefix="$dir/artifacts/")
    [[ -f fuzz/$t.dict ]] && args+=(-dict="fuzz/$t.dict")
    [[ -n ${RUNS:-} ]] && args+=(-runs="$RUNS")
    local seeds=(fuzz/corpus/"$t")
    [[ -n ${extra_seeds[$t]:-} ]] && seeds+=("${extra_seeds[$t]}")
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        nice -n 19 "$build/fuzz/${t}_fuzz" "${args[@]}" "$dir/corpus" "${seeds[@]}" \
        >"$dir/log" 2>&1 || true
}

start=$(date +%s)
running=0
for t in $targets; do
    run_one "$t" &
    running=$((running + 1))
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

printf '%-14s %8s %12s %8s %8s  %s\n' target seconds executions exec/s corpus result
failed=0
for t in $targets; do
    dir=$runs/$t
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
    time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -1)
    corpus=$(find "$dir/corpus" -type f | wc -l)
    result=ok
    if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |Test unit written' "$dir/log"; then
        result="FAILED: $(sed -n 's/.*Test unit written to \(.*\)/\1/p' "$dir/log" | tail -1) (see $dir/log)"
        failed=1
    elif [[ -z $execs ]]; then
        result="no statistics (see $dir/log)"
        failed=1
    fi
    printf '%-14s %8s %12s %8s %8s  %s\n' "$t" "${time:--}" "${execs:--}" "${rate:--}" "$corpus" "$result"
done
echo "total $(($(date +%s) - start)) s; corpora, logs and crash inputs in $runs"
exit $failed
