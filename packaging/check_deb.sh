#!/usr/bin/env bash
# Builds the Debian packages (corvane-config-agent, libcorvane1, libcorvane-dev)
# in one CPack run, unpacks them into scratch roots and checks their control
# data and the layout an operator or a library user relies on.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deb package: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
package() { ls "$work"/out/"$1"_*.deb 2> /dev/null | head -n1; }
deb=$(package corvane-config-agent)
[ -n "$deb" ] || fail "no corvane-config-agent .deb produced"
lib_deb=$(package libcorvane1)
[ -n "$lib_deb" ] || fail "no libcorvane1 .deb produced"
dev_deb=$(package libcorvane-dev)
[ -n "$dev_deb" ] || fail "no libcorvane-dev .deb produced"
[ "$(ls "$work"/out/*.deb | wc -l)" = 3 ] || fail "unexpected packages: $(ls "$work"/out/*.deb)"

dpkg-deb -c "$deb" > "$work/contents"
# Control data: the fields dpkg and apt need, and scripts that parse.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for field in Package Version Architecture Maintainer Description Section Priority Depends; do
  value=$(dpkg-deb -f "$deb" "$field")
  [ -n "$value" ] || fail "control field $field is empty"
done
[ "$(dpkg-deb -f "$deb" Package)" = corvane-config-agent ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong architecture"
dpkg-deb -f "$deb" Depends | grep adduser > /dev/null || fail "Depends lacks adduser (postinst creates a user)"
dpkg-deb -f "$deb" Depends | grep libgrpc > /dev/null || fail "Depends lacks the shared libraries (shlibdeps not run)"
grep -qx /etc/corvane/corvane-config-agent.yaml "$work/control/conffiles" || fail "settings file is not a conffile"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q "systemctl enable\|systemctl start\|deb-systemd-invoke start" "$work/control/postinst" &&
  fail "postinst must not enable or start the agent"
# Every conffile must be in the data part.
grep -q ' ./etc/corvane/corvane-config-agent.yaml$' "$work/contents" || fail "conffile not shipped"

# Layout.
root="$work/root"
dpkg -x "$deb" "$root"
for path in usr/lib/corvane/bin/corvane-config-agent usr/bin/corvane-devcentre etc/corvane/corvane-config-agent.yaml \
            lib/systemd/system/corvane-config-agent.service lib/systemd/system/corvane-devcentre.service \
            usr/share/doc/corvane/README.md var/lib/corvane/run var/log/corvane; do
  [ -e "$root/$path" ] || fail "missing: /$path"
done
[ "$(readlink "$root/usr/bin/corvane-config-agent")" = ../lib/corvane/bin/corvane-config-agent ] || fail "/usr/bin link"
[ "$(readlink "$root/usr/lib/corvane/logs")" = /var/log/corvane ] || fail "log directory link"
[ "$(readlink "$root/var/lib/corvane/config")" = /etc/corvane ] || fail "settings directory link"
[ "$(stat -c %a "$root/etc/corvane/corvane-config-agent.yaml")" = 600 ] || fail "settings file is not 0600"
awk '$2 != "root/root"' "$work/contents" | grep . > /dev/null && fail "files not owned by root"

unit="$root/lib/systemd/system/corvane-config-agent.service"
for line in Type=notify WatchdogSec=60s WorkingDirectory=/var/lib/corvane/run \
            "ExecStart=/usr/bin/corvane-config-agent -config /etc/corvane/corvane-config-agent.yaml -data-dir /var/lib/corvane -log-dir /var/log/corvane" \
            ProtectSystem=yes NoNewPrivileges=yes; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
grep -q '^User=corvane-devcentre$' "$root/lib/systemd/system/corvane-devcentre.service" || fail "devcentre user"
if command -v systemd-analyze > /dev/null && [ -e /lib/systemd/system/sysinit.target ]; then
  # Syntax and directives of the unit, with its paths pointed into the scratch root.
  mkdir "$work/units"
  sed -e "s|^ExecStart=/|ExecStart=$root/|" -e "s|^WorkingDirectory=/|WorkingDirectory=$root/|" "$unit" \
    > "$work/units/corvane-config-agent.service"
  SYSTEMD_LOG_LEVEL=err systemd-analyze verify "$work/units/corvane-config-agent.service" > "$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify failed"; }
fi
# The unit's exposure as systemd rates it; the offline mode needs no running systemd.
if command -v systemd-analyze > /dev/null && systemd-analyze security --help 2>&1 | grep -- --offline > /dev/null; then
  systemd-analyze security --offline=yes --threshold=40 "$unit" > "$work/security.log" 2>&1 ||
    { cat "$work/security.log" >&2; fail "systemd-analyze security rates the unit above 4.0"; }
  grep "Overall exposure level" "$work/security.log"
fi

# The unpacked binary runs.
"$root/usr/lib/corvane/bin/corvane-config-agent" -version | grep '^corvane-config-agent ' > /dev/null || fail "-version"
grep -q 'libcorvane\|include/corvane' "$work/contents" && fail "the agent's package carries library files"

# The library packages: the same control checks, then their own layout.
version=$(dpkg-deb -f "$deb" Version)
for pkg in "$lib_deb" "$dev_deb"; do
  for field in Package Version Architecture Maintainer Description Section Priority Depends; do
    [ -n "$(dpkg-deb -f "$pkg" "$field")" ] || fail "$(basename "$pkg"): control field $field is empty"
  done
  [ "$(dpkg-deb -f "$pkg" Version)" = "$version" ] || fail "$(basename "$pkg"): version differs from the agent's"
  [ "$(dpkg-deb -f "$pkg" Architecture)" = "$(dpkg --print-architecture)" ] || fail "$(basename "$pkg"): architecture"
  dpkg-deb -c "$pkg" | awk '$2 != "root/root"' | grep . > /dev/null && fail "$(basename "$pkg"): files not owned by root"
  dpkg-deb -c "$pkg" | awk '{print $6}' | grep -v '^\./usr/\|^\./$' && fail "$(basename "$pkg"): files outside /usr"
done
major=${version%%.*}
[ "$(dpkg-deb -f "$lib_deb" Package)" = "libcorvane$major" ] || fail "library package not named after the soname"
[ "$(dpkg-deb -f "$lib_deb" Section)" = libs ] || fail "libcorvane1 section"
# dpkg-shlibdeps: the shared libraries libcorvane.so loads.
for dep in libc6 libstdc++6 libgrpc++ libprotobuf libssl3 libfmt libyaml-cpp zlib1g liblzma; do
  dpkg-deb -f "$lib_deb" Depends | grep "$dep" > /dev/null || fail "libcorvane1 Depends lacks $dep: $(dpkg-deb -f "$lib_deb" Depends)"
done
mkdir "$work/lib-control"
dpkg-deb -e "$lib_deb" "$work/lib-control"
grep -qx "libcorvane $major libcorvane$major (>= $version)" "$work/lib-control/shlibs" || fail "libcorvane1 shlibs"
grep -q ldconfig "$work/lib-control/triggers" || fail "libcorvane1 does not trigger ldconfig"
lib_root=$work/lib-root
dpkg -x "$lib_deb" "$lib_root"
[ "$(readlink "$lib_root/usr/lib/libcorvane.so.$major")" = "libcorvane.so.$version" ] || fail "soname link"
[ -f "$lib_root/usr/lib/libcorvane.so.$version" ] || fail "libcorvane.so.$version missing"
readelf -d "$lib_root/usr/lib/libcorvane.so.$version" | grep "SONAME.*\[libcorvane.so.$major\]" > /dev/null || fail "soname"
[ "$(find "$lib_root" -type f -o -type l | wc -l)" = 2 ] ||
  fail "libcorvane1 carries more than the library and its soname link: $(find "$lib_root" -type f -o -type l)"

dpkg-deb -f "$dev_deb" Depends | grep "libcorvane$major (= $version)" > /dev/null || fail "libcorvane-dev does not depend on libcorvane1"
for dep in libfmt-dev libyaml-cpp-dev libgrpc++-dev; do
  dpkg-deb -f "$dev_deb" Depends | grep "$dep" > /dev/null || fail "libcorvane-dev Depends lacks $dep"
done
dev_root=$work/dev-root
dpkg -x "$dev_deb" "$dev_root"
for path in usr/include/corvane/api.h usr/include/corvane/consumer.h usr/include/corvane/base/export.h usr/lib/libcorvane.a \
            usr/lib/cmake/Corvane/CorvaneConfig.cmake usr/lib/cmake/Corvane/CorvaneConfigVersion.cmake \
            usr/lib/cmake/Corvane/CorvaneTargets.cmake usr/lib/pkgconfig/corvane.pc; do
  [ -e "$dev_root/$path" ] || fail "libcorvane-dev lacks /$path"
done
[ "$(readlink "$dev_root/usr/lib/libcorvane.so")" = "libcorvane.so.$major" ] || fail "libcorvane-dev: libcorvane.so link"
# Found where the package puts them: pkg-config through the file's own directory.
[ "$(PKG_CONFIG_PATH="$dev_root/usr/lib/pkgconfig" pkg-config --variable=includedir corvane)" -ef "$dev_root/usr/include" ] ||
  fail "corvane.pc does not point at the package's headers"
echo "deb packages ok: $(basename "$deb") $(basename "$lib_deb") $(basename "$dev_deb")"
