#!/usr/bin/env bash
# Builds tolm_core and runs the walk demo on a real vocabulary.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
python benchmarks/walk_demo.py "$@"
