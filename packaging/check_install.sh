#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the layout an operator relies on.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" > /dev/null

for path in bin/corvane-config-agent bin/corvane-devcentre config/corvane-config-agent.yaml run \
            lib/systemd/system/corvane-config-agent.service share/doc/corvane/README.md; do
  [ -e "$prefix/$path" ] || { echo "missing after install: $path" >&2; exit 1; }
done
[ "$(stat -c %a "$prefix/config/corvane-config-agent.yaml")" = 600 ] || { echo "settings file is not owner-only" >&2; exit 1; }
grep -qx "WorkingDirectory=$prefix/run" "$prefix/lib/systemd/system/corvane-config-agent.service" ||
  { echo "unit does not start the agent in $prefix/run" >&2; exit 1; }
grep -qx "ExecStart=$prefix/bin/corvane-config-agent" "$prefix/lib/systemd/system/corvane-config-agent.service" ||
  { echo "unit does not run $prefix/bin/corvane-config-agent" >&2; exit 1; }

# Installed this way the agent finds its settings in <prefix>/config and logs to <prefix>/logs.
cd "$prefix/run"
if "$prefix/bin/corvane-config-agent" > /dev/null 2>&1; then
  echo "the sample settings (no files, no groups) must not validate" >&2; exit 1
fi
grep -q "ConfigGroups and ConfigFiles do not exist" "$prefix/logs/corvane-config-agent.log" ||
  { echo "the installed agent did not read its sample settings or did not log under $prefix/logs" >&2; exit 1; }
echo "install layout ok"
