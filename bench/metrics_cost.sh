#!/usr/bin/env bash
# What the metrics cost: two servers over copies of one registry, one with METRICS set (its
# file replaced every 15 s as in service), loaded in turn, a few seconds each, so that both see
# the same moment of a shared machine. Prints the median rate of each and their ratio, for the
# probe and check_user at concurrency 16.
#   bench/metrics_cost.sh [--seconds S] [--reps R]
# Run as root (the server checks for it); the load generator is ../shared/perf's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
find_load_generator
secs=3 reps=7
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) secs=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--reps R]" >&2; exit 2 ;;
  esac
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kord-metrics-cost.XXXXXX")
build=$scratch/build perfbuild=$scratch/perf inst=$scratch/install frames=$scratch/frames
plain_server_pid="" metrics_server_pid=""
trap 'stop_all_and_clean_up plain_server_pid metrics_server_pid' EXIT

build_and_install "$(( $(nproc) < 8 ? $(nproc) : 8 ))"
cd "$inst"
port=$(free_port)
start_server
plain_server_pid=$server_pid
register_department_and_user
[[ $(client OP=check_user UID32="$uid32" EUID="$euid" UIDP="$uidp" EUIDP="$euidp") == *STATUS=done* ]] ||
  { echo "$0: check_user is not answered done" >&2; exit 1; }
plain_port=$port

# The same registry again, in a copy of the installation whose server keeps the metrics file.
cp -a "$inst" "$scratch/with"
cd "$scratch/with"
echo "METRICS=$scratch/vexakord.prom&" >>vexaKORD.config
port=$(free_port)
start_server
metrics_server_pid=$server_pid
metrics_port=$port
[ -s "$scratch/vexakord.prom" ] || { echo "$0: no metrics file" >&2; exit 1; }

rate() {  # rate PORT FRAME
  "$perfbuild/loadgen" --port "$1" --frame "$2" --concurrency 16 --seconds "$secs" \
    --reject-prefix 49206c6f766520796f752e00 | sed -n 's/^rps=\([0-9]*\) .* errors=\([0-9]*\).*/\1 \2/p'
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "measuring ($reps x ${secs}s each, in turn, concurrency 16) ..."
for name in probe check_user; do
  without=() with=() errors=0
  for ((i = 0; i < reps; i++)); do
    # Each goes first every other time.
    for which in $( ((i % 2)) && echo "with without" || echo "without with"); do
      if [ "$which" = with ]; then p=$metrics_port; else p=$plain_port; fi
      read -r r e < <(rate "$p" "$frames/$name.bin") || true
      errors=$((errors + ${e:-1}))
      if [ "$which" = with ]; then with+=("${r:-0}"); else without+=("${r:-0}"); fi
    done
  done
  a=$(median "${without[@]}") b=$(median "${with[@]}")
  awk -v n="$name" -v a="$a" -v b="$b" -v e="$errors" -v wa="${without[*]}" -v wb="${with[*]}" 'BEGIN {
    printf "%-11s without=%d with=%d ratio=%.3f errors=%d\n  runs without: %s\n  runs with:    %s\n",
      n, a, b, (a > 0 ? b / a : 0), e, wa, wb }'
done
grep -c '^vexakord_requests_total' "$scratch/vexakord.prom" | sed 's/^/series of requests in the metrics file: /'
