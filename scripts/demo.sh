#!/usr/bin/env bash
# Builds tolm_core and decodes JSON documents through the kernel's sessions on a real vocabulary.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
python benchmarks/decode_demo.py "$@"
