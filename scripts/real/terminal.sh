#!/usr/bin/env bash
# Real part: `provisor-cli run`'s live table in a real terminal (tmux). The demo bench runs
# in a 100x30 pane, which is made too small and then large again in the middle of the run;
# at the end the captured screen must hold the 16 rows with the statuses, colours and
# counters that the same run's --json stream ends with. An 80-column pane must hold the
# table too, and a pane too small for it must get the plain stream instead.
#
#   scripts/real/terminal.sh           # PROVISOR_TERMINAL_SPEED=8 sets the bench's speed
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. "$root/scripts/real/stage_common.bash"

need_packages tmux python3 cmake ninja-build
build_cli

work=$(mktemp -d /tmp/provisor-terminal-XXXXXX)
sock=$work/tmux.sock
cleanup() {
    tmux -S "$sock" kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
[ -n "${PROVISOR_KEEP:-}" ] && trap - EXIT
fail() {
    echo "terminal stage: FAILED: $*"
    exit 1
}
speed=${PROVISOR_TERMINAL_SPEED:-8}
head -c 1052 /dev/urandom >"$work/pa.bin"
head -c 256 /dev/urandom >"$work/cer.bin"
mkdir -p "$work/prog"
cp data/config.ini "$work/prog/"
cp -r data/Lang "$work/prog/Lang"
run_args() {  # the store directory
    mkdir -p "$1"
    echo "--until-idle --speed $speed --dir $work/prog --store $1/machine.db --perm-attr $work/pa.bin --perm-attr-cer $work/cer.bin --scenario $root/data/demo/demo_bench.json"
}

# The stream of the same run, for the expected end state.
# shellcheck disable=SC2046
"$cli" run --json $(run_args "$work/json") >"$work/stream.jsonl" 2>/dev/null || true

# A pane of the given size runs the bench; the screen is captured once it has ended.
pane() {  # name columns rows [resize steps...]
    local name=$1 cols=$2 rows=$3
    shift 3
    tmux -S "$sock" new-session -d -s "$name" -x "$cols" -y "$rows" \
        "TERM=xterm-256color $cli run $(run_args "$work/$name"); echo RUN-ENDED; sleep 60"
    tmux -S "$sock" set-option -t "$name" window-size manual >/dev/null
    for step in "$@"; do
        sleep "${step%%:*}"
        tmux -S "$sock" resize-window -t "$name" -x "$cols" -y "${step##*:}"
    done
    for _ in $(seq 600); do
        tmux -S "$sock" capture-pane -p -t "$name" -S - | grep -q RUN-ENDED && break
        sleep 0.1
    done
    # The whole history: the shell's lines after the run may scroll the table up.
    tmux -S "$sock" capture-pane -p -e -t "$name" -S - >"$work/$name.screen"
    tmux -S "$sock" capture-pane -p -t "$name" -S - >"$work/$name.text"
    grep -q RUN-ENDED "$work/$name.text" || fail "$name: the run did not end"
}

pane wide 100 30 1:15 2:30
pane narrow 80 24
pane small 80 15

python3 - "$work" <<'PY' || fail "the screens differ from the stream (see above)"
import json, re, sys
work = sys.argv[1]
status, colour, counters = {}, {}, None
for line in open(f"{work}/stream.jsonl"):
    e = json.loads(line)
    if e["event"] == "row":
        if e["status"] == "":
            colour[e["row"]] = None  # the window clears a row's colour with its status
        status[e["row"]] = (e["location"], e["status"])
    elif e["event"] == "result":
        colour[e["row"]] = "42" if e["success"] else "41"
    elif e["event"] == "counters":
        counters = e
ok = True
bg = None
def background_at_start(line):
    """The background of the line's first character; tmux writes a colour only where it
    changes, so the state carries over from the lines before."""
    global bg
    first = None
    pos = 0
    for m in re.finditer(r"\x1b\[([0-9;]*)m", line):
        if first is None and m.start() > pos:
            first = bg
        for code in (m.group(1) or "0").split(";"):
            if code in ("0", "49", ""):
                bg = None
            elif code in ("41", "42"):
                bg = code
        pos = m.end()
    return bg if first is None else first
def bad(why):
    global ok
    ok = False
    print("terminal check:", why)
for name, width in (("wide", 100), ("narrow", 80)):
    screen = open(f"{work}/{name}.screen").read().split("\n")
    plain = [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in screen]
    tops = [i for i, l in enumerate(plain) if re.match(r"success \d+  failure", l)]
    if not tops:
        bad(f"{name}: no table on the screen")
        continue
    screen, plain = screen[tops[-1]:], plain[tops[-1]:]
    head = plain[0]
    want = (f"success {counters['success']}  failure {counters['failure']}  "
            f"total {counters['total']}  unconfirmed {counters['unconfirmed']}")
    if not head.startswith(want):
        bad(f"{name}: counters line {head!r}, stream ends with {want!r}")
    for row in range(1, 17):
        line, text = screen[row + 1], plain[row + 1]
        if len(text.rstrip()) > width:
            bad(f"{name}: row {row} wider than {width}")
        loc, st = status.get(row, ("", ""))
        expect = f"{row:2d}  {loc:<12.12} {st}"[:width].rstrip()
        if text.rstrip() != expect:
            bad(f"{name}: row {row} is {text.rstrip()!r}, stream ends with {expect!r}")
        c = colour.get(row)
        has = background_at_start(line)
        if has != c:
            bad(f"{name}: row {row} colour {has}, stream ends with {c}")
small = open(f"{work}/small.text").read()
if not re.search(r"^row  1 ", small, re.M) or re.search(r"^success \d+  failure", small, re.M):
    bad("small: a pane too small for the table did not get the stream")
wide = open(f"{work}/wide.text").read()
sys.exit(0 if ok else 1)
PY
echo "terminal stage: passed"
