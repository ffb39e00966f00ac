# Entry points for developers and CI. `make demo` and `make test` each set a
# fresh machine up from the registries first.

.PHONY: setup demo test check bench asan valgrind

setup:
	sh tools/setup.sh

demo: setup
	Rscript -e 'demo("json", package = "quillmoss", ask = FALSE, echo = FALSE)'

test: setup
	Rscript tools/run-tests.R

check: setup
	rm -rf check && mkdir -p check
	cd check && R CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual quillmoss_*.tar.gz

bench: setup
	Rscript bench/run.R

# The test suites against private builds of the module, its runtime and the
# JSON grammar: under AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# and under valgrind's memcheck. Each prints where its logs are.
asan: setup
	sh tools/sanitize.sh

valgrind: setup
	sh tools/valgrind.sh
