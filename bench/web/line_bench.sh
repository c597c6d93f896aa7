#!/usr/bin/env bash
# The line view served by `provisor-cli journal serve` over 1,000,000 job records (8
# stations, 16 rows, a job every 0.6 s, the last one now), from the station's journal and
# from a throwaway PostgreSQL server of our own (initdb in a temporary directory, loopback
# only), side by side:
#   - the API's answer for each window (median of 5, after one warm-up), and the page's
#     three files;
#   - from a job's record written to the database to the API answer carrying it (the page
#     adds at most its poll interval);
#   - the server's peak memory (VmHWM).
# The anchors: the sqlite3 shell and psql running the day's heaviest query by hand.
#
#   bench/web/line_bench.sh [RECORDS]      # run by hand, not in CI
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. "$root/scripts/real/stage_common.bash"
records=${1:-1000000}

need_packages postgresql sqlite3 curl
build_cli

pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
work=$(mktemp -d /tmp/provisor-line-bench-XXXXXX)
chmod 755 "$work"
pids=()
if [ "$(id -u)" = 0 ]; then as_pg() { runuser -u postgres -- "$@"; }; else as_pg() { "$@"; }; fi
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    as_pg "$pgbin/pg_ctl" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

now=$(date +%s%3N)
first=$((now - (records - 1) * 600))
journal=$work/journal.db

# The journals' schemas are the station's own: an empty local file that the journal writer
# opens (in `journal ship`), and the central tables that its first ship creates. Then both
# are filled in one statement each, through their triggers.
mkdir -p "$work/ship"
: >"$journal"
select_rows="SELECT 'job-' || i, 'run', 'st' || (i % 8), 'op', '1', i / 8 % 16 + 1, '1-' || (i / 8 % 16 + 1), '',
    0, 0, 0, 'SN' || i, 0, $first + i * 600, $first + i * 600 + 400, 0, 1, 0, 0,
    CASE WHEN i % 23 = 0 THEN 'failure' ELSE 'success' END,
    CASE WHEN i % 23 = 0 THEN 'IDS_WRITE_RSA_PERM_ATTR_ERROR' ELSE 'IDS_WRITE_KEY_OK' END,
    CASE WHEN i % 23 = 0 THEN -8 ELSE 0 END, 0, '[]'"
columns="job_id, run_id, station, operator, version, row_no, location, instance_id, vid, pid,
    bcd_usb, serial, devnum, start_utc, end_utc, ready_result, attempt, reset_sent, reset_result,
    outcome, status_key, result_code, unconfirmed, items"

pw="bench-$RANDOM$RANDOM"
port=$((20000 + RANDOM % 20000))
mkdir -p "$work/pg" "$work/pgsock"
printf '%s\n' "$pw" >"$work/pgpw"
if [ "$(id -u)" = 0 ]; then chown postgres "$work/pg" "$work/pgsock" "$work/pgpw"; fi
as_pg "$pgbin/initdb" -D "$work/pg" -U provisor -A scram-sha-256 --pwfile="$work/pgpw" >/dev/null
as_pg "$pgbin/pg_ctl" -D "$work/pg" -l "$work/pgsock/server.log" -w -t 30 \
    -o "-p $port -k $work/pgsock -c listen_addresses=127.0.0.1" start >/dev/null
export PGPASSWORD=$pw
psql_q() { psql -X -q -t -A -h 127.0.0.1 -p "$port" -U provisor -d factory -c "$1"; }
psql -X -q -h 127.0.0.1 -p "$port" -U provisor -d postgres -c "CREATE DATABASE factory"
printf '[Journal]\r\nFile=%s\r\nCentral=host=127.0.0.1 port=%s dbname=factory user=provisor password=%s\r\n' \
    "$journal" "$port" "$pw" | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$work/ship/journal.ini"
chmod 0640 "$work/ship/journal.ini"
"$root/build/app/cli/provisor-cli" journal ship --dir "$work/ship" >/dev/null
t0=$(date +%s%3N)
sqlite3 "$journal" "INSERT INTO jobs($columns) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL
    SELECT i + 1 FROM n WHERE i < $records - 1) $select_rows FROM n"
echo "local journal filled: $records records in $(($(date +%s%3N) - t0)) ms"
t0=$(date +%s%3N)
psql_q "INSERT INTO provisor_jobs($columns) $select_rows FROM generate_series(0, $records - 1) AS i;
    ANALYZE provisor_jobs"
echo "central database filled: $records records in $(($(date +%s%3N) - t0)) ms"
printf '[Journal]\r\nCentral=host=127.0.0.1 port=%s dbname=factory user=provisor password=%s\r\n' \
    "$port" "$pw" | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$work/view.ini"
mkdir -p "$work/view" && mv "$work/view.ini" "$work/view/journal.ini" && chmod 0640 "$work/view/journal.ini"

serve() {  # serve NAME ARGS...: starts a server, sets $url and $spid
    local name=$1
    shift
    "$root/build/app/cli/provisor-cli" journal serve --port 0 "$@" >"$work/$name.log" 2>&1 &
    spid=$!
    pids+=("$spid")
    for _ in $(seq 100); do grep -q '^serving' "$work/$name.log" && break; sleep 0.1; done
    url=$(grep -o 'http://[^ ]*' "$work/$name.log" | head -1)
}
ms() { curl -s -o /dev/null -w '%{time_total}' "$1" | awk '{printf "%.1f", $1 * 1000}'; }
median5() {
    ms "$1" >/dev/null
    for _ in 1 2 3 4 5; do ms "$1"; echo; done | sort -n | sed -n 3p
}
colour() {  # colour INSERT-COMMAND: ms from the record written to the answer carrying it
    local serial=$1 insert=$2 t0
    t0=$(date +%s%3N)
    eval "$insert"
    for _ in $(seq 2000); do
        curl -s "${url}api/view?window=hour" | grep -q "\"$serial\"" && break
    done
    echo $(($(date +%s%3N) - t0))
}

printf '%-34s %12s %12s\n' "$records job records" "local (ms)" "central (ms)"
serve local --file "$journal"
local_url=$url local_pid=$spid
serve central --central --dir "$work/view"
central_url=$url central_pid=$spid
for window in hour shift day; do
    printf '%-34s %12s %12s\n' "API answer, $window" "$(median5 "${local_url}api/view?window=$window")" \
        "$(median5 "${central_url}api/view?window=$window")"
done
page() { local p; for p in "" app.js app.css; do median5 "$1$p"; echo; done | awk '{t += $1} END {printf "%.1f", t}'; }
printf '%-34s %12s %12s\n' "page (index, app.js, app.css)" "$(page "$local_url")" "$(page "$central_url")"
late=$((now + 100))
url=$local_url
lc=$(colour LOCAL1 "sqlite3 '$journal' \"PRAGMA busy_timeout=5000; INSERT INTO jobs($columns) VALUES('bench-l', '', 'st0', 'op', '1', 1, '1-1', '', 0, 0, 0, 'LOCAL1', 0, $late, $late, 0, 1, 0, 0, 'failure', 'IDS_X', -9, 0, '[]')\" >/dev/null")
url=$central_url
cc=$(colour CENTRAL1 "psql_q \"INSERT INTO provisor_jobs($columns) VALUES('bench-c', '', 'st0', 'op', '1', 1, '1-1', '', 0, 0, 0, 'CENTRAL1', 0, $late, $late, 0, 1, 0, 0, 'failure', 'IDS_X', -9, 0, '[]')\"")
printf '%-34s %12s %12s\n' "job end to the answer carrying it" "$lc" "$cc"
hwm() { awk '/VmHWM/ {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }
printf '%-34s %12s %12s\n' "server peak memory (VmHWM)" "$(hwm "$local_pid")" "$(hwm "$central_pid")"

from=$((now - 86400000))
day_sql="SELECT station, row_no, count(*), sum(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END) FROM jobs WHERE start_utc >= $from AND start_utc < $((now + 1)) GROUP BY station, row_no"
t0=$(date +%s%3N); sqlite3 -readonly "$journal" "$day_sql" >/dev/null; ts=$(($(date +%s%3N) - t0))
t0=$(date +%s%3N); psql_q "${day_sql/FROM jobs/FROM provisor_jobs}" >/dev/null; tp=$(($(date +%s%3N) - t0))
printf '%-34s %12s %12s\n' "anchor: day rows query by hand" "$ts" "$tp"
