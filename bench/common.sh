# The parts the load scripts share, sourced by bench/load.sh and bench/probe_beside_block.sh:
# where the load generator is, the Release build and its scratch installation, a free port, the
# server started on it, and the NIP and reply-field helpers. Expects here (the source tree) to be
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
