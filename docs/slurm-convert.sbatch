#!/bin/sh
# A Slurm job array that converts a list of files: task i of the array
# converts the i-th of COUNT equal slices of the list (one name a line).
#
#   sbatch --array=0-31 docs/slurm-convert.sbatch LIST OUTDIR [TYPE]
#
# TYPE is a morphast --type (png when absent). MORPHAST names the program
# (morphast on PATH when unset). Each task converts its slice with as many
# jobs as Slurm gave it CPUs. A task's exit status is morphast's: 0 when
# every file of its slice converted, 1 when any failed, 2 for a usage error.
# Re-running a failed task is safe: it converts its slice again, and an
# output is replaced only when its new conversion succeeds.
#SBATCH --job-name=morphast
#SBATCH --cpus-per-task=4
#SBATCH --output=morphast-%A_%a.log
set -eu

list=${1:?usage: slurm-convert.sbatch LIST OUTDIR [TYPE]}
outdir=${2:?usage: slurm-convert.sbatch LIST OUTDIR [TYPE]}
type=${3:-png}
morphast=${MORPHAST:-morphast}

# The task's place in the array, counted from 0 whatever the array's first
# index is, and the number of tasks.
task=$(( ${SLURM_ARRAY_TASK_ID:?not a Slurm array task} - ${SLURM_ARRAY_TASK_MIN:-0} ))
count=${SLURM_ARRAY_TASK_COUNT:?not a Slurm array task}
if [ "$task" -lt 0 ] || [ "$task" -ge "$count" ]; then
  echo "slurm-convert: task $task is outside an array of $count" >&2
  exit 2
fi

# Lines first..last (1-based, inclusive) are this task's: the slices differ
# in size by at most one name and together cover the list once.
total=$(grep -c '' "$list" || true)
first=$(( task * total / count + 1 ))
last=$(( (task + 1) * total / count ))
[ "$first" -le "$last" ] || exit 0

mkdir -p "$outdir"
sed -n "${first},${last}p" "$list" |
  "$morphast" --convert --files-from - --output-dir "$outdir" --type "$type" -j "${SLURM_CPUS_PER_TASK:-1}" --quiet
