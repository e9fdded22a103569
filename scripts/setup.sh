#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12/13 machine, then builds and
# installs tolm_core into the venv .venv. Sourced by demo.sh and test.sh.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

need_apt=0
# python3-dbg: the debug interpreter of the reference-leak check in CI.
for pkg in g++ cmake ninja-build pkg-config libsodium-dev libgtest-dev clang python3-venv python3-dbg; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt=1
done
# boost::unordered_flat_map needs Boost >= 1.81: a versioned package on Debian 12, the
# default one on Debian 13.
boost_pkg=libboost-dev
if ! [ -f /usr/include/boost/unordered/unordered_flat_map.hpp ]; then need_apt=1; fi
if [ "$need_apt" = 1 ]; then
  $SUDO apt-get update -qq
  if apt-cache show libboost1.81-dev >/dev/null 2>&1; then boost_pkg=libboost1.81-dev; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
    g++ cmake ninja-build pkg-config libsodium-dev libgtest-dev clang python3-venv python3-dbg \
    "$boost_pkg" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then python3 -m venv .venv; fi
. .venv/bin/activate
python -m pip install -q --upgrade pip >/dev/null
python -m pip install -q "scikit-build-core>=0.10" pytest hypothesis numpy lark tiktoken
python -m pip install -q --no-build-isolation .
