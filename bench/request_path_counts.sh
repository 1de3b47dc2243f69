#!/usr/bin/env bash
# Instructions per request in the server's user space, counted by callgrind over
# bench/request_path_bench: the probe, check_user, get_node and a re-registration of
# add_department. Counts do not move with the machine's load, as times do.
# Run: bench/request_path_counts.sh [BUILD_DIR]   (default build/release, built with KORD_BENCH)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
bench=$build/bench/request_path_bench
[ -x "$bench" ] || { echo "$0: no $bench; build the target request_path_bench first" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

printf '%-22s %14s %10s\n' request instructions requests
for name in Probe CheckUser GetNode AddDepartmentAgain; do
  valgrind --tool=callgrind --callgrind-out-file="$out/$name.out" \
    --toggle-collect='*served_request*' "$bench" --benchmark_filter="BM_$name" \
    --benchmark_min_time=0.2 --benchmark_format=json >"$out/$name.json" 2>"$out/$name.log"
  # Every request the run served went through served_request; the bench counts them.
  served=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["benchmarks"][-1]["served"]))' "$out/$name.json")
  total=$(sed -n 's/^summary: //p' "$out/$name.out")
  printf '%-22s %14d %10d\n' "$name" $((total / served)) "$served"
done
