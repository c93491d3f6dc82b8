#!/usr/bin/env bash
# Installs the Debian packages the project needs (when missing), then
# configures and builds the release binaries into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libre2-dev libssl-dev
  libisal-dev zlib1g-dev libbz2-dev libdevmapper-dev libcurl4-openssl-dev
  libgpgme-dev libyaml-cpp-dev libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc libcli11-dev libsystemd-dev
  # tools that tests and the program call
  xz-utils tar libarchive-tools python3 util-linux btrfs-progs e2fsprogs
  kmod xfsprogs gnupg strace tmux jq curl isal iproute2 python3-yaml
  python3-cryptography busybox-static dbus-daemon debootstrap
  # real peers that test fixtures start and stop themselves
  docker.io docker-registry apache2-utils umoci runc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

if [[ "${1:-}" == "--deps-only" ]]; then exit 0; fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j"$(nproc)"
