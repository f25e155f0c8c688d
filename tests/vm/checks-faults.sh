# Host halves of the failing-device scenarios (tests/vm/guest/faults.sh): the exact
# failure line or status history of each fault, the disk and the filesystem as the
# fault leaves them, and the run after the device healed.
# shellcheck shell=bash

SCENARIOS+=(
    fault-foreground:faults
    fault-readback:faults
    fault-postsync:faults
    fault-worker:faults
    fault-worker-readback:faults
    fault-worker-dropped:faults
)
in_selection core fault-foreground fault-readback fault-postsync fault-worker fault-worker-readback fault-worker-dropped
GROUP_DISKS_faults="fa=main.img fb=main.img fc=main.img fd=main.img fe=main.img ff=main.img results="
GROUP_TIMEOUT_faults=400

# hooked ID EVENT: the fault was put in place at EVENT during run ID
hooked() {
    grep -qx "hook $2" "$SR/hooks" 2>/dev/null || bad "$1: the fault was not put in at $2"
}

shrunk_output() { # USED: the report, the announcement, the proof
    printf '%s\nioctl_begin expected=%s target=%s\nresize_verified=OK\nblocks=%s' \
        "$(p2_report "$1")" "$P2_BLOCKS" "$TARGET_BLOCKS" "$TARGET_BLOCKS"
}
t_report() { report "$TARGET_BLOCKS" "$P2_SECTION" $((P2_SECTORS * 512)) "$1" "$P2_UUID"; }

check_fault_foreground() {
    expect_failure rsb read-superblocks 5
    expect_run rsb-healed 0 "$(p2_report "$(used rsb-healed stable)")" ""
    hooked probe "ioctl:0x4008f510-exit#1"
    expect_failure probe probe-readback 5 "$(p2_report "$(used probe)")"
    expect_run probe-healed 0 "$(p2_report "$(used probe-healed stable)")
same_size_probe=OK" ""
    hooked presync "syncfs-entry#1"
    expect_failure presync pre-sync 5 "$(p2_report "$(used presync)")"
    sb_of presync.remounted P2
    expect_run presync-healed 0 "$(shrunk_output "$(used presync-healed)")" ""
}

check_fault_readback() {
    hooked readback "syncfs-exit#2"
    expect_failure readback resize-readback 5 "$(p2_report "$(used readback)")
ioctl_begin expected=$P2_BLOCKS target=$TARGET_BLOCKS"
    expect_run readback-healed 0 "$(t_report "$(used readback-healed stable)")" ""
}

check_fault_postsync() {
    hooked postsync "syncfs-entry#2"
    expect_failure postsync post-sync 5 "$(p2_report "$(used postsync)")
ioctl_begin expected=$P2_BLOCKS target=$TARGET_BLOCKS"
    expect_run postsync-healed 0 "$(t_report "$(used postsync-healed stable)")" ""
}

# fault_case ID EXIT HEAD TAIL BLOCKS PHASE:ERRNO...: one worker run of a fault
# scenario: its status history, the regions and the block count it left
fault_case() {
    local id=$1 code=$2 head=$3 tail=$4 blocks=$5; shift 5
    expect_worker "$id" "$code" "$@"
    regions_are "$id" "$head" "$tail"
    expect_sb "$SR/$id.post.sb" "$blocks" "$P2_SECTION" "$P2_UUID" 0 "after $id"
}

check_fault_worker() {
    local E=$P2_BLOCKS T=$TARGET_BLOCKS
    hooked failed "syncfs-entry#1"
    fault_case failed 1 old old "$E" shrinking:0 failed:5
    fault_case failed-resumed 0 new new "$T" shrinking:0 committing:0 complete:0
    hooked commit-sync "syncfs-entry#1"
    fault_case commit-sync 1 old old "$T" committing:0 recovery:5
    fault_case commit-sync-resumed 0 new new "$T" committing:0 complete:0
    hooked tail-write "syncfs-exit#1"
    fault_case tail-write 1 old old "$T" committing:0 recovery:5
    fault_case tail-write-resumed 0 new new "$T" committing:0 complete:0
    hooked head-write "pwrite64-entry#3"
    fault_case head-write 1 old new "$T" committing:0 recovery:5
    fault_case head-write-resumed 0 new new "$T" committing:0 complete:0
    # the disk acknowledged the tail and kept the old one: the read-back must see that
    hooked tail-dropped "syncfs-exit#1"
    fault_case tail-dropped 1 old old "$T" committing:0 recovery:5
    fault_case tail-dropped-resumed 0 new new "$T" committing:0 complete:0
    fault_case slow 0 new new "$T" committing:0 complete:0
    grep -q '^phase=committing ' "$SR/slow.polled" 2>/dev/null \
        || bad "slow: polling did not see the commit on the slow disk"
}

check_fault_worker_readback() {
    hooked readback "ioctl:0x4008f510-exit#1"
    fault_case readback 1 old old "$TARGET_BLOCKS" shrinking:0 recovery:5
    fault_case readback-resumed 0 new new "$TARGET_BLOCKS" committing:0 complete:0
}

check_fault_worker_dropped() {
    hooked dropped "ioctl:0x4008f510-entry#1"
    fault_case dropped 1 old old "$P2_BLOCKS" shrinking:0 recovery:5
    sb_of dropped.remounted P2
    fault_case dropped-resumed 0 new new "$TARGET_BLOCKS" shrinking:0 committing:0 complete:0
}

# Every disk after the boot: the table the scenario left, fsck clean, the size.
check_boot_faults() {
    local x img table sectors
    local -A scenario_of=([a]=fault-foreground [b]=fault-readback [c]=fault-postsync
                          [d]=fault-worker [e]=fault-worker-readback [f]=fault-worker-dropped)
    check_kernel_log
    for x in a b c d e f; do
        # the disk of a scenario not selected is left as it was made
        [[ " ${members[*]} " == *" ${scenario_of[$x]} "* ]] || continue
        img=$BOOT_DIR/f$x.img table=old sectors=$P2_SECTORS
        [[ $x == [def] ]] && table=new sectors=$NEW_P2_SECTORS
        expect_sb "$img" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" $((P2_START * 512)) "f$x: partition 2"
        fsck_part "$img" "$P1_START" "$P1_SECTORS" "f$x-p1"
        fsck_part "$img" "$P2_START" "$sectors" "f$x-p2"
        expect_table "$img" "$table-first" "$table-last" "f$x"
    done
}
