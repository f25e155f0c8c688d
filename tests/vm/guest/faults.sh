# Guest halves of the failing-device scenarios (busybox ash). Each scenario has a
# disk of its own (serials fa..ff, copies of main.img). Its filesystem is mounted from
# a device-mapper linear mapping of partition 2 (/dev/mapper/qfs-X) and DISK is a
# linear mapping of the whole disk (/dev/mapper/qdisk-X), so that either table can be
# swapped for a failing or lying one (dm-error, dm-flakey, dm-delay) in the middle of
# a run, with the filesystem mounted. labhelper trace holds the tool at the chosen
# call (LAB_TRACE_STOPS) while a hook swaps the table; "healing" swaps back.

# fault_disk X: map disk fX, mount its filesystem at /mnt/f2fs; sets FD (the disk),
# P2 (the filesystem's mapping) and MAIN (the whole disk's mapping)
fault_disk() {
    eval "FD=\$DISK_f$1"
    FX=$1
    P2=/dev/mapper/qfs-$1
    MAIN=/dev/mapper/qdisk-$1
    labhelper dm create "qfs-$1" "$(fs_table linear)" > /dev/null || gerr "cannot map $FD"
    labhelper dm create "qdisk-$1" "$(disk_table linear)" > /dev/null || gerr "cannot map $FD"
    fact main-disk "$MAIN"
    # superblock snapshots read the medium under the mapping, which fails or lies
    SB_UNDER=$FD SB_UNDER_SKIP=$P2_START
    mount_f2fs "$P2" /mnt/f2fs nodiscard
}

fs_table() { # KIND: the filesystem mapping's table
    case $1 in
        linear) echo "0 $P2_SECTORS linear $FD $P2_START" ;;
        error) echo "0 $P2_SECTORS error" ;;
        error_writes|drop_writes) echo "0 $P2_SECTORS flakey $FD $P2_START 0 1 1 $1" ;;
    esac
}
disk_table() { # KIND: the whole disk mapping's table
    local s=$((DISK_BYTES / 512))
    case $1 in
        linear) echo "0 $s linear $FD 0" ;;
        error_writes|drop_writes) echo "0 $s flakey $FD 0 0 1 1 $1" ;;
        delay) echo "0 $s delay $FD 0 0 $FD 0 150" ;;
    esac
}

# swap fs|disk KIND: put another table under the filesystem or the disk now
swap() {
    case $1 in
        fs) must labhelper dm reload "qfs-$FX" "$(fs_table "$2")" ;;
        disk) must labhelper dm reload "qdisk-$FX" "$(disk_table "$2")" ;;
    esac
}

# remount: unmount (whatever the device did) and mount again from a clean cache
remount() {
    must umount /mnt/f2fs
    echo 3 > /proc/sys/vm/drop_caches
    mount_f2fs "$P2" /mnt/f2fs nodiscard
}

# fault_hook EVENT ACTION...: a hook for labhelper trace that runs ACTION (shell
# text) when the tool is held at EVENT ("syncfs-entry#1", ...), and exports
# LAB_TRACE_STOPS for that event
fault_hook() {
    local event=$1; shift
    HOOK=/tmp/hook-$FX-$$-$(date +%s%N)
    cat > "$HOOK" <<EOF
. /lab/lib.sh
R=$R
[ "\$2" = "$event" ] || exit 0
echo "hook \$2" >> "\$R/hooks"
$*
exit 0
EOF
    export LAB_TRACE_STOPS=${event%#*}
}
no_hook() { unset LAB_TRACE_STOPS; HOOK=-; }

# what a swap under the filesystem as a hook does: dirty the filesystem first, so
# that the next flush has something to write
DIRTY="dd if=/dev/zero of=/mnt/f2fs/dirty-\$\$ bs=4096 count=16 2>/dev/null"
swap_cmd() { echo "labhelper dm reload qfs-$FX \"$(fs_table "$1")\""; }
swap_disk_cmd() { echo "labhelper dm reload qdisk-$FX \"$(disk_table "$1")\""; }

# traced ID CMD...: the tool under labhelper trace with the hook, measured
traced() {
    local id=$1; shift
    measured "$id" /mnt/f2fs "$P2" labhelper trace "$R/$id.history" "$HOOK" $TOOL "$@"
}

# fault_start ID: a start with the disk's operands, followed to its end; the status
# of the run before is removed first, so that each run's polling starts afresh
fault_start() {
    rm -f "$WD/status" "$WD/worker.log"
    road_run "$1" "$HOOK"
}

fault_release() {
    SB_UNDER=
    ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs
    must labhelper dm remove "qfs-$FX"
    must labhelper dm remove "qdisk-$FX"
}

setup_faults() { :; }
teardown_faults() { :; }

# Foreground failures: superblocks unreadable, the probe's read-back, the flush
# before the resize; each healed, then the same command again.
g_fault_foreground() {
    fault_disk a
    no_hook
    swap fs error
    tool rsb inspect /mnt/f2fs "$P2"
    swap fs linear
    measured rsb-healed /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    fault_hook "ioctl:0x4008f510-exit#1" "$(swap_cmd error)"
    traced probe probe /mnt/f2fs "$P2"
    swap fs linear
    no_hook
    measured probe-healed /mnt/f2fs "$P2" $TOOL probe /mnt/f2fs "$P2"
    fault_hook "syncfs-entry#1" "$DIRTY; $(swap_cmd error_writes)"
    traced presync shrink /mnt/f2fs "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS"
    swap fs linear
    remount
    no_hook
    sbsnap presync.remounted "$P2"
    measured presync-healed /mnt/f2fs "$P2" $TOOL shrink /mnt/f2fs "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS"
    fault_release
}

# The device fails after the resize: reading the superblocks back, or the flush
# after the resize.
g_fault_readback() {
    fault_disk b
    fault_hook "syncfs-exit#2" "$(swap_cmd error)"
    traced readback shrink /mnt/f2fs "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS"
    swap fs linear
    no_hook
    measured readback-healed /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    fault_release
}

g_fault_postsync() {
    fault_disk c
    fault_hook "syncfs-entry#2" "$DIRTY; $(swap_cmd error_writes)"
    traced postsync shrink /mnt/f2fs "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS"
    swap fs linear
    remount
    no_hook
    measured postsync-healed /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    fault_release
}

# Worker phases, one after the other on one disk, each healed and resumed: the flush
# before the resize fails ("failed"); then, with the filesystem shrunk and the old
# table put back before each, the commit's flush fails, the tail write fails, the
# head write fails after the tail, the disk drops writes ("recovery" each), and a
# slow disk.
g_fault_worker() {
    fault_disk d
    workdir faults
    fault_hook "syncfs-entry#1" "$DIRTY; $(swap_cmd error_writes)"
    fault_start failed
    swap fs linear
    remount
    no_hook
    fault_start failed-resumed
    for c in commit-sync tail-write head-write tail-dropped slow; do
        put_region head old; put_region tail old
        case $c in
            commit-sync) fault_hook "syncfs-entry#1" "$DIRTY; $(swap_cmd error_writes)" ;;
            tail-write) fault_hook "syncfs-exit#1" "$(swap_disk_cmd error_writes)" ;;
            head-write) fault_hook "pwrite64-entry#3" "$(swap_disk_cmd error_writes)" ;;
            tail-dropped) fault_hook "syncfs-exit#1" "$(swap_disk_cmd drop_writes)" ;;
            slow) no_hook; swap disk delay ;;
        esac
        fault_start "$c"
        no_hook
        swap fs linear
        swap disk linear
        [ "$c" = commit-sync ] && remount
        [ "$c" = slow ] || fault_start "$c-resumed"
    done
    fault_release
}

# The superblocks cannot be read back after the resize request.
g_fault_worker_readback() {
    fault_disk e
    workdir faults
    fault_hook "ioctl:0x4008f510-exit#1" "$(swap_cmd error)"
    fault_start readback
    swap fs linear
    no_hook
    fault_start readback-resumed
    fault_release
}

# The filesystem's device drops the resize's writes: the request succeeds, the
# superblocks read back show the old size. Unmounted while still dropping, so that
# nothing of the kernel's new layout reaches the disk, as after a power cut.
g_fault_worker_dropped() {
    fault_disk f
    workdir faults
    fault_hook "ioctl:0x4008f510-entry#1" "$(swap_cmd drop_writes)"
    fault_start dropped
    no_hook
    must umount /mnt/f2fs
    swap fs linear
    echo 3 > /proc/sys/vm/drop_caches
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    sbsnap dropped.remounted "$P2"
    fault_start dropped-resumed
    fault_release
}
