# Guest halves of the lab's scenarios (busybox ash). Each g_NAME runs in a subshell
# with R=/results/NAME; the host half in tests/vm/checks.sh reads what it leaves.
# Facts of the disks (P2_BLOCKS, TARGET_BLOCKS, ...) come from /lab/facts.sh.
# ---- group "checks": one boot, scenarios that leave the filesystems as they were

setup_checks() {
    devnames
    mount_f2fs "$P2" /mnt/f2fs
    mount_f2fs "$P1" /mnt/other
    must mkdir -p /mnt/f2fs/sub/dir
    must dd if=/dev/zero of=/mnt/f2fs/regular.img bs=1M count=1 2>/dev/null
    echo rootfs > /rootfs-file
    sync
}

teardown_checks() {
    must umount /mnt/f2fs
    must umount /mnt/other
}

g_inspect() {
    measured p2 /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    measured p1 /mnt/other "$P1" $TOOL inspect /mnt/other "$P1"
}

g_mount_subdir() {
    measured inspect /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs/sub/dir "$P2"
    measured probe /mnt/f2fs "$P2" $TOOL probe /mnt/f2fs/sub/dir "$P2"
}

# Operands that do not name the mounted filesystem's own device and directory.
g_blockdev_identity() {
    local p
    for p in /mnt/f2fs/regular.img /rootfs-file /dev/null; do
        fact "odirect:$p" "$(labhelper odirect "$p" | sed 's/errno=//')"
    done
    tool other-dev        inspect /mnt/f2fs "$P1"
    tool other-mount      inspect /mnt/other "$P2"
    tool whole-disk       inspect /mnt/f2fs "$MAIN"
    tool f2fs-file        inspect /mnt/f2fs /mnt/f2fs/regular.img
    tool rootfs-file      inspect /mnt/f2fs /rootfs-file
    tool char-dev         inspect /mnt/f2fs /dev/null
    tool missing-dev      inspect /mnt/f2fs /dev/missing
    tool missing-mount    inspect /mnt/missing "$P2"
    tool file-mount       inspect /mnt/f2fs/regular.img "$P2"
    tool rootfs-mount     inspect / "$P2"
    tool tmpfs-mount      inspect /tmp "$P2"
    tool other-dev-probe  probe /mnt/f2fs "$P1"
    tool other-dev-shrink shrink /mnt/f2fs "$P1" "$P2_BLOCKS" "$TARGET_BLOCKS"
    tool other-mnt-shrink shrink /mnt/other "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS"
    sbsnap end-p1 "$P1"
    sbsnap end-p2 "$P2"
}

g_readonly_mount() {
    measured rw /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    must mount -o remount,ro /mnt/f2fs
    grep ' /mnt/f2fs ' /proc/mounts > "$R/ro-mount"
    tool ro-inspect inspect /mnt/f2fs "$P2"
    tool ro-probe   probe /mnt/f2fs "$P2"
    tool ro-shrink  shrink /mnt/f2fs "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS"
    must mount -o remount,rw /mnt/f2fs
    # a read-only view (bind mount) of the writable filesystem
    mkdir -p /mnt/robind
    must mount -o bind /mnt/f2fs /mnt/robind
    must mount -o remount,bind,ro /mnt/robind
    grep ' /mnt/robind ' /proc/mounts > "$R/bind-mount"
    tool bind-inspect inspect /mnt/robind "$P2"
    tool bind-shrink  shrink /mnt/robind "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS"
    must umount /mnt/robind
    measured rw-again /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    sbsnap end "$P2"
}

g_probe() {
    measured p2 /mnt/f2fs "$P2" $TOOL probe /mnt/f2fs "$P2"
    measured p1 /mnt/other "$P1" $TOOL probe /mnt/other "$P1"
}

# The resize request needs CAP_SYS_ADMIN; reading the device needs only access.
g_probe_nonroot() {
    local mode
    mode=$(stat -c %a "$P2")
    fact dev-mode "$mode"
    must chmod 0660 "$P2"
    measured no-access /mnt/f2fs "$P2" labhelper asuser 1000 1000 $TOOL inspect /mnt/f2fs "$P2"
    must chmod 0664 "$P2"
    measured inspect /mnt/f2fs "$P2" labhelper asuser 1000 1000 $TOOL inspect /mnt/f2fs "$P2"
    measured probe /mnt/f2fs "$P2" labhelper asuser 1000 1000 $TOOL probe /mnt/f2fs "$P2"
    must chmod "$mode" "$P2"
}

# Requests that the target rules or the number parser must refuse.
g_shrink_refusals() {
    local B=$P2_BLOCKS S=$P2_SECTION T0=$TARGET_BLOCKS used low wrap
    used=$(used_bytes /mnt/f2fs)
    low=$(( (used + GiB) / 4096 / S * S ))      # the largest section multiple refused
    fact low "$low"
    # 2^64 + B, as a decimal string: a parser that wraps around would read B.
    wrap=$((3709551616 + B))
    wrap="1844674407$(printf %010d "$wrap")"
    fact wrap "$wrap"
    while read -r id e t; do
        [ "$e" = "-" ] && e=""
        [ "$t" = "-" ] && t=""
        [ "$t" = "_T" ] && t=" $T0"
        [ "$t" = "T_" ] && t="$T0 "
        measured "$id" /mnt/f2fs "$P2" $TOOL shrink /mnt/f2fs "$P2" "$e" "$t"
    done <<EOF
expected-below        $((B - S))   $T0
expected-above        $((B + S))   $T0
expected-one          1            $T0
expected-wrapped      $wrap        $T0
expected-leading-zero 0$B          $T0
expected-empty        -            $T0
target-segment-only   $B           $((T0 + 512))
target-unaligned      $B           $((T0 + 1))
target-too-low        $B           $low
target-equal          $B           $B
target-above          $B           $((B + S))
target-zero           $B           0
target-leading-zero   $B           0$T0
target-plus           $B           +$T0
target-space          $B           _T
target-trailing-space $B           T_
target-empty          $B           -
target-hex            $B           $(printf '0x%x' "$T0")
target-suffix         $B           ${T0}k
target-007            $B           007
EOF
    sbsnap end "$P2"
}

# The kernel refuses to resize a filesystem mounted with checkpoint=disable.
g_resize_refused() {
    must umount /mnt/f2fs
    mount_f2fs "$P2" /mnt/f2fs checkpoint=disable
    grep ' /mnt/f2fs ' /proc/mounts > "$R/mount"
    measured shrink /mnt/f2fs "$P2" $TOOL shrink /mnt/f2fs "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS"
    measured probe /mnt/f2fs "$P2" $TOOL probe /mnt/f2fs "$P2"
    must umount /mnt/f2fs
    mount_f2fs "$P2" /mnt/f2fs
    sbsnap end "$P2"
}

# Both superblock copies must agree; the kernel mounts this disk all the same.
g_superblock_mismatch() {
    local d=$DISK_sbm
    mount_f2fs "$d" /mnt/sbm
    tool inspect inspect /mnt/sbm "$d"
    tool probe   probe /mnt/sbm "$d"
    tool shrink  shrink /mnt/sbm "$d" "$SBM_BLOCKS" "$((SBM_BLOCKS - 512))"
    must umount /mnt/sbm
    sbsnap end "$d"
}

# A device that became shorter than the filesystem under it (a loop device whose
# backing file was cut while mounted).
g_geometry() {
    must dd if="$DISK_geo" of=/tmp/geo.img bs=1M 2>/dev/null
    must losetup /dev/loop0 /tmp/geo.img
    mount_f2fs /dev/loop0 /mnt/geo
    measured full /mnt/geo /dev/loop0 $TOOL inspect /mnt/geo /dev/loop0
    must truncate -s $((GEO_BLOCKS * 4096 - 4096)) /tmp/geo.img
    must losetup -c /dev/loop0
    fact short.mapped "$(dev_bytes /dev/loop0)"
    tool short       inspect /mnt/geo /dev/loop0
    tool short-probe probe /mnt/geo /dev/loop0
    must umount /mnt/geo
    must losetup -d /dev/loop0
}

# ---- group "shrink": a fresh disk whose filesystem is shrunk to TARGET_BLOCKS

setup_shrink() { devnames; }
teardown_shrink() { :; }

g_shrink() {
    local B=$P2_BLOCKS T0=$TARGET_BLOCKS
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    grep ' /mnt/f2fs ' /proc/mounts > "$R/mount"
    place_files_above_end "$T0"
    measured shrink /mnt/f2fs "$P2" $TOOL shrink /mnt/f2fs "$P2" "$B" "$T0"
    extents_and_sums_after
    measured inspect /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    tool again shrink /mnt/f2fs "$P2" "$B" "$T0"
    must umount /mnt/f2fs
}
