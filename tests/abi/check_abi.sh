#!/usr/bin/env bash
# Compares the dynamic symbols libcorvane.so defines with the committed list,
# so an accidental export (a missing CORVANE_EXPORT elsewhere, a leaked
# internal) or a removal fails the suite. After a deliberate change to the
# public API, rewrite the list and commit it with the change:
#   tests/abi/check_abi.sh build/src/libcorvane.so src/sdk/libcorvane.symbols --update
set -euo pipefail
library=$1
list=$2
current=$(mktemp)
trap 'rm -f "$current"' EXIT
# Mangled names: two overloads that read alike demangled are still told apart.
nm --dynamic --defined-only "$library" | awk '{print $3}' | LC_ALL=C sort -u > "$current"
if [ "${3:-}" = --update ]; then
  cp "$current" "$list"
  echo "abi symbols: wrote $(wc -l < "$list") symbols to $list"
  exit 0
fi
if ! diff -u "$list" "$current" > /dev/null; then
  echo "abi symbols: libcorvane.so exports differ from $list (- removed, + added):" >&2
  diff "$list" "$current" | sed -n 's/^</-/p; s/^>/+/p' | while read -r sign symbol; do
    echo "  $sign $(c++filt "$symbol")  [$symbol]" >&2
  done
  echo "A deliberate change: run $0 $library $list --update and commit the list." >&2
  exit 1
fi
# Nothing but the library's own namespace leaves it (the version script's job).
c++filt < "$current" | grep -v 'corvane::' | grep . > /dev/null && { echo "abi symbols: exports outside corvane::" >&2; exit 1; }
echo "abi symbols ok: $(wc -l < "$current") symbols"
