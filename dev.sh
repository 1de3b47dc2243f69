#!/usr/bin/env bash
# The two quick-start commands, run as root on Debian:
#   ./dev.sh start   installs what the build needs, builds, lays out ./install with its storage
#                    prepared and runs the central server in the foreground on its port
#   ./dev.sh test    installs what the build needs, builds and runs every test twice: a normal
#                    build and one with AddressSanitizer and UndefinedBehaviorSanitizer
#   ./dev.sh package builds the Debian package build/package/vexa-registry_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# systemd brings systemd-analyze, which the unit's test runs on the installed vexaKORD.service.
# libssl-dev is the TLS library the programs link; openssl is the outside client one test uses.
# python3-prometheus-client: the tests read the metrics file with its parser. dpkg-dev and file:
# cpack's DEB generator finds the package's library dependencies with them.
packages=(g++ cmake ninja-build make libgtest-dev libgmock-dev libbenchmark-dev util-linux procps
          systemd libssl-dev openssl python3-prometheus-client dpkg-dev file)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DKORD_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300
}

start() {
  install_missing
  # An operator's build: a warning of a newer compiler must not stop it (the tests make them
  # errors).
  build build/release -DCMAKE_BUILD_TYPE=Release -DKORD_TESTS=OFF -DKORD_BENCH=OFF -DKORD_WERROR=OFF
  # The installation keeps configuration files that are already there.
  cmake --install build/release --prefix "$top/install" >/dev/null
  cd install
  # The registry holds personal numbers: root's alone, also when an older run left it open.
  mkdir -p DISK
  chmod 0700 DISK
  for p in setup_uid32base setup_pesel setup_list setup_start_code; do
    [ -x "BIN/$p" ] && "BIN/$p"
  done
  exec ./BIN/vexaKORD
}

test_all() {
  install_missing
  build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
  run_tests build/release
  build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKORD_SANITIZE=ON -DKORD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_tests build/sanitize
}

package() {
  install_missing
  build build/package -DCMAKE_BUILD_TYPE=Release -DKORD_TESTS=OFF -DKORD_BENCH=OFF -DKORD_WERROR=OFF -DKORD_DEB=ON \
    -DCMAKE_INSTALL_PREFIX=/opt/vexa
  (cd build/package && cpack -G DEB)
}

case "${1:-}" in
  start) start ;;
  test) test_all ;;
  package) package ;;
  *) echo "usage: $0 start|test|package" >&2; exit 2 ;;
esac
