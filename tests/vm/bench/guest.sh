# Guest half of scripts/bench (busybox ash), packed as /lab/bench.sh into the bench's
# initramfs only. Group "bench": scenario bench-fill fills the filesystem on disk
# "bench" once; bench-run measures one repetition on disks that are copies of it.
# The figures (BENCH_*) come from the bench's own facts.sh; what is measured goes to
# /results/NAME and is worked out on the host by scripts/bench.
BENCH_MNT=/mnt/bench

setup_bench() { :; }
teardown_bench() { ! grep -q " $BENCH_MNT " /proc/mounts || umount "$BENCH_MNT"; }

# bench_part SERIAL: PART, partition 1 of that disk, once its node is there
bench_part() {
    local i=0
    eval "BDISK=\$DISK_$1"
    PART=${BDISK}1
    while [ ! -b "$PART" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -b "$PART" ] || gerr "no partition 1 on disk $1"
}

# The filesystem filled up to the new end and beyond, then the fill deleted: 16
# files of 64 MiB lie above the new end for the shrinks to move.
g_bench_fill() {
    local i=0 end first k
    bench_part bench
    mount_f2fs "$PART" "$BENCH_MNT"
    while [ $i -lt 64 ]; do
        must dd if=/dev/zero of="$BENCH_MNT/fill$i" bs=1M count=256 conv=fsync 2>/dev/null
        set -- $(labhelper extents "$BENCH_MNT/fill$i")
        end=${3#end=}
        i=$((i + 1))
        [ "$end" -gt $((BENCH_TARGET * 4096 + 16 * 1048576)) ] && break
    done
    fact fill-files "$i"
    for k in $(seq 0 15); do
        must dd if=/dev/zero of="$BENCH_MNT/keep$k" bs=1M count=64 conv=fsync 2>/dev/null
        set -- $(labhelper extents "$BENCH_MNT/keep$k")
        first=${2#first=}
        fact "keep$k.first" "$first"
    done
    must rm "$BENCH_MNT"/fill*
    sync
    fact used "$(used_bytes "$BENCH_MNT")"
    must umount "$BENCH_MNT"
}

# bench_mount SERIAL MIB: the disk's filesystem mounted, with MIB MiB of the kept
# files left above the new end
bench_mount() {
    local k
    bench_part "$1"
    mount_f2fs "$PART" "$BENCH_MNT" nodiscard
    for k in $(seq $(($2 / 64)) 15); do rm -f "$BENCH_MNT/keep$k"; done
    sync
}

# bench_blocks ID: the block count the tool reads back now (fact ID.blocks)
bench_blocks() { fact "$1.blocks" "$($TOOL inspect "$BENCH_MNT" "$PART" | sed -n 's/^blocks=//p')"; }

writer_start() { # ID
    labhelper writer "$BENCH_MNT/writer.$1" "$R/$1.writes" > "/tmp/writer.$1" 2>&1 &
    WPID=$!
    wait_for_line "/tmp/writer.$1" writing 60 || gerr "$1: the writer did not start"
}
writer_stop() { kill -TERM "$WPID"; wait "$WPID" || gerr "writer ended with status $?"; }

# bench_timed ID PROG ARGS...: PROG under labhelper clock; ID.clock, ID.out, ID.rc
bench_timed() {
    local id=$1; shift
    labhelper clock "$@" > "$R/$id.out" 2> "$R/$id.err" < /dev/null
    echo $? > "$R/$id.rc"
    grep '^begin=' "$R/$id.out" > "$R/$id.clock"
}

bench_workdir() { # NAME
    WD=/dev/qorin-online-$1
    rm -rf "$WD"
    mkdir "$WD" && cp /lab/gpt/old-first /lab/gpt/old-last /lab/gpt/new-first \
        /lab/gpt/new-last "$WD/" || gerr "cannot make $WD"
}

# The three roads, each with the writer running beside it (one second before and
# after). The offline road stops the writer for unmount, resize.f2fs and mount.
road_shrink() { # ID SERIAL MIB
    bench_mount "$2" "$3"
    writer_start "$1"
    sleep 1
    bench_timed "$1" "$TOOL" shrink "$BENCH_MNT" "$PART" "$BENCH_BLOCKS" "$BENCH_TARGET"
    sleep 1
    writer_stop
    bench_blocks "$1"
    must umount "$BENCH_MNT"
}
road_worker() {
    bench_mount "$2" "$3"
    bench_workdir "$1"
    writer_start "$1"
    sleep 1
    bench_timed "$1" "$TOOL" start "$BENCH_MNT" "$PART" "$BENCH_BLOCKS" "$BENCH_TARGET" \
        "$BDISK" "$BENCH_TAIL_OFFSET" "$BENCH_DISK_BYTES" "$BENCH_UUID" "$WD"
    sleep 1
    writer_stop
    cp "$WD/status" "$R/$1.status" 2>/dev/null || gerr "$1: no status"
    bench_blocks "$1"
    must umount "$BENCH_MNT"
}
road_offline() {
    bench_mount "$2" "$3"
    writer_start "$1.a"
    sleep 1
    writer_stop
    fact "$1.umount" "$(labhelper now)"
    must umount "$BENCH_MNT"
    fact "$1.resize" "$(labhelper now)"
    resize.f2fs -s -t $((BENCH_TARGET * 8)) "$PART" > "$R/$1.resize.log" 2>&1
    echo $? > "$R/$1.rc"
    fact "$1.mount" "$(labhelper now)"
    mount_f2fs "$PART" "$BENCH_MNT" nodiscard
    fact "$1.mounted" "$(labhelper now)"
    writer_start "$1.b"
    sleep 1
    writer_stop
    bench_blocks "$1"
    must umount "$BENCH_MNT"
}

# The tool's own work against the same kernel calls made by hand, without a writer.
own_worker() { # ID SERIAL MIB
    bench_mount "$2" "$3"
    bench_workdir "$1"
    bench_timed "$1" "$TOOL" start "$BENCH_MNT" "$PART" "$BENCH_BLOCKS" "$BENCH_TARGET" \
        "$BDISK" "$BENCH_TAIL_OFFSET" "$BENCH_DISK_BYTES" "$BENCH_UUID" "$WD"
    cp "$WD/status" "$R/$1.status" 2>/dev/null || gerr "$1: no status"
    bench_blocks "$1"
    must umount "$BENCH_MNT"
}
bare_worker() {
    bench_mount "$2" "$3"
    bench_timed "$1" /bin/labhelper bare-worker "$BENCH_MNT" "$PART" "$BDISK" "$BENCH_TARGET" \
        "$BENCH_TAIL_OFFSET" /lab/gpt/new-first /lab/gpt/new-last
    bench_blocks "$1"
    must umount "$BENCH_MNT"
}
own_shrink() {
    bench_mount "$2" "$3"
    bench_timed "$1" "$TOOL" shrink "$BENCH_MNT" "$PART" "$BENCH_BLOCKS" "$BENCH_TARGET"
    bench_blocks "$1"
    must umount "$BENCH_MNT"
}
bare_shrink() {
    bench_mount "$2" "$3"
    bench_timed "$1" /bin/labhelper bare-shrink "$BENCH_MNT" "$PART" "$BENCH_TARGET"
    bench_blocks "$1"
    must umount "$BENCH_MNT"
}

# rotate N WORDS...: the words rotated left by N
rotate() {
    local n=$1 i; shift
    i=0
    while [ $i -lt $((n % $#)) ]; do set -- "$@" "$1"; shift; i=$((i + 1)); done
    echo "$@"
}

# One repetition: every road on every size, and the own-work pairs, in an order
# that turns with the repetition's number (bench.rep= on the kernel command line).
g_bench_run() {
    local rep size road pair
    rep=$(sed -n 's/.*bench\.rep=\([0-9]*\).*/\1/p' /proc/cmdline)
    fact rep "$rep"
    for size in $BENCH_SIZES; do
        for road in $(rotate "$rep" shrink worker offline); do
            "road_$road" "$road$size" "$road$size" "$size"
        done
    done
    for pair in $(rotate "$rep" own_worker bare_worker) $(rotate "$rep" own_shrink bare_shrink); do
        "$pair" "$pair" "$(echo "$pair" | tr -d _)" "$BENCH_OWN_MIB"
    done
}
