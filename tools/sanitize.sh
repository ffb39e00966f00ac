#!/bin/sh
# Builds quillmoss, its tree-sitter runtime and the JSON grammar with clang's
# AddressSanitizer and UndefinedBehaviorSanitizer into a private library, then
# runs every test suite (tools/run-tests.R) against that library.
#
# R itself is not instrumented, so the ASan runtime is preloaded into it.
# Leak checking is off: R does not free its heap at exit, and every leak of
# the module would share R's frames with R's own, so no suppression can tell
# them apart; `make valgrind` covers leaks instead.
#
# Usage: tools/sanitize.sh [WORKDIR]  (default: a fresh temporary directory)
# Exit status: non-zero when a build fails, a sanitizer reports, or a test fails.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

# clang and its sanitizer runtimes come from Debian's packages.
asan_runtime() {
  command -v clang >/dev/null 2>&1 || return 1
  lib=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
  [ -f "$lib" ] && echo "$lib"
}
if ! asan_runtime >/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "sanitize: clang and libclang-rt-14-dev are missing; install them as root" >&2
    exit 2
  fi
  echo "== apt: clang and its sanitizer runtimes"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq clang libclang-rt-14-dev >/dev/null
fi
ASAN_SO=$(asan_runtime)

work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/quillmoss-sanitize.XXXXXX")}
mkdir -p "$work/lib"
echo "== work directory: $work"

# A private copy: object files built here must not mix with the ordinary
# build in the working tree, and the user's own ~/.R/Makevars stays unread.
rm -rf "$work/src"
mkdir -p "$work/src"
tar -C "$root" --exclude=./.git --exclude=./check --exclude='*.o' --exclude='*.so' \
  -cf - . | tar -C "$work/src" -xf -

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cat >"$work/Makevars" <<EOF
CC = clang
CXX = clang++ -std=gnu++14
CXX17 = clang++
CFLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = $san -shared-libasan
EOF

# The instrumented libraries cannot load into an R without the ASan runtime,
# so R CMD INSTALL's own load test is skipped; the test run loads them.
echo "== build with ASan and UBSan"
# Other grammar modules, where a test uses them, load from the default
# library uninstrumented.
for pkg in "$work/src/grammars/json" "$work/src"; do
  R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load \
    -l "$work/lib" "$pkg" >"$work/install-$(basename "$pkg").log" 2>&1 || {
    tail -n 30 "$work/install-$(basename "$pkg").log" >&2
    exit 1
  }
done
grep -q __asan "$work/lib/quillmoss/libs/quillmoss.so" || {
  echo "sanitize: quillmoss.so was built without ASan" >&2
  exit 1
}

echo "== test suites under ASan and UBSan ($ASAN_SO)"
cd "$work/src"
status=0
LD_PRELOAD="$ASAN_SO" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:print_summary=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  R_LIBS="$work/lib" \
  Rscript tools/run-tests.R >"$work/tests.log" 2>&1 || status=$?
tail -n 5 "$work/tests.log"
reports=$(grep -c -E 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$work/tests.log" || true)
echo "sanitizer reports: $reports (full log: $work/tests.log)"
if [ "$reports" != 0 ]; then
  grep -n -A 30 -E 'ERROR: AddressSanitizer|runtime error:' "$work/tests.log" | head -n 80 >&2
  exit 1
fi
exit "$status"
