#!/usr/bin/env bash
# Measures the four benchmarks with an existing optimised build and writes
# docs/performance.md from what the runs print, so that no figure in it is
# typed by hand. Builds nothing.
#
# Usage: scripts/measure-performance.sh [options] [BUILD_DIR]
#   BUILD_DIR          an optimised build tree (default build/release)
#   --search           compile with the default local search instead of
#                      --optimization-steps 0
#   --tiles N          a smaller run for trying the script: N tiles and small
#                      shapes (GEMM of 64 rows per tile, MLP 1x256x576, two
#                      attention heads, the small ViT)
#   --only WORKLOAD    measure one benchmark (repeatable)
#   --encoder          measure the whole vision encoder instead: the
#                      siglip-vit-benchmark with F143 weights (--fp8-scale -4)
#                      at one layer and at 27, the PE preset at one layer and
#                      at 24, and their ratios
#   --output FILE      where to write the page (default docs/performance.md,
#                      with --encoder docs/encoder-performance.md, with
#                      --encoder --search docs/encoder-search-performance.md)
#   --keep DIR         keep the logs, records and packages in DIR
#
# Each whole-chip run holds /tmp/korvel-wholechip.lock (flock), so that only
# one large run uses the machine at a time; the wait for the lock is not
# measured. A smaller run (--tiles below 1472) does not wait for it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# The command line as the page shows it: paths outside the tree by their last part.
invocation=scripts/measure-performance.sh
for argument in "$@"; do
  case $argument in
    "$root"/*) argument=${argument#"$root"/} ;;
    /*) argument="…/${argument##*/}" ;;
  esac
  invocation="$invocation $argument"
done
build=build/release
search=0
tiles=
only=()
output=
keep=
encoder=0
while (($#)); do
  case $1 in
    --search) search=1 ;;
    --tiles) tiles=${2:?--tiles needs a count}; shift ;;
    --only) only+=("${2:?--only needs a workload}"); shift ;;
    --output) output=${2:?--output needs a file}; shift ;;
    --keep) keep=${2:?--keep needs a directory}; shift ;;
    --encoder) encoder=1 ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "measure-performance: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
# The encoder's runs have a page of their own.
if [[ -z $output ]]; then
  output="$root/docs/performance.md"
  ((encoder)) && output="$root/docs/encoder-performance.md"
  ((encoder && search)) && output="$root/docs/encoder-search-performance.md"
fi
[[ $build = /* ]] || build="$root/$build"
korvel="$build/korvel/korvel"
sdk="$build/stand-ins/sdk"
[[ -x $korvel ]] || { echo "measure-performance: no korvel in $build (build it first)" >&2; exit 1; }
[[ -d $sdk ]] || { echo "measure-performance: no stand-in SDK in $build" >&2; exit 1; }

# Each run has a name (its files' and its row's), a workload and the
# arguments beyond the common ones.
runs=()
declare -A workload_of arguments_of
add_run() { runs+=("$1"); workload_of[$1]=$2; arguments_of[$1]=${3:-}; }
if ((encoder)); then
  ((${#only[@]} == 0)) || { echo "measure-performance: --encoder measures its own runs; drop --only" >&2; exit 2; }
  add_run siglip-vit-benchmark-1-layer-f143 siglip-vit-benchmark "--vit-layers 1 --fp8-scale -4"
  add_run siglip-vit-benchmark-27-layers-f143 siglip-vit-benchmark "--vit-layers 27 --fp8-scale -4"
  add_run pe-core-1-layer-f143 siglip-vit-benchmark "--vit-model pe-core-l14-capacity --vit-layers 1 --fp8-scale -4"
  add_run pe-core-24-layers-f143 siglip-vit-benchmark "--vit-model pe-core-l14-capacity --vit-layers 24 --fp8-scale -4"
else
  workloads=(gemm-benchmark siglip-mlp-benchmark siglip-attention-benchmark siglip-vit-benchmark)
  ((${#only[@]})) && workloads=("${only[@]}")
  for w in "${workloads[@]}"; do add_run "$w" "$w"; done
fi

# The shapes of a small run: each benchmark's own small form.
small_shape() {
  case $1 in
    gemm-benchmark) echo "--benchmark-rows $((tiles * 64))" ;;
    siglip-mlp-benchmark) echo "--mlp-batch 1 --mlp-tokens 256 --mlp-dim 576" ;;
    siglip-attention-benchmark) echo "--attention-heads 2" ;;
    siglip-vit-benchmark) echo "--vit-small" ;;
  esac
}

if [[ -n $keep ]]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d /tmp/korvel-measure.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
printf 'DUDIZU1\0\0\0\0\0' > "$work/configuration.bin"
lock=/tmp/korvel-wholechip.lock
have_time=0
[[ -x /usr/bin/time ]] && have_time=1

# One run under the lock: the log (text, info) on standard error, each record
# line on standard output stamped with the time it arrived, resources from
# /usr/bin/time when it is there.
run_one() {
  local w=$1
  local args=(--sdk "$sdk" --workload "${workload_of[$w]}" --package "$work/$w.ipuexe")
  ((search)) || args+=(--optimization-steps 0)
  # shellcheck disable=SC2206
  args+=(${arguments_of[$w]})
  if [[ -n $tiles ]]; then
    args+=(--tiles "$tiles")
    # shellcheck disable=SC2207
    args+=($(small_shape "${workload_of[$w]}"))
  fi
  args+=("$work/configuration.bin")
  echo "$korvel ${args[*]}" | sed "s|$work/|…/|g; s|$root/||g" > "$work/$w.command"
  echo "measure-performance: $w" >&2
  local timer=()
  ((have_time)) && timer=(/usr/bin/time -v -o "$work/$w.time")
  # A failed run is reported in the table, not the end of the script.
  set +o pipefail
  local wait=(flock "$lock")
  [[ -n $tiles ]] && ((tiles < 1472)) && wait=()
  "${wait[@]}" env KORVEL_LOG=info IPU_LOG_FORMAT=text "${timer[@]}" "$korvel" "${args[@]}" \
      2> "$work/$w.log" |
    while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done > "$work/$w.records"
  local status=${PIPESTATUS[0]}
  set -o pipefail
  echo "$status" > "$work/$w.status"
  ((status == 0)) || echo "measure-performance: $w failed with status $status (see its log)" >&2
}

# Seconds since the epoch of a log line's timestamp (its first field).
log_time() { date -d "$1" +%s.%N; }

# The first log line carrying `message`, or nothing.
log_line() { grep -m1 -F -- "$2" "$work/$1.log" || true; }

# The value of `key` in the record lines, first found.
record_value() {
  sed 's/^[^ ]* //' "$work/$1.records" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n1
}

seconds() { awk -v s="$1" 'BEGIN { printf "%.1f", s }'; }
difference() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# Summed "package build phase finished" times in ms, as "phase total count".
phase_totals() {
  sed -n 's/.*package build phase finished phase=\([^ ]*\) elapsed_ms=\([0-9]*\).*/\1 \2/p' "$work/$1.log" |
    awk '{ t[$1] += $2; n[$1]++; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
         END { for (i = 1; i <= k; i++) print order[i], t[order[i]], n[order[i]] }'
}

# The estimate of the chosen program: the validated incumbent, then each accepted improvement.
estimated_cycles() {
  sed -n -e 's/.*validated search incumbent cycles=\([0-9]*\).*/\1/p' \
         -e 's/.*accepted local layout improvement .* after=\([0-9]*\).*/\1/p' "$work/$1.log" | tail -n1
}

# Seconds of the top-level build phases.
compile_seconds() {
  phase_totals "$1" | awk '$1 == "compile_runtime" || $1 == "plan_package" { s += $2 } END { printf "%.1f", s / 1000 }'
}

# The process's peak resident GB and its CPU seconds when the package was
# written, or nothing.
compile_peak() {
  log_line "$1" "compiled package written" | sed -n 's/.*peak_resident_bytes=\([0-9]*\).*/\1/p' |
    awk '$1 > 0 { printf "%.2f", $1 / 1073741824 }'
}
compile_cpu() {
  log_line "$1" "compiled package written" | sed -n 's/.*cpu_seconds=\([0-9.e+-]*\).*/\1/p' |
    awk '{ printf "%.1f", $1 }'
}

time_field() {
  ((have_time)) && [[ -f $work/$1.time ]] || return 0
  sed -n "s/^[[:space:]]*$2: //p" "$work/$1.time" | head -n1
}

started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for w in "${runs[@]}"; do run_one "$w"; done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The commit of the tree the build was configured from, which need not be this one.
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
source=${source:-$root}
commit=$(git -C "$source" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$source" diff --quiet HEAD -- 2>/dev/null || commit="$commit (with uncommitted changes)"
# A tree that moved on since the build leaves the program older than its HEAD.
if (($(stat -c %Y "$korvel") < $(git -C "$source" log -1 --format=%ct 2>/dev/null || echo 0))); then
  commit="$commit (but korvel was built before that commit, at $(date -u -d "@$(stat -c %Y "$korvel")" +%Y-%m-%dT%H:%MZ))"
fi
memory=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
if ((search)); then mode="the default local search"; else mode="\`--optimization-steps 0\` (the baseline plan, no search)"; fi
if [[ -n $tiles ]]; then size="$tiles tiles, small shapes (a trial run, not the benchmarks' figures)"; else size="the whole chip (1,472 tiles), default shapes"; fi
((encoder)) && size="$size; the vision encoder (SigLIP So400m/14) at one layer and at 27, and the PE preset (\`--vit-model pe-core-l14-capacity\`) at one layer and at 24, with F143 weights (\`--fp8-scale -4\`)"

{
  if ((encoder)); then
    echo "# Performance of the whole vision encoder"
    echo
    echo "Generated by \`scripts/measure-performance.sh --encoder\`; do not edit by hand. To"
    echo "refresh it, build \`build/release\` and run the script so (\`--help\` for its options)."
  else
    echo "# Performance"
    echo
    echo "Generated by \`scripts/measure-performance.sh\`; do not edit by hand. To"
    echo "refresh it, build \`build/release\` and run the script (\`--help\` for its options)."
  fi
  echo
  echo "- measured: $started, by \`$invocation\`, with a build of commit $commit"
  echo "- machine: $(nproc) hardware threads, $memory memory;"
  echo "  load average $load_before before and $load_after after the runs"
  echo "- runs: $size, compiled with $mode, on the simulated D600"
  echo
  echo "## Benchmarks"
  echo
  echo "| workload | status | compile s | compile CPU s | compile peak GB | load s | run and check s | wall s | CPU s | peak GB | device cycles | efficiency % | estimated cycles |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for w in "${runs[@]}"; do
    status=$(cat "$work/$w.status")
    compile=$(compile_seconds "$w")
    compile_peak=$(compile_peak "$w")
    compile_cpu_s=$(compile_cpu "$w")
    loading=$(log_line "$w" "ipu_driver: loading application" | cut -d' ' -f1)
    loaded=$(log_line "$w" "application loaded and initial synchronization completed" | cut -d' ' -f1)
    first_record=$(head -n1 "$work/$w.records" | cut -d' ' -f1)
    load="—"; run="—"
    [[ -n $loading && -n $loaded ]] && load=$(difference "$(log_time "$loading")" "$(log_time "$loaded")")
    [[ -n $loaded && -n $first_record ]] && run=$(difference "$(log_time "$loaded")" "$first_record")
    wall=$(time_field "$w" "Elapsed (wall clock) time (h:mm:ss or m:ss)")
    if [[ -n $wall ]]; then
      wall=$(awk -v t="$wall" 'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.1f", s }')
      user=$(time_field "$w" "User time (seconds)"); system=$(time_field "$w" "System time (seconds)")
      cpu_s=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.1f", u + s }')
      peak=$(awk -v k="$(time_field "$w" "Maximum resident set size (kbytes)")" 'BEGIN { printf "%.2f", k / 1048576 }')
    else
      wall="—"; cpu_s="—"; peak="—"
    fi
    cycles=$(record_value "$w" cycles); efficiency=$(record_value "$w" efficiencyPercent)
    estimate=$(estimated_cycles "$w")
    result=PASS
    ((status == 0)) || result="FAIL ($status)"
    echo "| $w | $result | $compile | ${compile_cpu_s:-—} | ${compile_peak:-—} | $load | $run | $wall | $cpu_s | $peak | ${cycles:-—} | ${efficiency:-—} | ${estimate:-—} |"
  done
  echo
  echo "- compile: the top-level build phases \`compile_runtime\` and \`plan_package\`"
  echo "  (log event \"package build phase finished\"); compile CPU and compile peak:"
  echo "  the process's processor time and peak resident memory once the package is"
  echo "  written, before the run (log event \"compiled package written\"); load: log"
  echo "  events \"loading application\" to \"application loaded and initial"
  echo "  synchronization completed\"; run and check: from that event to the first record on standard"
  echo "  output (the simulated run, the host reference and the comparison)."
  echo "- wall, CPU (user + system) and peak resident memory of the whole process, from"
  echo "  \`/usr/bin/time -v\` (— when it is not installed)."
  echo "- device cycles and efficiency: the benchmark record's \`cycles=\` and"
  echo "  \`efficiencyPercent=\` (— where the workload's record has none);"
  echo "  estimated cycles: the compiler's cost of the chosen program (log events"
  echo "  \"validated search incumbent\" and \"accepted local layout improvement\")."
  if ((encoder)); then
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b != "") printf "%.2f", b / a; else printf "—" }'; }
    echo
    echo "## The whole encoder against one layer"
    echo
    echo "Each whole encoder's run over its one-layer run, both with the same options"
    echo "(each layer's cycles L times over would be L×; the embedding and the"
    echo "pooling run once in both):"
    echo
    echo "| measure | SigLIP, 27 layers over 1 | PE preset, 24 layers over 1 |"
    echo "|---|---|---|"
    pairs=("siglip-vit-benchmark-1-layer-f143 siglip-vit-benchmark-27-layers-f143"
           "pe-core-1-layer-f143 pe-core-24-layers-f143")
    row() {
      local line="| $1 |" pair one whole
      for pair in "${pairs[@]}"; do
        read -r one whole <<< "$pair"
        line="$line $(ratio "$("$2" "$one" "${@:3}")" "$("$2" "$whole" "${@:3}")")× |"
      done
      echo "$line"
    }
    row "compile s" compile_seconds
    row "compile CPU s" compile_cpu
    row "compile peak GB" compile_peak
    row "device cycles" record_value cycles
  fi
  echo
  echo "## Compile phases"
  echo
  echo "Seconds summed over every time the phase ran (times run in brackets). Phases"
  echo "nest: a candidate's phases run inside \`plan_package\`."
  echo
  header="| phase |"; rule="|---|"
  for w in "${runs[@]}"; do header="$header $w |"; rule="$rule---|"; done
  echo "$header"; echo "$rule"
  # The two top-level phases first, then the others in the order they first ended.
  phases=$( (echo compile_runtime; echo plan_package; for w in "${runs[@]}"; do phase_totals "$w" | cut -d' ' -f1; done) |
    awk '!seen[$0]++')
  for p in $phases; do
    line="| \`$p\` |"
    for w in "${runs[@]}"; do
      cell=$(phase_totals "$w" | awk -v p="$p" '$1 == p { printf "%.1f (%d)", $2 / 1000, $3 }')
      line="$line ${cell:-—} |"
    done
    echo "$line"
  done
  echo
  echo "## Records"
  echo
  echo "What each run printed on standard output, after its command."
  for w in "${runs[@]}"; do
    echo
    echo '```'
    echo "$ $(cat "$work/$w.command")"
    sed 's/^[^ ]* //' "$work/$w.records" | sed "s|$work/|…/|g"
    echo '```'
  done
} > "$output.tmp"
mv "$output.tmp" "$output"
echo "measure-performance: wrote $output" >&2
