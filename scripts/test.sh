#!/usr/bin/env bash
# Builds tolm_core and runs every test: the Python suite against the installed module, then
# the C++ kernel tests (GoogleTest) through ctest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh

python -m pytest -q tests/py

cmake -S . -B build/cpp -G Ninja -DTOLM_PYTHON=OFF -DTOLM_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp >/dev/null
ctest --test-dir build/cpp --output-on-failure
