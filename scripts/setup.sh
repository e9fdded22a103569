#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12/13 machine, then builds and
# installs tolm_core into the venv .venv. Sourced by demo.sh, test.sh and wheel.sh (which sets
# setup_no_build=1 first: it builds a wheel instead).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mkdir -p build/logs

# step NAME COMMAND...: runs COMMAND with its output in build/logs/NAME.log and prints one
# line, NAME and the time it took. On failure it prints that output and stops.
step() {
  local name="$1" log t0 rc=0
  shift
  log="build/logs/${name//[^a-zA-Z0-9+]/-}.log"
  printf '%-34s' "$name"
  t0=$EPOCHREALTIME
  "$@" >"$log" 2>&1 </dev/null || rc=$?
  if [ "$rc" != 0 ]; then
    printf 'failed (exit status %d); its output (%s):\n' "$rc" "$log"
    cat "$log"
    return "$rc"
  fi
  step_time "$t0"
}

# shown NAME COMMAND...: runs COMMAND with its output on the terminal (a test run's report),
# then prints NAME and the time it took.
shown() {
  local name="$1" t0
  shift
  t0=$EPOCHREALTIME
  "$@"
  printf '%-34s' "$name"
  step_time "$t0"
}

step_time() {
  local now=$EPOCHREALTIME us
  us=$(( 10#${now//[.,]/} - 10#${1//[.,]/} ))
  printf '%4d.%d s\n' $((us / 1000000)) $((us / 100000 % 10))
}

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# python3-dev: the headers the module builds against; python3-dbg: the debug interpreter of
# the reference-leak check in CI.
apt_pkgs=(g++ cmake ninja-build pkg-config libsodium-dev libgtest-dev clang python3-dev
          python3-venv python3-dbg)
need_apt=0
for pkg in "${apt_pkgs[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt=1
done
# boost::unordered_flat_map needs Boost >= 1.81: a versioned package on Debian 12, the
# default one on Debian 13.
if ! [ -f /usr/include/boost/unordered/unordered_flat_map.hpp ]; then need_apt=1; fi
install_system_packages() {
  local boost_pkg=libboost-dev
  $SUDO apt-get update -qq || return
  if apt-cache show libboost1.81-dev >/dev/null 2>&1; then boost_pkg=libboost1.81-dev; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${apt_pkgs[@]}" "$boost_pkg"
}
if [ "$need_apt" = 1 ]; then
  # sudo asks on the terminal, not on the output that the log takes.
  if [ -n "$SUDO" ]; then $SUDO -v; fi
  step "system packages" install_system_packages
else
  printf '%-34s%s\n' "system packages" "  all installed"
fi

venv_packages() {
  if [ ! -x .venv/bin/python ]; then python3 -m venv .venv || return; fi
  .venv/bin/python -m pip install --upgrade pip &&
    .venv/bin/python -m pip install "scikit-build-core>=0.10" pytest hypothesis numpy lark tiktoken
}
step "venv and PyPI packages" venv_packages
. .venv/bin/activate
if [ -z "${setup_no_build:-}" ]; then
  step "build and install tolm_core" python -m pip install --no-build-isolation .
fi
