#!/usr/bin/env bash
# Replays each target's seed corpus and then fuzzes it for SECONDS; any
# crash, sanitizer report, property failure or hang fails the run.
#   fuzz/run.sh SECONDS [BUILD_DIR] [TARGET...]
# New inputs go to BUILD_DIR/corpus/TARGET, emptied first so that the
# replay stays as short as the seeds in fuzz/corpus (which stay as they
# are); crash inputs go to BUILD_DIR/artifacts/TARGET, libFuzzer's output
# to BUILD_DIR/logs/TARGET.log.
set -euo pipefail

seconds=${1:?usage: fuzz/run.sh SECONDS [BUILD_DIR] [TARGET...]}
build=${2:-build/fuzz}
shift $(( $# < 2 ? $# : 2 ))
seeds=$(dirname "$0")/corpus
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(i2cdump decode fault set elf machine paths)

# Longest input per target: a dump or two runs of trace have room to grow,
# a --fault or --set argument is short, and an image is read whole (the
# shipped one with its debug information is some 340 KB); machine code
# has room for the shipped image's 30 KB of flash.
declare -A max_len=([i2cdump]=4096 [decode]=8192 [fault]=64 [set]=64 [elf]=524288 [machine]=32768 [paths]=32768)

# The engine under fuzz_machine leaks a small bitmap per engine when code
# stores into a RAM page it runs from; only that frame is let pass.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

failed=0
for t in "${targets[@]}"; do
    exe=$build/fuzz/fuzz_$t
    [ -x "$exe" ] || { echo "fuzz: $exe is missing (cmake --build --preset fuzz)" >&2; exit 2; }
    rm -rf "$build/corpus/$t"
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
    log=$build/logs/$t.log
    if "$exe" -max_total_time="$seconds" -timeout=10 -max_len="${max_len[$t]:-4096}" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "$seeds/$t" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz_$t: ${runs:-?} executions in ${seconds} s, seeds replayed, no crash"
    else
        failed=1
        echo "fuzz_$t: FAILED, log $log" >&2
        report=$(grep -E -m3 -A25 '^==[0-9]+==|runtime error|property failed|ERROR: libFuzzer' "$log" || true)
        if [ -n "$report" ]; then head -60 <<<"$report" >&2; else tail -40 "$log" >&2; fi
        ls "$build/artifacts/$t" >&2
    fi
done
exit $failed
