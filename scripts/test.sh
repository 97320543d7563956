#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal build, and one with
# AddressSanitizer and UndefinedBehaviorSanitizer. The normal build's Debian package is checked,
# installed, run and removed in between, and opening disks through the real udisks2 and polkit
# services on a private system bus is tested as an ordinary user. The reader threads' test runs
# once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== normal build =="
scripts/build.sh build
(cd build && ctest --output-on-failure)

echo "== the Debian package, installed and run as an ordinary user =="
scripts/test-package.sh build

echo "== opening disks through udisks2 and polkit as an ordinary user =="
scripts/test-udisks.sh build

echo "== sanitizer build =="
scripts/build.sh build-asan -DMORVANE_SANITIZE=ON
(cd build-asan && ctest --output-on-failure)

echo "== the reader threads under ThreadSanitizer =="
scripts/build.sh build-tsan -DMORVANE_TSAN=ON
(cd build-tsan && ctest --output-on-failure)

echo "== fuzzing the parsers of outside input =="
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DMORVANE_FUZZ=ON
(cd build-fuzz && ctest --output-on-failure)
