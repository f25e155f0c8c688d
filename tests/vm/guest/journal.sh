# Guest halves of the journal scenarios (host halves: tests/vm/checks-journal.sh), one
# run per row of /lab/tables/journal.table: the same steps on every kernel; what they
# must show, with the resize's SIT journal fix and without it, is the host's.
# Disks: js2 and js1 (3 GiB, the filesystem on the whole disk), jk, jd and jc (GPT
# disks whose partition 1 is 3 GiB, for the caller's kit), data.
JOURNAL_TABLE=/lab/tables/journal.table
JOURNAL_CRYPT=qjournal

# journal_rows ROAD: "ID SEGS RECIPE" of the table's rows of that road ("kit" takes
# in "kit4k")
journal_rows() {
    grep -v '^#' "$JOURNAL_TABLE" | awk -v r="$1" 'NF && $2 ~ ("^" r "(4k)?$") { print $1, $3, $4 }'
}
# journal_kit_dev ID: the device the kit's row shrinks (made now): partition 1 of its
# disk, or for "kit4k" a dm-crypt mapping of it in 4096-byte sectors
journal_kit_dev() {
    local disk
    eval "disk=\$DISK_$1"
    if grep -v '^#' "$JOURNAL_TABLE" | awk -v i="$1" '$1 == i && $2 == "kit4k" { f = 1 } END { exit !f }'; then
        crypt4k_map "$JOURNAL_CRYPT" "${disk}1"
        echo "/dev/mapper/$JOURNAL_CRYPT"
    else
        echo "${disk}1"
    fi
}

# the partition nodes of the kit's disks appear after the disks themselves
wait_for_partitions() {
    local id segs recipe d i
    journal_rows kit | while read -r id segs recipe; do
        eval "d=\$DISK_$id"
        i=0
        while [ ! -b "${d}1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        [ -b "${d}1" ] || gerr "no partition 1 on $d"
    done
}
unmount_f2fs() { ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs; }
setup_journal() { wait_for_partitions; }
teardown_journal() { unmount_f2fs; dm_unmap "$JOURNAL_CRYPT"; }
setup_journalnew() { wait_for_partitions; mkdir -p /mnt/f2fs; }
teardown_journalnew() { teardown_journal; }

# journal_mount ID DEV: a fresh mount of DEV at /mnt/f2fs, its status and the kernel's
# F2FS lines (ID.mount.rc, ID.mount.err, ID.kernel), and where it mounted the data's
# checksums (ID.md5)
journal_mount() {
    dmesg -c > /dev/null
    mkdir -p /mnt/f2fs
    mount -t f2fs -o nodiscard "$2" /mnt/f2fs 2> "$R/$1.mount.err"
    echo $? > "$R/$1.mount.rc"
    dmesg | grep -i f2fs > "$R/$1.kernel"
    ! grep -q ' /mnt/f2fs ' /proc/mounts || md5s "$1"
}

# journal_fill ID RECIPE S: the row's data on the filesystem at /mnt/f2fs (its
# checksums ID.before.md5), and in T0 the least target the headroom rule accepts
# with it
journal_fill() {
    if [ "$2" = above ]; then
        # the 64 MiB of files raise the least target by 16384 blocks
        place_files_above_end $(($(least_target /mnt/f2fs "$3") + 16384))
        mv "$R/extents.before" "$R/$1.extents.before"
        mv "$R/before.md5" "$R/$1.before.md5"
    else
        must dd if="$DISK_data" of=/mnt/f2fs/keep0 bs=1M count=4 conv=fsync 2>/dev/null
        sync
        md5s "$1.before"
    fi
    T0=$(least_target /mnt/f2fs "$3")
}

# The foreground shrink to the row's target, a fresh mount, and where the tool named
# a harmless target, the shrink to it and a fresh mount again.
g_journal_shrink() {
    local id segs recipe dev B H T0
    journal_rows shrink > /tmp/journal-rows
    while read -r id segs recipe; do
        eval "dev=\$DISK_$id"
        must mkfs.f2fs -f -s "$segs" "$dev" > "$R/$id.mkfs" 2>&1
        mount_f2fs "$dev" /mnt/f2fs nodiscard
        journal_fill "$id" "$recipe" $((segs * 512))
        tool "$id.inspect" inspect /mnt/f2fs "$dev"
        B=$(kv blocks "$R/$id.inspect.out")
        fact "$id.used" "$(used_bytes /mnt/f2fs)"
        fact "$id.target" "$T0"
        tool "$id.shrink" shrink /mnt/f2fs "$dev" "$B" "$T0"
        sbsnap "$id.post" "$dev"
        must umount /mnt/f2fs
        journal_mount "$id" "$dev"
        tool "$id.again" inspect /mnt/f2fs "$dev"
        H=$(kv harmless_target "$R/$id.shrink.out")
        case $H in
            '' | none | *[!0-9]*) ;;
            *)
                tool "$id.harmless" shrink /mnt/f2fs "$dev" "$B" "$H"
                sbsnap "$id.harmless.post" "$dev"
                unmount_f2fs
                journal_mount "$id.harmless" "$dev" ;;
        esac
        unmount_f2fs
    done < /tmp/journal-rows
}

# journal_kit_state ID DISK P: what a run of the kit left: the table's regions (facts
# ID.head, ID.tail), partition 1's end by the table, the superblock copies (ID.sb)
# and whether the filesystem is mounted (fact ID.mounted)
journal_kit_state() {
    disk_regions "$2"
    regions "$1"
    part_ends "$1" "$2" 1
    sbsnap "$1" "$3"
    fact "$1.mounted" "$(grep -c "^$3 /mnt/f2fs " /proc/mounts)"
}

# The caller's kit to the row's target: first without -y (stdin not a terminal),
# then with -y; a fresh mount after both.
g_journal_kit() {
    local id segs recipe disk P T0
    journal_rows kit > /tmp/journal-rows
    while read -r id segs recipe; do
        eval "disk=\$DISK_$id"
        P=$(journal_kit_dev "$id")
        must mkfs.f2fs -f -s "$segs" "$P" > "$R/$id.mkfs" 2>&1
        mount_f2fs "$P" /mnt/f2fs nodiscard
        journal_fill "$id" "$recipe" $((segs * 512))
        fact "$id.target" "$T0"
        fact "$id.dev" "$P"
        fact "$id.disk" "$disk"
        journal_kit_state "$id.kit.before" "$disk" "$P"
        run "$id.kit" /bin/shrink-partition "$disk" 1 /mnt/f2fs "$P" $((T0 * 4096))
        journal_kit_state "$id.kit" "$disk" "$P"
        run "$id.kity" /bin/shrink-partition -y "$disk" 1 /mnt/f2fs "$P" $((T0 * 4096))
        journal_kit_state "$id.kity" "$disk" "$P"
        unmount_f2fs
        journal_mount "$id.kity" "$P"
        unmount_f2fs
        # what the host cannot read of an encrypted one, the guest checks
        [ "$P" = "${disk}1" ] || fsck_dev "$id.kity" "$P"
        dm_unmap "$JOURNAL_CRYPT"
    done < /tmp/journal-rows
}

# The next boot: the same kit again, before anything else mounted the filesystem,
# with the size the first boot asked for; the sums of what it mounted.
g_journal_kit_again() {
    local id segs recipe disk P
    journal_rows kit > /tmp/journal-rows
    while read -r id segs recipe; do
        eval "disk=\$DISK_$id"
        fact "$id.sectors" "$(dev_sectors "${disk}1")"
        P=$(journal_kit_dev "$id")
        fact "$id.dev" "$P"
        set -- $(dd if="$P" bs=4 skip=265 count=2 2>/dev/null | od -An -t u4)
        run "$id.again" /bin/shrink-partition -y "$disk" 1 /mnt/f2fs "$P" $((($2 * 4294967296 + $1) * 4096))
        md5s "$id.again"
        unmount_f2fs
        # what the host cannot read of an encrypted one, the guest checks
        fsck_dev "$id.again" "$P"
        dm_unmap "$JOURNAL_CRYPT"
        sgdisk -v "$disk" > "$R/$id.sgdisk-v" 2>&1
        echo $? > "$R/$id.sgdisk-v.rc"
    done < /tmp/journal-rows
}
