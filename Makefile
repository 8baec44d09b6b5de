# The project's commands. Each one does its own set-up on a fresh machine.
#   make build         virtual environment (.venv) and the in-place build of every module
#   make check         the simulation-layer checks in vintal_core/sim/tests, verbose, with skip reasons
#   make test          the whole test suite on the main Python (3.10) and on every other CPython 3.10-3.13,
#                      the real-cocotb tests once per cocotb line (.venvs/cocotb-1.8, -1.9, -2.0, -2.1),
#                      and the failure reports and checks once per older pytest line (.venvs/pytest-*): the
#                      environments of tox.ini, side by side, after the in-place build and the wheel (tools/test-all)
#   make wheel         the release wheel in dist/: abi3, manylinux, the same bytes from any checkout (tools/wheel)
#   make sanitize      the whole test suite on modules built with ASan and UBSan (tools/sanitize)
#   make coverage      the whole test suite on a gcov build: C++ and Python coverage, HTML in build/coverage (tools/coverage)
#   make soak          the reference-leak soak: every compiled callable many times, growth per 1,000 calls
#   make bench         one table of side-by-side timings, printed and written into bench/README.md
#   make matrix        the checks and the real-tool tests on the other supported toolchains: nvc 1.11.3, GHDL 2.0's
#                      llvm and gcc backends, GHDL 4.1.0, and a fresh clone built with the system python3 only by an
#                      unprivileged user (tools/matrix; tools built from ../shared/tools and reused)
#   make format        lay out the C++ sources as .clang-format says
#   make format-check  fail when a C++ source differs from that layout (CI)
#   make tidy          clang-tidy (.clang-tidy) on the in-place build's compile_commands.json
# tools/static-checks installs its pinned clang-format and clang-tidy wheels (requirements-static.txt) into .venv.
PYTEST_OPTS := -p no:cacheprovider -rs

.PHONY: build check test wheel clean venv ghdl soak sanitize coverage bench matrix format format-check tidy

venv:
	@echo '-- the virtual environment .venv (requirements-dev.txt)'
	@tools/dev venv

build: venv
	@echo '-- building every module in place (build/)'
	@tools/dev build

ghdl:
	@echo '-- GHDL'
	@tools/dev ghdl

check: build ghdl
	.venv/bin/python -m pytest vintal_core/sim/tests -v $(PYTEST_OPTS)

test: ghdl
	@tools/test-all

sanitize: venv ghdl
	@tools/sanitize

coverage: venv ghdl
	@tools/coverage

soak: build ghdl
	.venv/bin/python tests/soak/soak.py

bench: build ghdl
	.venv/bin/python bench/run.py --readme bench/README.md

matrix: build ghdl
	@tools/matrix

format format-check: venv
	@tools/static-checks $@

tidy: build
	@tools/static-checks tidy

wheel: venv
	@tools/wheel dist

clean:
	rm -rf build dist compile_commands.json
	find vintal_core tests -name '*.so' -delete
