#!/usr/bin/env bash
# Load and soak of vexaKORD over loopback, side by side with the bare baseline server of
# ../shared/perf in the same run.
#   bench/load.sh [--seconds S] [--reps R] [--soak N] [--only NAME]... [--config LINE]...
#                 [--beside LINE]... [--metrics] [--concurrency C[,C...]] [--cpu N]
#   bench/load.sh --history N[,N...] [--seconds S] [--reps R]
# Builds Release, lays out a scratch installation, registers a few companies, departments and
# users, makes request frames with kord_client --dump, and measures the probe, check_user,
# get_node, add_department (new departments of existing companies) and add_department_again (one
# department registered again and again) at concurrency 1, 16 and 64, or at those --concurrency names (--config adds a line to the server's vexaKORD.config, e.g. 'AUDIT=null&' to measure without
# the audit trail). With --beside, a second server runs from a copy of the registered installation
# with these lines added to its configuration ('AUDIT=null&'), and each figure is the two servers'
# rates, measured in turn R times, and the ratio of the first to the second. Prints each rate and its ratio to the baseline, then the server's resident memory before
# and after N (default 1,000,000) probe requests. Run as root (the server checks for it). With
# --metrics the server keeps its metrics file (METRICS), so that a run with it and one without
# show what the metrics cost. With --cpu N, each figure is instead the server's CPU time per
# request (user and system, /proc/PID/stat) over N requests, beside the bare baseline server's
# own over as many, REPS times, medians: steadier than a rate on a machine shared with other load.
#
# With --history, one department is registered with one user, and its company file, node file,
# user and person files and journals are grown to each N of the list in turn (its own lines as
# the server wrote them, repeated, as N re-registrations leave them). At each N it measures
# check_user, get_dep_data, get_dep_data of a department without a node record (refused),
# add_department (400 requests in a row, the same department registered again) and add_department
# of departments new to the company (400 in a row, each a new one) at concurrency 16, and ends
# with a table of the rates, each beside its baseline and as a share of its rate at the first N,
# and the server's resident memory at each N. Last, 100,000 departments of the one company are
# added to its company and node files and the memory is shown again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
find_load_generator
secs=5 reps=3 soak=1000000 only="" history="" config=() beside=() metrics="" levels="1 16 64"
cpu_requests=""
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only="$only $2"; shift 2 ;;
    --history) history=$2; shift 2 ;;
    --config) config+=("$2"); shift 2 ;;
    --beside) beside+=("$2"); shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --concurrency) [[ "$2" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || { echo "$0: --concurrency wants counts like 16 or 1,16,64" >&2; exit 2; }
                   levels=${2//,/ }; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --soak) soak=$2; shift 2 ;;
    --metrics) metrics=1; shift ;;
    --cpu) [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "$0: --cpu wants a count of requests" >&2; exit 2; }
           cpu_requests=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--reps R] [--soak N] [--only probe|check_user|get_node|add_department|add_department_again]... [--config LINE]... [--beside LINE]... [--metrics] [--concurrency C[,C...]] [--cpu N]" >&2
       echo "       $0 --history N[,N...] [--seconds S] [--reps R]" >&2; exit 2 ;;
  esac
done
if [ -n "$history" ]; then
  [[ "$history" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || { echo "$0: --history wants counts like 1,50000,500000" >&2; exit 2; }
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kord-load.XXXXXX")
build=$scratch/build perfbuild=$scratch/perf inst=$scratch/install frames=$scratch/frames
server_pid="" beside_pid=""
trap 'stop_all_and_clean_up server_pid beside_pid' EXIT

build_and_install "$(( $(nproc) < 8 ? $(nproc) : 8 ))"

port=$(free_port)
cd "$inst"
for line in "${config[@]}"; do printf '%s\n' "$line" >>vexaKORD.config; done
[ -z "$metrics" ] || echo "METRICS=$scratch/vexakord.prom&" >>vexaKORD.config
start_server
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$server_pid/status"; }
rss_empty=$(rss)

echo "registering ..."
register_department_and_user
client --dump "$frames/get_node.bin" OP=get_node UID32="$uid32" DEP=D0
# The department registered again, as its local node does.
client --dump "$frames/add_again.bin" OP=add_department NAME=Load DEP=D0 NIP="$company_nip" \
  REGON=null PUID=9 PORTP=1 PORTQ=2 NODES=1 UID32=null EUID=null
reject=49206c6f766520796f752e00

if [ -n "$history" ]; then
  nip0=$company_nip
  pesel_dir() { echo "DISK/PESEL/${1:0:2}/${1:2:2}/${1:4:2}/${1:6:2}/${1:8:2}/${1:10:1}"; }
  uid_dir() { echo "DISK/UID32BASE/${1:0:1}/${1:1:1}/${1:2:1}/$1"; }
  company=$(pesel_dir "$nip0")/pesel.nod node=$(uid_dir "$uid32")/node.q
  user=$(uid_dir "$uidp")/usr.q person=$(pesel_dir 12345678903)/pesel.usr
  company_line=$(head -n 1 "$company") node_line=$(head -n 1 "$node") user_line=$(head -n 1 "$user")
  # grow N WORKING-FILE LINE FILE...: LINE is appended to each FILE as often as WORKING-FILE
  # lacks lines to hold N.
  grow() {
    local n=$1 have; have=$(wc -l <"$2"); local line=$3; shift 3
    [ "$have" -lt "$n" ] || return 0
    for f in "$@"; do
      L=$line awk -v n=$((n - have)) 'BEGIN { l = ENVIRON["L"]; for (i = 0; i < n; i++) print l }' >>"$f"
    done
  }
  department=(OP=add_department NAME=Load DEP=D0 NIP="$nip0" REGON=null PUID=9 PORTP=1 PORTQ=2
              NODES=1 UID32=null EUID=null)
  client --dump "$frames/get_dep_data.bin" OP=get_dep_data DEP=D0 UID32="$uid32"
  client --dump "$frames/get_dep_data_none.bin" OP=get_dep_data DEP=NONE UID32="$uid32"
  # new_departments DIR TAG: 3 x REPS folders of 400 frames, each registering a department the
  # company does not have yet.
  new_departments() {
    local i
    for ((i = 1; i <= 3 * reps; i++)); do
      mkdir -p "$1/$i"
      awk -v tag="$2" -v run="$i" -v nip="$nip0" 'BEGIN { for (d = 0; d < 400; d++)
        printf "OP=add_department&NAME=Load&DEP=%s_%d_%d&NIP=%s&REGON=null&PUID=9&PORTP=1&PORTQ=2&NODES=1&UID32=null&EUID=null&\n", tag, run, d, nip }' |
        client --dump-dir "$1/$i" >/dev/null
    done
  }
  expect_done() {  # expect_done NAME FIELD...: the request answers done before it is measured
    local r; r=$(client "${@:2}")
    [[ "$r" == "RE=$1&STATUS=done&"* ]] || { echo "$0: $1 answers $r" >&2; exit 1; }
  }
  # count_compare FRAME COUNT: COUNT requests in a row against the server and as many against a
  # fresh baseline server, 3 x REPS times in turn (a run of 400 lasts a few tens of
  # milliseconds); prints "real_rps baseline_rps errors" (medians). A FRAME that is a folder
  # holds one folder of frames for each run.
  count_compare() {
    local frame=$1 count=$2 real=() base=() errs=0 i r e b bport bpid sent
    bport=$(free_port)
    for ((i = 1; i <= 3 * reps; i++)); do
      r="" e="" b="" sent=(--frame "$frame")
      [ ! -d "$frame" ] || sent=(--frames "$frame/$i")
      read -r r e < <("$perfbuild/loadgen" --port "$port" "${sent[@]}" --requests "$count" \
        --concurrency 16 --reject-prefix "$reject" | sed -n 's/^rps=\([0-9]*\) .* errors=\([0-9]*\).*/\1 \2/p') || true
      real+=("${r:-0}") errs=$((errs + ${e:-1}))
      "$perfbuild/baseline_server" --port "$bport" --seconds 60 >/dev/null &
      bpid=$!; sleep 0.3
      read -r b < <("$perfbuild/loadgen" --port "$bport" --requests "$count" --concurrency 16 |
        sed -n 's/^rps=\([0-9]*\) .*/\1/p') || true
      kill -TERM "$bpid" 2>/dev/null; wait "$bpid" 2>/dev/null || true
      base+=("${b:-0}")
    done
    median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
    echo "$(median "${real[@]}") $(median "${base[@]}") $errs"
  }
  seconds_compare() {  # seconds_compare FRAME: as count_compare, with compare.sh's timed runs
    "$perf/compare.sh" --port "$port" --frame "$1" --concurrency 16 --seconds "$secs" \
      --reps "$reps" --build "$perfbuild" --reject-prefix "$reject" | tail -n 1 |
      sed -n 's/.*real_rps=\([0-9]*\) baseline_rps=\([0-9]*\) errors=\([0-9]*\).*/\1 \2 \3/p'
  }
  results=$scratch/history.tsv
  : >"$results"
  echo "measuring at concurrency 16 (check_user, get_dep_data: $reps runs of ${secs}s; add_department: $((3 * reps)) runs of 400) ..."
  for n in ${history//,/ }; do
    grow "$n" "$company" "$company_line" "$company" DISK/LIST/list_pesel_nod.q
    grow "$n" "$node" "$node_line" "$node" DISK/LIST/list_uid32base.q
    grow "$n" "$person" "$user_line" "$user" "$person" DISK/LIST/list_pesel_usr.q DISK/LIST/list_uid32base.q
    echo "  $n records: company file $(wc -l <"$company") lines, node file $(wc -l <"$node"), person file $(wc -l <"$person"), user file $(wc -l <"$user")"
    expect_done check_user OP=check_user UID32="$uid32" EUID="$euid" UIDP="$uidp" EUIDP="$euidp"
    expect_done get_dep_data OP=get_dep_data DEP=D0 UID32="$uid32"
    expect_done add_department "${department[@]}"
    new_departments "$frames/new_$n" "N$n"
    rows="check_user get_dep_data get_dep_data_none add_department add_department_new"
    for name in $rows; do
      r="" b="" e=""
      case $name in
        add_department) read -r r b e < <(count_compare "$frames/add_again.bin" 400) || true ;;
        add_department_new) read -r r b e < <(count_compare "$frames/new_$n" 400) || true ;;
        *) read -r r b e < <(seconds_compare "$frames/$name.bin") || true ;;
      esac
      printf '%s\t%s\t%s\t%s\t%s\n' "$n" "$name" "${r:-0}" "${b:-0}" "${e:-?}" >>"$results"
      printf '    %-19s %8s req/s  (baseline %s, errors %s)\n' "$name" "${r:-0}" "${b:-0}" "${e:-?}"
    done
    printf '%s\t%s\n' "$n" "$(rss)" >>"$scratch/rss.tsv"
  done
  echo
  echo "| command | records | req/s | baseline req/s | ratio to baseline | share of the rate at ${history%%,*} | errors |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for name in $rows; do
    awk -F'\t' -v name="$name" '$2 == name {
      if (first == "") first = $3;
      label = name;
      if (name == "get_dep_data_none") label = "get_dep_data, no node record (refused)";
      if (name == "add_department") label = "add_department, again (400 in a row)";
      if (name == "add_department_new") label = "add_department, new department (400 in a row)";
      printf "| %s | %d | %d | %d | %.3f | %.3f | %s |\n", label, $1, $3, $4,
        ($4 > 0 ? $3 / $4 : 0), (first > 0 ? $3 / first : 0), $5 }' "$results"
  done
  echo
  echo "server resident memory: empty registry $rss_empty"
  awk -F'\t' '{ printf "  after the runs at %d records: %s\n", $1, $2 }' "$scratch/rss.tsv"
  # 100,000 departments of the one company, each with its company line and node record.
  awk -v l="$company_line" 'BEGIN { for (d = 0; d < 100000; d++) { x = l; sub(/&DEP=D0&/, "\\&DEP=K" d "\\&", x); print x } }' >>"$company"
  awk -v l="$node_line" 'BEGIN { for (d = 0; d < 100000; d++) { x = l; sub(/&DEP=D0&/, "\\&DEP=K" d "\\&", x); print x } }' >>"$node"
  t0=$(date +%s%N)
  expect_done add_department "${department[@]}"
  client OP=get_dep_data DEP=NONE UID32="$uid32" >/dev/null
  t1=$(date +%s%N)
  echo "  with 100,000 departments more in the company and node files: $(rss) (their first lookups, the scans: $(( (t1 - t0) / 1000000 )) ms)"
  exit 0
fi
# Many companies with a few departments each: 12,500 companies are registered here with one
# department, and the load then adds departments D1..D4 to them, each frame a new department
# (50,000 frames, more than one five-second run sends).
awk 'BEGIN {
  split("6 5 7 2 3 4 5 6 7", w, " ");
  for (s = 300000001; n < 12500; s++) {
    t = s ""; sum = 0;
    for (i = 1; i <= 9; i++) sum += substr(t, i, 1) * w[i];
    if (sum % 11 < 10) { print "N" t (sum % 11); n++ }
  }
}' >"$scratch/nips"
dept() { awk -v deps="$1" '{ for (d = 0; d < deps; d++) printf "OP=add_department&NAME=Co&DEP=D%d&NIP=%s&REGON=null&PUID=9&PORTP=1&PORTQ=2&NODES=1&UID32=null&EUID=null&\n", d + (deps > 1), $1 }' "$scratch/nips"; }
dept 1 | client --dump-dir "$frames/register" >/dev/null
dept 4 | client --dump-dir "$frames/add" >/dev/null
"$perfbuild/loadgen" --port "$port" --frames "$frames/register" --requests 12500 --concurrency 8 \
  --reject-prefix 49206c6f766520796f752e00 | grep '^rps=' | sed 's/^/  registered 12,500 companies: /'

# The second server, from a copy of the registry as it stands now, on a port of its own.
if [ ${#beside[@]} -gt 0 ]; then
  beside_port=$(free_port)
  cp -a "$inst" "$scratch/beside"
  (cd "$scratch/beside"
   sed -i "s/^PORT_CENTRAL=.*/PORT_CENTRAL=$beside_port\&/" vexaKORD.config
   for line in "${beside[@]}"; do printf '%s\n' "$line" >>vexaKORD.config; done)
  (cd "$scratch/beside" && exec BIN/vexaKORD >"$scratch/beside.out" 2>&1) &
  beside_pid=$!
  for _ in $(seq 100); do BIN/kord_client --port "$beside_port" TEST=H00 >/dev/null 2>&1 && break; sleep 0.1; done
fi
# rate PORT FRAME-OPTION...: one run's requests per second against PORT.
rate() {
  local p=$1; shift
  timeout $((secs + 15)) "$perfbuild/loadgen" --port "$p" "$@" --seconds "$secs"     --reject-prefix "$reject" | sed -n 's/^rps=\([0-9]*\) .* errors=\([0-9]*\).*/\1 \2/p'
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# measure_beside NAME FRAME-OPTION...: both servers in turn, REPS times, at each concurrency.
measure_beside() {
  local name=$1; shift
  for c in $levels; do
    local first=() second=() errs=0 r e i
    for ((i = 0; i < reps; i++)); do
      read -r r e < <(rate "$port" "$@" --concurrency "$c") || true
      first+=("${r:-0}") errs=$((errs + ${e:-1}))
      read -r r e < <(rate "$beside_port" "$@" --concurrency "$c") || true
      second+=("${r:-0}") errs=$((errs + ${e:-1}))
    done
    local a b; a=$(median "${first[@]}") b=$(median "${second[@]}")
    printf '%-16s c=%-3s ratio=%s first_rps=%s beside_rps=%s errors=%s\n' "$name" "$c" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')" "$a" "$b" "$errs"
  done
}
# cpu_ticks PID: the process's user and system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# measure_cpu NAME FRAME-OPTION...: CPU microseconds per request of the server and of a fresh
# bare server, CPU_REQUESTS requests each, REPS times in turn, at each concurrency.
measure_cpu() {
  local name=$1; shift
  local tick_us=$((1000000 / $(getconf CLK_TCK)))
  for c in $levels; do
    local real=() base=() errs=0 i t0 t1 e b bport bpid
    for ((i = 0; i < reps; i++)); do
      t0=$(cpu_ticks "$server_pid")
      e=$("$perfbuild/loadgen" --port "$port" "$@" --concurrency "$c" --requests "$cpu_requests" \
        --reject-prefix "$reject" | sed -n 's/^rps=.* errors=\([0-9]*\).*/\1/p') || true
      t1=$(cpu_ticks "$server_pid")
      errs=$((errs + ${e:-1}))
      real+=("$(awk -v t=$((t1 - t0)) -v u="$tick_us" -v n="$cpu_requests" 'BEGIN { printf "%.1f", t * u / n }')")
      bport=$(free_port)
      "$perfbuild/baseline_server" --port "$bport" --seconds 60 >"$scratch/baseline.out" &
      bpid=$!; sleep 0.3
      "$perfbuild/loadgen" --port "$bport" --concurrency "$c" --requests "$cpu_requests" >/dev/null || true
      kill -TERM "$bpid" 2>/dev/null; wait "$bpid" 2>/dev/null || true
      b=$(sed -n 's/.*cpu_us_per_req=\([0-9.]*\).*/\1/p' "$scratch/baseline.out")
      base+=("${b:-0}")
    done
    local a m; a=$(median "${real[@]}") m=$(median "${base[@]}")
    printf '%-16s c=%-3s cpu_us_per_req=%s baseline_cpu_us_per_req=%s share=%s errors=%s\n' \
      "$name" "$c" "$a" "$m" "$(awk -v a="$a" -v b="$m" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }')" "$errs"
  done
}
measure() {  # measure NAME FRAME-OPTION...
  local name=$1; shift
  [ -z "$only" ] || [[ " $only " == *" $name "* ]] || return 0
  if [ -n "$cpu_requests" ]; then measure_cpu "$name" "$@"; return; fi
  if [ -n "$beside_pid" ]; then measure_beside "$name" "$@"; return; fi
  for c in $levels; do
    local line
    line=$("$perf/compare.sh" --port "$port" "$@" --concurrency "$c" --seconds "$secs" \
      --reps "$reps" --build "$perfbuild" --reject-prefix "$reject" | tail -n 1)
    printf '%-16s c=%-3s %s\n' "$name" "$c" "$line"
  done
}
if [ -n "$cpu_requests" ]; then
  echo "measuring CPU time per request ($reps x $cpu_requests requests per figure, the bare server's beside) ..."
else
  echo "measuring ($reps x ${secs}s per figure) ..."
fi
measure probe --frame "$frames/probe.bin"
measure check_user --frame "$frames/check_user.bin"
measure get_node --frame "$frames/get_node.bin"
measure add_department --frames "$frames/add"
measure add_department_again --frame "$frames/add_again.bin"

echo "soak: $soak probe requests"
before=$(rss)
left=$soak
while [ "$left" -gt 0 ]; do
  chunk=$((left > 200000 ? 200000 : left))
  "$perfbuild/loadgen" --port "$port" --frame "$frames/probe.bin" --concurrency 16 \
    --requests "$chunk" --reject-prefix "$reject" | grep '^rps=' | sed 's/^/  /'
  left=$((left - chunk))
done
echo "resident memory: start $before, end $(rss)"
