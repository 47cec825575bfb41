#!/usr/bin/env bash
# The merge of a campaign's shards (sweep-shard.sbatch), run after all of
# them whatever their end (--dependency=afterany):
#
#   sbatch --dependency=afterany:ARRAY_JOB scripts/slurm/sweep-merge.sbatch N DIR SWEEP
#
# It writes DIR/merged.json and DIR/merged.xml (JUnit) and ends as the
# merge does: 0 when every run passed, 1 when one failed, 2 when a shard
# is missing (named K/N: run it again with --array=K) or of another
# campaign.
#SBATCH --job-name=humitrace-merge
#SBATCH --output=humitrace-merge-%j.out
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: sbatch --dependency=afterany:JOB $0 N DIR SWEEP" >&2
    exit 2
fi
shards=$1 dir=$2 sweep=$3
files=()
for ((k = 1; k <= shards; ++k)); do
    f="$dir/shard-$k-of-$shards.json"
    [ -e "$f" ] && files+=("$f")
done
if [ ${#files[@]} -eq 0 ]; then
    echo "humitrace-merge: no shard of $shards in $dir" >&2
    exit 2
fi
# The shards present: a missing one is named by the merge as shard K/N.
exec "$sweep" --merge "${files[@]}" --json "$dir/merged.json" --junit "$dir/merged.xml"
