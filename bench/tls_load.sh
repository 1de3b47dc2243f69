#!/usr/bin/env bash
# The TLS port under load over loopback, side by side with a bare TLS server on the same
# library, certificate and context (bench/tls_bare_server) in the same run.
#   bench/tls_load.sh [--seconds S] [--reps R] [--concurrency C]
# Builds Release, lays out a scratch installation with a CA, a server and a client certificate
# made by the openssl command line (TLS_CA set: every caller shows its certificate), and measures
# the probe at concurrency C (default 16) with full handshakes and with resumed sessions, each run
# against vexaKORD's TLS port and then against a fresh bare TLS server. Prints the median rates
# and their ratio, then the probe's rate on the plain port (../shared/perf's loadgen) and the
# TLS rates against it. Run as root (the server checks for it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
find_load_generator
secs=5 reps=3 conc=16
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) secs=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --concurrency) conc=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--reps R] [--concurrency C]" >&2; exit 2 ;;
  esac
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kord-tls-load.XXXXXX")
build=$scratch/build perfbuild=$scratch/perf inst=$scratch/install
server_pid="" bare_pid=""
trap 'stop_all_and_clean_up server_pid bare_pid' EXIT

echo "building (Release) ..."
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
cmake --install "$build" --prefix "$inst" >/dev/null
"$perf/build.sh" "$perfbuild" >/dev/null

# The certificates as docs/tls.md makes them.
tls=$inst/tls
mkdir -p "$tls"
cd "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=load CA" \
  -keyout ca.key -out ca.crt 2>/dev/null
for who in server client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$who" \
    -keyout "$who.key" -out "$who.csr" 2>/dev/null
done
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
printf 'extendedKeyUsage=clientAuth\n' >client.ext
for who in server client; do
  openssl x509 -req -in "$who.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
    -extfile "$who.ext" -out "$who.crt" 2>/dev/null
done
chmod 0600 ./*.key

cd "$inst"
port=$(free_port) tls_port=$(free_port)
printf 'TLS_PORT=%s&\nTLS_CERT=tls/server.crt&\nTLS_KEY=tls/server.key&\nTLS_CA=tls/ca.crt&\n' \
  "$tls_port" >>vexaKORD.config
start_server
client --dump "$scratch/probe.bin" TEST=H00
reject=49206c6f766520796f752e00

load() {  # load PORT [--resume]: the TLS load generator's rate and errors
  "$build/bench/tls_loadgen" --port "$1" --frame "$scratch/probe.bin" --ca "$tls/ca.crt" \
    --cert "$tls/client.crt" --key "$tls/client.key" --concurrency "$conc" --seconds "$secs" \
    --reject-prefix "$reject" "${@:2}" | sed -n 's/^rps=\([0-9]*\) ok=[0-9]* errors=\([0-9]*\) resumed=\([0-9]*\).*/\1 \2 \3/p'
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "measuring the probe at concurrency $conc ($reps runs of ${secs}s each, alternating) ..."
declare -A result
for mode in full resumed; do
  flag=(); [ "$mode" = resumed ] && flag=(--resume)
  real=() base=() errs=0 reused=0
  for ((i = 1; i <= reps; i++)); do
    read -r r e u < <(load "$tls_port" "${flag[@]}") || true
    real+=("${r:-0}") errs=$((errs + ${e:-1})) reused=$((reused + ${u:-0}))
    bport=$(free_port)
    "$build/bench/tls_bare_server" --port "$bport" --cert "$tls/server.crt" --key "$tls/server.key" \
      --ca "$tls/ca.crt" --seconds $((secs + 30)) >/dev/null &
    bare_pid=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$bport") 2>/dev/null && break; sleep 0.1; done
    read -r b _ _ < <(load "$bport" "${flag[@]}") || true
    stop_pid "$bare_pid"; bare_pid=""
    base+=("${b:-0}")
  done
  r=$(median "${real[@]}") b=$(median "${base[@]}")
  result[$mode]=$r
  awk -v m="$mode" -v r="$r" -v b="$b" -v e="$errs" -v u="$reused" 'BEGIN {
    printf "tls %-8s vexaKORD=%d/s bare=%d/s ratio=%.2f errors=%d resumed_handshakes=%d\n", m, r, b, (b ? r / b : 0), e, u }'
done

plain=$("$perfbuild/loadgen" --port "$port" --frame "$scratch/probe.bin" --concurrency "$conc" \
  --seconds "$secs" --reject-prefix "$reject" | sed -n 's/^rps=\([0-9]*\) .*/\1/p')
awk -v p="$plain" -v f="${result[full]}" -v s="${result[resumed]}" 'BEGIN {
  printf "plain    vexaKORD=%d/s; tls full/plain=%.3f, tls resumed/plain=%.3f\n", p, (p ? f / p : 0), (p ? s / p : 0) }'
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
