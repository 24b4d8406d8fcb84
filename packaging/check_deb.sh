#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and checks its
# control data and the layout an operator relies on.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deb package: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no .deb produced"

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
dpkg-deb -f "$deb" Depends | grep -q adduser || fail "Depends lacks adduser (postinst creates a user)"
dpkg-deb -f "$deb" Depends | grep -q libgrpc || fail "Depends lacks the shared libraries (shlibdeps not run)"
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
awk '$2 != "root/root"' "$work/contents" | grep -q . && fail "files not owned by root"

unit="$root/lib/systemd/system/corvane-config-agent.service"
for line in Type=notify WatchdogSec=60s WorkingDirectory=/var/lib/corvane/run ExecStart=/usr/bin/corvane-config-agent \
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
if command -v systemd-analyze > /dev/null && systemd-analyze security --help 2>&1 | grep -q -- --offline; then
  systemd-analyze security --offline=yes --threshold=40 "$unit" > "$work/security.log" 2>&1 ||
    { cat "$work/security.log" >&2; fail "systemd-analyze security rates the unit above 4.0"; }
  grep "Overall exposure level" "$work/security.log"
fi

# The unpacked binary runs.
"$root/usr/lib/corvane/bin/corvane-config-agent" -version | grep -q '^corvane-config-agent ' || fail "-version"
echo "deb package ok: $(basename "$deb")"
