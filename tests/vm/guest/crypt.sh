# Guest halves of the encrypted-device scenarios (busybox ash): the filesystem lives
# in a dm-crypt mapping that starts CRYPT_OFFSET_SECTORS into partition 2 of the disk
# "crypt", as on a device with a LUKS2 header before the data. BLOCKDEV is the
# mapping, DISK the whole disk. The mapping is set up with labhelper's device-mapper
# calls and the filesystem made inside it with Debian's mkfs.f2fs.
CRYPT_NAME=qcrypt
CDEV=/dev/mapper/$CRYPT_NAME
# A fixed key for the lab's throwaway disks (aes-xts-plain64, 512 bits).
CRYPT_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f

# crypt_map: map partition 2 (PART2) of the crypt disk, whatever size the table
# gives it now; P2, the filesystem's device as the lab's helpers name it, is the
# mapping.
crypt_map() {
    local sectors
    MAIN=$DISK_crypt
    PART2=${MAIN}2
    P2=$CDEV
    fact main-disk "$MAIN"
    sectors=$(($(cat "/sys/class/block/${PART2##*/}/size") - CRYPT_OFFSET_SECTORS))
    fact crypt-sectors "$sectors"
    fact p2.size "$(dev_bytes "$PART2")"
    labhelper dm create "$CRYPT_NAME" \
        "0 $sectors crypt aes-xts-plain64 $CRYPT_KEY 0 $PART2 $CRYPT_OFFSET_SECTORS" \
        > "$R/dm-create.out" 2>&1 || gerr "cannot map $PART2: $(cat "$R/dm-create.out")"
    labhelper dm table "$CRYPT_NAME" | sed "s/$CRYPT_KEY/KEY/" > "$R/dm-table"
}

# crypt_fresh: map and make the filesystem (2-segment sections, as on the plain disk)
crypt_fresh() {
    crypt_map
    mkfs.f2fs -f -l data -s 2 "$CDEV" > "$R/mkfs.out" 2>&1 || gerr "mkfs.f2fs failed: $(tail -n1 "$R/mkfs.out")"
    sbsnap made "$CDEV"
    fact crypt-bytes "$(dev_bytes "$CDEV")"
}

# crypt_fsck ID: fsck.f2fs -f on the unmounted mapping
crypt_fsck() { fsck_dev "$1" "$CDEV"; }

crypt_unmap() {
    ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs
    must labhelper dm remove "$CRYPT_NAME"
}

# ---- group "crypt": inspect, probe, identity and the foreground shrink

setup_crypt() {
    crypt_fresh
    mount_f2fs "$CDEV" /mnt/f2fs nodiscard
}
teardown_crypt() { crypt_unmap; }

g_crypt_inspect() {
    measured inspect /mnt/f2fs "$CDEV" $TOOL inspect /mnt/f2fs "$CDEV"
    measured probe /mnt/f2fs "$CDEV" $TOOL probe /mnt/f2fs "$CDEV"
    # the device under the mapping is not the mounted one
    tool partition inspect /mnt/f2fs "$PART2"
    tool whole-disk inspect /mnt/f2fs "$MAIN"
    sbsnap end "$CDEV"
}

g_crypt_shrink() {
    local B T0=$TARGET_BLOCKS
    B=$(($(dev_bytes "$CDEV") / 4096 / 1024 * 1024))
    place_files_above_end "$T0"
    measured shrink /mnt/f2fs "$CDEV" $TOOL shrink /mnt/f2fs "$CDEV" "$B" "$T0"
    extents_and_sums_after
    measured inspect /mnt/f2fs "$CDEV" $TOOL inspect /mnt/f2fs "$CDEV"
    must umount /mnt/f2fs
    sbsnap after "$CDEV"
    crypt_fsck after
}

# ---- group "cryptroad": the worker road on the encrypted device

setup_cryptroad() {
    crypt_fresh
    mount_f2fs "$CDEV" /mnt/f2fs nodiscard
}
teardown_cryptroad() { crypt_unmap; }

g_crypt_road() {
    local B S U T0 disk_bytes tail_offset
    place_files_above_end "$TARGET_BLOCKS"
    road_figures "$CDEV"
    WD=${WD_PREFIX}crypt
    rm -rf "$WD"; mkdir "$WD"
    cp /lab/gpt/old-first /lab/gpt/old-last "$WD/"
    cp /lab/gpt/crypt-new-first "$WD/new-first"
    cp /lab/gpt/crypt-new-last "$WD/new-last"
    worker_run road - start /mnt/f2fs "$CDEV" "$B" "$T0" "$MAIN" "$tail_offset" \
        "$disk_bytes" "$U" "$WD"
    extents_and_sums_after
    must umount /mnt/f2fs
    crypt_fsck after
}

# ---- group "cryptnew": a second boot under the new table

setup_cryptnew() {
    crypt_map
    mount_f2fs "$CDEV" /mnt/f2fs nodiscard
}
teardown_cryptnew() { crypt_unmap; }

g_crypt_new_table() {
    grep ' /mnt/f2fs ' /proc/mounts > "$R/mount"
    md5s reboot
    measured inspect /mnt/f2fs "$CDEV" $TOOL inspect /mnt/f2fs "$CDEV"
    regions table
    must umount /mnt/f2fs
    crypt_fsck reboot
}
