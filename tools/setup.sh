#!/bin/sh
# Sets up a fresh machine of this project's kind: the pinned sources from npm,
# the R packages the tests need, then builds and installs quillmoss and every
# grammar module under grammars/. Safe to run again.
set -e
cd "$(dirname "$0")/.."

echo "== npm: pinned runtime and grammar sources (no install scripts)"
npm ci --ignore-scripts --no-audit --no-fund

echo "== the patch program, which applies the grammar modules' scanner patches"
if ! command -v patch >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends patch
  else
    echo "quillmoss: install the patch program first (Debian: apt-get install patch)" >&2
    exit 1
  fi
fi

echo "== copy the C sources each package builds from (R CMD build does not run configure)"
sh ./configure
for dir in grammars/*/; do
  (cd "$dir" && sh ./configure)
done

echo "== R packages from Debian, where missing: vignette tools (pandoc, knitr, rmarkdown),"
echo "   many files on many workers (future, future.apply, progressr), Slurm jobs (future.batchtools),"
echo "   lintr for the corpus bench,"
echo "   yaml for lint rule files, jsonlite for lint reports,"
echo "   pkgdown for the documentation site, Chromium and png for its browser test"
debs=""
command -v pandoc >/dev/null 2>&1 || debs="$debs pandoc"
# R package names, each with its Debian name where that is not the name in lower case.
for pkg in knitr rmarkdown future future.apply future.batchtools progressr lintr xml2 xmlparsedata pkgdown png \
  yaml jsonlite DBI RSQLite; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 ||
    debs="$debs r-cran-$(echo "$pkg" | tr 'A-Z' 'a-z')"
done
# A one-node Slurm cluster for the scheduler test (inst/slurm/local-cluster.sh).
command -v slurmctld >/dev/null 2>&1 || debs="$debs slurm-wlm"
command -v munged >/dev/null 2>&1 || debs="$debs munge"
command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 ||
  debs="$debs chromium"
if [ -n "$debs" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $debs
  else
    echo "quillmoss: the vignettes, tests, benches and site need:$debs (not root: not installed;" >&2
    echo "  without chromium the site's browser test skips)" >&2
  fi
fi

echo "== R packages from CRAN"
Rscript tools/install-r-deps.R

echo "== grammar modules"
for dir in grammars/*/; do
  # --preclean: a scanner.c that includes the patched copy would not be rebuilt otherwise.
  R CMD INSTALL --preclean --no-test-load "$dir"
done

echo "== quillmoss, with its vignettes (R CMD build knits them; R CMD INSTALL . would leave them out)"
here=$(pwd)
build_dir=$(mktemp -d)
trap 'rm -rf "$build_dir"' EXIT
(cd "$build_dir" && R CMD build --no-manual "$here")
R CMD INSTALL "$build_dir"/quillmoss_*.tar.gz
