# Guest halves of the scenarios on states the kernel puts a filesystem in
# (busybox ash): frozen from outside (FIFREEZE, what fsfreeze -f does) while the tool
# shrinks it, thawed from outside (FITHAW) during the kernel's own freeze inside the
# resize, and marked by the kernel as needing fsck. Each group has a disk of its own.

# bg_tool ID ARGS...: the tool in the background; $R/ID.done appears once it has ended
bg_tool() { local id=$1; shift; ( tool "$id" "$@"; : > "$R/$id.done" ) & }
# wait_done ID SECONDS: until the background run ID has ended (0) or time is up (1)
wait_done() {
    local i=0
    while [ ! -e "$R/$1.done" ]; do
        i=$((i + 1)); [ $i -gt $(($2 * 20)) ] && return 1
        sleep 0.05
    done
}
# f2fs_log NAME: the kernel's F2FS lines about partition 2 so far
f2fs_log() { dmesg | grep -a "F2FS-fs (${P2##*/})" > "$R/$1.dmesg"; }

setup_frozen() { devnames; }
teardown_frozen() { :; }

# The shrink asked for while the filesystem is frozen; thawed from outside after 8 s
# if it has not ended by then. Facts: freeze, thaw, thaw-again (errno=N of each
# request), while-frozen (ended or running after 8 s), shrink.used_before; and
# shrink.out-frozen, its standard output by then.
g_freeze_frozen() {
    local B=$P2_BLOCKS T0=$TARGET_BLOCKS
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    place_files_above_end "$T0"
    fact shrink.used_before "$(used_bytes /mnt/f2fs)"
    sbsnap shrink.pre "$P2"
    fact freeze "$(labhelper freeze /mnt/f2fs)"
    bg_tool shrink shrink /mnt/f2fs "$P2" "$B" "$T0"
    if wait_done shrink 8; then fact while-frozen ended; else fact while-frozen running; fi
    # how far it got: the report, and ioctl_begin just before the resize request
    cp "$R/shrink.out" "$R/shrink.out-frozen"
    fact thaw "$(labhelper thaw /mnt/f2fs)"
    wait_done shrink 240 || gerr "the shrink had not ended 240 s after the thaw"
    # whether anything still holds the filesystem frozen after the run
    fact thaw-again "$(labhelper thaw /mnt/f2fs)"
    sbsnap shrink.post "$P2"
    f2fs_log shrink
    extents_and_sums_after
    measured inspect /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    must umount /mnt/f2fs
}

setup_thawed() { devnames; }
teardown_thawed() { :; }

# The shrink while another process asks for a thaw over and over: whenever the
# kernel's freeze inside the resize is one a thaw from outside may end, it ends it.
# Facts: thawloop (thaws=N tries=M).
g_freeze_thaw() {
    local B=$P2_BLOCKS T0=$TARGET_BLOCKS lp
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    place_files_above_end "$T0"
    rm -f /tmp/thaw.stop
    labhelper thawloop /mnt/f2fs /tmp/thaw.stop > "$R/thawloop" &
    lp=$!
    measured shrink /mnt/f2fs "$P2" $TOOL shrink /mnt/f2fs "$P2" "$B" "$T0"
    : > /tmp/thaw.stop
    wait $lp
    fact thawloop "$(cat "$R/thawloop")"
    f2fs_log shrink
    extents_and_sums_after
    measured inspect /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    must umount /mnt/f2fs
}

setup_needfsck() { devnames; fact main-disk "$MAIN"; }
teardown_needfsck() { :; }

# The kernel marks the filesystem as needing fsck when asked for an inode number past
# its last (f2fs_check_nid_range, reached through open_by_handle_at). Then probe,
# shrink and the worker; then the offline repair with Debian's fsck.f2fs and the
# same shrink again. Facts: handle (errno=N), fsck.rc.
g_needs_fsck() {
    local B=$P2_BLOCKS T0=$TARGET_BLOCKS
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    place_files_above_end "$T0"
    fact handle "$(labhelper badhandle /mnt/f2fs)"
    f2fs_log handle
    if ! grep -q 'out-of-range nid' "$R/handle.dmesg"; then
        fact marked no   # the host says why it skips; nothing to try on this kernel
        must umount /mnt/f2fs
        return 0
    fi
    fact marked yes
    measured probe /mnt/f2fs "$P2" $TOOL probe /mnt/f2fs "$P2"
    measured shrink /mnt/f2fs "$P2" $TOOL shrink /mnt/f2fs "$P2" "$B" "$T0"
    workdir needfsck; start_defaults "$WD"
    worker_run worker - start "$D1" "$D2" "$D3" "$D4" "$D5" "$D6" "$D7" "$D8" "$D9"
    f2fs_log flagged
    md5s flagged
    must umount /mnt/f2fs
    fsck.f2fs -f -y "$P2" > "$R/fsck.log" 2>&1
    fact fsck.rc $?
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    measured repaired /mnt/f2fs "$P2" $TOOL shrink /mnt/f2fs "$P2" "$B" "$T0"
    f2fs_log repaired
    extents_and_sums_after
    must umount /mnt/f2fs
}
