#!/bin/sh
# Copies pinned third-party C sources out of node_modules into a folder that
# git ignores but R CMD build keeps, so a source tarball builds without npm.
#   tools/vendor.sh FROM_DIR TO_DIR [LICENSE_FILE]
set -e
from=$1
to=$2
licence=$3
if [ ! -d "$from" ]; then
  echo "quillmoss: '$from' is missing." >&2
  echo "Fetch the pinned sources first: run 'npm ci --ignore-scripts' at the repository root." >&2
  exit 1
fi
rm -rf "$to"
mkdir -p "$to"
cp -R "$from"/. "$to"/
if [ -n "$licence" ] && [ -f "$licence" ]; then
  cp "$licence" "$to"/LICENSE
fi
