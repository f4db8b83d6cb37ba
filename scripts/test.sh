#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# With --sanitize, builds in build-asan with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  # The sanitizers' settings come with the build folder
  # (cmake/sanitizer-options.cmake.in), for ctest run there by hand as well.
  flags=(-DCMAKE_BUILD_TYPE=Debug -DKLANGVIK_SANITIZE=ON -DKLANGVIK_BENCH=OFF)
fi
# The cores this process may use (nproc follows taskset and cgroups).
cores=$(nproc)
start=$SECONDS
scripts/install-deps.sh
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$cores"
built=$SECONDS
# The cases that keep cores busy for seconds (sound servers, the program
# under Xvfb) say how many in their RESOURCE_GROUPS ("cores:N", see
# docs/tests.md); ctest runs them side by side while their sum fits the
# machine. At least 2, the most one case asks for.
resources="$PWD/$dir/ctest-resources.json"
cat >"$resources" <<EOF
{
  "version": {"major": 1, "minor": 0},
  "local": [{"cores": [{"id": "0", "slots": $((cores < 2 ? 2 : cores))}]}]
}
EOF
log="$dir/ctest-last.log"
status=0
# pipefail: the status is ctest's.
ctest --test-dir "$dir" --output-on-failure -j"$cores" --resource-spec-file "$resources" \
  --timeout 600 | tee "$log" || status=$?
# Where the time went, so that a suite growing towards CI's limit is seen;
# then ctest's own summary again, as the last lines.
echo "Ten slowest tests (seconds):"
sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$log" |
  sort -rn | sed -n '1,10s/^/  /p'
echo "On $cores cores: $((built - start)) s to build, $((SECONDS - built)) s to test"
grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || true
exit "$status"
