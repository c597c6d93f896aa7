#!/usr/bin/env bash
# Real part: the line view and the report in Debian's chromium (headless, driven by
# puppeteer-core from npm, installed into a cache directory). Two stations run the demo
# bench into one journal, one of them named with markup; the page must show each row's
# colour and each station's yield as `journal summary` and the journal have them, show a
# new job within 2 s without a reload, and show the markup as text. The report is checked
# the same way. Hostile requests must get a 4xx, a missing token a 401. Screenshots and
# the report stay in build/browser/ as artefacts.
#
#   scripts/real/browser.sh            # PROVISOR_BROWSER_SPEED=20 sets the bench's speed
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. "$root/scripts/real/stage_common.bash"

need=(chromium sqlite3 curl cmake ninja-build libcpp-httplib-dev postgresql)
command -v npm >/dev/null 2>&1 || need+=(npm)
need_packages "${need[@]}"

build_cli

# The browser driver, once per machine (it fetches no browser of its own).
cache=${XDG_CACHE_HOME:-$HOME/.cache}/provisor-browser
if [ ! -d "$cache/node_modules/puppeteer-core" ]; then
    mkdir -p "$cache"
    npm install --prefix "$cache" --no-audit --no-fund --silent puppeteer-core@24 >/dev/null
fi

out=$build/browser
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /tmp/provisor-browser-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -d "$work/pg" ] && as_pg "$pgbin/pg_ctl" -D "$work/pg" -m immediate stop >/dev/null 2>&1
    rm -rf "$work"
}
# The server refuses to run as root: it runs as the postgres system user.
if [ "$(id -u)" = 0 ]; then as_pg() { runuser -u postgres -- "$@"; }; else as_pg() { "$@"; }; fi
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
trap cleanup EXIT
fail() {
    echo "browser stage: FAILED: $*"
    exit 1
}

utf16() { printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE; }
hostile='<script>window.__xss=1</script><img src=x onerror="window.__xss=1">'
head -c 1052 /dev/urandom >"$work/pa.bin"
head -c 256 /dev/urandom >"$work/cer.bin"
speed=${PROVISOR_BROWSER_SPEED:-20}
for s in 1 2; do
    mkdir -p "$work/st$s"
    cp data/config.ini "$work/st$s/"
    cp -r data/Lang "$work/st$s/Lang"
    name="line-$s"
    [ "$s" = 2 ] && name=$hostile
    printf '[Journal]\r\nStation=%s\r\n' "$name" | utf16 >"$work/st$s/journal.ini"
    # Both stations keep one journal (beside one port map store), one after the other.
    "$cli" run --json --until-idle --speed "$speed" --dir "$work/st$s" --store "$work/machine.db" \
        --perm-attr "$work/pa.bin" --perm-attr-cer "$work/cer.bin" \
        --scenario data/demo/demo_bench.json >"$work/run$s.log" 2>&1 || true
done
journal=$work/journal.db
[ -f "$journal" ] || fail "the runs left no journal"

umask 027
printf 'tok-%s%s\n' "$RANDOM" "$RANDOM" >"$work/token"
chmod 0644 "$work/token"
if "$cli" journal serve --file "$journal" --port 0 --token-file "$work/token" >/dev/null 2>&1; then
    fail "a token file others may read was accepted"
fi
chmod 0640 "$work/token"
"$cli" journal serve --file "$journal" --port 0 --token-file "$work/token" >"$work/serve.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^serving' "$work/serve.log" && break; sleep 0.1; done
url=$(grep -o 'http://[^ ]*' "$work/serve.log" | head -1)
[ -n "$url" ] || fail "the server did not start: $(cat "$work/serve.log")"

# Hostile requests: a 4xx and nothing else; the view without the token: 401.
code() { curl -s -o "$work/body" -w '%{http_code}' --path-as-is "$@"; }
[ "$(code "${url}api/view?window=hour")" = 401 ] || fail "no token did not get 401"
[ "$(code -H 'Authorization: Bearer nope' "${url}api/view?window=hour")" = 401 ] || fail "a wrong token did not get 401"
auth="Authorization: Bearer $(head -1 "$work/token")"
for path in "api/view?window=hour%27--" "api/view?window=day&x=1" "../../etc/passwd" "%2e%2e/journal.db" \
    "api/view?window=%00" "api/view?window=hour&window=day"; do
    c=$(code -H "$auth" "${url}${path}")
    case "$c" in 4??) ;; *) fail "/$path answered $c" ;; esac
    if grep -q 'IDS_' "$work/body"; then fail "/$path answered with journal data"; fi
done
c=$(code -H "$auth" -H "X-Bad: $(printf 'a\001b')" "${url}api/view?window=hour")
case "$c" in 4??|200) ;; *) fail "a control character in a header answered $c" ;; esac

# What the page must show, from `journal summary` and the journal itself.
"$cli" journal summary --json --file "$journal" >"$work/summary.json"
sqlite3 -json "$journal" "SELECT station, row_no, outcome FROM (SELECT station, row_no, outcome,
    row_number() OVER (PARTITION BY station, row_no ORDER BY start_utc DESC, end_utc DESC) AS n
    FROM jobs) WHERE n = 1" >"$work/last.json"
"$cli" journal report --file "$journal" --from "$(date -u -d '-1 day' +%Y-%m-%dT%H:%M:%S)" \
    -o "$out/report.html"
node -e '
const fs = require("fs");
const [summary, last, url, token, report, chromium] = process.argv.slice(1);
const s = JSON.parse(fs.readFileSync(summary, "utf8"));
const rows = JSON.parse(fs.readFileSync(last, "utf8") || "[]");
const stations = s.per_station.map((p) => ({ name: p.station, jobs: p.jobs, succeeded: p.succeeded,
  last: Object.fromEntries(rows.filter((r) => r.station === p.station).map((r) => [String(r.row_no), r.outcome])) }));
fs.writeFileSync(process.argv[7], JSON.stringify({ url, token, report, chromium, stations, jobs: s.jobs,
  reportJobs: s.jobs, liveStation: "line-1", liveRow: 16 }));
' "$work/summary.json" "$work/last.json" "$url" "$(head -1 "$work/token")" "$out/report.html" \
    "$(command -v chromium)" "$work/facts.json"
grep -q '"name":"line-1"' "$work/facts.json" || fail "station line-1 is not in the summary"

# The live job, as the station writes it: its start when the page asks for it (held there,
# in flight, until the page has seen it), then its end record.
(
    for _ in $(seq 200); do [ -f "$out/live.request" ] && break; sleep 0.05; done
    started=$(date +%s%3N)
    sqlite3 "$journal" "PRAGMA busy_timeout=5000; INSERT INTO job_starts(job_id, station, row_no,
        location, serial, start_utc) VALUES ('live-job', 'line-1', 16, '9-9', 'LIVE1', $started)" >/dev/null
    echo "$started" >"$out/live.started"
    for _ in $(seq 200); do [ -f "$out/live.end" ] && break; sleep 0.05; done
    now=$(date +%s%3N)
    sqlite3 "$journal" "PRAGMA busy_timeout=5000; INSERT INTO jobs(job_id, run_id, station, operator,
        version, row_no, location, instance_id, vid, pid, bcd_usb, serial, devnum, start_utc, end_utc,
        ready_result, attempt, reset_sent, reset_result, outcome, status_key, result_code,
        unconfirmed, items) VALUES ('live-job', '', 'line-1', 'op', '1', 16, '9-9', '', 0, 0, 0, 'LIVE1',
        0, $started, $now, 0, 1, 0, 100, 'failure', 'IDS_LIVE_TEST', -9, 0, '[]')" >/dev/null
    echo "$now" >"$out/live.written"
) &
pids+=($!)
# The run records name the attribute file's product as `attr` does; the report shows it.
product=$("$cli" attr "$work/pa.bin" | awk '/^product id/ {print $3}')
[ -n "$product" ] && grep -q "$product" "$out/report.html" || fail "the report lacks the attribute file's product id"
NODE_PATH=$cache/node_modules timeout 120 node scripts/real/browser_view.js "$work/facts.json" "$out" \
    || fail "the browser check failed (see above)"

# A missing journal: the view says so (503 with the reason), and the server keeps running.
"$cli" journal serve --file "$work/none.db" --port 0 >"$work/serve2.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^serving' "$work/serve2.log" && break; sleep 0.1; done
url2=$(grep -o 'http://[^ ]*' "$work/serve2.log" | head -1)
[ "$(code "${url2}api/view?window=hour")" = 503 ] || fail "a missing journal did not answer 503"
grep -q 'none.db' "$work/body" || fail "the missing journal's answer does not name it"

# The central database through a role that may only read (the GRANTs of the README): the
# view answers from it, says so while the server is down, and recovers by itself.
chmod 755 "$work"
port=$((20000 + RANDOM % 20000))
password="bw-$RANDOM$RANDOM"
printf '%s\n' "$password" >"$work/pgpw"
mkdir -p "$work/pg" "$work/pgsock"
if [ "$(id -u)" = 0 ]; then chown postgres "$work/pg" "$work/pgsock" "$work/pgpw"; fi
as_pg "$pgbin/initdb" -D "$work/pg" -U provisor -A scram-sha-256 --pwfile="$work/pgpw" >/dev/null
pg_start() {
    as_pg "$pgbin/pg_ctl" -D "$work/pg" -l "$work/pgsock/server.log" -w -t 30 \
        -o "-p $port -k $work/pgsock -c listen_addresses=127.0.0.1" start >/dev/null
}
pg_start
export PGPASSWORD=$password
psql -X -q -h 127.0.0.1 -p "$port" -U provisor -d postgres -c "CREATE DATABASE factory"
mkdir -p "$work/ship" "$work/view"
printf '[Journal]\r\nFile=%s\r\nCentral=host=127.0.0.1 port=%s dbname=factory user=provisor password=%s\r\n' \
    "$journal" "$port" "$password" | utf16 >"$work/ship/journal.ini"
chmod 0640 "$work/ship/journal.ini"
# A job in flight at the station reaches the central view with the records.
sqlite3 "$journal" "PRAGMA busy_timeout=5000; INSERT INTO job_starts(job_id, station, row_no,
    location, serial, start_utc) VALUES ('central-live', 'line-1', 7, '7-7', 'FLIGHT7',
    $(date +%s%3N))" >/dev/null
"$cli" journal ship --dir "$work/ship" >/dev/null || fail "shipping to the central server failed"
psql -X -q -h 127.0.0.1 -p "$port" -U provisor -d factory <<SQL
CREATE ROLE provisor_view LOGIN PASSWORD 'view-$password';
GRANT CONNECT ON DATABASE factory TO provisor_view;
GRANT USAGE ON SCHEMA public TO provisor_view;
GRANT SELECT ON provisor_jobs, provisor_runs, provisor_job_hours, provisor_job_starts TO provisor_view;
ALTER ROLE provisor_view SET default_transaction_read_only = on;
SQL
unset PGPASSWORD
printf '[Journal]\r\nCentral=host=127.0.0.1 port=%s dbname=factory user=provisor_view password=view-%s connect_timeout=2\r\n' \
    "$port" "$password" | utf16 >"$work/view/journal.ini"
chmod 0640 "$work/view/journal.ini"
"$cli" journal serve --central --dir "$work/view" --port 0 >"$work/serve3.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^serving' "$work/serve3.log" && break; sleep 0.1; done
url3=$(grep -o 'http://[^ ]*' "$work/serve3.log" | head -1)
central_jobs() { code "${url3}api/view?window=hour" >/dev/null; node -e 'const v = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(v.ok ? v.totals.jobs : "down: " + v.error)' "$work/body"; }
want=$(sqlite3 "$journal" "SELECT count(*) FROM jobs")
[ "$(central_jobs)" = "$want" ] || fail "central view: $(central_jobs) jobs, the journal holds $want"
node -e 'const v = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
process.exit(v.in_flight.some((f) => f.serial === "FLIGHT7" && f.row === 7 && f.station === "line-1") ? 0 : 1)' \
    "$work/body" || fail "the central view does not show the job in flight"
as_pg "$pgbin/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null
case "$(central_jobs)" in down:*) ;; *) fail "central view did not say the server is down" ;; esac
pg_start
for _ in $(seq 50); do [ "$(central_jobs)" = "$want" ] && break; sleep 0.2; done
[ "$(central_jobs)" = "$want" ] || fail "central view did not recover: $(central_jobs)"
echo "browser stage: passed (screenshots and report in $out)"
