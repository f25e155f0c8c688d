# Guest halves of the costs group (busybox ash): every command of the tool run under
# "labhelper calls" on a real mount, for the calls each makes and the memory each
# peaks at; tests/vm/checks-costs.sh judges them. The disk "tools" carries, as a tar
# archive, an empty static C program built by the tool's compiler: the C library's
# own start-up, traced the same way.

# costs_traced ID ARGS...: the tool under the call tracer; ID.calls is its log
costs_traced() {
    local id=$1; shift
    run "$id" labhelper calls "$R/$id.calls" "$TOOL" "$@"
}

# costs_start ID MOUNT DEV EXPECTED TARGET DISK TAIL_OFFSET DISK_BYTES UUID WD: a
# traced start; the tracer returns when the worker has ended too
costs_start() {
    local id=$1; shift
    costs_traced "$id" start "$@"
    cp "${9}/status" "$R/$id.status" 2>/dev/null || gerr "$id: no status file"
}

setup_costs() {
    local i=0
    while [ ! -b "${DISK_mem}2" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    mkdir -p /tmp/costs
    must tar -xf "$DISK_tools" -C /tmp/costs
}
teardown_costs() { :; }

# Every command on disk "main": lock-status, inspect, probe, a shrink to 2 GiB and
# the worker road from there to the lab's target with the lab's images.
g_costs_calls() {
    local P2=${DISK_main}2 mid=524288
    run empty labhelper calls "$R/empty.calls" /tmp/costs/empty
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    costs_traced lock-status lock-status
    costs_traced inspect inspect /mnt/f2fs "$P2"
    costs_traced probe probe /mnt/f2fs "$P2"
    costs_traced shrink shrink /mnt/f2fs "$P2" "$P2_BLOCKS" "$mid"
    WD=/dev/qorin-online-calls
    rm -rf "$WD"; must mkdir "$WD"
    must cp /lab/gpt/old-first /lab/gpt/old-last /lab/gpt/new-first /lab/gpt/new-last "$WD/"
    costs_start start /mnt/f2fs "$P2" "$mid" "$TARGET_BLOCKS" "$DISK_main" "$TAIL_OFFSET" \
        "$DISK_BYTES" "$P2_UUID" "$WD"
    must umount /mnt/f2fs
}

# On disk "mem": inspect, and the worker road with four images of the largest size
# the tool takes (2 MiB): the first and last 2 MiB of the disk, the new ones with
# the lab's new table in their first and last sectors.
g_costs_memory() {
    local disk=$DISK_mem P2=${DISK_mem}2 two=2097152 tail
    tail=$((DISK_BYTES - two))
    run empty labhelper calls "$R/empty.calls" /tmp/costs/empty
    WD=/dev/qorin-online-mem
    rm -rf "$WD"; must mkdir "$WD"
    must dd if="$disk" of="$WD/old-first" bs=1M count=2 2>/dev/null
    must dd if="$disk" of="$WD/old-last" bs=1M skip=$((tail / 1048576)) count=2 2>/dev/null
    must cp "$WD/old-first" "$WD/new-first"
    must cp "$WD/old-last" "$WD/new-last"
    must dd if=/lab/gpt/new-first of="$WD/new-first" conv=notrunc 2>/dev/null
    must dd if=/lab/gpt/new-last of="$WD/new-last" bs=512 seek=$(((two - TAIL_BYTES) / 512)) \
        conv=notrunc 2>/dev/null
    fact image-bytes "$(cat "$WD"/old-first "$WD"/old-last "$WD"/new-first "$WD"/new-last | wc -c)"
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    costs_traced inspect inspect /mnt/f2fs "$P2"
    costs_start start /mnt/f2fs "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS" "$disk" "$tail" \
        "$DISK_BYTES" "$P2_UUID" "$WD"
    must umount /mnt/f2fs
}
