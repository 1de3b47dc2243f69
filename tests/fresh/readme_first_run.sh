#!/usr/bin/env bash
# Types the README's block "A first run on a new host" line by line, as a new operator would,
# from the top of the source tree, and checks that each line works: the probe must answer and the
# server must end at the kill. Run it in a fresh Debian 12 (it installs packages and /opt/vexa):
#   ../shared/fresh/freshcheck.sh run --timeout 30 . -- tests/fresh/readme_first_run.sh
# The pid in the block's last line is the one starter printed, as the block says.
set -uo pipefail
cd "$(dirname "$0")/../.."

mapfile -t lines < <(awk '
  /^A first run on a new host/ { inside = 1; next }
  inside && /^    / { sub(/^    /, ""); print; started = 1; next }
  inside && started { exit }' README.md)
[ ${#lines[@]} -gt 0 ] || { echo "no first-run block in README.md"; exit 1; }

output=$(mktemp)
pid=""
for line in "${lines[@]}"; do
  if [[ $line == kill\ * ]]; then
    [ -n "$pid" ] || { echo "FAILED: starter printed no pid"; exit 1; }
    line="kill $pid"
  fi
  echo "+ $line"
  # In this shell, not a subshell: the block's cd must hold for the lines after it.
  eval "$line" >"$output" 2>&1
  status=$?
  cat "$output"
  [ $status -eq 0 ] || { echo "FAILED (exit $status): $line"; exit 1; }
  case $line in
    ./starter*) pid=$(grep -o 'pid [0-9]*' "$output" | grep -o '[0-9]*$') ;;
    *kord_client\ TEST=H00*) grep -qx 'REPLY=vexaKORD&' "$output" ||
                               { echo "FAILED: the probe was not answered"; exit 1; } ;;
  esac
done

# The server ends at the kill.
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || { echo "first run as written: every line worked"; exit 0; }
  sleep 0.1
done
echo "FAILED: vexaKORD (pid $pid) still runs after the kill"
exit 1
