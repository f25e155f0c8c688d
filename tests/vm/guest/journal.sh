# Guest halves of the journal scenarios (host halves: tests/vm/checks-journal.sh): a
# fresh filesystem shrunk to the least target the headroom rule accepts, below half
# its size, where mkfs put the current segments. 5.10 moves them out of the range it
# removes but keeps their SIT journal entries, which the next mount refuses.
# Disks: js2 and js1 (3 GiB, made here with 2 and 1 segments per section), jk (a GPT
# disk whose partition 1 is 3 GiB, for the caller's kit), data.

# the partition nodes of the kit's disks appear after the disks themselves
wait_for_partitions() {
    local d i
    for d in "$DISK_jk" "$DISK_jd"; do
        i=0
        while [ ! -b "${d}1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        [ -b "${d}1" ] || gerr "no partition 1 on $d"
    done
}
unmount_f2fs() { ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs; }
setup_journal() { wait_for_partitions; }
teardown_journal() { unmount_f2fs; }
setup_journalnew() { wait_for_partitions; mkdir -p /mnt/f2fs; }
teardown_journalnew() { teardown_journal; }

# journal_mount ID DEV: a fresh mount of DEV at /mnt/f2fs, its status and the kernel's
# F2FS lines (ID.mount.rc, ID.mount.err, ID.kernel)
journal_mount() {
    dmesg -c > /dev/null
    mkdir -p /mnt/f2fs
    mount -t f2fs -o nodiscard "$2" /mnt/f2fs 2> "$R/$1.mount.err"
    echo $? > "$R/$1.mount.rc"
    dmesg | grep -i f2fs > "$R/$1.kernel"
}

# The foreground shrink of a fresh filesystem with 4 MiB of data; then a fresh mount,
# and where it is refused the offline repair and a mount after it.
g_journal_shrink() {
    local id dev segs S B T0
    for id in js2 js1; do
        eval "dev=\$DISK_$id"
        segs=${id#js}
        must mkfs.f2fs -f -s "$segs" "$dev" > "$R/$id.mkfs" 2>&1
        mount_f2fs "$dev" /mnt/f2fs nodiscard
        must dd if="$DISK_data" of=/mnt/f2fs/keep0 bs=1M count=4 conv=fsync 2>/dev/null
        sync
        (cd /mnt/f2fs && md5sum keep0) > "$R/$id.before.md5"
        tool "$id.inspect" inspect /mnt/f2fs "$dev"
        B=$(sed -n 's/^blocks=//p' "$R/$id.inspect.out")
        S=$(sed -n 's/^section_blocks=//p' "$R/$id.inspect.out")
        T0=$(least_target /mnt/f2fs "$S")
        fact "$id.used" "$(used_bytes /mnt/f2fs)"
        fact "$id.target" "$T0"
        sbsnap "$id.pre" "$dev"
        tool "$id.shrink" shrink /mnt/f2fs "$dev" "$B" "$T0"
        sbsnap "$id.post" "$dev"
        must umount /mnt/f2fs
        journal_mount "$id" "$dev"
        if [ "$(cat "$R/$id.mount.rc")" != 0 ]; then
            run "$id.fsck" fsck.f2fs -f -y "$dev"
            journal_mount "$id.fscked" "$dev"
            if [ "$(cat "$R/$id.fscked.mount.rc")" != 0 ]; then
                # the rebuild the documentation gives: offline, one section down and back
                run "$id.resize1" resize.f2fs -s -t $(((T0 - S) * 8)) "$dev"
                run "$id.resize2" resize.f2fs -s -t $((T0 * 8)) "$dev"
                journal_mount "$id.repaired" "$dev"
            fi
        fi
        (cd /mnt/f2fs && md5sum keep0) > "$R/$id.after.md5"
        tool "$id.again" inspect /mnt/f2fs "$dev"
        unmount_f2fs
    done
}

# The caller's kit on partition 1 of jk (a fresh filesystem, 4 MiB of data at the
# front) and of jd (8 files above the new end, which the shrink moves): the least
# target, and on jk the same kit again while the filesystem is still mounted.
g_journal_kit() {
    local id S T0 P
    for id in jk jd; do
        eval "P=\${DISK_$id}1"
        must mkfs.f2fs -f -s 2 "$P" > "$R/$id.mkfs" 2>&1
        mount_f2fs "$P" /mnt/f2fs nodiscard
        tool "$id.inspect" inspect /mnt/f2fs "$P"
        S=$(sed -n 's/^section_blocks=//p' "$R/$id.inspect.out")
        if [ $id = jd ]; then
            # the 64 MiB of files raise the least target by 16384 blocks
            place_files_above_end $(($(least_target /mnt/f2fs "$S") + 16384))
            mv "$R/extents.before" "$R/$id.extents.before"
            mv "$R/before.md5" "$R/$id.before.md5"
        else
            must dd if="$DISK_data" of=/mnt/f2fs/keep0 bs=1M count=4 conv=fsync 2>/dev/null
            sync
            md5s "$id.before"
        fi
        T0=$(least_target /mnt/f2fs "$S")
        fact "$id.target" "$T0"
        run "$id.kit" /bin/shrink-partition -y "$(eval echo "\$DISK_$id")" 1 /mnt/f2fs "$P" \
            $((T0 * 4096))
        [ $id = jk ] && run "$id.kit2" /bin/shrink-partition -y "$(eval echo "\$DISK_$id")" 1 \
            /mnt/f2fs "$P" $((T0 * 4096))
        md5s "$id.kit"
        must umount /mnt/f2fs
        journal_mount "$id.kit" "$P"
        unmount_f2fs
    done
}

# The next boot: the same kit again, before anything else mounted the filesystem,
# with the size the first run asked for (the filesystem has it either way).
g_journal_kit_again() {
    local id P low high
    for id in jk jd; do
        eval "P=\${DISK_$id}1"
        fact "$id.sectors" "$(cat "/sys/class/block/${P##*/}/size")"
        set -- $(dd if="$P" bs=4 skip=265 count=2 2>/dev/null | od -An -t u4)
        low=$1 high=$2
        run "$id.again" /bin/shrink-partition -y "$(eval echo "\$DISK_$id")" 1 /mnt/f2fs "$P" \
            $(((high * 4294967296 + low) * 4096))
        md5s "$id.again"
        unmount_f2fs
    done
}
