#!/usr/bin/env bash
# Builds the libraries of the Windows programs (x86_64-w64-mingw32, static)
# from Debian's source packages into a prefix outside the clone, and prints
# that prefix's path as its last line. The prefix is named after the Debian
# versions of every source, the cross compiler and this recipe, so it is built
# once per change of any of them and reused by every later build.
#
#   KALVRETH_WINDOWS_CACHE  folder of the prefixes (default /var/cache/kalvreth-windows)
set -euo pipefail
recipe="$(readlink -f "$0")"
cache="${KALVRETH_WINDOWS_CACHE:-/var/cache/kalvreth-windows}"
host=x86_64-w64-mingw32
jobs="$(nproc)"

say() { echo "windows-deps: $*" >&2; }
# A long build on a shared machine: everything below runs at low priority.
renice -n 15 -p $$ >/dev/null

# Source packages (apt-get source) and the header-only or source-only
# packages whose installed files are copied in.
sources=(gmp nettle gnutls28 ngtcp2 miniupnpc cpp-httplib libtorrent-rasterbar)
copied=(libasio-dev nlohmann-json3-dev googletest libboost1.74-dev)

# apt-get source needs deb-src lines. They are added for the Debian mirrors
# that the machine already uses, and for nothing else.
ensure_deb_src() {
  if apt-get source --print-uris -qq gmp 2>/dev/null | grep -q '\.dsc'; then return; fi
  if [ "$(id -u)" -ne 0 ]; then
    say "apt has no deb-src lines; run as root or add them for Debian's mirror"
    exit 1
  fi
  local list=/etc/apt/sources.list.d/kalvreth-deb-src.sources
  say "adding deb-src lines for Debian's mirrors ($list)"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -n 's/^Types: deb$/Types: deb-src/; /^Types: deb-src$/,/^$/p' /etc/apt/sources.list.d/debian.sources >"$list"
  fi
  if [ ! -s "$list" ] && [ -f /etc/apt/sources.list ]; then
    rm -f "$list"
    grep -E '^deb +[^[]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/kalvreth-deb-src.list
  fi
  apt-get update -qq
}

source_versions() {
  local p
  for p in "${sources[@]}"; do
    apt-get source --print-uris -qq "$p" | awk '{print $2}' | grep '\.dsc$'
  done
  for p in "${copied[@]}"; do dpkg-query -W -f='${Package} ${Version}\n' "$p"; done
  dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
}

ensure_deb_src
versions="$(source_versions)"
key="$( (echo "$versions"; sha256sum <"$recipe") | sha256sum | cut -c1-16)"
prefix="$cache/deps-$key"
if [ -f "$prefix/.complete" ]; then
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then  # built by another run while this one waited
  echo "$prefix"
  exit 0
fi
say "building $prefix from:"
echo "$versions" | sed 's/^/  /' >&2
start=$(date +%s)
rm -rf "$prefix"
work="$cache/work-$key"
rm -rf "$work"
mkdir -p "$work" "$prefix/include" "$prefix/lib/pkgconfig"

export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib" STRIP="$host-strip"
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" CFLAGS="-O2"
# Only the prefix's own .pc files, never the build machine's.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
toolchain="$work/toolchain.cmake"
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# Runs one step quietly; on failure shows the end of its log.
step() {
  local name="$1"
  shift
  say "$name"
  if ! "$@" >>"$work/$name.log" 2>&1; then
    say "$name failed; the end of $work/$name.log:"
    tail -n 40 "$work/$name.log" >&2
    exit 1
  fi
}

unpack() {
  (cd "$work" && apt-get source -qq "$1" >/dev/null 2>&1) || {
    say "apt-get source $1 failed"
    exit 1
  }
}
cmake_lib() {  # source folder, build folder, options...
  local src="$1" build="$2"
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
    cmake --build "$build" -j"$jobs" && cmake --install "$build"
}

# --- GMP (for nettle's public-key code). The +dfsg tarball has no doc/.
unpack gmp
gmp_src=$(echo "$work"/gmp-*/)
sed -i 's| doc/Makefile||' "$gmp_src/configure"
sed -i 's/^\(SUBDIRS = .*\) doc$/\1/' "$gmp_src/Makefile.in"
step gmp bash -c "cd '$gmp_src' && ./configure --host=$host --prefix='$prefix' --enable-static --disable-shared \
  && make -j$jobs && make install"

# --- Nettle (GnuTLS's crypto). AUTOHEADER=true: the unpacked timestamps
# would otherwise ask for autoheader.
unpack nettle
nettle_src=$(echo "$work"/nettle-*/)
step nettle bash -c "cd '$nettle_src' && ./configure --host=$host --prefix='$prefix' --enable-static --disable-shared \
  --disable-documentation --disable-openssl --libdir='$prefix/lib' \
  && make -j$jobs AUTOHEADER=true && make install AUTOHEADER=true"

# --- GnuTLS. Debian's patches change Makefile.am, so the build files are
# made again (without gtk-doc, whose make rules ship in the tarball, as
# Debian's own build does); everything optional is left out.
unpack gnutls28
gnutls_src=$(echo "$work"/gnutls28-*/)
step gnutls bash -c "cd '$gnutls_src' && GTKDOCIZE=true autoreconf -fi && ./configure --host=$host --prefix='$prefix' \
  --enable-static --disable-shared --with-included-libtasn1 --with-included-unistring --without-p11-kit \
  --without-idn --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd --disable-doc \
  --disable-manpages --disable-tests --disable-tools --disable-cxx --disable-guile --disable-nls \
  --disable-libdane --disable-maintainer-mode \
  && make -j$jobs && make install"
# A static library: its data symbols are not imported from a DLL.
sed -i 's/#if !defined(GNUTLS_INTERNAL_BUILD) && defined(_WIN32)/#if defined(GNUTLS_DLL_IMPORT)/' \
  "$prefix/include/gnutls/gnutls.h"

# --- ngtcp2 with its GnuTLS crypto helper, library only.
unpack ngtcp2
ngtcp2_src=$(echo "$work"/ngtcp2-*/)
step ngtcp2 cmake_lib "$ngtcp2_src" "$work/ngtcp2-build" -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_SHARED_LIB=OFF \
  -DENABLE_STATIC_LIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DCMAKE_DISABLE_FIND_PACKAGE_Jemalloc=ON \
  -DGNUTLS_INCLUDE_DIR="$prefix/include" -DGNUTLS_LIBRARY="$prefix/lib/libgnutls.a"
# The static archives carry a suffix that the .pc files do not know, and the
# headers must not expect a DLL.
for name in ngtcp2 ngtcp2_crypto_gnutls; do
  sed -i "s/-l$name\b/-l${name}_static/; s|^Cflags: \(.*\)|Cflags: \1 -DNGTCP2_STATICLIB|" \
    "$prefix/lib/pkgconfig/lib$name.pc"
done
echo "Requires: gnutls libngtcp2" >>"$prefix/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"

# --- miniupnpc (static, with the Windows libraries it calls).
unpack miniupnpc
miniupnpc_src=$(echo "$work"/miniupnpc-*/)
step miniupnpc cmake_lib "$miniupnpc_src" "$work/miniupnpc-build" -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF -DUPNPC_BUILD_TESTS=OFF \
  -DUPNPC_BUILD_SAMPLE=OFF
sed -i 's|^Libs: \(.*\)|Libs: \1 -lws2_32 -liphlpapi|; s|^Cflags: \(.*\)|Cflags: \1 -DMINIUPNP_STATICLIB|' \
  "$prefix/lib/pkgconfig/miniupnpc.pc"

# --- cpp-httplib: the whole header is in the source package (the binary
# package ships declarations only).
unpack cpp-httplib
httplib_src=$(echo "$work"/cpp-httplib-*/)
cp "$httplib_src/httplib.h" "$prefix/include/"
httplib_version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$httplib_src/httplib.h")
cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: $httplib_version
Cflags: -I\${includedir}
Libs: -lws2_32
EOF

# --- Header-only Asio and nlohmann json, copied from their Debian packages.
cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

# --- Boost's headers for libtorrent (Boost.Asio, and Boost.System, which is
# header-only since 1.69), copied from their Debian package.
cp -r /usr/include/boost "$prefix/include/"

# --- libtorrent-rasterbar for the DHT alone: static, without the peer
# encryption, the deprecated functions, the bindings, tools, examples and
# tests. No crypto library is looked for (it would find the GnuTLS above):
# SHA-1 and SHA-512 come from Windows' CNG (bcrypt), libtorrent's own choice
# on Windows, and ed25519 is built in. It is compiled for the Windows version
# that the programs are (its CMakeLists names Vista), so that the Windows and
# Asio code in its headers is the same on both sides.
unpack libtorrent-rasterbar
torrent_src=$(echo "$work"/libtorrent-rasterbar-*/)
sed -i 's/-D_WIN32_WINNT=0x0600/-D_WIN32_WINNT=0x0A00/' "$torrent_src/CMakeLists.txt"
grep -q -- '-D_WIN32_WINNT=0x0A00' "$torrent_src/CMakeLists.txt" || {
  say "libtorrent's CMakeLists no longer names _WIN32_WINNT=0x0600; see what it targets now"
  exit 1
}
step libtorrent cmake_lib "$torrent_src" "$work/libtorrent-build" -DBUILD_SHARED_LIBS=OFF -Dencryption=OFF \
  -Ddeprecated-functions=OFF -Dpython-bindings=OFF -Dbuild_tools=OFF -Dbuild_examples=OFF -Dbuild_tests=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_GnuTLS=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_LibGcrypt=ON -DBoost_NO_BOOST_CMAKE=ON
# Its .pc file carries the defines that its build used and that every file
# including its headers must share (a difference changes the layout of its
# classes), and the Windows libraries it calls. Checked, not trusted.
torrent_pc="$prefix/lib/pkgconfig/libtorrent-rasterbar.pc"
for wanted in -DTORRENT_DISABLE_ENCRYPTION -DTORRENT_NO_DEPRECATE -DBOOST_ASIO_NO_DEPRECATED -lbcrypt -lws2_32; do
  grep -q -- "$wanted\b" "$torrent_pc" || {
    say "$torrent_pc lacks $wanted:"
    cat "$torrent_pc" >&2
    exit 1
  }
done
if grep -q -e TORRENT_USE_ -e TORRENT_LINKING_SHARED -e TORRENT_SSL_PEERS "$torrent_pc"; then
  say "$torrent_pc names a crypto library or a DLL:"
  cat "$torrent_pc" >&2
  exit 1
fi

# --- GoogleTest for the unit tests, from the sources Debian ships.
step googletest cmake_lib /usr/src/googletest "$work/googletest-build"

echo "$versions" >"$prefix/versions.txt"
touch "$prefix/.complete"
rm -rf "$work"
say "built $prefix in $(($(date +%s) - start)) s"
echo "$prefix"
