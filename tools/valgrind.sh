#!/bin/sh
# Runs the quillmoss test suite in R processes under valgrind's memcheck,
# against a private build (with debug information) of the module and the JSON
# grammar, and reports
#   - every memory error (invalid read or write, use of an uninitialised
#     value, bad free) whose stack passes through quillmoss or a grammar,
#   - every definitely lost block whose allocation stack passes through them.
# Other leaks and errors (R's own: its heap is not freed at exit; C fixtures
# of the tests) are counted apart and do not fail the run.
#
# Usage: tools/valgrind.sh [WORKDIR] [TEST_FILTER]
#   WORKDIR      default: a fresh temporary directory
#   TEST_FILTER  a regular expression on the test files' names, to run part
#                of the suite; default: every test file
# Environment:
#   VALGRIND_JOBS       how many R processes under memcheck share the test
#                       files (default: half the cores, at most 12); memcheck
#                       runs R some thirty times slower, so one process would
#                       take hours over the suite
#   VALGRIND_ALLOCATOR  "slabs" (default) or "system" (see the build below)
# Exit status: non-zero when the build fails, a test fails, or valgrind finds
# an error or a definitely lost block that belongs to the module.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

if ! command -v valgrind >/dev/null 2>&1; then
  if [ "$(id -u)" != 0 ]; then
    echo "valgrind: the valgrind package is missing; install it as root" >&2
    exit 2
  fi
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq valgrind >/dev/null
fi

work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/quillmoss-valgrind.XXXXXX")}
filter=${2:-}
mkdir -p "$work/lib"
echo "== work directory: $work"

rm -rf "$work/src"
mkdir -p "$work/src"
tar -C "$root" --exclude=./.git --exclude=./check --exclude='*.o' --exclude='*.so' \
  -cf - . | tar -C "$work/src" -xf -

# Frames of optimised code still name their functions; -O1 keeps the stacks
# readable without making the suite much slower. QUILLMOSS_VALGRIND makes the
# module's slabs of small blocks tell memcheck of every block they hand out
# and take back (client requests, with redzones), so that a use after free
# or an overflow in the memory every tree lives in is seen.
# VALGRIND_ALLOCATOR=system builds the module on the C library's allocator
# instead, where memcheck sees every block with its own redzones and
# allocation stack: a second look at what the slab build reports only as a
# slab's block.
allocator=-DQUILLMOSS_VALGRIND
[ "${VALGRIND_ALLOCATOR:-slabs}" = system ] && allocator=-DQUILLMOSS_SYSTEM_ALLOCATOR
cat >"$work/Makevars" <<EOF
CFLAGS = -g -O1 -fno-omit-frame-pointer
CXXFLAGS = -g -O1 -fno-omit-frame-pointer $allocator
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer $allocator
EOF

echo "== build"
# Other grammar modules, where a test uses them, load from the default
# library.
for pkg in "$work/src/grammars/json" "$work/src"; do
  R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL -l "$work/lib" "$pkg" \
    >"$work/install-$(basename "$pkg").log" 2>&1 || {
    tail -n 30 "$work/install-$(basename "$pkg").log" >&2
    exit 1
  }
done

jobs=${VALGRIND_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 12 ] || jobs=12

echo "== test suite under valgrind memcheck ($jobs jobs; slow)"
cd "$work/src"
rm -f "$work"/memcheck.*.log "$work"/tests.*.log
status=0
pids=
job=1
while [ "$job" -le "$jobs" ]; do
  # Each job runs its share of the test files (tools/run-tests.R).
  QUILLMOSS_TEST_FILTER="$filter" QUILLMOSS_TEST_SHARE="$job/$jobs" \
    R_LIBS="$work/lib" R --vanilla --quiet -d "valgrind --tool=memcheck \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none \
    --num-callers=40 --error-exitcode=0 --log-file=$work/memcheck.%p.log" \
    -f tools/run-tests.R \
    >"$work/tests.$job.log" 2>&1 &
  pids="$pids $!"
  job=$((job + 1))
done
for pid in $pids; do
  wait "$pid" || status=1
done
for log in "$work"/tests.*.log; do
  echo "$(basename "$log"): $(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)"
done
awk '/^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$/ {p += $1; f += $3; s += $5}
  END {printf "%d passed, %d failed, %d skipped\n", p, f, s}' "$work"/tests.*.log

# Splits each log into records (one per error or leak, separated by blank
# lines after the "==pid==" prefix is stripped) and keeps those whose stack
# names a library or source of ours.
report=0
Rscript --vanilla - "$work" <<'EOF' || report=$?
work <- commandArgs(TRUE)[1]
ours <- "quillmoss|tree-sitter/src|/lib\\.c:|grammar/parser\\.c|grammar/scanner\\.c"
logs <- Sys.glob(file.path(work, "memcheck.*.log"))
errors <- leaks <- other <- 0
for (log in logs) {
  lines <- sub("^==[0-9]+== ?", "", readLines(log))
  block <- cumsum(lines == "")
  records <- split(lines, block)
  for (r in records) {
    r <- r[r != ""]
    if (length(r) == 0) next
    head <- r[1]
    is_leak <- grepl("definitely lost in loss record", head)
    is_error <- grepl("^(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap|Argument .* of function)", head)
    if (!is_leak && !is_error) next
    if (any(grepl(ours, r))) {
      if (is_leak) leaks <- leaks + 1 else errors <- errors + 1
      cat("----", basename(log), "\n", paste(r, collapse = "\n"), "\n", sep = "")
    } else {
      other <- other + 1
    }
  }
}
cat(sprintf("memcheck: %d error(s) and %d definitely lost record(s) through the module; %d record(s) elsewhere (R, test fixtures); %d log(s)\n",
            errors, leaks, other, length(logs)))
quit(status = if (errors + leaks > 0) 3 else 0)
EOF
[ "$report" = 0 ] || exit "$report"
exit "$status"
