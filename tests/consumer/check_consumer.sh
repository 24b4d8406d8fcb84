#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds tests/consumer outside the
# tree twice, as a user would: with find_package(Corvane) (the shared library
# and the static archive) and with pkg-config. Each program runs against a
# corvane-devcentre serving a scratch tree.
# The README's example (examples/service_demo) is built the same way.
#   check_consumer.sh <build dir> <consumer source dir> <example source dir>
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
example_dir=$(cd "$3" && pwd)
work=$(mktemp -d)
centre_pid=
cleanup() {
  [ -n "$centre_pid" ] && kill "$centre_pid" 2> /dev/null && wait "$centre_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "library consumer: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log" >&2; fail "install"; }
# Only what the issue promises a user: headers, libraries, CMake package, pkg-config file.
for path in include/corvane/api.h include/corvane/base/export.h lib/libcorvane.a lib/libcorvane.so \
            lib/cmake/Corvane/CorvaneConfig.cmake lib/cmake/Corvane/CorvaneConfigVersion.cmake lib/pkgconfig/corvane.pc; do
  [ -e "$prefix/$path" ] || fail "not installed: $path"
done
[ -e "$prefix/include/corvane/base/backoff.h" ] && fail "an internal header was installed"

# ccache (when there) sees the same paths below $work in every run.
launcher=()
if command -v ccache > /dev/null; then
  export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# find_package(Corvane), from a copy of the sources outside the tree.
cp -r "$source_dir" "$work/src"
cmake -S "$work/src" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}" \
  > "$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure with find_package"; }
cmake --build "$work/cmake-build" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build with find_package"; }
ldd "$work/cmake-build/library_consumer" | grep "libcorvane.so.1 => $prefix/lib/" > /dev/null ||
  fail "library_consumer does not load the installed libcorvane.so.1"
ldd "$work/cmake-build/library_consumer_static" | grep libcorvane > /dev/null && fail "library_consumer_static loads libcorvane"
cp -r "$example_dir" "$work/example"
cmake -S "$work/example" -B "$work/example-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}" \
  > "$work/example.log" 2>&1 && cmake --build "$work/example-build" >> "$work/example.log" 2>&1 ||
  { cat "$work/example.log" >&2; fail "build of examples/service_demo"; }
usage=$("$work/example-build/service_demo" 2>&1 || true)
grep -q "^usage: service_demo provide" <<< "$usage" || fail "service_demo does not run: $usage"

# pkg-config, a plain compiler line.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion corvane)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/corvane.pc")" ] || fail "pkg-config"
# shellcheck disable=SC2046 # the flags are words
${launcher:+ccache} g++ -std=c++20 -o "$work/pc_consumer" "$work/src/consumer.cc" $(pkg-config --cflags --libs corvane) \
  > "$work/pc.log" 2>&1 || { cat "$work/pc.log" >&2; fail "build with pkg-config"; }

# The centre, on ports it picks.
root=$work/root
mkdir -p "$root/consumer/app"
printf 'hello from the centre\n' > "$root/consumer/app/greeting.txt"
printf 'services:\n  - namespace: Production\n    name: orders\n    instances:\n      - {host: 10.0.0.5, port: 8080, weight: 50}\n' \
  > "$root/.corvane-services.yaml"

run() {
  local program=$1
  printf 'hello from the centre\n' > "$root/consumer/app/greeting.txt"
  "$build_dir/src/devcentre/corvane-devcentre" --root "$root" --config-port 0 --discovery-port 0 --event-port 0 \
    --hold 2 > "$work/centre.out" 2> "$work/centre.err" &
  centre_pid=$!
  local line=
  for _ in $(seq 300); do
    line=$(grep -m1 '^corvane-devcentre listening ' "$work/centre.out" || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || { cat "$work/centre.err" >&2; fail "the centre did not start"; }
  local config discovery
  config=$(sed -n 's/.* config=\([^ ]*\).*/\1/p' <<< "$line")
  discovery=$(sed -n 's/.* discovery=\([^ ]*\).*/\1/p' <<< "$line")
  mkdir -p "$work/run-$(basename "$program")"
  (cd "$work/run-$(basename "$program")" && "$program" "$config" "$discovery" "$root") ||
    fail "$(basename "$program") failed"
  kill "$centre_pid"
  wait "$centre_pid" 2> /dev/null || true
  centre_pid=
}

run "$work/cmake-build/library_consumer"
run "$work/cmake-build/library_consumer_static"
LD_LIBRARY_PATH=$prefix/lib run "$work/pc_consumer"
echo "library consumer ok"
