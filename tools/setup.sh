#!/bin/sh
# Sets up a fresh machine of this project's kind: the pinned sources from npm,
# the R packages the tests need, then builds and installs quillmoss and every
# grammar module under grammars/. Safe to run again.
set -e
cd "$(dirname "$0")/.."

echo "== npm: pinned runtime and grammar sources (no install scripts)"
npm ci --ignore-scripts --no-audit --no-fund

echo "== copy the C sources each package builds from (R CMD build does not run configure)"
sh ./configure
for dir in grammars/*/; do
  (cd "$dir" && sh ./configure)
done

echo "== R packages from CRAN"
Rscript tools/install-r-deps.R

echo "== grammar modules"
for dir in grammars/*/; do
  R CMD INSTALL --no-test-load "$dir"
done

echo "== quillmoss"
R CMD INSTALL .
