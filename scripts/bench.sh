#!/usr/bin/env bash
# Builds the release binaries and runs every benchmark program, or the ones
# named on the command line (e.g. scripts/bench.sh archive_bench). Several
# need root (mounts, the confined children) and generate their data in
# temporary directories. Results are only meaningful on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
benches=("$@")
if ((${#benches[@]} == 0)); then
  for f in build/release/bench/*_bench; do benches+=("$(basename "$f")"); done
fi
for b in "${benches[@]}"; do
  echo "== $b =="
  "build/release/bench/$b"
done
