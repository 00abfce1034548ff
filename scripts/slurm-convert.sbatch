#!/bin/sh
# A Slurm job array converting a list of files: task T of the array converts
# slice FIRST+T of the list's SLICES fixed slices.
#
#   sbatch --array=0-31 scripts/slurm-convert.sbatch LIST OUTDIR TYPE SLICES [FIRST]
#
# LIST holds the input names NUL-ended (find -print0), so that any name,
# one with a newline included, passes. SLICES is fixed for the whole batch:
# a name's slice follows from the name and SLICES alone, so a task re-run
# alone (sbatch --array=7,19 ... with the same SLICES) converts exactly the
# names it had, whatever else runs or ran. FIRST (0 when absent) is added to
# the task id: several arrays of at most MaxArraySize tasks each cover more
# slices than one array may hold.
#
# Outputs keep the input's tree under OUTDIR (--keep-tree), made as needed;
# an output not older than its input is left alone (--skip-existing), so a
# re-run converts only what is missing, stale or failed. TYPE is a morphast
# --type. Each task writes one JSON line per input of its slice to
# RESULTS/slice-N.jsonl (RESULTS: results when unset). MORPHAST names the
# program (morphast on PATH when unset). A task's exit status is morphast's:
# 0 when every file of its slice converted or was up to date, 1 when any
# failed, 2 for a usage error (a slice beyond SLICES among them).
#SBATCH --job-name=morphast
#SBATCH --cpus-per-task=4
#SBATCH --output=morphast-%A_%a.log
set -eu

usage="usage: slurm-convert.sbatch LIST OUTDIR TYPE SLICES [FIRST]"
list=${1:?$usage}
outdir=${2:?$usage}
type=${3:?$usage}
slices=${4:?$usage}
first=${5:-0}
results=${RESULTS:-results}
morphast=${MORPHAST:-morphast}

# The task id as is (never counted from the array's first index nor
# divided by the array's size: both change when failed tasks are re-run).
task=${SLURM_ARRAY_TASK_ID:?not a Slurm array task}
slice=$((first + task))

mkdir -p "$results"
exec "$morphast" --convert --files-from "$list" --null --slice "$slice/$slices" \
  --output-dir "$outdir" --keep-tree --type "$type" --skip-existing \
  -j "${SLURM_CPUS_PER_TASK:-1}" --quiet --results-file "$results/slice-$slice.jsonl"
