#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that a group of tasks needs and
# that are not installed yet. Idempotent: a second run installs nothing.
#   scripts/install-deps.sh build   compiler, CMake, Ninja, the libraries, and the Debian
#                                   package tools (dpkg-shlibdeps, file) the package target uses
#   scripts/install-deps.sh test    build + test tools (clang for fuzzing, servers used as peers)
#   scripts/install-deps.sh bench   build + benchmark peers
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libfmt-dev libspdlog-dev
  dpkg-dev file nlohmann-json3-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  curl openssl util-linux procps iproute2 tinyproxy
  systemd strace pebble
  chromium nodejs
)
bench_pkgs=(
  libbenchmark-dev curl wrk nginx-light iperf3 procps valgrind
)

want=("${build_pkgs[@]}")
for group in "$@"; do
  case "$group" in
    build) ;;
    test) want+=("${test_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    *) echo "unknown group: $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
