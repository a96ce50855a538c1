#!/usr/bin/env bash
# Builds in Release and runs every benchmark, printing their figures.
#
#   scripts/bench.sh              all thirteen: pipeline, cycle, turn, memory, trend,
#                                 gateway, journal, sidebyside (the panel beside picocom),
#                                 site (one gateway for many units beside one per unit),
#                                 network (tcp:// and rfc2217:// beside a pseudo-terminal),
#                                 http (the metrics endpoint under attack beside left alone),
#                                 modbus (256 units, a Modbus client reading them),
#                                 web (the gateway's web view: 256 units, ten pages open)
#   scripts/bench.sh cycle        only the ones named
#
# The benchmarks never fail on a time; a non-zero exit means one could not
# run (no pseudo-terminal, the panel could not start, a phase hit its time
# limit). Each run is bounded, some minutes in all on a busy two-core
# machine; the longest parts are the memory run's 10 MB of junk and the
# gateway's 100 000 cycles twice and ten gateways for 40 s, and the site's
# eleven arrangements of up to 256 units (some twelve minutes).
# BUILD_DIR chooses the build folder (default build-bench, Release).
set -euo pipefail
cd "$(dirname "$0")/.."

benches=("$@")
if [[ ${#benches[@]} -eq 0 ]]; then benches=(pipeline cycle turn memory trend gateway journal sidebyside site network http modbus web); fi

scripts/setup.sh --bench
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUM_BUILD_BENCH=ON >/dev/null
targets=()
for b in "${benches[@]}"; do targets+=("tum_bench_$b"); done
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}" >/dev/null

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
status=0
for b in "${benches[@]}"; do
  echo
  echo "== $b =="
  "$build/bench/tum_bench_$b" || { echo "($b could not complete: exit $?)"; status=1; }
done
exit $status
