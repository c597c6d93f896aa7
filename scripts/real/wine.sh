#!/usr/bin/env bash
# The Windows station under Wine: builds it with MinGW-w64 (scripts/windows/build.sh),
# then, in a fresh Wine prefix of its own,
#   - runs the Windows unit tests (the platform-independent ones and the Windows backends'),
#   - checks the version resource, the manifest and the --help note on the journal,
#   - runs `provisor-cli.exe run` on the demo bench and compares its results (rows,
#     counters) and its UTF-16 day log with the Linux station's on the same bench,
#   - runs it again: the port map kept in HKEY_LOCAL_MACHINE\Software\Permafix gives the
#     same rows, and `wine reg query` reads the map back,
#   - gives it the hostile configuration, language, scenario and key-database files and
#     expects the Linux station's clear errors, no crash,
#   - runs provisor.exe, the native window, on the demo bench under Xvfb and checks the
#     screenshot of its end state (build-win/wine-check/window-end.png) and its counters.
# Needs the Linux build in build/ (scripts/test.sh made it). Work files: build-win/wine-check/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

packages=(g++-mingw-w64-x86-64-posix wine wine64 googletest libcli11-dev nlohmann-json3-dev lldb)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
fi

build_start=$SECONDS
nice scripts/windows/build.sh build-win -DPROVISOR_TESTS=ON
echo "wine: Windows build took $((SECONDS - build_start)) s"
cli_exe=build-win/app/cli/provisor-cli.exe
echo "wine: provisor-cli.exe is $(stat -c %s "$cli_exe") bytes"
linux_cli=build/app/cli/provisor-cli
[ -x "$linux_cli" ] || { echo "wine: $linux_cli is missing (build the Linux station first)" >&2; exit 1; }

work=$root/build-win/wine-check
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko prompts in a fresh prefix
unset DISPLAY
wineboot -i >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

failures=0
fail() {
    echo "wine: FAILED: $*" >&2
    failures=$((failures + 1))
}

# --- the unit tests -----------------------------------------------------------------------
# Left out under Windows: cases that make POSIX file kinds Windows has not (FIFOs, symbolic
# links), check POSIX mode bits, name a directory with a backslash in it, run tshark on the
# build machine, expect the Linux program's file name, or walk the source tree by its Linux
# path.
posix_only=LogTest.DirectoryRuleMirroredForSlash:LogTest.NewDayFileIsGroupWritableWhateverTheUmask
posix_only+=:LogTest.DayPathThatIsALinkOrAFifoIsNotWrittenThrough:LogTest.LogDirectoryThatIsALinkIsNotWrittenThrough
posix_only+=:IniLoadTest.FailedLoadKeepsEarlierContentAndEmptyFileEmpties
posix_only+=:Path.ModuleDirIsTheTestExecutablesDirectory:ScenarioTest.FileErrorsNameTheFile
posix_only+=:PcapCaptureTest.AnalyserReadsBackEveryTransferAndTheReset
posix_only+=:PcapCaptureTest.NewCaptureIsGroupWritableAndAHardLinkIsLeftAlone
posix_only+=:MultiLanguageKeys.EveryPromptKeyTheSourcesUseIsInTheTable
for exe in build-win/tests/windows/win_*_tests.exe; do
    name=$(basename "$exe" .exe)
    if wine "$exe" --gtest_brief=1 --gtest_filter="-$posix_only" >"$work/$name.log" 2>&1; then
        echo "wine: $name: $(grep -E '^\[  (PASSED|SKIPPED) ' "$work/$name.log" | tr '\n' ' ')"
    else
        tail -40 "$work/$name.log"
        fail "$name"
    fi
done

# The crash test's dump, in LLDB: the selected thread is the one that crashed (its id as
# the child wrote it), stopped in the function that faulted.
dump=build-win/tests/windows/tool_error.dmp
crashed=$(printf '0x%04x' "$(tr -d '\r\n' <build-win/tests/windows/crash_thread_id.txt)")
lldb -c "$dump" --batch -o "thread list" >"$work/lldb.txt" 2>&1 || true
if ! grep -E "^\* thread #[0-9]+: tid = $crashed, .*CrashHere.*0xc0000005" "$work/lldb.txt" >/dev/null; then
    grep -E 'thread' "$work/lldb.txt" || true
    fail "LLDB does not show thread $crashed crashing in CrashHere"
fi

# --- version, manifest, --help --------------------------------------------------------------
wine "$cli_exe" --help >"$work/help.txt" 2>&1 || true
grep -q "keeps no provisioning journal" "$work/help.txt" || fail "--help does not say the journal is Linux-only"
grep -aq 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$cli_exe" ||
    fail "the manifest does not ask for common controls 6"
grep -aq 'level="asInvoker"' "$cli_exe" || fail "the manifest does not run the program asInvoker"

# --- the demo bench, Linux and Windows side by side ------------------------------------------
make_program_dir() {
    mkdir -p "$1/Log"
    cp data/config.ini "$1/"
    cp -r data/Lang "$1/Lang"
    { yes "demo permanent attributes" || true; } | head -c 1052 >"$1/permanent_attributes.bin"
    { yes "demo attributes certificate" || true; } | head -c 256 >"$1/permanent_attributes_cer.bin"
}
speed=10
scenario=data/demo/demo_bench.json
lin=$work/linux
win=$work/windows
make_program_dir "$lin"
make_program_dir "$win"
cp "$cli_exe" "$win/"

lin_start=$SECONDS
"$linux_cli" run --dir "$lin" --scenario "$scenario" --speed $speed --store "$lin/machine.db" \
    --perm-attr "$lin/permanent_attributes.bin" --perm-attr-cer "$lin/permanent_attributes_cer.bin" \
    --until-idle --json >"$lin/run1.jsonl" 2>"$lin/run1.err" || true
lin_time=$((SECONDS - lin_start))
win_start=$SECONDS
# The program runs from its own directory, as on a station; paths are Windows paths.
(cd "$win" && wine ./provisor-cli.exe run --scenario "Z:$root/$scenario" --speed $speed \
    --perm-attr permanent_attributes.bin --perm-attr-cer permanent_attributes_cer.bin \
    --until-idle --json >run1.jsonl 2>run1.err) || true
win_time=$((SECONDS - win_start))
echo "wine: demo bench at speed $speed: Linux $lin_time s, Windows under Wine $win_time s"

results() {  # the outcome per row and the end counters, in a stable order
    tr -d '\r' <"$1" | grep -E '"event":"(result|end)"' | sort
}
if ! diff <(results "$lin/run1.jsonl") <(results "$win/run1.jsonl") >"$work/results.diff"; then
    cat "$work/results.diff"
    fail "the demo bench's results differ between Linux and Windows"
fi
tr -d '\r' <"$win/run1.jsonl" | grep '"event":"end"' || fail "the Windows run did not end"

# The day logs: UTF-16LE with a BOM, the same records, time stamps ("HH:MM:SS mmm\t") aside.
# Lines are compared as sets: the jobs run on threads of their own, so records of
# different rows interleave as they come. The version in the start record comes from the
# version resource on Windows.
log_text() {
    local file
    file=$(ls "$1"/Log/*.txt | head -1)
    head -c 2 "$file" | od -An -tx1 | tr -d ' \n'
    echo
    tail -c +3 "$file" | iconv -f UTF-16LE -t UTF-8 | grep -q $'\r$' || echo "no CRLF"
    tail -c +3 "$file" | iconv -f UTF-16LE -t UTF-8 |
        sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{3}\t//' | sort
}
if ! diff <(log_text "$lin") <(log_text "$win") >"$work/log.diff"; then
    head -40 "$work/log.diff"
    fail "the day logs differ between Linux and Windows"
fi
tail -c +3 "$(ls "$win"/Log/*.txt | head -1)" | iconv -f UTF-16LE -t UTF-8 |
    grep -q 'Batchline for halvern v1.5.3.0 start run' || fail "the start record lacks v1.5.3.0"

# --- the port map in the registry, across two runs ---------------------------------------------
wine reg query 'HKEY_LOCAL_MACHINE\Software\Permafix' /s >"$work/reg1.txt" 2>&1 || true
grep -q REG_DWORD "$work/reg1.txt" || { cat "$work/reg1.txt"; fail "no REG_DWORD port map under HKLM\\Software\\Permafix"; }
(cd "$win" && wine ./provisor-cli.exe run --scenario "Z:$root/$scenario" --speed $speed \
    --perm-attr permanent_attributes.bin --perm-attr-cer permanent_attributes_cer.bin \
    --until-idle --json >run2.jsonl 2>run2.err) || true
wine reg query 'HKEY_LOCAL_MACHINE\Software\Permafix' /s >"$work/reg2.txt" 2>&1 || true
# Rows by location (a device pulled before its location was read has none: left out).
rows() {
    tr -d '\r' <"$1" | grep '"event":"result"' | grep -v '"location":""' |
        sed -E 's/.*"location":"([^"]*)","row":([0-9]+).*/\1 \2/' | sort -u
}
if ! diff <(rows "$win/run1.jsonl") <(rows "$win/run2.jsonl") >/dev/null; then
    fail "the second run gave devices other rows than the first"
fi
if ! diff <(tr -d '\r' <"$work/reg1.txt" | sort) <(tr -d '\r' <"$work/reg2.txt" | sort) >/dev/null; then
    fail "the port map in the registry changed on the second run"
fi

# --- hostile files: the Linux station's clear errors, no crash ----------------------------------
# Each case prepares a program directory (or a file) and runs the same command on both
# builds; exit codes and messages must match, the directory's path aside.
hostile=$work/hostile
cases=(config-missing config-garbage config-odd-length config-directory language-garbage
       language-missing scenario-not-json scenario-empty scenario-directory kdb-empty
       kdb-short-tag kdb-total-size kdb-directory)
prepare() {  # prepare CASE DIR
    make_program_dir "$2"
    case "$1" in
        config-missing) rm "$2/config.ini" ;;
        config-garbage) head -c 4096 /dev/urandom >"$2/config.ini" ;;
        config-odd-length) head -c 301 data/config.ini >"$2/config.ini" ;;
        config-directory) rm "$2/config.ini" && mkdir "$2/config.ini" ;;
        language-garbage) for f in "$2"/Lang/*; do head -c 999 /dev/urandom >"$f"; done ;;
        language-missing) rm -rf "$2/Lang" ;;
        scenario-not-json) echo '{"devices": [' >"$2/bench.json" ;;
        scenario-empty) : >"$2/bench.json" ;;
        scenario-directory) mkdir "$2/bench.json" ;;
        kdb-empty) : >"$2/keys.kdb" ;;
        # The fuzz seeds start with the harness's mode byte; the file is what follows it.
        kdb-short-tag) tail -c +2 fuzz/corpus/key_file/short_tag >"$2/keys.kdb" ;;
        kdb-total-size) tail -c +2 fuzz/corpus/key_file/total_size.kdb >"$2/keys.kdb" ;;
        kdb-directory) mkdir "$2/keys.kdb" ;;
    esac
}
command_for() {  # command_for CASE: the sub-command and its arguments, paths relative
    case "$1" in
        config-* | language-*) echo "check-config --dir ." ;;
        scenario-*) echo "run --scenario bench.json --until-idle" ;;
        kdb-*) echo "kdb keys.kdb" ;;
    esac
}
for c in "${cases[@]}"; do
    read -r -a args <<<"$(command_for "$c")"
    prepare "$c" "$hostile/linux/$c"
    prepare "$c" "$hostile/windows/$c"
    if [ -f "$hostile/linux/$c/config.ini" ]; then  # the same random bytes on both sides
        cp "$hostile/linux/$c/config.ini" "$hostile/windows/$c/config.ini"
    fi
    if [ "$c" = language-garbage ]; then cp "$hostile/linux/$c"/Lang/* "$hostile/windows/$c/Lang/"; fi
    lin_extra=()
    if [ "${args[0]}" = run ]; then lin_extra=(--store "$hostile/linux/$c/m.db"); fi
    lin_status=0
    (cd "$hostile/linux/$c" && "$root/$linux_cli" "${args[@]}" "${lin_extra[@]}" \
        >out.txt 2>err.txt) || lin_status=$?
    win_status=0
    (cd "$hostile/windows/$c" && wine "$root/$cli_exe" "${args[@]}" >out.txt 2>err.txt) ||
        win_status=$?
    normalise() {
        tr -d '\r' <"$1" | sed -e "s#Z:$hostile/[a-z]*/$c#DIR#g" -e "s#$hostile/[a-z]*/$c#DIR#g"
    }
    if [ "$lin_status" != "$win_status" ] ||
        ! diff <(normalise "$hostile/linux/$c/err.txt") <(normalise "$hostile/windows/$c/err.txt") \
            >"$hostile/$c.diff"; then
        echo "-- $c: Linux exit $lin_status, Windows exit $win_status"
        head -20 "$hostile/$c.diff"
        fail "hostile file $c: the Windows station answers differently"
    elif [ "$win_status" -ge 128 ]; then
        fail "hostile file $c: exit $win_status (a crash)"
    else
        echo "wine: hostile $c: exit $win_status: $(normalise "$hostile/windows/$c/err.txt" | head -1)"
    fi
done

# --- the machine's own USB: the real backends, the exe sizes, the makespan ----------------------
# The pipe backends' and the topology walk's replay tests ran above (win_usb_replay_tests).
# Here the program itself: without --scenario it runs on the machine's USB (the SetupAPI
# walk, the bound-driver pipe layer, device changes from a hidden window), and a machine
# with no loader (Wine has no USB bus here) is an empty run, not a refusal or a crash. Then the demo bench's makespan, the Linux
# station's and the Wine one's side by side (bench/wine_makespan.sh).
windows_usb_and_makespan() {
    local exe status=0
    for exe in build-win/app/cli/provisor-cli.exe build-win/app/gui/provisor.exe; do
        if [ -f "$exe" ]; then echo "wine: $(basename "$exe") is $(stat -c %s "$exe") bytes"; fi
    done
    (cd "$win" && wine ./provisor-cli.exe run --perm-attr permanent_attributes.bin \
        --perm-attr-cer permanent_attributes_cer.bin --until-idle --json \
        >"$work/usb-run.jsonl" 2>"$work/usb-run.err") || status=$?
    if [ "$status" != 0 ] || ! grep -q 'running on USB (device-notify' "$work/usb-run.jsonl" ||
        ! grep -q '"event":"end"' "$work/usb-run.jsonl"; then
        cat "$work/usb-run.jsonl" "$work/usb-run.err"
        fail "provisor-cli.exe run on the machine's own USB: exit $status"
    else
        echo "wine: run on the machine's own USB: $(tr -d '\r' <"$work/usb-run.jsonl" | grep '"event":"end"')"
    fi
    bench/wine_makespan.sh 1 "$speed" || fail "the demo bench's makespan under Wine"
}
windows_usb_and_makespan

# --- the native window: provisor.exe on the demo bench under Xvfb -------------------------------
# Its unit tests need a display (window_win32_tests: the template's controls, the list, the
# messages); then provisor.exe runs the demo bench to its end state, a screenshot of the
# screen is kept (build-win/wine-check/window-end.png) and its rows' colours, read at each
# row's place, and the counters, read from the running window by window_probe.exe, must
# match the Windows command-line run's results above.
check_native_window() {
    local need=() p
    for p in xvfb xauth imagemagick; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
    done
    if [ ${#need[@]} -gt 0 ]; then
        local sudo=""
        if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
        $sudo apt-get update -qq
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${need[@]}"
    fi
    local gui_exe=build-win/app/gui/provisor.exe dir=$work/window shot=$work/window-end.png
    echo "wine: provisor.exe is $(stat -c %s "$gui_exe") bytes"
    grep -aq 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$gui_exe" ||
        fail "provisor.exe's manifest does not ask for common controls 6"

    local display_file=$work/xvfb-display xvfb_pid
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    # The screen goes with the stage, however it ends.
    trap 'wineserver -k >/dev/null 2>&1 || true; kill '"$xvfb_pid"' 2>/dev/null || true' EXIT
    local i
    for i in $(seq 50); do [ -s "$display_file" ] && break; sleep 0.1; done
    local display=":$(cat "$display_file")"
    # A wine server still running from the display-less steps above keeps its desktop
    # without a display, and every window made through it fails: start a fresh one.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true

    if DISPLAY=$display wine build-win/tests/windows/window_win32_tests.exe --gtest_brief=1 \
        >"$work/window_win32_tests.log" 2>&1; then
        echo "wine: window_win32_tests: $(grep -E '^\[  PASSED ' "$work/window_win32_tests.log")"
    else
        tail -40 "$work/window_win32_tests.log"
        fail "window_win32_tests"
    fi

    make_program_dir "$dir"
    cp "$gui_exe" build-win/tests/windows/window_probe.exe "$dir/"
    local started=$SECONDS
    (cd "$dir" && DISPLAY=$display wine ./provisor.exe --scenario "Z:$root/$scenario" \
        --speed $speed --perm-attr permanent_attributes.bin \
        --perm-attr-cer permanent_attributes_cer.bin --start >out.txt 2>err.txt) &
    local gui_pid=$!
    # The end state: the counters stop changing once the bench's timeline is over.
    local expected_end=$(( (62 + speed - 1) / speed + 2 )) state="" last=""
    for i in $(seq 60); do
        sleep 1
        state=$(cd "$dir" && DISPLAY=$display wine ./window_probe.exe 2>/dev/null | tr -d '\r') || state=""
        if [ $((SECONDS - started)) -ge $expected_end ] && [ -n "$state" ] && [ "$state" = "$last" ]; then
            break
        fi
        last=$state
    done
    DISPLAY=$display import -window root "$shot"
    echo "wine: provisor.exe end state after $((SECONDS - started)) s: $(echo "$state" | tr '\n' ' ')"

    # The expected end state: the Windows command-line run's last result per row.
    local expected
    expected=$(tr -d '\r' <"$win/run2.jsonl" | grep '"event":"result"' |
        sed -E 's/.*"row":([0-9]+),"success":(true|false).*/\1 \2/' |
        awk '{last[$1]=$2; if ($1>n) n=$1} END {for (r=1; r<=n; r++) printf "%s", (last[r]=="true" ? "G" : "R")}')
    local run_successes run_failures
    run_successes=$(tr -d '\r' <"$win/run2.jsonl" | grep '"event":"end"' | sed -E 's/.*"successes":([0-9]+).*/\1/')
    run_failures=$(tr -d '\r' <"$win/run2.jsonl" | grep '"event":"end"' | sed -E 's/.*"failures":([0-9]+).*/\1/')
    local counters want
    counters=$(echo "$state" | grep '^counters' | cut -d' ' -f2- | sed -E 's/(^| )0+([0-9])/\1\2/g')
    want="$run_successes $run_failures $((run_successes + run_failures))"
    if [ -z "$run_successes" ] || [ "$counters" != "$want" ]; then
        fail "provisor.exe's counters read '$counters', the run's are '$want'"
    fi
    # Row colours: each line of pixels across the list's rows is a row's line when most of
    # it is pure green 0x00FF00 or pure red 0xFF0000 (text and grid lines are not); each
    # run of such lines at least 4 high is one row.
    local list seen
    list=$(echo "$state" | grep '^list' | cut -d' ' -f2-)
    convert "$shot" "$work/window-end.ppm"
    seen=$(python3 - "$work/window-end.ppm" $list <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
magic, size, depth, pixels = data.split(b"\n", 3)
width, height = map(int, size.split())
left, top, right, bottom = map(int, sys.argv[2:6])
runs = []
for y in range(max(top, 0), min(bottom, height)):
    line = [tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(left, right)]
    kind = "-"
    for colour, name in (((0, 255, 0), "G"), ((255, 0, 0), "R")):
        if line.count(colour) * 2 > len(line):
            kind = name
    if runs and runs[-1][0] == kind:
        runs[-1][1] += 1
    else:
        runs.append([kind, 1])
print("".join(kind for kind, length in runs if kind != "-" and length >= 4))
PY
)
    if [ -z "$expected" ] || [ "$seen" != "$expected" ]; then
        fail "provisor.exe's rows show '$seen', the run's results are '$expected' (see $shot)"
    else
        echo "wine: provisor.exe rows: $seen"
    fi
    # The run is still on: the station is ended from outside.
    kill "$gui_pid" 2>/dev/null || true
    wineserver -k >/dev/null 2>&1 || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
}
check_native_window

echo "wine: $failures failed"
[ "$failures" = 0 ]
