# Guest halves of the power-cut scenarios inside the kernel's resize (busybox ash).
# lwfill fills the filesystem so that a shrink must move 64 MiB; lwrecord runs the
# worker road with every write to the filesystem's device recorded by the
# device-mapper log-writes target onto the disk "log"; the host rebuilds the device
# as it stood at many points of that log (tests/vm/replay.c), and the lwresumeN boots
# take each rebuilt disk as a fresh boot would: the kernel's view, a mount, the same
# start, followed to its end.

setup_lwfill() { devnames; }
teardown_lwfill() { :; }

g_lw_fill() {
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    place_files_above_end "$TARGET_BLOCKS"
    must umount /mnt/f2fs
}

setup_lwrecord() { devnames; }
teardown_lwrecord() { :; }

g_lw_record() {
    must labhelper dm create qlw "0 $P2_SECTORS log-writes $P2 $DISK_log"
    P2=/dev/mapper/qlw
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    md5s before
    must labhelper dm message qlw "mark road-start"
    workdir lw
    road_run road -
    must labhelper dm message qlw "mark road-end"
    md5s after
    must umount /mnt/f2fs
    must labhelper dm remove qlw
}

# One rebuilt state: disk sN. What the kernel sees, whether it mounts, and the same
# start again when it does.
lw_state() { # N
    eval "MAIN=\$DISK_s$1"
    [ -n "$MAIN" ] || return 0
    P2=${MAIN}2
    R=/results/$LW_SCENARIO/s$1; mkdir -p "$R"
    fact p2.size "$(dev_bytes "$P2")"
    regions boot
    sbsnap boot "$P2"
    mkdir -p /mnt/f2fs
    if ! mount -t f2fs -o nodiscard "$P2" /mnt/f2fs 2> "$R/mount.err"; then
        fact mounted no
        dmesg | grep -a "F2FS-fs (${P2##*/})" | tail -n 5 > "$R/mount.dmesg"
        return 0
    fi
    fact mounted yes
    md5s boot
    tool inspect inspect /mnt/f2fs "$P2"
    workdir "lw$1"
    road_run resume -
    md5s after
    must umount /mnt/f2fs
}

lw_resume() {
    local n=1
    while [ $n -le 12 ]; do lw_state $n; n=$((n + 1)); done
}

lw_n=0
while [ $lw_n -lt 8 ]; do
    lw_n=$((lw_n + 1))
    eval "setup_lwresume$lw_n() { :; }; teardown_lwresume$lw_n() { :; }
g_lw_resume_$lw_n() { LW_SCENARIO=lw-resume-$lw_n; lw_resume; }"
done

# ---- group "lwrepair": the states the kernel would not mount, after the offline
# repair (fsck.f2fs -f -y on the host): mount and the same start again
setup_lwrepair() { :; }
teardown_lwrepair() { :; }
g_lw_repair() { LW_SCENARIO=lw-repair; lw_resume; }
