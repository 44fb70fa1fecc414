# The two commands of the README. Both install what they need first.
.PHONY: run test

run:
	bash scripts/setup.sh
	cmake -S . -B build -G Ninja
	cmake --build build --target quorvel-print
	./build/src/quorvel-print

test:
	bash scripts/setup.sh
	bash scripts/test.sh
