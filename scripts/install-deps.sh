#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent, no prompts.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev libfuzzer-14-dev clang-format
  # libraries (libboost1.81-dev conflicts with the libboost-dev metapackage: never pull that in)
  libboost1.81-dev libnghttp2-dev libsodium-dev libssl-dev libfmt-dev ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  # official protobuf, for the schema check and the codec comparison
  libprotobuf-dev protobuf-compiler python3-protobuf
  # test peers and fixtures
  python3 python3-grpcio python3-nacl python3-cryptography openssl
  wireguard-go wireguard-tools iproute2 iputils-ping iperf3 coturn util-linux procps
  # the tunnel benchmark counts the agents' system calls with perf stat
  linux-perf
  # the Windows agent: MinGW-w64 cross compiler (posix threads), the tools that build its libraries
  # from Debian's source packages (scripts/build-mingw-libs.sh), and Wine to run its tests
  g++-mingw-w64-x86-64-posix autoconf automake libtool dpkg-dev wine wine64
  # desktop: HTTPS client, JSON, Brotli page assets, GTK + WebKitGTK; its GUI test (Xvfb, tray host,
  # window listing, screenshots) and browser tests (chromium driven from node; npm comes with nodejs)
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth x11-utils trayer imagemagick chromium nodejs
  # the GUI test's drag source synthesises pointer events with XTest
  libxtst-dev
)

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
