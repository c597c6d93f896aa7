#!/bin/busybox sh
# /init of the USB test guest: loads the USB modules (two dummy host/device controller
# pairs), then runs the station against loader gadgets, case by case, and prints one line
# per check on the console: "CHECK PASS|FAIL <what>". The host script reads them.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run /tmp /dev/pts /var/lib/provisor
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
while read -r m args; do insmod "/modules/$m" $args || echo "CHECK FAIL insmod $m"; done < /modules/order
mount -t configfs none /sys/kernel/config
mount -t debugfs none /sys/kernel/debug
echo "guest up: $(cat /proc/uptime)"

A=/work
PERM=$A/perm_attr.bin
CER=$A/perm_attr_cer.bin
FAILED=0
check() {  # check <what> <command...>
    what=$1; shift
    if "$@"; then echo "CHECK PASS $what"; else echo "CHECK FAIL $what"; FAILED=1; fi
}
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }
# wait_for FILE PATTERN COUNT SECONDS: until FILE has COUNT lines matching PATTERN.
wait_for() {
    end=$(( $(now_ms) + $4 * 1000 ))
    while [ "$(grep -c "$2" "$1" 2>/dev/null)" -lt "$3" ]; do
        [ "$(now_ms)" -gt "$end" ] && return 1
        sleep 0.1
    done
}
# plug NAME UDC [gadget options...]: a fresh loader gadget; its state goes to /tmp/NAME.
plug() {
    name=$1; udc=$2; shift 2
    rm -rf "/tmp/$name"; mkdir -p "/tmp/$name"
    echo "$(now_ms)" > "/tmp/$name/plugged_ms"
    /usr/bin/provisor-gadget --udc "$udc" --name "$name" --serial "$name" \
        --dump "/tmp/$name" "$@" > "/tmp/$name/log" 2>&1 &
    echo $! > "/tmp/$name/pid"
    wait_for "/tmp/$name/log" "plugged into" 1 10
}
unplug() {
    kill -TERM "$(cat /tmp/$1/pid)" 2>/dev/null
    wait "$(cat /tmp/$1/pid)" 2>/dev/null
    sleep 0.3
}
# The station, with the attribute files loaded; JSON events into /tmp/run-<tag>.json.
start_station() {
    rm -f /var/lib/provisor/store.db
    /usr/bin/provisor-cli run --dir $A/station --json --store /tmp/store-$1.db \
        --perm-attr $PERM --perm-attr-cer $CER --capture /tmp/capture-$1 \
        > /tmp/run-$1.json 2> /tmp/run-$1.err &
    STATION=$!
    wait_for /tmp/run-$1.json '"event":"start"' 1 30
}
stop_station() {  # sets RC to the station's exit code
    kill -INT $STATION
    wait $STATION
    RC=$?
}
# The items the device holds are the files' bytes; the lock item is one byte 1.
items_ok() {
    d=/tmp/$1
    cmp -s $d/item-1-1.bin $PERM && cmp -s $d/item-2-2.bin $CER &&
        [ "$(od -An -tx1 $d/item-2-3.bin | tr -d ' ')" = "01" ] &&
        grep -q "^restarts 1" $d/state.txt
}
results() {  # results RUN LOCATION SUCCESS: how many results of LOCATION with SUCCESS
    grep '"event":"result"' /tmp/run-$1.json | grep "\"location\":\"$2\"" |
        grep -c "\"success\":$3"
}
# The opcode of every command the device received, in order, one line.
opcodes() { cut -d' ' -f1 /tmp/$1/commands.txt | tr '\n' ' '; }

run_cases() {  # run_cases TAG (udevd running or not)
    T=$1
    mkdir -p /tmp/capture-$T
    # A device present at start.
    plug p0 dummy_udc.0
    sleep 1
    start_station $T
    check "$T: device present at start provisioned" wait_for /tmp/run-$T.json '"success":true' 1 60
    check "$T: items byte-exact, restarted" items_ok p0
    check "$T: commands ready, 3 writes, restart" [ "$(opcodes p0)" = "00 26 26 26 ff " ]
    unplug p0

    # Hot-plug, several plug cycles on one port: each a new job.
    for cycle in 1 2 3; do
        plug c$cycle dummy_udc.0
        check "$T: plug cycle $cycle provisioned" wait_for /tmp/run-$T.json '"success":true' $((cycle + 1)) 60
        check "$T: plug cycle $cycle items" items_ok c$cycle
        sed -n "s/.*first command \([0-9]*\) ms after plugging.*/LATENCY $T plug-to-first-command \1 ms/p" /tmp/c$cycle/log
        unplug c$cycle
    done

    # A stalled status: cleared with CLEAR_FEATURE(ENDPOINT_HALT), same wrapper again.
    plug s0 dummy_udc.1 --fault stall_status:26
    check "$T: stalled status retried and provisioned" wait_for /tmp/run-$T.json '"success":true' 5 60
    check "$T: stall: same command resent" [ "$(sed -n 2p /tmp/s0/commands.txt)" = "$(sed -n 3p /tmp/s0/commands.txt)" ]
    check "$T: stall: items byte-exact" items_ok s0
    unplug s0

    # A wrong tag on every attempt of the first write: the job fails.
    plug t0 dummy_udc.1 --fault bad_tag:26:2
    check "$T: wrong tag fails the job" wait_for /tmp/run-$T.json '"success":false' 1 60
    check "$T: wrong tag: two attempts, nothing after" [ "$(opcodes t0)" = "00 26 26 " ]
    unplug t0

    # A device with the loader's ids that never answers: its row fails within 10 s,
    # not after the long bound a vendor write is given.
    plug m0 dummy_udc.1 --fault no_status:00:1000
    start=$(now_ms)
    check "$T: silent device fails within 10 s" wait_for /tmp/run-$T.json '"success":false' 2 10
    echo "INFO $T silent device failed after $(( $(now_ms) - start )) ms"
    unplug m0

    # Two devices on two buses at once.
    plug d0 dummy_udc.0
    plug d1 dummy_udc.1
    check "$T: two buses at once" wait_for /tmp/run-$T.json '"success":true' 7 60
    check "$T: two buses: items on both" items_ok d0
    check "$T: two buses: items on both (2)" items_ok d1
    unplug d0
    unplug d1

    # Pulled in the middle of the job (after the first item).
    start=$(now_ms)
    plug v0 dummy_udc.0 --fault vanish:26:1:1
    check "$T: pulled device fails its job" wait_for /tmp/run-$T.json '"success":false' 3 30
    check "$T: pulled result names its port and cause" sh -c "grep '\"event\":\"result\"' /tmp/run-$T.json | grep '\"success\":false' | grep '\"location\":\"1-1\"' | grep -q '\"cause\":\"device gone\"'"
    echo "INFO $T pulled job ended after $(( $(now_ms) - start )) ms"
    kill -TERM "$(cat /tmp/v0/pid)" 2>/dev/null; wait "$(cat /tmp/v0/pid)" 2>/dev/null

    sleep 1
    check "$T: no usbfs node left open" [ "$(ls -l /proc/$STATION/fd | grep -c /dev/bus/usb)" = 0 ]
    stop_station
    check "$T: exit code 1 (failures)" [ "$RC" = 1 ]
    check "$T: counters 7 ok 3 failed" grep -q '"event":"counters","failure":"00003","success":"00007","total":"00010"' /tmp/run-$T.json
    check "$T: 1-1 successes" [ "$(results $T 1-1 true)" = 5 ]
    check "$T: 2-1 successes" [ "$(results $T 2-1 true)" = 2 ]
    grep -h '"event"' /tmp/run-$T.json | tail -3
    cat /tmp/run-$T.err | head -5
}

run_cases poll

# The same with a udev daemon.
mkdir -p /run/udev
/lib/systemd/systemd-udevd --daemon 2>/dev/null || /usr/lib/systemd/systemd-udevd --daemon
sleep 1
if [ -e /run/udev/control ]; then run_cases udev; else echo "CHECK FAIL udevd did not start"; FAILED=1; fi

# ----- A gadget whose controller is unbound while it is blocked sending -----
# The readiness answer is held back 3 s; the station is killed once the command is in,
# so the answer's write waits for a host that never reads. The gadget is unbound from its
# controller under it, then SIGTERM must end it within 5 s with its FunctionFS unmounted,
# and a new gadget of the same name must start on that controller.
gadget_stop() {
    printf '{"controllers": [{"bus": 1, "ports": 1}], "devices": [{"name": "h0", "port": "1-1", "latency": {"command_ms": 3000}}]}' > /tmp/held.json
    plug h0 dummy_udc.2 --scenario /tmp/held.json
    /usr/bin/provisor-cli run --dir $A/station --json --store /tmp/store-held.db \
        --perm-attr $PERM > /tmp/run-held.json 2>&1 &
    held_station=$!
    check "gadget stop: the command reached the gadget" wait_for /tmp/h0/log "first command" 1 60
    kill -KILL $held_station; wait $held_station 2>/dev/null
    sleep 3.5  # the answer is being written now, and nobody reads it
    echo "INFO gadget stop: blocked in $(cat /proc/$(cat /tmp/h0/pid)/wchan 2>/dev/null)"
    echo "" > /sys/kernel/config/usb_gadget/h0/UDC
    sleep 0.5
    start=$(now_ms)
    kill -TERM "$(cat /tmp/h0/pid)"
    ended=1
    while kill -0 "$(cat /tmp/h0/pid)" 2>/dev/null; do
        [ $(( $(now_ms) - start )) -gt 5000 ] && { ended=0; break; }
        sleep 0.1
    done
    echo "INFO gadget stop: SIGTERM to exit $(( $(now_ms) - start )) ms (ended=$ended)"
    check "gadget stop: SIGTERM ends it within 5 s" [ "$ended" = 1 ]
    check "gadget stop: its FunctionFS is unmounted" sh -c '! grep -q " /dev/ffs-h0 " /proc/mounts'
    if [ "$ended" != 1 ]; then
        echo "INFO gadget stop: still in $(cat /proc/$(cat /tmp/h0/pid)/wchan 2>/dev/null)"
        kill -KILL "$(cat /tmp/h0/pid)" 2>/dev/null
    fi
    check "gadget stop: a new gadget of the same name starts" plug h0 dummy_udc.2
    unplug h0
}
gadget_stop

# ----- Sixteen loaders present at start, one per controller, against one alone -----
# From the station's start to its last result, timed by the guest's clock as the events
# arrive. Every device of the batch must be provisioned.
batch() {  # batch TAG COUNT: prints the milliseconds from start to the COUNT-th result
    tag=$1; count=$2; i=0
    while [ $i -lt $count ]; do plug $tag$i dummy_udc.$i; i=$((i + 1)); done
    sleep 1
    rm -f /tmp/store-$tag.db /tmp/journal.db
    /usr/bin/provisor-cli run --dir $A/station --json --store /tmp/store-$tag.db \
        --perm-attr $PERM --perm-attr-cer $CER 2> /tmp/run-$tag.err |
        while read -r line; do
            read -r up _ < /proc/uptime  # no process per line: the stamps keep up
            echo "$(( ${up%.*}${up#*.} * 10 )) $line"  # seconds and hundredths
        done > /tmp/run-$tag.json &
    wait_for /tmp/run-$tag.json '"event":"start"' 1 60
    STATION=$(pidof provisor-cli)
    wait_for /tmp/run-$tag.json '"event":"result"' $count 120
    started=$(grep '"event":"start"' /tmp/run-$tag.json | cut -d' ' -f1)
    last=$(grep '"event":"result"' /tmp/run-$tag.json | tail -1 | cut -d' ' -f1)
    ok=$(grep '"event":"result"' /tmp/run-$tag.json | grep -c '"success":true')
    # When each row's job began (its first status), and from the first to the last: a
    # station that started its devices one after another would spread them out.
    grep '"event":"row"' /tmp/run-$tag.json | grep -v '"status":""' | awk '
        match($0, /"row":[0-9]+/) { r = substr($0, RSTART + 6, RLENGTH - 6); if (!(r in first)) first[r] = $1 }
        END { n = 0; for (r in first) { if (n == 0 || first[r] < lo) lo = first[r]; if (n == 0 || first[r] > hi) hi = first[r]; n++ }
              print (n ? hi - lo : -1) }' > /tmp/spread-$tag
    kill -INT $STATION; wait $!  # the pipeline only: the gadgets are children too
    i=0
    while [ $i -lt $count ]; do unplug $tag$i; i=$((i + 1)); done
    # Said on the console directly: the caller keeps only the figure.
    [ "$ok" = "$count" ] || echo "CHECK FAIL batch $tag: $ok of $count provisioned" >&2
    [ -n "$started" ] && [ -n "$last" ] || { started=0; last=999999; }
    echo $((last - started))
}
one=$(batch one 1)
sixteen=$(batch all 16)
# A figure for the benchmark table, not a pass mark: the guest has one emulated CPU.
echo "BENCH batch: one device ${one} ms, sixteen devices ${sixteen} ms; the sixteen jobs began within $(cat /tmp/spread-all) ms"

# Host CPU per provisioning exchange: the kernel's USB stack against the simulated loader.
if [ -x /usr/bin/bench_usb ]; then
    plug b0 dummy_udc.0
    sleep 2
    PROVISOR_BENCH_USB_DEVICE=1-1 /usr/bin/bench_usb --benchmark_min_time=2 2>&1 |
        grep -E '^BM_' | sed 's/^/BENCH /'
    unplug b0
fi

echo "GUEST DONE failed=$FAILED"
poweroff -f
