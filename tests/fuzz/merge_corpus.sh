#!/usr/bin/env bash
# Merges what the fuzzers found into the kept corpus, tests/fuzz/corpus/<name>/: per target,
# the smallest inputs that reach code edges the test kit's seeds do not (libFuzzer's -merge=1
# into a fresh folder that starts with the seeds, which are then taken out again: CI writes
# them afresh at every run). Edges only, not hit counts: those would keep ten times as many.
#
#   . .venv/bin/activate && bash tests/fuzz/merge_corpus.sh [SECONDS] [NAME...]
#
# The finds are build/fuzz/corpus-<name>/, where the CI fuzz stage (run by hand) leaves them.
# With SECONDS (default 0) each target first fuzzes that long more, from its seeds, the kept
# corpus and the finds so far. NAMEs are targets (walk_fuzz, ...), all by default. Builds
# build/fuzz with clang; make_corpus.py needs the kit and, for two targets, tolm_core.
# Inputs over MAX_FILE bytes (default 4096) are not kept: they grow out of the large kit
# seeds, which every run starts from anyway. Review the change, then commit it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

seconds="${1:-0}"
[ $# -gt 0 ] && shift
max_file="${MAX_FILE:-4096}"

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DTOLM_PYTHON=OFF -DTOLM_TESTS=OFF \
  -DTOLM_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python tests/fuzz/make_corpus.py "$work/seeds" >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cc; do names+=("$(basename "$f" .cc)"); done
fi

count() { find "$1" -type f | wc -l; }
kbytes() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%.0f", n / 1024 }'; }

for name in "${names[@]}"; do
  fuzzer="build/fuzz/$name"
  kept="tests/fuzz/corpus/$name"
  finds="build/fuzz/corpus-$name"
  seeds="$work/seeds/corpus-$name"
  mkdir -p "$kept" "$finds" "$seeds"
  if [ "$seconds" -gt 0 ]; then
    cp -rn "$seeds"/. "$kept"/. "$finds"/
    if ! "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 \
         -artifact_prefix="build/fuzz/crash-$name-" "$finds" >"build/fuzz/$name.log" 2>&1; then
      tail -n 40 "build/fuzz/$name.log"
      echo "fuzzer $name failed; its input is build/fuzz/crash-$name-*"
      exit 1
    fi
  fi
  out="$work/merged-$name"
  mkdir -p "$out"
  cp -r "$seeds"/. "$out"/
  "$fuzzer" -merge=1 -use_counters=0 -rss_limit_mb=2048 "$out" "$kept" "$finds" >"build/fuzz/$name.merge.log" 2>&1
  find "$out" -type f -name 'seed-*' -delete
  find "$out" -type f -size +"${max_file}"c -delete
  was="$(count "$kept") files, $(kbytes "$kept") KB"
  find "$kept" -type f -delete
  cp -r "$out"/. "$kept"/
  echo "$name: $(count "$kept") files, $(kbytes "$kept") KB (was $was)"
done
