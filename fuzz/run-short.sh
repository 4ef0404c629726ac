#!/usr/bin/env bash
# A short fuzz run of every picture reader, for CI: builds the libFuzzer targets with clang and
# AddressSanitizer in build-fuzz, seeds each from the test pictures and tests/data/regress, runs
# them for FUZZ_SECONDS in all (default 60) and exits non-zero when one of them crashes. A crash
# input is kept in build-fuzz/fuzz-artifacts/. Skips (exit 0) when clang or libFuzzer is missing,
# except in CI (CI=true), where that fails the run, as do missing test pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD:-build-fuzz}
TOTAL=${FUZZ_SECONDS:-60}

# Locally a missing tool skips the run; in CI it fails it.
unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "fuzz: $1; CI needs the fuzz run (add the package to DEB_PACKAGES in the Makefile)" >&2
    exit 1
  fi
  echo "fuzz: $1; skipping the fuzz run"
  exit 0
}
if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  unavailable "clang is not installed"
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  unavailable "clang cannot link libFuzzer (libclang-rt-dev missing?)"
fi

mkdir -p "$BUILD"
cmake -S . -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRENNWERK_FUZZ=ON -DTRENNWERK_TESTS=OFF \
  -DTRENNWERK_BENCH=OFF >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_all

# The test pictures beside the checkout, as for the tests (files over 200 KB are left out: under
# AddressSanitizer they alone would take the time).
CORPUS=${TRENNWERK_CORPUS_DIR:-$ROOT/../shared/corpus}
if [ ! -d "$CORPUS" ]; then
  if [ "${CI:-}" = true ]; then
    echo "fuzz: no test pictures at $CORPUS; CI needs them beside the checkout" >&2
    exit 1
  fi
  echo "fuzz: no test pictures at $CORPUS; seeding from tests/data only"
fi
targets=()
for t in "$BUILD"/fuzz/fuzz_*; do [ -x "$t" ] && targets+=("$t"); done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets were built"; exit 1; }
per=$(( TOTAL / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1

# Seed files for a format: corpus pictures with its extensions, and the regression files.
seed() {
  local fmt=$1 dir=$2 pattern
  case $fmt in
    opendib) pattern='.*' ;;
    bmp) pattern='\.(bmp|dib)$' ;;
    gif) pattern='\.gif$' ;;
    tiff) pattern='\.tiff?$' ;;
    webp) pattern='\.webp$' ;;
    jpg) pattern='\.(jpe?g|jfif)$' ;;
    png) pattern='\.png$' ;;
    pngreader) pattern='/pngsuite/.*\.png$|/regress/.*\.png$' ;;
    heif) pattern='\.(heic|heif|avif)$' ;;
    *) pattern='^$' ;;
  esac
  mkdir -p "$dir"
  for src in "$CORPUS" "$ROOT/tests/data/regress" "$ROOT/tests/data/heif"; do
    [ -d "$src" ] || continue
    find "$src" -type f -size -200k | grep -Ev '\.(md|txt|html|py)$|LICENSE|README' |
      grep -Ei "$pattern" | while read -r f; do
        ln -sf "$f" "$dir/$(echo "$f" | md5sum | cut -c1-16)"
      done || true
  done
}

mkdir -p "$BUILD/fuzz-artifacts"
export LSAN_OPTIONS="suppressions=$ROOT/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  fmt=${name#fuzz_}
  work="$BUILD/fuzz-work/$fmt"
  seeds="$BUILD/fuzz-seeds/$fmt"
  rm -rf "$seeds"
  mkdir -p "$work"
  seed "$fmt" "$seeds"
  log="$BUILD/fuzz-$fmt.log"
  if "$t" "$work" "$seeds" -max_total_time="$per" -timeout=10 -rss_limit_mb=3072 \
      -max_len=262144 -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$fmt-" \
      >"$log" 2>&1; then
    runs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz: $name ok, ${runs:-?} runs in ${per}s"
  else
    echo "fuzz: $name FAILED; end of its log:"
    tail -n 40 "$log"
    failed=1
  fi
done
exit $failed
