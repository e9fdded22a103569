#!/usr/bin/env bash
# hide.sh PATH... -- COMMAND...: runs COMMAND in a private mount namespace in which every PATH
# is absent, as on a machine that never had it: the folder holding it gets an overlay whose
# upper layer has a whiteout of that name. Nothing changes outside the namespace. Needs root
# or unprivileged user namespaces.
set -euo pipefail

if [ -z "${TOLM_HIDE_SCRATCH:-}" ]; then
  scratch="$(mktemp -d)"
  ns=(unshare -m)
  if [ "$(id -u)" != 0 ]; then ns=(unshare -rm); fi
  rc=0
  TOLM_HIDE_SCRATCH="$scratch" "${ns[@]}" bash "$0" "$@" || rc=$?
  rmdir "$scratch"
  exit "$rc"
fi

hidden=()
while [ "$#" -gt 0 ] && [ "$1" != -- ]; do hidden+=("$1"); shift; done
[ "$#" -gt 1 ] || { echo "usage: hide.sh PATH... -- COMMAND..." >&2; exit 2; }
shift

# The scratch tmpfs lives only in this namespace; upper and work folders must share one.
mount -t tmpfs tolm-hide "$TOLM_HIDE_SCRATCH"
declare -A upper=()
for p in "${hidden[@]}"; do
  if ! [ -e "$p" ] && ! [ -L "$p" ]; then echo "hide.sh: nothing to hide at $p" >&2; exit 2; fi
  dir="$(realpath "$(dirname "$p")")"
  if [ -z "${upper[$dir]:-}" ]; then
    upper[$dir]="$TOLM_HIDE_SCRATCH/${#upper[@]}"
    mkdir -p "${upper[$dir]}/up" "${upper[$dir]}/work"
  fi
  wh="${upper[$dir]}/up/$(basename "$p")"
  [ -e "$wh" ] || mknod "$wh" c 0 0  # a path named twice (/bin and /usr/bin)
done
for dir in "${!upper[@]}"; do
  mount -t overlay tolm-hide -o "lowerdir=$dir,upperdir=${upper[$dir]}/up,workdir=${upper[$dir]}/work" "$dir"
done
for p in "${hidden[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then echo "hide.sh: $p is still there" >&2; exit 2; fi
done
exec "$@"
