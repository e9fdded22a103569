#!/usr/bin/env bash
# The packaging checks: scripts/wheel.sh makes a manylinux wheel that imports and walks in a
# fresh venv while the system's libsodium is hidden (and the unrepaired wheel, the control,
# fails there for the want of it), and a configure that lacks a prerequisite names the
# packages to install. Runs as root or with unprivileged user namespaces (see hide.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
here=tests/packaging
fail() { echo "packaging check failed: $*" >&2; exit 1; }

bash scripts/wheel.sh
repaired="$(ls dist/tolm_core-*.whl)"
unrepaired="$(ls build/wheel/tolm_core-*.whl)"
work=build/packaging
rm -rf "$work"
mkdir -p "$work"

# auditwheel wraps its report, so the tag may be split across lines.
.venv/bin/auditwheel show "$repaired" >"$work/show.txt"
tag="$(tr -s ' \n' '  ' <"$work/show.txt" | grep -o 'platform tag: "manylinux_[^"]*"')" ||
  { cat "$work/show.txt"; fail "auditwheel names no manylinux tag for $repaired"; }
echo "auditwheel show: $tag"

# Every libsodium in the folders where the dynamic loader finds it.
sodium=()
while read -r dir; do
  sodium+=("$dir"/libsodium*)
done < <(ldconfig -p | awk '/libsodium/ {print $NF}' | xargs -r -n1 dirname | xargs -r -n1 realpath | sort -u)
[ "${#sodium[@]}" -gt 0 ] || fail "the dynamic loader knows no libsodium to hide"

fresh_venv() {  # fresh_venv DIR WHEEL
  python3 -m venv "$1"
  "$1/bin/python" -m pip install -q --no-index --no-deps "$2" >"$1.log" 2>&1 || { cat "$1.log"; return 1; }
}
fresh_venv "$work/repaired" "$repaired"
fresh_venv "$work/unrepaired" "$unrepaired"
"$work/unrepaired/bin/python" "$here/tiny_walk.py" >/dev/null ||
  fail "the unrepaired wheel does not walk even with libsodium there"
bash "$here/hide.sh" "${sodium[@]}" -- "$work/repaired/bin/python" "$here/tiny_walk.py" ||
  fail "the repaired wheel does not walk without the system's libsodium"
echo "(libsodium hidden: ${sodium[*]})"
if bash "$here/hide.sh" "${sodium[@]}" -- "$work/unrepaired/bin/python" "$here/tiny_walk.py" \
     >"$work/control.txt" 2>&1; then
  fail "the unrepaired wheel walked with libsodium hidden: the hiding hides nothing"
fi
grep -q "ImportError: libsodium" "$work/control.txt" ||
  { cat "$work/control.txt"; fail "the unrepaired wheel failed otherwise than for libsodium"; }
echo "control: the unrepaired wheel fails there with $(grep -o 'ImportError: libsodium[^:]*' "$work/control.txt")"

# Configures with prerequisites hidden; each must fail, naming what to install.
configure() {  # configure NAME [PATH...]: configure with the PATHs hidden, output in NAME.txt
  local name="$1"
  shift
  local cmd=(cmake -S . -B "$work/cfg-$name" -G Ninja -DTOLM_PYTHON=OFF -DTOLM_TESTS=OFF)
  if [ "$#" -gt 0 ]; then cmd=(bash "$here/hide.sh" "$@" -- "${cmd[@]}"); fi
  "${cmd[@]}" >"$work/cfg-$name.txt" 2>&1
}
configure all-there || { cat "$work/cfg-all-there.txt"; fail "configure fails with every prerequisite there"; }
boost_dir="$(sed -n 's/^Boost_DIR:PATH=//p' "$work/cfg-all-there/CMakeCache.txt")"
sodium_pc="$(pkg-config --variable=pcfiledir libsodium)/libsodium.pc"
sodium_h="$(pkg-config --variable=includedir libsodium)/sodium.h"
mapfile -t pkg_config < <(type -aP pkg-config pkgconf)
# name | hidden paths | what the message must name | what it must not
cases=(
  "no-sodium-no-boost|$sodium_pc $boost_dir|libsodium-dev libsodium-devel libboost1.81-dev libboost-dev boost-devel|pkgconf-pkg-config"
  "no-pkg-config|${pkg_config[*]}|pkg-config pkgconf-pkg-config|libsodium-dev boost-devel"
  "no-pkg-config-no-sodium|${pkg_config[*]} $sodium_h|pkgconf-pkg-config libsodium-dev libsodium-devel|boost-devel"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name hide want unwanted <<<"$c"
  # shellcheck disable=SC2086  # the path lists split on spaces
  if configure "$name" $hide; then fail "$name: configure passed"; fi
  out="$work/cfg-$name.txt"
  grep -q "prerequisites below" "$out" || { cat "$out"; fail "$name: configure failed otherwise"; }
  for w in $want; do grep -qw -- "$w" "$out" || { cat "$out"; fail "$name: the message lacks $w"; }; done
  for w in $unwanted; do
    if grep -qw -- "$w" "$out"; then cat "$out"; fail "$name: the message names $w"; fi
  done
done
echo "a configure without libsodium, Boost or pkg-config names their packages (${#cases[@]} cases)"
