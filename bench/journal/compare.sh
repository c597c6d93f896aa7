#!/usr/bin/env bash
# The journal's read side against its anchor, the sqlite3 shell, on the same file of a
# million job records, runs interleaved (median of 5 each):
#   - `journal summary` (counts kept as records are written) against the summary's
#     queries over the records in the shell;
#   - `journal list --outcome failure --format csv` against the same SELECT in the shell.
#
#   bench/journal/compare.sh [BUILD_DIR]     # needs bench_journal and provisor-cli built
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bench=$build/bench/journal/bench_journal
cli=$build/app/cli/provisor-cli
command -v sqlite3 >/dev/null || { echo "sqlite3 shell missing (scripts/deps.sh installs it)"; exit 2; }
work=$(mktemp -d /tmp/provisor-journal-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
file=$work/journal.db
nice "$bench" --make-journal "$file" 1000000

cols="job_id, run_id, station, operator, version, row_no, location, instance_id, vid, pid, bcd_usb, serial, devnum, start_utc, end_utc, ready_result, attempt, reset_sent, reset_result, outcome, status_key, result_code, unconfirmed, items"
succ="sum(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END)"
shell_summary="SELECT count(*), $succ, coalesce(sum(unconfirmed),0), coalesce(sum(CASE WHEN unconfirmed > 0 THEN 1 ELSE 0 END),0) FROM jobs;
SELECT station, location, count(*), $succ, coalesce(sum(unconfirmed),0) FROM jobs GROUP BY station, location ORDER BY station, location;
SELECT station, count(*), $succ, coalesce(sum(unconfirmed),0) FROM jobs GROUP BY station ORDER BY station;
SELECT status_key, result_code, count(*) FROM jobs WHERE outcome = 'failure' GROUP BY status_key, result_code ORDER BY count(*) DESC, status_key, result_code;"
shell_list="SELECT $cols FROM jobs WHERE outcome = 'failure' ORDER BY start_utc, job_id;"

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); awk "BEGIN {print $t1 - $t0}"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A runs
for i in 1 2 3 4 5; do
    runs[cli_summary]+="$(seconds "$cli" journal summary --file "$file")"$'\n'
    runs[shell_summary]+="$(seconds sqlite3 "$file" "$shell_summary")"$'\n'
    runs[cli_list]+="$(seconds "$cli" journal list --outcome failure --format csv --file "$file")"$'\n'
    runs[shell_list]+="$(seconds sqlite3 -csv "$file" "$shell_list")"$'\n'
done
m() { printf '%s' "${runs[$1]}" | median; }
printf '%-44s %9s %9s %7s\n' "1,000,000 job records" "ours (s)" "shell (s)" "ratio"
for what in summary list; do
    ours=$(m cli_$what)
    shell=$(m shell_$what)
    label=$([ $what = summary ] && echo "journal summary" || echo "journal list --outcome failure (csv)")
    printf '%-44s %9.3f %9.3f %7.3f\n' "$label" "$ours" "$shell" "$(awk "BEGIN {print $ours / $shell}")"
done
