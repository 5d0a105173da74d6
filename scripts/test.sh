#!/usr/bin/env bash
# Set-up, build, then every test: the include check (scripts/check_includes.mjs), unit tests (CTest), the unit tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, a short
# fuzzing smoke run, the end-to-end suite against the built back-end, the quick corpus sweep (when
# ../shared/corpus is there), and short crash-safety and load runs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
jobs=$(nproc)
bash scripts/setup.sh
bash scripts/build.sh

echo "== includes against the module rules of ARCHITECTURE.md"
node scripts/check_includes.mjs

echo "== unit tests"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== unit tests under ASan+UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORV_SANITIZE=address -DQUORV_BUILD_SERVICE=OFF \
  -DQUORV_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$here/scripts/sanitizers/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs")

echo "== concurrency tests under TSan"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUORV_SANITIZE=thread -DQUORV_BUILD_SERVICE=OFF \
  -DQUORV_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs")

if [ -f scripts/fuzz.sh ]; then
  echo "== fuzzing smoke run"
  bash scripts/fuzz.sh smoke
fi

if [ -f tests/e2e/run.sh ]; then
  echo "== end-to-end tests"
  bash tests/e2e/run.sh "$here/build"
fi

if [ -f tests/corpus/sweep.sh ]; then
  echo "== corpus sweep (quick form; 'bash tests/corpus/sweep.sh full' sweeps the whole corpus)"
  bash tests/corpus/sweep.sh quick "$here/build"
fi

if [ -f scripts/stress.sh ]; then
  echo "== crash safety and load (short form; 'bash scripts/stress.sh full' runs the long one)"
  bash scripts/stress.sh quick "$here/build"
fi
echo "== all tests passed"
