#!/usr/bin/env bash
# Compiler and linker launcher of scripts/build-stats.sh: runs the command and appends a line
# "CPU-seconds<TAB>wall-seconds<TAB>output<TAB>command" to $ZINTRA_TU_LOG. CPU is the user and
# system time of the command and its children, so the figure holds on a busy machine too.
start=$(date +%s.%N)
"$@"
rc=$?
end=$(date +%s.%N)
if [[ -n "${ZINTRA_TU_LOG:-}" ]]; then
  # The second line of `times` is the children's user and system time ("0m1.500s 0m0.250s").
  # (Read from a file: `times` in a subshell would see the subshell's children only.)
  tf=$(mktemp)
  times > "$tf"
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); n += p[1] * 60 + p[2] } printf "%.2f", n }' "$tf")
  rm -f "$tf"
  out=""
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    if [[ "${args[i]}" == "-o" ]]; then out="${args[i + 1]}"; break; fi
  done
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  line=$(printf '%s\t%s\t%s\t' "$cpu" "$wall" "$out"; printf '%q ' "$@")
  # One write per line: concurrent jobs append whole lines.
  printf '%s\n' "$line" >> "$ZINTRA_TU_LOG"
fi
exit $rc
