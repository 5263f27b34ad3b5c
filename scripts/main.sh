#!/usr/bin/env bash
# Fresh machine to running halyx: install, build the optimised flavour, run the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" release
"$top/build/release/host/halyx" --version
