# The two commands of the README. Both install what they need first.
.PHONY: run test package

run:
	bash scripts/setup.sh
	cmake -S . -B build -G Ninja
	cmake --build build --target quorvel-print
	./build/src/quorvel-print

test:
	bash scripts/setup.sh
	bash scripts/test.sh

# The Debian package, from a Release build of its own: build-package/quorvel-print_0.1.7_amd64.deb
package:
	bash scripts/setup.sh
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF
	cmake --build build-package --target package
