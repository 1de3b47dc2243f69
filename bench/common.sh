# The parts the load scripts share, sourced by every bench/*.sh: where the load generator is, the
# Release build and its scratch installation, a free port, the server started on it, the
# processes stopped and the scratch removed at the end, one department and user registered, and
# the NIP and reply-field helpers. Expects here (the source tree) to be
# set; uses set -euo pipefail as its callers do.

# The load generator sits beside the repository (../shared/perf), or beside the directory of
# worktrees when this is one of them; KORD_PERF_DIR names it elsewhere. Sets perf.
find_load_generator() {
  perf=${KORD_PERF_DIR:-}
  if [ -z "$perf" ]; then
    for d in "$here/../shared/perf" "$here/../../shared/perf"; do
      [ -x "$d/build.sh" ] && { perf=$(cd "$d" && pwd); break; }
    done
  fi
  [ -n "$perf" ] && [ -x "$perf/build.sh" ] || {
    echo "$0: no load generator found; set KORD_PERF_DIR to the shared perf directory" >&2
    exit 2
  }
}

# build_and_install JOBS: the Release build into $build, installed into $inst, and the load
# generator into $perfbuild.
build_and_install() {
  echo "building (Release) ..."
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORD_TESTS=OFF \
    -DKORD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$1" >/dev/null
  cmake --install "$build" --prefix "$inst" >/dev/null
  "$perf/build.sh" "$perfbuild" >/dev/null
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# From the installation directory: the server on $port with its storage prepared, its output in
# $scratch/server.out; sets server_pid and waits until it answers the probe.
start_server() {
  sed -i "s/^PORT_CENTRAL=.*/PORT_CENTRAL=$port\&/" vexaKORD.config
  mkdir -p -m 0755 DISK
  for p in setup_uid32base setup_pesel setup_list setup_start_code; do "BIN/$p" >/dev/null; done
  BIN/vexaKORD >"$scratch/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do client TEST=H00 >/dev/null 2>&1 && break; sleep 0.1; done
}

client() { BIN/kord_client --port "$port" "$@"; }

# A NIP with a fitting check digit for a nine-digit stem.
nip() {
  local s=$1 w=(6 5 7 2 3 4 5 6 7) sum=0 i
  for i in 0 1 2 3 4 5 6 7 8; do sum=$((sum + ${s:i:1} * ${w[i]})); done
  [ $((sum % 11)) -lt 10 ] && echo "N$s$((sum % 11))"
}
field() { sed -n "s/.*[&]$1=\([^&]*\)&.*/\1/p; s/^$1=\([^&]*\)&.*/\1/p" | head -n 1; }

# stop_pid PID...: each process ended and waited for; an empty pid is none.
stop_pid() {
  local p
  for p in "$@"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

# The EXIT trap of a load script, trap 'stop_all_and_clean_up VAR...' EXIT: stops the processes
# whose pids the variables named hold, in that order, and removes $scratch. Keeps the script's own
# exit status: a server's, ended by the signal, is not the run's.
stop_all_and_clean_up() {
  local status=$? var
  for var in "$@"; do stop_pid "${!var:-}"; done
  rm -rf "$scratch"
  exit "$status"
}

# From the installation directory: department D0 of a new company, its node's address and one
# user of it registered; sets company_nip, uid32, euid, uidp and euidp, and dumps the frames of
# the probe and of that user's check_user into $frames.
register_department_and_user() {
  local reply
  company_nip=$(nip 100000001)
  reply=$(client OP=add_department NAME=Load DEP=D0 NIP="$company_nip" REGON=null PUID=9 \
    PORTP=1 PORTQ=2 NODES=1 UID32=null EUID=null)
  uid32=$(field UID32 <<<"$reply") euid=$(field EUID <<<"$reply")
  client OP=add_ip_node UID32="$uid32" IPNODE=127.0.0.1 >/dev/null
  reply=$(client OP=add_usr UID32="$uid32" EUID="$euid" UIDP=null EUIDP=null PESEL=12345678903 \
    DEP=D0 NAME=User STAT=user)
  uidp=$(field UIDP <<<"$reply") euidp=$(field EUIDP <<<"$reply")
  mkdir -p "$frames"
  client --dump "$frames/probe.bin" TEST=H00
  client --dump "$frames/check_user.bin" OP=check_user UID32="$uid32" EUID="$euid" UIDP="$uidp" \
    EUIDP="$euidp"
}
