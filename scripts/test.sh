#!/usr/bin/env bash
# Sets up, builds and runs every test. All tests run inside a private network
# namespace (scripts/netns-run.sh): no test can send a packet off this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# A test that fails is run once more before the run counts it as failed: the
# browser test still has timing-dependent steps on a busy machine (every
# failure stays in the output).
scripts/netns-run.sh ctest --test-dir build --output-on-failure -j2 --repeat until-pass:2 "$@"
