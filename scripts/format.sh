#!/usr/bin/env bash
# Lays out every C++ source of the repository as .clang-format says (clang-format 14), or with
# --check fails, naming each place, where a source differs from that layout.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.h' '*.cpp')
else
  mapfile -t sources < <(find benchmarks examples fuzz img python scifio tests -name '*.h' -o -name '*.cpp' 2>/dev/null)
fi
case "${1:-}" in
  --check) printf '%s\0' "${sources[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format --dry-run -Werror ;;
  "") printf '%s\0' "${sources[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
