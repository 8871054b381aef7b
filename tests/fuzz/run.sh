#!/bin/sh
# Runs every fuzz target in parallel for a while (make fuzz; not part of make test).
#   tests/fuzz/run.sh [seconds] [build-dir]
# Each target runs as the unprivileged user nobody in libFuzzer's fork mode, which goes on after
# a crash or a timeout and keeps every such input; FUZZ_JOBS_<target> sets how many processes a
# target gets (7 in all by default). Corpora grow in <build-dir>/corpus/<target> (start from the
# kept regressions); crashers land in <build-dir>/crashes/<target>: keep each one as a
# regression case in tests/fuzz/regressions/<target> once its fault is mended. The CPU time,
# executions and crashers of each target are summarised at the end.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-3600}
out=${2:-"$root/build-fuzz"}
targets="qparse dictionary engine_files csv_load lock_table"
run_as=""
if [ "$(id -u)" = 0 ]; then run_as="setpriv --reuid=nobody --regid=nogroup --clear-groups"; fi
for t in $targets; do
    mkdir -p "$out/corpus/$t" "$out/crashes/$t" "$out/logs"
    chmod 0777 "$out/corpus/$t" "$out/crashes/$t" "$out/logs"
done
pids=""
for t in $targets; do
    case $t in
        qparse) jobs=${FUZZ_JOBS_qparse:-1} ;;
        dictionary) jobs=${FUZZ_JOBS_dictionary:-1} ;;
        engine_files) jobs=${FUZZ_JOBS_engine_files:-2} ;;
        csv_load) jobs=${FUZZ_JOBS_csv_load:-2} ;;
        lock_table) jobs=${FUZZ_JOBS_lock_table:-1} ;;
    esac
    (
        scratch=$(mktemp -d /tmp/kestrune-fuzz-run-XXXXXX)
        chmod 0777 "$scratch"
        cd "$scratch"
        /usr/bin/time -f "%U %S %e" -o "$out/logs/$t.time" \
            $run_as "$out/${t}_fuzz" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 \
            -ignore_ooms=1 -timeout=20 -rss_limit_mb=2048 -max_total_time="$seconds" \
            -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/crashes/$t/" \
            "$out/corpus/$t" "$here/regressions/$t" >"$out/logs/$t.log" 2>&1 || true
    ) &
    pids="$pids $!"
done
wait $pids
for t in $targets; do
    set -- $(cat "$out/logs/$t.time" 2>/dev/null || echo 0 0 0)
    execs=$(grep -Eo '^#[0-9]+' "$out/logs/$t.log" | tail -1 | tr -d '#')
    crashes=$(ls "$out/crashes/$t" | wc -l)
    echo "$t: cpu $(echo "$1 + $2" | bc) s, wall $3 s, executions ${execs:-0}, crashers $crashes"
done
