#!/usr/bin/env bash
# Probe latency of vexaKORD over loopback with department blocks waiting on silent local nodes
# beside it, against the same probes with no block running.
#   bench/probe_beside_block.sh [--seconds S] [--reps R] [--blocks N] [--concurrency C]
# Builds Release, lays out a scratch installation, registers N companies whose local node is a
# socket that takes connections and never answers, then alternates R times: probes alone for S
# seconds, and probes for S seconds while N blocks (one per company, each refused after the
# node's 10 s) are kept waiting by a second load generator. Prints each run's p50 and p99 and
# the medians, and last a line: p50_ratio=... p99_ratio=... (with blocks / without).
# Run as root (the server checks for it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
find_load_generator
secs=5 reps=3 blocks=4 conc=16
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) secs=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --blocks) blocks=$2; shift 2 ;;
    --concurrency) conc=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--reps R] [--blocks N] [--concurrency C]" >&2; exit 2 ;;
  esac
done
[ "$secs" -ge 1 ] && [ "$secs" -le 50 ] || { echo "$0: --seconds must be 1 to 50" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kord-beside.XXXXXX")
build=$scratch/build perfbuild=$scratch/perf inst=$scratch/install frames=$scratch/frames
server_pid="" node_pid="" blocks_pid=""
trap 'stop_all_and_clean_up blocks_pid server_pid node_pid' EXIT

build_and_install "$(nproc)"

port=$(free_port) node_port=$(free_port)
# The silent node: it listens, and the kernel completes every connection, but nothing is ever
# read or answered. The queue is long enough for every notice of the run.
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4096)
time.sleep(3600)
' "$node_port" &
node_pid=$!

cd "$inst"
start_server

echo "registering $blocks companies whose node never answers ..."
mkdir -p "$frames/blocks"
stem=400000001 made=0
while [ "$made" -lt "$blocks" ]; do
  n=$(nip "$stem" || true)
  stem=$((stem + 1))
  [ -n "$n" ] || continue
  reply=$(client OP=add_department NAME=Silent DEP=D0 NIP="$n" REGON=null PUID="$node_port" \
    PORTP=1 PORTQ=2 NODES=1 UID32=null EUID=null)
  uid32=$(field UID32 <<<"$reply")
  client OP=add_ip_node UID32="$uid32" IPNODE=127.0.0.1 >/dev/null
  client --dump "$frames/blocks/$(printf %03d "$made").bin" OP=block_department DEP=D0 NIP="$n" \
    REGON=null
  made=$((made + 1))
done
client --dump "$frames/probe.bin" TEST=H00

probes() {  # one probe run; prints "p50 p99 rps errors"
  "$perfbuild/loadgen" --port "$port" --frame "$frames/probe.bin" --concurrency "$conc" \
    --seconds "$secs" --reject-prefix 49206c6f766520796f752e00 |
    sed -n 's/^rps=\([0-9]*\) p50_us=\([0-9.]*\) p99_us=\([0-9.]*\) errors=\([0-9]*\).*/\2 \3 \1 \4/p'
}
# One block per company in flight: each new connection takes the next company's frame.
start_blocks() {
  "$perfbuild/loadgen" --port "$port" --frames "$frames/blocks" --concurrency "$blocks" \
    --seconds $((secs + 5)) --timeout-ms 15000 >"$scratch/blocks.out" 2>&1 &
  blocks_pid=$!
}
stop_blocks() {
  stop_pid "$blocks_pid"
  blocks_pid=""
}
waiting_notices() {  # connections from the server to the silent node now open
  if command -v ss >/dev/null; then
    ss -Htn state established "( dport = :$node_port )" | wc -l
  else
    echo "n/a (no ss)"
  fi
}

echo "measuring ($reps x ${secs}s each way, probes at concurrency $conc) ..."
alone50=() alone99=() beside50=() beside99=()
for ((i = 1; i <= reps; i++)); do
  read -r p50 p99 rps errs < <(probes)
  alone50+=("$p50") alone99+=("$p99")
  echo "run $i without blocks: p50_us=$p50 p99_us=$p99 rps=$rps errors=$errs"
  start_blocks
  sleep 1
  read -r b50 b99 brps berrs < <(probes)
  beside50+=("$b50") beside99+=("$b99")
  echo "run $i with blocks:    p50_us=$b50 p99_us=$b99 rps=$brps errors=$berrs" \
    "(notices waiting at the end: $(waiting_notices))"
  stop_blocks
  # Let the blocks still waiting run out before the next run without them.
  sleep 11
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_a50=$(median "${alone50[@]}") m_a99=$(median "${alone99[@]}")
m_b50=$(median "${beside50[@]}") m_b99=$(median "${beside99[@]}")
echo "median without blocks: p50_us=$m_a50 p99_us=$m_a99"
echo "median with blocks:    p50_us=$m_b50 p99_us=$m_b99"
awk -v a50="$m_a50" -v a99="$m_a99" -v b50="$m_b50" -v b99="$m_b99" \
  'BEGIN { printf "p50_ratio=%.2f p99_ratio=%.2f\n", b50 / a50, b99 / a99 }'
