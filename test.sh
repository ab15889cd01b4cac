#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite through ctest:
#   1. every unit and integration test under AddressSanitizer and UBSan;
#   2. the concurrent parts again under ThreadSanitizer;
#   3. every fuzz target over its seed corpus;
#   4. the Debian package of a release build: its fields, files, unit and
#      sandbox, and its binary serving on loopback (nothing is installed).
set -uo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh test || exit 1
tests/browser/setup.sh || exit 1

jobs=$(nproc)
summary=()
passed=0
failed=0
skipped=0

run_ctest() {  # name, ctest arguments...
  local name=$1; shift
  local log
  log=$(mktemp)
  ctest "$@" -j "$jobs" 2>&1 | tee "$log"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    rm -f "$log"
    summary+=("$name: no summary (build or ctest failure)")
    failed=$((failed + 1))
    return
  fi
  local total fail skip
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fail=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  # ctest counts a skipped test (a missing tool, say) among the passed ones
  # and lists it under "The following tests did not run".
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \((Skipped|Disabled)\)$' "$log")
  # The names of failed tests go into the closing summary, which is all a
  # shortened log may keep.
  local names
  names=$(sed -n '/The following tests FAILED:/,/^Errors while running/p' "$log" |
    grep -E '^[[:space:]]*[0-9]+ - ' | sed -E 's/^[[:space:]]*[0-9]+ - //' | paste -sd ';' -)
  rm -f "$log"
  passed=$((passed + total - fail - skip))
  failed=$((failed + fail))
  skipped=$((skipped + skip))
  summary+=("$name: $line; $skip skipped")
  if [ -n "$names" ]; then summary+=("  $name failed: $names"); fi
}

build() {  # preset, targets...
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null || return 1
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" -j "$jobs" --target "$@"
  else
    cmake --build --preset "$preset" -j "$jobs"
  fi
}

if build asan; then
  run_ctest asan --preset asan
else
  summary+=("asan: build failed"); failed=$((failed + 1))
fi

if build tsan vorn-node cache_test endpoint_test http_server_test http_tls_test \
  http_tls_selector_test httpclient_test acme_concurrency_test state_endpoint_test \
  autocert_node_test autocert_renewal_retry_test; then
  # The node against Pebble runs here too: the certificate manager is shared by every loop.
  run_ctest tsan --preset tsan -L 'tsan|pebble'
else
  summary+=("tsan: build failed"); failed=$((failed + 1))
fi

if build fuzz fuzzers; then
  run_ctest fuzz --preset fuzz
else
  summary+=("fuzz: build failed"); failed=$((failed + 1))
fi

# The release tree builds only what the package holds (the node binary); the
# checks are registered in the asan tree, configured above, and read the
# package from build/release.
if build release package; then
  run_ctest package --preset package
else
  summary+=("package: build failed"); failed=$((failed + 1))
fi

echo
echo "== test summary =="
for s in "${summary[@]}"; do echo "$s"; done
echo "total: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
