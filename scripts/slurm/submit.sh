#!/usr/bin/env bash
# A humitrace-sweep campaign on a Slurm cluster: N shards as one array job
# and their merge after all of them.
#
#   scripts/slurm/submit.sh N DIR [CAMPAIGN OPTIONS...]
#
# DIR must be on a file system the nodes share; humitrace-sweep is the one
# of build/host (HUMITRACE_SWEEP=PATH for another). sbatch options for both
# jobs (a partition, an account) go in SBATCH_OPTIONS; the CPUs of each
# shard in SHARD_CPUS (default 1). Prints the two job ids; the merge's
# output file (humitrace-merge-JOB.out, in DIR) holds the summary.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 N DIR [CAMPAIGN OPTIONS...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
shards=$1 dir=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2
sweep=${HUMITRACE_SWEEP:-$here/../../build/host/humitrace-sweep}
sweep=$(cd "$(dirname "$sweep")" && pwd)/$(basename "$sweep")
read -r -a extra <<<"${SBATCH_OPTIONS:-}"
array=$(sbatch --parsable "${extra[@]}" --chdir "$dir" --array "1-$shards" --cpus-per-task "${SHARD_CPUS:-1}" \
    "$here/sweep-shard.sbatch" "$shards" "$dir" "$sweep" "$@")
array=${array%%;*}
merge=$(sbatch --parsable "${extra[@]}" --chdir "$dir" --dependency "afterany:$array" \
    "$here/sweep-merge.sbatch" "$shards" "$dir" "$sweep")
echo "shards: job $array; merge: job ${merge%%;*}"
