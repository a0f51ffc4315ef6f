#!/usr/bin/env bash
# Installs the Windows cross toolchain and Wine, and builds the libraries the
# application links for Windows from Debian's source packages into
# build-windows/sysroot. Each library is rebuilt only when its key changes:
# its pinned source version, its recipe below, the compiler, and the keys of
# the libraries it builds on. Cheap when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
src_dir=$(pwd)
out=${ZELOR_WINDOWS_BUILD:-$src_dir/build-windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)
sysroot=$out/sysroot
work=$out/deps
jobs=${JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
toolchain=$src_dir/cmake/toolchain-mingw64.cmake

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev mingw-w64-tools
  libz-mingw-w64-dev wine64 wine xvfb xauth
  librsvg2-bin icoutils  # the tray's .ico files, from the branding SVGs
  imagemagick xdotool x11-utils curl  # the tray under Wine: screenshots, clicks, windows, /status
  nsis openssl  # the installer, and the certificates of its test's update feed
  tcl dpkg-dev python3 cmake ninja-build pkg-config  # the host side of the library builds
  perl python3-six unicode-data  # RE2's generated tables
  googletest nlohmann-json3-dev libkainjow-mustache-dev libcli11-dev  # sources and headers reused as they are
)

# Source versions that exist in the archive: the newest security version of
# a package may be published without its source.
pins=(
  openssl=3.0.20-1~deb12u2
  sqlite3=3.40.1-2+deb12u2
  curl=7.88.1-10+deb12u15
  sqlitecpp=3.2.1-1
  cpp-httplib=0.11.4+ds-1+deb12u1
  libplist=2.2.0-6
  re2=20220601+dfsg-1
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
version_of() { dpkg-query -W -f='${Version}' "$1"; }
pin_of() { local p; for p in "${pins[@]}"; do [ "${p%%=*}" = "$1" ] && { echo "${p#*=}"; return; }; done; exit 1; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A deb-src twin of every configured deb822 source (same URIs and suites),
# added only when no source index is configured yet.
sources_ready=
ensure_sources() {
  [ -n "$sources_ready" ] && return
  sources_ready=1
  if ! grep -qs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources && ! grep -qs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
    echo "setup-windows: adding deb-src sources"
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/*.sources | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/zelor-deb-src.sources >/dev/null
    "${sudo_cmd[@]}" apt-get update -qq
  elif [[ "$(apt-cache showsrc "${pins[0]%%=*}" 2>/dev/null)" != *"Version: $(pin_of "${pins[0]%%=*}")"* ]]; then
    "${sudo_cmd[@]}" apt-get update -qq
  fi
}

# Unpacks the pinned source of package $1 into $work/$1 and changes there.
fetch_source() {
  ensure_sources
  rm -rf "$work/$1"
  mkdir -p "$work/$1"
  cd "$work/$1"
  apt-get source -q "$1=$(pin_of "$1")" >/dev/null 2>apt-source.log || { cat apt-source.log >&2; exit 1; }
  cd "$(find . -mindepth 1 -maxdepth 1 -type d | head -n 1)"
}

cmake_cross() {  # source dir, then extra options
  local source=$1
  shift
  cmake -S "$source" -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZELOR_WINDOWS_BUILD="$out" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" -DBUILD_SHARED_LIBS=OFF "$@" >cmake.log 2>&1
  cmake --build _build -j "$jobs" >build.log 2>&1
  cmake --install _build >install.log 2>&1
}

build_zlib() {
  mkdir -p "$sysroot/lib/pkgconfig" "$sysroot/include"
  cp /usr/$triplet/lib/libz.a "$sysroot/lib/"
  cp /usr/$triplet/include/zlib.h /usr/$triplet/include/zconf.h "$sysroot/include/"
  printf 'prefix=%s\nName: zlib\nDescription: zlib\nVersion: %s\nLibs: -L${prefix}/lib -lz\nCflags: -I${prefix}/include\n' \
    "$sysroot" "$(version_of libz-mingw-w64-dev)" >"$sysroot/lib/pkgconfig/zlib.pc"
}

build_headers() {
  mkdir -p "$sysroot/include" "$sysroot/share/cmake"
  cp -r /usr/include/nlohmann /usr/include/kainjow /usr/include/CLI "$sysroot/include/"
  cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$sysroot/share/cmake/"
}

build_openssl() {
  fetch_source openssl
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$triplet- \
    --prefix="$sysroot" --libdir=lib >configure.log 2>&1
  make -j "$jobs" build_libs >build.log 2>&1
  make install_dev >install.log 2>&1
}

build_sqlite3() {
  fetch_source sqlite3
  # The amalgamation is generated on the host, then compiled once with
  # Debian's options.
  mkdir host && cd host
  ../configure --disable-tcl >configure.log 2>&1
  make sqlite3.c >build.log 2>&1
  $triplet-gcc-posix -O2 -fno-strict-aliasing \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW \
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 \
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 \
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK \
    -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    -c sqlite3.c -o sqlite3.o >compile.log 2>&1
  mkdir -p "$sysroot/lib/pkgconfig" "$sysroot/include"
  rm -f "$sysroot/lib/libsqlite3.a"
  $triplet-ar rcs "$sysroot/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$sysroot/include/"
  printf 'prefix=%s\nName: SQLite\nDescription: SQL database engine\nVersion: %s\nLibs: -L${prefix}/lib -lsqlite3\nCflags: -I${prefix}/include\n' \
    "$sysroot" "$(pin_of sqlite3)" >"$sysroot/lib/pkgconfig/sqlite3.pc"
}

build_curl() {
  fetch_source curl
  # No built-in CA paths: the application hands curl its own trust store.
  cmake_cross . -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_SCHANNEL=OFF \
    -DCURL_DISABLE_LDAP=ON -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_STATICLIB=ON
}

build_sqlitecpp() {
  fetch_source sqlitecpp
  cmake_cross . -DSQLITECPP_INTERNAL_SQLITE=OFF -DSQLITECPP_RUN_CPPLINT=OFF -DSQLITECPP_RUN_CPPCHECK=OFF \
    -DSQLITECPP_BUILD_TESTS=OFF -DSQLITECPP_BUILD_EXAMPLES=OFF
}

build_googletest() {
  rm -rf "$work/googletest" && mkdir -p "$work/googletest" && cd "$work/googletest"
  cmake_cross /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_httplib() {
  fetch_source cpp-httplib
  # Debian installs only the split header; the library half is built here.
  python3 ./split.py -o out >/dev/null
  $triplet-g++-posix -std=c++17 -O2 -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT \
    -D_WIN32_WINNT=0x0A00 -I"$sysroot/include" -c out/httplib.cc -o httplib.o >compile.log 2>&1
  mkdir -p "$sysroot/lib/pkgconfig"
  rm -f "$sysroot/lib/libcpp-httplib.a"
  $triplet-ar rcs "$sysroot/lib/libcpp-httplib.a" httplib.o
  cp out/httplib.h "$sysroot/include/"
  printf 'prefix=%s\nName: cpp-httplib\nDescription: HTTP/HTTPS server and client\nVersion: %s\nLibs: -L${prefix}/lib -lcpp-httplib -lssl -lcrypto -lz\nCflags: -I${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT\n' \
    "$sysroot" "$(pin_of cpp-httplib)" >"$sysroot/lib/pkgconfig/cpp-httplib.pc"
}

build_libplist() {
  fetch_source libplist
  # The C library only, without autotools.
  cat >CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(plist C)
add_library(plist-2.0 STATIC
  src/base64.c src/bplist.c src/bytearray.c src/hashtable.c src/plist.c src/ptrarray.c
  src/time64.c src/xplist.c libcnary/node.c libcnary/node_list.c)
target_include_directories(plist-2.0 PRIVATE include src libcnary/include)
install(TARGETS plist-2.0 ARCHIVE DESTINATION lib)
install(FILES include/plist/plist.h DESTINATION include/plist)
CMAKE
  cmake_cross .
  mkdir -p "$sysroot/lib/pkgconfig"
  printf 'prefix=%s\nName: libplist\nDescription: Property lists\nVersion: %s\nLibs: -L${prefix}/lib -lplist-2.0\nCflags: -I${prefix}/include\n' \
    "$sysroot" "$(pin_of libplist)" >"$sysroot/lib/pkgconfig/libplist-2.0.pc"
}

build_re2() {
  fetch_source re2
  # The source comes without its generated tables: made here as Debian makes
  # them, from the Unicode Character Database of unicode-data.
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  cmake_cross . -DRE2_BUILD_TESTING=OFF -DRE2_USE_ICU=OFF
  mkdir -p "$sysroot/lib/pkgconfig"
  printf 'prefix=%s\nName: re2\nDescription: Regular expressions in linear time\nVersion: %s\nLibs: -L${prefix}/lib -lre2 -pthread\nCflags: -I${prefix}/include -pthread\n' \
    "$sysroot" "$(pin_of re2)" >"$sysroot/lib/pkgconfig/re2.pc"
}

# name, then the names of the libraries it builds on; the key is a digest of
# the version, the recipe, the compiler and those libraries' keys.
steps=(
  "zlib"
  "headers"
  "openssl"
  "sqlite3"
  "curl openssl zlib"
  "sqlitecpp sqlite3"
  "googletest"
  "httplib openssl zlib"
  "libplist"
  "re2"
)
version_key() {
  case $1 in
    zlib) version_of libz-mingw-w64-dev ;;
    headers) echo "$(version_of nlohmann-json3-dev) $(version_of libkainjow-mustache-dev) $(version_of libcli11-dev)" ;;
    googletest) version_of googletest ;;
    httplib) pin_of cpp-httplib ;;
    *) pin_of "$1" ;;
  esac
}
compiler=$(version_of g++-mingw-w64-x86-64-posix)
declare -A keys
mkdir -p "$sysroot/.stamps"
for step in "${steps[@]}"; do
  read -r -a parts <<<"$step"
  name=${parts[0]}
  key=$( {
    echo "$name $(version_key "$name") $compiler"
    declare -f "build_$name" cmake_cross fetch_source
    for dep in "${parts[@]:1}"; do echo "${keys[$dep]}"; done
  } | sha256sum | cut -c1-16)
  keys[$name]=$key
  stamp=$sysroot/.stamps/$name
  if [ "$(cat "$stamp" 2>/dev/null)" = "$key" ]; then continue; fi
  echo "setup-windows: building $name $(version_key "$name")"
  started=$(date +%s)
  rm -f "$stamp"
  set +e
  (set -e; build_"$name")
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    echo "setup-windows: building $name failed; its logs are in $work/" >&2
    exit $status
  fi
  echo "$key" >"$stamp"
  echo "setup-windows: $name done in $(( $(date +%s) - started )) s"
done
