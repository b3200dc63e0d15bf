# Thin entry points; the work is in scripts/.
.PHONY: demo test build bootstrap bench install clean

demo:
	scripts/demo

test:
	scripts/test

build:
	scripts/bootstrap
	scripts/build

bootstrap:
	scripts/bootstrap

bench:
	scripts/bootstrap
	scripts/build
	@if [ -x bench/run ]; then bench/run; else echo "bench: no benchmarks in this build yet"; fi

install:
	scripts/bootstrap
	scripts/build
	scripts/install

clean:
	rm -rf build
