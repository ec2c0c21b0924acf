#!/usr/bin/env bash
# The main job: compiles the mlp-smoke workload for 64 tiles, writes its
# package, loads it onto the device (the simulated D600 when no device node
# exists), runs it, computes the host reference and compares the device's
# output with it. Standard output carries the run's records only.
# Usage: run-main-job.sh BUILD_DIR
set -euo pipefail
build_dir=${1:?usage: run-main-job.sh BUILD_DIR}
work="$build_dir/main-job"
mkdir -p "$work"
# An empty captured device configuration: the magic and zero register writes.
printf 'DUDIZU1\0\0\0\0\0' > "$work/configuration.bin"
exec "$build_dir/korvel/korvel" \
  --sdk "$build_dir/stand-ins/sdk" \
  --workload mlp-smoke \
  --package "$work/mlp-smoke.ipuexe" \
  --device-lock "$work/device.lock" \
  --tiles 64 \
  "$work/configuration.bin"
