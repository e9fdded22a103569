#!/usr/bin/env bash
# Builds tolm_core and runs every test: the Python suite against the installed module, then
# the C++ kernel tests (GoogleTest) through ctest. One line per stage with its time.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh

shown "pytest" python -m pytest -q tests/py

step "C++ tests: configure" \
  cmake -S . -B build/cpp -G Ninja -DTOLM_PYTHON=OFF -DTOLM_TESTS=ON -DCMAKE_BUILD_TYPE=Release
step "C++ tests: build" cmake --build build/cpp
shown "C++ tests: ctest" ctest --test-dir build/cpp --output-on-failure
