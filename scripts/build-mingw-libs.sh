#!/usr/bin/env bash
# Cross-compiles the libraries of the Windows agent for x86_64-w64-mingw32 from Debian's own source
# packages (OpenSSL, nghttp2, libsodium, fmt; none is packaged for MinGW), each with only what the
# agent uses, into a prefix outside the clone that later runs reuse. Boost.Asio is header-only: the
# prefix links to the headers of libboost1.81-dev.
#
#   scripts/build-mingw-libs.sh [--cache DIR] [--jobs N]
#
# Prints the prefix (for -DQUELLMAR_MINGW_PREFIX) as the last line of standard output; progress goes
# to standard error. The prefix is named after the source versions and this recipe, so a new Debian
# version or a changed recipe builds a new one. The sources come through apt with a deb-src list and
# package lists of the script's own (under the cache), so the machine's apt set-up is not touched.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
toolchain=$here/../cmake/toolchains/x86_64-w64-mingw32.cmake
cache=${QUELLMAR_MINGW_CACHE:-/var/cache/quellmar-mingw}
jobs=${QUELLMAR_JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
  case $1 in
    --cache) cache=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "build-mingw-libs: unknown option $1" >&2; exit 2 ;;
  esac
done

host=x86_64-w64-mingw32
packages=(openssl nghttp2 libsodium fmtlib)
log() { echo "build-mingw-libs: $*" >&2; }

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9  # one builder at a time; a second run waits and then finds the prefix ready

# --- apt with a source list of its own -------------------------------------------------------------
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
cat >"$apt_dir/sources.list.d/quellmar-mingw.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(-o "Dir::Etc::sourcelist=/dev/null" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root" -qq)
apt_update() { log "updating the source lists"; apt-get "${apt_opts[@]}" update >&2; }
version_of() {  # the version `apt-get source` picks, from the .dsc it would fetch
  apt-get "${apt_opts[@]}" source --print-uris "$1" 2>/dev/null |
    sed -nE "s/^'[^']*' $1_([^ ]+)\.dsc .*/\1/p" | head -n 1
}
versions() {
  local p v out=()
  for p in "${packages[@]}"; do
    v=$(version_of "$p")
    [ -n "$v" ] || return 1
    out+=("$p=$v")
  done
  echo "${out[*]}"
}
# Lists younger than a week are used as they are, so a warm run needs no network; older ones are
# refreshed to pick up new Debian versions (a failed refresh keeps the old lists).
if ! ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then
  apt_update
elif [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -7 -print -quit)" ]; then
  apt_update || log "keeping the old source lists"
fi
if ! pinned=$(versions); then
  apt_update
  pinned=$(versions) || { log "no source package found for one of ${packages[*]}"; exit 1; }
fi

# --- the prefix named by versions and recipe -------------------------------------------------------
recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
compiler=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || $host-gcc-posix -dumpversion)
key=$(echo "$pinned gcc-$compiler $recipe" | sed -E 's/[ =]+/_/g; s/[^A-Za-z0-9._+~-]/-/g')
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  touch "$prefix/.complete"
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi
log "building $pinned into $prefix"
rm -rf "$prefix"
work=$(mktemp -d "$cache/work.XXXXXX")
# The tools' own output goes to a log, shown in part when a step fails.
build_log=$work/build.log
on_exit() {
  if [ ! -f "$prefix/.complete" ]; then
    if [ -f "$build_log" ]; then
      tail -n 60 "$build_log" >&2
      cp "$build_log" "$cache/failed-build.log"
      log "failed; the whole log is in $cache/failed-build.log"
    fi
    rm -rf "$prefix"
  fi
  rm -rf "$work"
}
trap on_exit EXIT
started=$SECONDS

# --- sources ---------------------------------------------------------------------------------------
fetch() {  # package=version -> the unpacked tree's path on stdout
  local spec=$1 pkg=${1%%=*} ver=${1#*=} upstream dir orig
  upstream=${ver#*:}
  upstream=${upstream%-*}
  dir=$work/src/$pkg
  mkdir -p "$dir"
  if ! (cd "$dir" && apt-get "${apt_opts[@]}" source --download-only "$spec" >>"$build_log" 2>&1); then
    # A .dsc in the security pool can vanish before the lists say so: refresh them and try again.
    apt_update
    (cd "$dir" && apt-get "${apt_opts[@]}" source --download-only "$spec" >>"$build_log" 2>&1) || true
  fi
  if ls "$dir"/*.dsc >/dev/null 2>&1; then
    # The files were checked by apt against the signed lists; the .dsc carries no key of its own here.
    (cd "$dir" && dpkg-source --no-check -x "$(ls ./*.dsc | head -n 1)" tree >>"$build_log" 2>&1)
    echo "$spec (Debian source package)" >>"$work/sources.txt"
  else
    # The upstream tarball alone also builds; only Debian's packaging patches are missing.
    orig=$(ls "$dir/${pkg}_${upstream}.orig.tar."* 2>/dev/null | grep -v '\.asc$' | head -n 1 || true)
    [ -n "$orig" ] || { log "cannot fetch the source of $spec"; return 1; }
    mkdir -p "$dir/tree"
    tar -xf "$orig" -C "$dir/tree" --strip-components=1
    echo "$spec (upstream tarball only: the .dsc could not be fetched)" >>"$work/sources.txt"
  fi
  echo "$dir/tree"
}

cmake_lib() {  # source-dir build-dir cmake-args...
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >>"$build_log" 2>&1
  cmake --build "$build" -j "$jobs" >>"$build_log" 2>&1
  cmake --install "$build" >>"$build_log" 2>&1
}

declare -A tree
for spec in $pinned; do tree[${spec%%=*}]=$(fetch "$spec"); done

# --- OpenSSL: libcrypto and libssl only (no apps, tests, docs), a TLS client with the usual
# ciphers and ChaCha20-Poly1305, BLAKE2s and HMAC; nothing loaded at run time ---------------------
t0=$SECONDS
(
  cd "${tree[openssl]}"
  ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib no-shared no-tests \
    no-module no-legacy no-engine no-dso no-comp no-dtls no-srp no-ssl3 no-weak-ssl-ciphers no-idea no-mdc2 \
    no-rc5 no-rc2 no-rc4 no-camellia no-aria no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-cast no-bf no-md4 \
    no-des no-cms no-ts no-async no-scrypt no-srtp no-nextprotoneg no-dsa no-ec2m no-ui-console no-siphash \
    no-ocb no-gost no-rmd160 >>"$build_log" 2>&1
  make -j "$jobs" build_libs >>"$build_log" 2>&1
  make install_dev >>"$build_log" 2>&1
)
log "openssl: $((SECONDS - t0)) s"

# --- nghttp2: the library only. Its configure check finds clock_gettime in MinGW's libpthread as
# well as GetTickCount64, and 1.52 then leaves a fallback undefined: take GetTickCount64 alone. ----
t0=$SECONDS
cmake_lib "${tree[nghttp2]}" "$work/build/nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
  -DBUILD_TESTING=OFF -DHAVE_CLOCK_GETTIME=
# Static linking on Windows needs the define that drops the DLL import declarations.
sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DNGHTTP2_STATICLIB/' "$prefix/lib/pkgconfig/libnghttp2.pc"
log "nghttp2: $((SECONDS - t0)) s"

# --- libsodium: Debian's source has no generated configure script -------------------------------
t0=$SECONDS
(
  cd "${tree[libsodium]}"
  autoreconf -fi >>"$build_log" 2>&1
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
    >>"$build_log" 2>&1
  make -j "$jobs" install >>"$build_log" 2>&1
)
sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DSODIUM_STATIC/' "$prefix/lib/pkgconfig/libsodium.pc"
log "libsodium: $((SECONDS - t0)) s"

# --- fmt -----------------------------------------------------------------------------------------
t0=$SECONDS
cmake_lib "${tree[fmtlib]}" "$work/build/fmt" -DFMT_TEST=OFF -DFMT_DOC=OFF
log "fmt: $((SECONDS - t0)) s"

# --- Boost headers: a link to the host's, so that the cross build sees them without the rest of
# the host's /usr/include ----------------------------------------------------------------------------
boost_version=$(dpkg-query -W -f='${Version}' libboost1.81-dev 2>/dev/null || true)
[ -n "$boost_version" ] && [ -f /usr/include/boost/version.hpp ] || {
  log "libboost1.81-dev is not installed"
  exit 1
}
ln -sfn /usr/include/boost "$prefix/include/boost"
echo "libboost1.81-dev=$boost_version (headers, linked)" >>"$work/sources.txt"

cp "$work/sources.txt" "$prefix/sources.txt"
touch "$prefix/.complete"
# Prefixes of other versions or recipes that no run has used for a month go.
find "$cache" -mindepth 2 -maxdepth 2 -name .complete -mtime +30 -printf '%h\n' | xargs -r rm -rf
log "done in $((SECONDS - started)) s"
echo "$prefix"
