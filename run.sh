#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs the node in the
# foreground. Configuration comes from the environment (and .env), e.g.
#   PORT=8080 ./run.sh
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target vorn-node
exec ./build/release/src/main/vorn-node
