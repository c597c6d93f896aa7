#!/usr/bin/env bash
# Each of the station's speed figures as a ratio against its anchor, measured side by side
# in one run: the two commands of a figure take turns (A B, B A, ...) and the medians are
# compared, so a machine that is busy meanwhile slows both alike.
#
#   bench/compare.sh [BUILD_DIR]      (default: build)
#
# It builds its inputs in a temporary directory first: key databases of 64 MiB and 1 GiB,
# a journal of 1,000,000 job records, simulated benches of 1 and 16 devices. Needs the
# build's provisor-cli, bench_window_bare, bench_window_station and bench_app, and
# openssl, GNU time, sqlite3 and Xvfb (a figure whose program is missing is skipped and says
# so).
#
# Environment: RUNS (turns per figure, default 7), BIG=0 skips the 1 GiB key database,
# PROVISOR_COMPARE_TMP (where the inputs go; default /tmp; needs about 1.2 GB).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
exec nice python3 - "$root" "$build" <<'PY'
import hashlib, json, os, shutil, signal, sqlite3, statistics, subprocess, sys, tempfile, time

root, build = sys.argv[1], sys.argv[2]
runs = int(os.environ.get("RUNS", "7"))
big = os.environ.get("BIG", "1") != "0"
work = tempfile.mkdtemp(prefix="provisor-compare-", dir=os.environ.get("PROVISOR_COMPARE_TMP", "/tmp"))
cli = os.path.join(build, "app/cli/provisor-cli")
bare = os.path.join(build, "bench/window/bench_window_bare")
station = os.path.join(build, "bench/window/bench_window_station")
station_bench = os.path.join(build, "bench/app/bench_app")
gui_dir = os.path.join(build, "app/gui")


class Rows(list):
    """The table's rows; each is also told on stderr as soon as it is measured."""

    def append(self, row):
        super().append(row)
        print(f"{row[0]}: {row[1]} (anchor: {row[2]})", file=sys.stderr, flush=True)


rows = Rows()


def note(text):
    print(text, file=sys.stderr, flush=True)


def run(cmd, env=None, timeout=600, memory=False):
    """Wall time (s), processor time (s, user + system, the process and the children it
    waited for), peak RSS (MiB, with memory=True; else 0) and exit status of one whole
    process. The peak is taken by GNU time around the command: a child forked from this
    script starts out holding the script's own pages, and the kernel's high-water mark
    keeps them after the exec, so its rusage would report the interpreter's size."""
    peak_file = os.path.join(work, "peak.txt")
    if memory:
        cmd = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + list(cmd)
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    peak = 0.0
    if memory:
        with open(peak_file) as f:
            peak = int(f.read().split()[-1]) / 1024.0
    return elapsed, usage.ru_utime + usage.ru_stime, peak, proc.returncode


def side_by_side(name, a, b, env_a=None, env_b=None, anchor="", memory=False, ok_codes=(0,)):
    """Runs a and b in turns; adds the row 'a against b' (median times, peak memory).
    Processor time is given beside wall time: on a machine other work keeps busy, wall
    time swings with the load while processor time stays close to the work done."""
    times_a, times_b, cpu_a, cpu_b, mem_a, mem_b = [], [], [], [], [], []
    for turn in range(runs):
        order = [(a, env_a, times_a, cpu_a, mem_a), (b, env_b, times_b, cpu_b, mem_b)]
        if turn % 2:
            order.reverse()
        for cmd, env, times, cpu, mem in order:
            t, c, rss, code = run(cmd, env, memory=memory)
            if code not in ok_codes:
                note(f"{name}: {' '.join(cmd)} ended with {code}; figure skipped")
                rows.append((name, "failed", anchor))
                return
            times.append(t)
            cpu.append(c)
            mem.append(rss)
    ma, mb = statistics.median(times_a), statistics.median(times_b)
    ca, cb = statistics.median(cpu_a), statistics.median(cpu_b)
    cpu_ratio = f"{ca / cb:.3g}x" if cb > 0 else "n/a"
    rows.append((name, f"{ma / mb:.3g}x ({ma * 1000:.0f} ms vs {mb * 1000:.0f} ms; "
                       f"processor {cpu_ratio})", anchor))
    if memory:
        rows.append((name + ", peak memory",
                     f"{max(mem_a):.0f} MiB vs {max(mem_b):.0f} MiB", anchor))


def have(*paths):
    missing = [p for p in paths if not (os.path.exists(p) or shutil.which(p))]
    for p in missing:
        note(f"missing {p}")
    return not missing


# ----- Inputs -----

def crc32_table():
    table = []
    for i in range(256):
        crc = i << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C10DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
        table.append(crc)
    return table


def key_database(path, records, record_size):
    """A valid key database of records x record_size data bytes (written streaming)."""
    header_size = 74
    chunk = bytes((i * 7 + 1) & 0xFF for i in range(1 << 20))
    total = records * record_size
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        f.write(b"\0" * header_size)
        left = total
        while left > 0:
            piece = chunk[:min(left, len(chunk))]
            f.write(piece)
            digest.update(piece)
            left -= len(piece)
    header = bytearray(header_size)
    header[0:4] = b"KBOX"
    header[4:6] = header_size.to_bytes(2, "little")
    header[6], header[7], header[8] = 4, 5, 7
    header[9] = (record_size >> 16) & 0xFF
    header[10], header[11] = 9, 3
    header[12:14] = (2026).to_bytes(2, "little")
    header[14:18] = records.to_bytes(4, "little")
    header[18:22] = (records // 2).to_bytes(4, "little")
    header[22:24] = (record_size & 0xFFFF).to_bytes(2, "little")
    header[24:56] = digest.digest()
    table, crc = crc32_table(), 0
    for byte in header[:header_size - 4]:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ table[((crc >> 24) ^ byte) & 0xFF]
    header[header_size - 4:] = crc.to_bytes(4, "little")
    with open(path, "r+b") as f:
        f.write(header)


def program_dir():
    prog = os.path.join(work, "prog")
    if not os.path.isdir(prog):
        os.makedirs(os.path.join(prog, "Log"))
        shutil.copy(os.path.join(gui_dir, "config.ini"), prog)
        shutil.copytree(os.path.join(gui_dir, "Lang"), os.path.join(prog, "Lang"))
    return prog


def scenario(path, devices):
    """devices loaders present from the start, with a loader's latencies."""
    hubs = ", ".join('{"port": %d}' % p for p in range(1, 5))
    items = []
    for i in range(devices):
        port = f"1-{i // 4 + 1}.{i % 4 + 1}"
        items.append('{"name": "d%d", "port": "%s", "plug_ms": 0, '
                     '"latency": {"command_ms": 2, "write_ms": 30, "reset_ms": 200}}'
                     % (i + 1, port))
    with open(path, "w") as f:
        f.write('{"controllers": [{"bus": 1, "ports": 4, "hubs": [%s]}], "devices": [%s]}'
                % (hubs, ", ".join(items)))
    return path


def cli_run(name, devices=None):
    """provisor-cli run --until-idle on its own store and journal."""
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    cmd = [cli, "run", "--until-idle", "--dir", program_dir(), "--store",
           os.path.join(d, "machine.db")]
    if devices is not None:
        cmd += ["--scenario", scenario(os.path.join(d, "bench.json"), devices)]
    return cmd


def journal_of(records):
    """A journal of `records` job records, made from one record the station wrote."""
    seed = cli_run("seed", 1)
    subprocess.run(seed, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    path = os.path.join(work, "seed", "journal.db")
    db = sqlite3.connect(path)
    info = list(db.execute("PRAGMA table_info(jobs)"))
    row = db.execute("SELECT * FROM jobs LIMIT 1").fetchone()
    if row is None:
        raise RuntimeError("the seed run wrote no job record")
    template = dict(zip([r[1] for r in info], row))
    columns = [r[1] for r in info if not r[5]]  # the key is the database's to number
    marks = ",".join("?" * len(columns))
    db.execute("BEGIN")
    batch = []
    for n in range(records):
        r = dict(template)
        r["job_id"] = f"{n:08x}-0000-4000-8000-000000000000"
        r["station"] = f"st{n % 8}"
        r["location"] = f"1-{n % 4 + 1}-{n // 4 % 4 + 1}"
        r["row_no"] = n % 16 + 1
        r["start_utc"] = 1797292800000 + n * 600
        r["end_utc"] = r["start_utc"] + 400
        failed = n % 23 == 0
        r["outcome"] = "failure" if failed else "success"
        r["status_key"] = "IDS_WRITE_RSA_PERM_ATTR_ERROR" if failed else "IDS_WRITE_KEY_OK"
        r["result_code"] = -8 if failed else 0
        r["unconfirmed"] = 1 if n % 97 == 0 else 0
        batch.append([r[c] for c in columns])
        if len(batch) == 10000:
            db.executemany(f"INSERT INTO jobs({','.join(columns)}) VALUES({marks})", batch)
            batch = []
    if batch:
        db.executemany(f"INSERT INTO jobs({','.join(columns)}) VALUES({marks})", batch)
    db.execute("DELETE FROM jobs WHERE job_id = ?", (template["job_id"],))
    db.commit()
    db.close()
    return path


SUMMARY_SQL = """
SELECT count(*), sum(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END), coalesce(sum(unconfirmed), 0),
       coalesce(sum(CASE WHEN unconfirmed > 0 THEN 1 ELSE 0 END), 0) FROM jobs;
SELECT station, location, count(*), sum(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END),
       coalesce(sum(unconfirmed), 0) FROM jobs GROUP BY station, location ORDER BY station, location;
SELECT station, count(*), sum(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END),
       coalesce(sum(unconfirmed), 0) FROM jobs GROUP BY station ORDER BY station;
SELECT status_key, result_code, count(*) FROM jobs WHERE outcome = 'failure'
       GROUP BY status_key, result_code ORDER BY count(*) DESC, status_key, result_code;
"""
LIST_SQL = "SELECT * FROM jobs WHERE outcome = 'failure' ORDER BY start_utc, job_id;"


def sqlite_shell(path, sql):
    script = os.path.join(work, f"q{abs(hash(sql))}.sql")
    with open(script, "w") as f:
        f.write(sql)
    return ["sh", "-c", f'sqlite3 -readonly "{path}" < "{script}"']


class Xvfb:
    def __enter__(self):
        self.display = ":%d" % (90 + os.getpid() % 500)
        self.proc = subprocess.Popen(["Xvfb", self.display, "-nolisten", "tcp", "-screen", "0",
                                      "1280x1024x24"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


try:
    note(f"inputs in {work} ...")
    if have(cli, "openssl", "/usr/bin/time"):
        kdb64 = os.path.join(work, "64mib.kdb")
        key_database(kdb64, 4096, 16384)
        side_by_side("provisor-cli kdb, 64 MiB", [cli, "kdb", kdb64],
                     ["openssl", "dgst", "-sha256", kdb64], anchor="openssl dgst -sha256",
                     memory=True)
        if big:
            kdb1g = os.path.join(work, "1gib.kdb")
            key_database(kdb1g, 65536, 16384)
            side_by_side("provisor-cli kdb, 1 GiB", [cli, "kdb", kdb1g],
                         ["openssl", "dgst", "-sha256", kdb1g], anchor="openssl dgst -sha256",
                         memory=True)
            os.remove(kdb1g)

    if have(station, bare, gui_dir):
        probe = [station, "--dir", program_dir() + "/", "--store",
                 os.path.join(work, "window-machine.db")]
        offscreen = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        side_by_side("provisor window start to first paint, offscreen", probe, [bare],
                     env_a=offscreen, env_b=offscreen, anchor="bare Qt window")
        side_by_side("provisor window start to first paint, offscreen", probe,
                     [bare, "--label"], env_a=offscreen, env_b=offscreen,
                     anchor="bare Qt window with one text label")
        if have("Xvfb"):
            with Xvfb() as x:
                xenv = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=x.display)
                side_by_side("provisor window start to first paint, Xvfb", probe, [bare],
                             env_a=xenv, env_b=xenv, anchor="bare Qt window")
                side_by_side("provisor window start to first paint, Xvfb", probe,
                             [bare, "--label"], env_a=xenv, env_b=xenv,
                             anchor="bare Qt window with one text label")

    if have(cli):
        side_by_side("provisor-cli run --until-idle, no devices", cli_run("idle0"), ["true"],
                     anchor="true")
        side_by_side("provisor-cli run --until-idle, 16 devices vs 1", cli_run("idle16", 16),
                     cli_run("idle1", 1), anchor="the same with 1 device")

    if have(station_bench):
        out = subprocess.run([station_bench, "--benchmark_filter=BM_Makespan/16/",
                              "--benchmark_repetitions=%d" % max(3, runs // 2),
                              "--benchmark_report_aggregates_only=true",
                              "--benchmark_format=json"], capture_output=True, text=True)
        medians = {}
        for b in json.loads(out.stdout or "{}").get("benchmarks", []):
            if b.get("aggregate_name") == "median":
                medians[b["run_name"]] = b["real_time"]
        def journal_arg(name):  # BM_Makespan/16/J[/...]
            parts = name.split("/")
            return parts[2] if len(parts) > 2 else ""
        on = next((v for k, v in medians.items() if journal_arg(k) == "1"), None)
        off = next((v for k, v in medians.items() if journal_arg(k) == "0"), None)
        rows.append(("16-device makespan, journal on",
                     f"{on / off:.3f}x ({on:.0f} vs {off:.0f} ms)" if on and off else "failed",
                     "journal off (station benchmark)"))

    if have(cli, "sqlite3"):
        note("journal of 1,000,000 records ...")
        journal = journal_of(1000000)
        side_by_side("provisor-cli journal summary, 1,000,000 records",
                     [cli, "journal", "summary", "--file", journal],
                     sqlite_shell(journal, SUMMARY_SQL), anchor="the same queries, sqlite3 shell")
        side_by_side("provisor-cli journal list --outcome failure, 1,000,000 records",
                     [cli, "journal", "list", "--outcome", "failure", "--format", "csv",
                      "--file", journal],
                     sqlite_shell(journal, LIST_SQL), anchor="the same query, sqlite3 shell")
    rows.append(("16 loaders present at start, real kernel", "see scripts/real/usb_qemu.sh",
                 "one job, same guest run"))
finally:
    shutil.rmtree(work, ignore_errors=True)

width = max(len(r[0]) for r in rows) if rows else 10
print(f"{'figure':<{width}}  {'ratio (median of ' + str(runs) + ')':<60}  anchor")
for name, ratio, anchor in rows:
    print(f"{name:<{width}}  {ratio:<60}  {anchor}")
PY
