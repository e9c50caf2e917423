#!/usr/bin/env bash
# Bounded libFuzzer run of every fuzz target (the replay of the seeds runs in ctest).
exec "$(dirname "$0")/fuzz.sh" --time "${HARLIX_FUZZ_SECONDS:-60}"
