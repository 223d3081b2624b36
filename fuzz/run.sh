#!/usr/bin/env bash
# Runs each fuzz target for a bounded time on its growing corpus plus the
# generated seeds, stops at the first finding, and tallies executions.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# A finding leaves its input under BUILD_DIR/artifacts/; replay it with
#   BUILD_DIR/fuzz/TARGET FILE
set -euo pipefail
build=$1
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(fuzz_decode fuzz_compress fuzz_varint fuzz_dense)
fi
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    log="$build/$target.log"
    mkdir -p "$corpus"
    # No single allocation may exceed 64 MB: inputs are at most a few KB, so
    # anything larger was sized from a count the bytes did not back.
    if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=64 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$corpus" "$build/seeds/$target" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "$target: FAILED; the input is under $build/artifacts/" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: $runs executions in $seconds s"
    echo "$target $runs" >>"$build/executions"
done
