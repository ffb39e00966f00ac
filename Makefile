# Entry points for developers and CI. `make demo` and `make test` each set a
# fresh machine up from the registries first.

.PHONY: setup demo demo-json test check bench site asan valgrind

setup:
	sh tools/setup.sh

# The code-search showcase: lint rules as a query over the R sources of the
# example package shipped under inst/examples/, timed against base R's parser.
# `make demo-json` runs the tour of a JSON document.
demo: setup
	Rscript -e 'demo("code-search", package = "quillmoss", ask = FALSE, echo = FALSE)'

demo-json: setup
	Rscript -e 'demo("json", package = "quillmoss", ask = FALSE, echo = FALSE)'

# The site is built first, where pkgdown is installed, so that
# tests/testthat/test-site.R can open it in a browser (it skips otherwise).
test: setup
	@if Rscript -e 'quit(status = !requireNamespace("pkgdown", quietly = TRUE))'; then \
	  $(SITE_BUILD); \
	else \
	  echo "quillmoss: pkgdown is not installed: no site to test in a browser" >&2; \
	fi
	Rscript tools/run-tests.R

check: setup
	rm -rf check && mkdir -p check
	cd check && R CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual quillmoss_*.tar.gz

bench: setup
	Rscript bench/run.R

# The documentation site (pkgdown) into site/, which git and R CMD build
# ignore, from the installed package. Warnings stop the build, and nothing is
# fetched from the network. tests/testthat/test-site.R opens it in headless
# Chromium.
SITE_BUILD = rm -rf site && Rscript -e 'options(warn = 2, pkgdown.internet = FALSE); pkgdown::build_site(".", install = FALSE, new_process = FALSE, preview = FALSE)'

site: setup
	$(SITE_BUILD)

# The test suites against private builds of the module, its runtime and the
# JSON grammar: under AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# and under valgrind's memcheck. Each prints where its logs are.
asan: setup
	sh tools/sanitize.sh

valgrind: setup
	sh tools/valgrind.sh
