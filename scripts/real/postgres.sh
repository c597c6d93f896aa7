#!/usr/bin/env bash
# Real part: the factory's central journal on a real PostgreSQL server of our own (initdb
# in a temporary directory, loopback only, password login). Three simulated stations of 16
# devices each ship their journals to it at once; the server is stopped in the middle of
# their runs and started again; one station is killed while its records wait in its queue
# and then started again. Afterwards every job of every station's local journal must be in
# the central database exactly once, and nothing may stay queued. Then: a station's
# abandoned journal-<time>.db with a record the server refuses (set aside, the rest
# shipped), and a server that accepts and never answers (the ship is bounded).
#
#   scripts/real/postgres.sh            # PROVISOR_PG_SPEED=2 sets the bench's speed
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. "$root/scripts/real/stage_common.bash"
start_s=$SECONDS

need_packages postgresql libpq-dev sqlite3 cmake ninja-build

build_cli

pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
work=$(mktemp -d /tmp/provisor-pg-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "postgres stage: FAILED: $*"
    exit 1
}

# The server refuses to run as root: it runs as the postgres system user.
if [ "$(id -u)" = 0 ]; then
    as_pg() { runuser -u postgres -- "$@"; }
else
    as_pg() { "$@"; }
fi
password="st-$RANDOM$RANDOM"
port=$((20000 + RANDOM % 20000))
mkdir -p "$work/data" "$work/sock"
printf '%s\n' "$password" >"$work/pw"
if [ "$(id -u)" = 0 ]; then chown -R postgres "$work"; fi
as_pg "$pgbin/initdb" -D "$work/data" -U provisor -A scram-sha-256 --pwfile="$work/pw" >/dev/null
pg_start() {
    as_pg "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w -t 30 \
        -o "-p $port -k $work/sock -c listen_addresses=127.0.0.1" start >/dev/null
}
pg_stop() { as_pg "$pgbin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null; }
pg_start
export PGPASSWORD=$password
psql_q() { psql -X -q -t -A -h 127.0.0.1 -p "$port" -U provisor -d factory -c "$1"; }
psql -X -q -h 127.0.0.1 -p "$port" -U provisor -d postgres -c "CREATE DATABASE factory"
unset PGPASSWORD

# Sixteen devices behind four hubs, each plugged again and again: a job per plug.
speed=${PROVISOR_PG_SPEED:-2}
cycles=8
{
    echo '{"controllers": [{"bus": 1, "ports": 4, "hubs": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]}],'
    echo ' "devices": ['
    for i in $(seq 0 15); do
        events=""
        for c in $(seq 0 $((cycles - 1))); do
            t=$((c * 3000 + i * 60))
            events+="{\"at_ms\": $t, \"action\": \"plug\"}, {\"at_ms\": $((t + 2000)), \"action\": \"unplug\"}"
            [ "$c" -lt $((cycles - 1)) ] && events+=", "
        done
        sep=","
        [ "$i" = 15 ] && sep=""
        echo "  {\"name\": \"d$i\", \"port\": \"1-$((i / 4 + 1)).$((i % 4 + 1))\", \"latency\": {\"write_ms\": 20}, \"events\": [$events]}$sep"
    done
    echo ']}'
} >"$work/bench.json"
head -c 1052 /dev/urandom >"$work/pa.bin"
head -c 256 /dev/urandom >"$work/cer.bin"

utf16() { printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE; }
for s in 1 2 3; do
    d=$work/st$s
    mkdir -p "$d/prog"
    cp data/config.ini "$d/prog/"
    cp -r data/Lang "$d/prog/Lang"
    printf '[Journal]\r\nStation=st%s\r\nCentral=host=127.0.0.1 port=%s dbname=factory user=provisor password=%s\r\nShipIntervalMs=200\r\nRetryMs=300\r\n' \
        "$s" "$port" "$password" | utf16 >"$d/prog/journal.ini"
    chmod 0640 "$d/prog/journal.ini"
done
station() {  # station number; runs in the background, output into its log
    local d=$work/st$1
    "$cli" run --json --until-idle --speed "$speed" --dir "$d/prog" --store "$d/machine.db" \
        --perm-attr "$work/pa.bin" --perm-attr-cer "$work/cer.bin" --scenario "$work/bench.json" \
        >>"$d/run.log" 2>&1 &
    pids+=($!)
    eval "pid$1=$!"
}
local_jobs() { sqlite3 "$work/st$1/journal.db" "SELECT count(*) FROM jobs" 2>/dev/null || echo 0; }
queued() { sqlite3 "$work/st$1/journal.db" "SELECT count(*) FROM jobs WHERE shipped = 0"; }

station 1
station 2
station 3
sleep $((4 / speed + 1))
pg_stop
# The server is away: jobs go on and queue up.
sleep 1
q3=$(queued 3)
kill -9 "$pid3"
wait "$pid3" 2>/dev/null || true
[ "$q3" -gt 0 ] || fail "station 3 had nothing queued when it was killed"
sleep 2
pg_start
station 3
for p in "$pid1" "$pid2" "$pid3"; do
    wait "$p" || fail "a station ended with a failure (see its log)"
done

export PGPASSWORD=$password
total=0
said=0
for s in 1 2 3; do
    n=$(local_jobs "$s")
    [ "$(queued "$s")" = 0 ] || fail "station $s still has $(queued "$s") records queued"
    sqlite3 "$work/st$s/journal.db" "SELECT job_id FROM jobs ORDER BY job_id" >"$work/local$s"
    psql_q "SELECT job_id FROM provisor_jobs WHERE station = 'st$s' ORDER BY job_id" >"$work/central$s"
    cmp -s "$work/local$s" "$work/central$s" || fail "station $s: central jobs differ from its journal"
    results=$(grep -c '"event":"result"' "$work/st$s/run.log" || true)
    [ "$n" -ge "$results" ] || fail "station $s reported $results jobs but journalled $n"
    if grep -q "$password" "$work/st$s/prog/Log/"*.txt "$work/st$s/run.log" 2>/dev/null; then
        fail "station $s logged the password"
    fi
    if iconv -f UTF-16LE -t UTF-8 "$work/st$s/prog/Log/"*.txt 2>/dev/null |
        grep -q "JournalShipper-->.*failed"; then
        said=$((said + 1))
    fi
    total=$((total + n))
done
# A station whose shipper found nothing to send while the server was away may not have
# noticed; the others must have said so.
[ "$said" -ge 1 ] || fail "no station logged the server's absence"
central=$(psql_q "SELECT count(*) FROM provisor_jobs")
distinct=$(psql_q "SELECT count(DISTINCT job_id) FROM provisor_jobs")
[ "$central" = "$total" ] && [ "$distinct" = "$total" ] || fail "central $central ($distinct distinct), local $total"
[ "$total" -ge $((3 * 16 * cycles)) ] || fail "only $total jobs"
"$cli" journal summary --central --dir "$work/st1/prog" >"$work/summary.txt" ||
    fail "summary against the central database"
grep -q "^jobs $total," "$work/summary.txt" || fail "central summary: $(head -1 "$work/summary.txt")"

# A station that moved away from its journal left records in journal-<time>.db, one of them
# with an operator name that is not UTF-8 (as journals written before the text was kept as
# UTF-8 hold): `journal ship` ships every journal file of the station, the server refuses
# that one record, which is set aside with the server's reason, and the queue goes on.
d4=$work/st4
mkdir -p "$d4/prog"
cp "$work/st1/prog/journal.ini" "$d4/prog/journal.ini"
chmod 0640 "$d4/prog/journal.ini"
old=$d4/journal-20261201T000000000.db
sqlite3 "$work/st1/journal.db" ".backup '$old'"
sqlite3 "$old" "UPDATE jobs SET shipped = 0, job_id = 'st4-' || job_id, station = 'st4';
    UPDATE jobs SET operator = CAST(X'6F70FF' AS TEXT) WHERE seq = (SELECT min(seq) FROM jobs);"
n4=$(sqlite3 "$old" "SELECT count(*) FROM jobs")
"$cli" journal ship --dir "$d4/prog" --store "$d4/machine.db" >"$d4/ship.log" 2>&1 ||
    fail "journal ship of an abandoned journal: $(tail -3 "$d4/ship.log")"
export PGPASSWORD=$password
[ "$(psql_q "SELECT count(*) FROM provisor_jobs WHERE station = 'st4'")" = $((n4 - 1)) ] ||
    fail "abandoned journal: $(psql_q "SELECT count(*) FROM provisor_jobs WHERE station = 'st4'") of $((n4 - 1)) shipped"
[ "$(sqlite3 "$old" "SELECT count(*) FROM jobs WHERE shipped = 0")" = 0 ] || fail "abandoned journal still queued"
grep -q "set aside" "$d4/ship.log" || fail "the refused record was not logged"
"$cli" journal summary --dir "$d4/prog" --store "$d4/machine.db" >"$d4/summary.txt"
grep -q "^jobs $n4," "$d4/summary.txt" || fail "summary over the station's journals: $(head -1 "$d4/summary.txt")"
grep -A1 "set aside" "$d4/summary.txt" | grep -q "UTF8" || fail "summary does not show the set-aside record"

# A server that accepts connections and never answers holds `journal ship` no longer than
# the connection wait, and the records stay queued.
d5=$work/st5
mkdir -p "$d5/prog"
silent=$((port + 1))
python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $silent)); s.listen(16); held = []
while True:
    c, _ = s.accept(); held.append(c)
" &
pids+=($!)
sleep 0.5
printf '[Journal]\r\nCentral=host=127.0.0.1 port=%s dbname=factory user=provisor password=x\r\n' "$silent" |
    utf16 >"$d5/prog/journal.ini"
chmod 0640 "$d5/prog/journal.ini"
sqlite3 "$work/st1/journal.db" ".backup '$d5/journal.db'"
sqlite3 "$d5/journal.db" "UPDATE jobs SET shipped = 0"
t0=$SECONDS
if "$cli" journal ship --dir "$d5/prog" --store "$d5/machine.db" >"$d5/ship.log" 2>&1; then
    fail "shipping to a server that never answers succeeded"
fi
[ $((SECONDS - t0)) -le 8 ] || fail "a server that never answers held journal ship for $((SECONDS - t0)) s"
grep -q "records stay queued" "$d5/ship.log" || fail "journal ship did not say what stays queued"

# Shipping throughput, into a database of its own (the bench's records are not stations').
if grep -q '^PROVISOR_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
    nice ninja -C "$build" bench_journal >/dev/null
    PGPASSWORD=$password psql -X -q -h 127.0.0.1 -p "$port" -U provisor -d postgres -c "CREATE DATABASE bench"
    PROVISOR_BENCH_PG="host=127.0.0.1 port=$port dbname=bench user=provisor password=$password" \
        "$build/bench/journal/bench_journal" --benchmark_filter='BM_Ship' 2>&1 |
        grep -E "BM_Ship|error" || true
fi

echo "postgres stage: PASSED: $total jobs from 3 stations (server stopped mid-run, station 3 killed with $q3 queued), each once centrally, in $((SECONDS - start_s)) s"
