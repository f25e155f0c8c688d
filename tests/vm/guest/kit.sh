# Guest halves of the caller's kit scenarios (busybox ash): examples/shrink-partition
# (/bin/shrink-partition here) driving the whole road on the plain disk and on the
# encrypted device, its refusals, its resume after power cuts and after the states
# that need the kernel's or fsck's help. Host halves: tests/vm/checks-kit.sh.
KIT=/bin/shrink-partition

# kit ID ARGS...: one run of the kit with its output, status and what it left:
# the regions of the disk before and after, partition 2's end by the table and by
# the kernel before and after, the worker directories it made, its calls of the
# tool (when QORIN_TOOL records them). It runs with no sgdisk on its PATH: the
# device it is made for has none. KIT_PART: the partition whose ends are kept
# (default 2).
KIT_PATH=/tmp/kit-path
kit() {
    local id=$1; shift
    regions "$id.before"
    part_ends "$id.before" "$MAIN" "${KIT_PART:-2}"
    ls -d /dev/qorin-online-kit.* > "$R/$id.dirs-before" 2>/dev/null
    fact "$id.disk" "$MAIN"
    without_sgdisk "$KIT_PATH"
    fact "$id.sgdisk-on-path" "$( (PATH=$KIT_PATH; command -v sgdisk) || echo none)"
    TOOL_LOG=$R/$id.tool
    export TOOL_LOG
    run "$id" env PATH="$KIT_PATH" "$KIT" "$@"
    regions "$id"
    part_ends "$id" "$MAIN" "${KIT_PART:-2}"
    ls -d /dev/qorin-online-kit.* > "$R/$id.dirs-after" 2>/dev/null
}

# kit_keep ID: the images of the worker directory the kit made (run with -k)
kit_keep() {
    local d
    d=$(sed -n 's/.*worker [0-9]* started in \(.*\)$/\1/p' "$R/$1.out")
    [ -d "$d" ] || { gerr "$1: no worker directory in the kit's output"; return; }
    mkdir -p "$R/$1.images"
    cp "$d"/old-first "$d"/old-last "$d"/new-first "$d"/new-last "$R/$1.images/"
}

kit_table() { sgdisk -p "$MAIN" > "$R/$1.sgdisk-p" 2>&1; }

# ---- group "kit": refusals, then the whole road, then the same run again

setup_kit() {
    devnames
    fact main-disk "$MAIN"
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    mount_f2fs "$P1" /mnt/other
    # a disk whose backup table was damaged
    must dd if=/dev/urandom of="$DISK_bad" bs=512 seek=$(((TAIL_OFFSET + 4096) / 512)) count=1 \
        conv=notrunc,fsync 2>/dev/null
    # mounted, so that the kit reaches the table (the tool reads it after inspect
    # and probe)
    mount_f2fs "${DISK_bad}2" /mnt/bad nodiscard
    mount_f2fs "${DISK_big}2" /mnt/big nodiscard
    # every kit run of the group keeps its calls of the tool
    recording_tool /tmp/tool-rec
    QORIN_TOOL=/tmp/tool-rec
    export QORIN_TOOL
    fact bad-disk "$DISK_bad"
    fact big-disk "$DISK_big"
}
teardown_kit() {
    ! grep -q ' /mnt/bad ' /proc/mounts || must umount /mnt/bad
    ! grep -q ' /mnt/big ' /proc/mounts || must umount /mnt/big
    ! grep -q ' /mnt/retry ' /proc/mounts || must umount /mnt/retry
    ! grep -q ' /mnt/other ' /proc/mounts || must umount /mnt/other
    ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs
}

g_kit_refusals() {
    local S=$((TARGET_BLOCKS * 4096)) B=$((P2_BLOCKS * 4096))
    sbsnap pre "$P2"
    : > /tmp/not-a-disk
    kit missing-disk /dev/nonexistent 2 /mnt/f2fs "$P2" "$S"
    kit file-disk /tmp/not-a-disk 2 /mnt/f2fs "$P2" "$S"
    kit partition-disk "$P2" 2 /mnt/f2fs "$P2" "$S"
    kit no-partition "$MAIN" 5 /mnt/f2fs "$P2" "$S"
    kit other-partition "$MAIN" 2 /mnt/f2fs "$P1" "$S"
    kit other-mount "$MAIN" 2 /mnt/other "$P2" "$S"
    kit larger "$MAIN" 2 /mnt/f2fs "$P2" $((B + 1073741824))
    kit too-small "$MAIN" 2 /mnt/f2fs "$P2" 1G
    kit bad-size "$MAIN" 2 /mnt/f2fs "$P2" 12X
    kit bad-number "$MAIN" 02 /mnt/f2fs "$P2" "$S"
    kit bad-table "$DISK_bad" 2 /mnt/bad "${DISK_bad}2" "$S"
    kit enlarged "$DISK_big" 2 /mnt/big "${DISK_big}2" "$S"
    kit offset-differs --offset 4096 "$MAIN" 2 /mnt/f2fs "$P2" "$S"
    # a worker's lock held: refused before the table is read, so a half-written
    # table (here the damaged one) is not what the kit talks about
    hold_lock
    kit busy "$MAIN" 2 /mnt/f2fs "$P2" "$S"
    kit busy-bad-table "$DISK_bad" 2 /mnt/bad "${DISK_bad}2" "$S"
    release_lock
    sbsnap post "$P2"
}

# A mount the kernel will not resize although probe passes: the filesystem marked
# as needing fsck (an inode number past its last, see guest/states.sh). The worker
# ends "unchanged", the kit says so with the next step and keeps the worker
# directory; fsck.f2fs -f -y on the unmounted device clears the mark again.
g_kit_unchanged() {
    fact handle "$(labhelper badhandle /mnt/f2fs)"
    sbsnap unchanged.pre "$P2"
    kit unchanged "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
    sbsnap unchanged.post "$P2"
    d=$(sed -n 's/.*worker [0-9]* started in \(.*\)$/\1/p' "$R/unchanged.out")
    [ -n "$d" ] && [ -f "$d/worker.log" ] && echo kept > "$R/unchanged.kept"
    must umount /mnt/f2fs
    run fsck fsck.f2fs -f -y "$P2"
    mount_f2fs "$P2" /mnt/f2fs nodiscard
}

g_kit_road() {
    place_files_above_end "$TARGET_BLOCKS"
    kit_table before
    kit road -k "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
    kit_keep road
    kit_table after
    sbsnap road.post "$P2"
    extents_and_sums_after
}

# the same run again; then one to a section less, the table changed and not booted
g_kit_again() {
    kit again "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
    kit unbooted "$MAIN" 2 /mnt/f2fs "$P2" $(((TARGET_BLOCKS - P2_SECTION) * 4096))
}

# The worker's resize answered with nothing changed, on a disk of its own: ENOSPC
# from the kernel, the free space taken by a file preallocated while the worker is
# held at its resize request; the answers the lab cannot make the kernel give at
# will (EAGAIN) or that the kit's own checks keep from the worker (EBUSY, EINVAL,
# EROFS, EPERM, EACCES, EIO) from a stand-in start: EAGAIN every time and on the
# first two starts, before the real road, which goes on without segment_info.
g_kit_retry() {
    local id n errno hook proc
    MAIN=$DISK_retry; P2=${MAIN}2
    mount_f2fs "$P2" /mnt/retry nodiscard
    cat > /tmp/take-space.sh <<EOF
[ "\$2" = ioctl:0x4008f510-entry#1 ] || exit 0
set -- \$(stat -f -c '%a %S' /mnt/retry)
fallocate -l \$((\$1 * \$2 - 16 * 1048576)) /mnt/retry/taken
echo "taken \$(stat -c %s /mnt/retry/taken)" >> $R/enospc.hook
EOF
    while read -r id n errno hook proc; do
        sbsnap "$id.pre" "$P2"
        if [ "$hook" = - ]; then
            unchanged_tool /tmp/unchanged-tool "$n" "$errno"
            QORIN_TOOL=/tmp/unchanged-tool QORIN_RETRY_PAUSE=0.5 QORIN_F2FS_PROC=$proc \
                kit "$id" "$MAIN" 2 /mnt/retry "$P2" $((TARGET_BLOCKS * 4096))
            fact "$id.starts" "$(cat /tmp/unchanged-tool.count 2>/dev/null)"
        else
            traced_tool /tmp/traced-tool "$R/$id.history" "$hook"
            LAB_TRACE_STOPS=ioctl:0x4008f510-entry QORIN_TOOL=/tmp/traced-tool \
                kit "$id" "$MAIN" 2 /mnt/retry "$P2" $((TARGET_BLOCKS * 4096))
            rm -f /mnt/retry/taken
            sync
        fi
        sbsnap "$id.post" "$P2"
    done <<EOF
eagain-always     99  11   -                    /proc/fs/f2fs
enospc            0   -    /tmp/take-space.sh   /proc/fs/f2fs
ebusy             99  16   -                    /proc/fs/f2fs
einval            99  22   -                    /proc/fs/f2fs
erofs             99  30   -                    /proc/fs/f2fs
eperm             99  1    -                    /proc/fs/f2fs
eacces            99  13   -                    /proc/fs/f2fs
eio               99  5    -                    /proc/fs/f2fs
eagain-then-done  2   11   -                    /nonexistent
EOF
}

# ---- group "kitnew": the next boot, under the new table

setup_kitnew() { devnames; mount_f2fs "$P2" /mnt/f2fs nodiscard; fact p2.size "$(dev_bytes "$P2")"; }
teardown_kitnew() { must umount /mnt/f2fs; }
g_kit_new_table() {
    md5s reboot
    kit again "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
}

# ---- groups "kitcrypt" and "kitcryptnew": the road on the encrypted device

setup_kitcrypt() { crypt_fresh; mount_f2fs "$CDEV" /mnt/f2fs nodiscard; }
teardown_kitcrypt() { crypt_unmap; }
g_kit_crypt_road() {
    place_files_above_end "$TARGET_BLOCKS"
    kit road -k "$MAIN" 2 /mnt/f2fs "$CDEV" $((TARGET_BLOCKS * 4096))
    kit_keep road
    extents_and_sums_after
    must umount /mnt/f2fs
    crypt_fsck after
}
setup_kitcryptnew() { crypt_map; mount_f2fs "$CDEV" /mnt/f2fs nodiscard; }
teardown_kitcryptnew() { crypt_unmap; }
g_kit_crypt_new_table() {
    md5s reboot
    kit again "$MAIN" 2 /mnt/f2fs "$CDEV" $((TARGET_BLOCKS * 4096))
    must umount /mnt/f2fs
    crypt_fsck reboot
}

# ---- groups "kitcut1", "kitcut2": a power cut while the kit's worker shrinks
# (the resize request done) and while it commits (the tail written, not the head)

kit_cut() { # DISK EVENT
    MAIN=$1; P2=${MAIN}2
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    place_files_above_end "$TARGET_BLOCKS"
    cat > /tmp/cut-hook.sh <<EOF
. /lab/lib.sh
. /lab/cuts.sh
[ "\$2" = "$2" ] || exit 0
cut_power $DISK_results
EOF
    # the kit's start runs under the tracer that holds the worker at the event
    traced_tool /tmp/traced-tool "$R/road.history" /tmp/cut-hook.sh
    export LAB_TRACE_STOPS=${2%#*}
    QORIN_TOOL=/tmp/traced-tool kit road "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
    gerr "the power was not cut at $2"
}
setup_kitcut1() { :; }
teardown_kitcut1() { :; }
g_kit_cut_shrinking() { kit_cut "$DISK_k1" ioctl:0x4008f510-exit#1; }
setup_kitcut2() { :; }
teardown_kitcut2() { :; }
g_kit_cut_committing() { kit_cut "$DISK_k2" pwrite64-entry#4; }

# ---- group "kitresume": the same kit run after the boot, on both disks

kit_resume() { # DISK
    MAIN=$1; P2=${MAIN}2
    fact p2.size "$(dev_bytes "$P2")"
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    kit resume "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
    sbsnap resume.post "$P2"
    md5s after
    must umount /mnt/f2fs
}
setup_kitresume() { :; }
teardown_kitresume() { :; }
g_kit_resume_shrinking() { kit_resume "$DISK_k1"; }
g_kit_resume_committing() { kit_resume "$DISK_k2"; }

# ---- group "kitrepair": states of a cut inside the resize (from the crash lab)
# that start alone cannot finish from: unmountable, and superblock copies at two
# sizes

setup_kitrepair() { :; }
teardown_kitrepair() { :; }
g_kit_repair() {
    MAIN=$DISK_u1; P2=${MAIN}2
    mkdir -p /mnt/f2fs
    # without -y and without a terminal to ask on: nothing is done
    dd if="$P2" bs=1M count=64 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1 > "$R/before.p2"
    kit refused "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
    dd if="$P2" bs=1M count=64 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1 > "$R/refused.p2"
    kit repair -y "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
    sbsnap repair.post "$P2"
    grep -q ' /mnt/f2fs ' /proc/mounts && md5s after
    ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs
}
g_kit_split() {
    MAIN=$DISK_s1; P2=${MAIN}2
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    sbsnap split.pre "$P2"
    kit split "$MAIN" 2 /mnt/f2fs "$P2" $((TARGET_BLOCKS * 4096))
    sbsnap split.post "$P2"
    md5s after
    must umount /mnt/f2fs
}
