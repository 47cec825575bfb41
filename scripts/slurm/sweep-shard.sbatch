#!/usr/bin/env bash
# One shard of a humitrace-sweep campaign, as one task of a Slurm array:
#
#   sbatch --array=1-N [-c CPUS] scripts/slurm/sweep-shard.sbatch N DIR SWEEP [CAMPAIGN OPTIONS...]
#
# Task K runs `SWEEP CAMPAIGN OPTIONS --shard K/N --jobs CPUS` and writes
# DIR/shard-K-of-N.json (whole or not at all: a cancelled task leaves none).
# N is given, not taken from the array, so that one shard run again
# (--array=K) is still K of N. A run that fails is the merge's to report:
# the task then ends with 0; it fails only when the sweep could not judge
# (exit 2: bad input) or was stopped.
#SBATCH --job-name=humitrace-shard
#SBATCH --output=humitrace-shard-%A_%a.out
set -uo pipefail

if [ $# -lt 3 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "usage: sbatch --array=1-N $0 N DIR SWEEP [CAMPAIGN OPTIONS...]" >&2
    exit 2
fi
shards=$1 dir=$2 sweep=$3
shift 3
k=$SLURM_ARRAY_TASK_ID
mkdir -p "$dir"
"$sweep" "$@" --shard "$k/$shards" --jobs "${SLURM_CPUS_PER_TASK:-1}" --json "$dir/shard-$k-of-$shards.json"
status=$?
[ $status -eq 1 ] && status=0
exit $status
