#!/bin/sh
# Applies a grammar module's patches (PATCH_DIR/*.patch, in name order) to
# the grammar sources just copied into SRC_DIR, and records their names in
# SRC_DIR/PATCHES so that a source tarball says what it carries.
#   tools/apply-patches.sh PATCH_DIR SRC_DIR NPM_PACKAGE
# Each patch is a unified diff whose paths are relative to the grammar's
# src/ folder (a/scanner.c). It must apply exactly (no fuzz): a patch that
# no longer fits the pinned sources stops the build rather than patching
# code it was not written against. Each is checked (--dry-run) before it is
# applied, so no half-applied patch is left behind; configure copies the
# sources afresh on every run, so running it again starts clean.
set -e
to=$2
npm=$3
rm -f "$to"/PATCHES
[ -d "$1" ] || exit 0
patches=$(cd "$1" && pwd)
set -- "$patches"/*.patch
[ -f "$1" ] || exit 0
if ! command -v patch >/dev/null 2>&1; then
  echo "quillmoss: the 'patch' program is needed to apply $patches/*.patch to the grammar sources" >&2
  echo "(Debian: apt-get install patch; tools/setup.sh installs it)." >&2
  exit 1
fi
for file in "$@"; do
  if ! patch -p1 -F0 -N -s --dry-run -d "$to" -i "$file" >/dev/null 2>&1; then
    echo "quillmoss: patches/$(basename "$file") no longer applies to the pinned sources of $npm." >&2
    echo "Rewrite it against node_modules/$npm (or drop it if the fault is gone); what patch says:" >&2
    patch -p1 -F0 -N --dry-run -d "$to" -i "$file" >&2 || true
    exit 1
  fi
  patch -p1 -F0 -N -s --no-backup-if-mismatch -d "$to" -i "$file"
  echo "$(basename "$file")" >>"$to"/PATCHES
done
