# Entry points for developers and CI. `make demo` and `make test` each set a
# fresh machine up from the registries first.

.PHONY: setup demo test check bench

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
