# Guest halves of the field's filesystems (host halves: tests/vm/checks-field.sh):
# made as mkfs makes them on the rest of a disk, 2561 MiB, which is 655616 blocks,
# half a section more than a whole number with 1 segment per section (a quarter
# with 2); mounted with checkpoint=disable as Android mounts an updating device;
# on dm-crypt with 4096-byte sectors and on a disk whose logical sector is 4096.
# Disks: fa (raw, 2560 MiB, whole sections), fr, fs, fk, fc and, for the power cuts,
# fu and fv (GPT, partition 1 of 2561 MiB from sector 2048, made by the host), f4
# and k4 (4096-byte sectors, their tables made here), data.
FIELD_CRYPT=qfield
FIELD_CDEV=/dev/mapper/$FIELD_CRYPT
FIELD_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f
FIELD_SIZE=1538M   # 1.5 GiB and 2 MiB: the kit rounds it down to 393472 blocks
FIELD_TARGET=393472
FIELD_4K_FIRST=256   # partition 1 of f4, in 4096-byte sectors

# field_step TEXT: a mark on the console, to see where a boot spends its time
field_step() { echo "<3>lab: $*" > /dev/kmsg; }
field_unmount() { ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs; }
field_data() { # the 4 MiB that each filesystem keeps, and their checksum ID.md5
    must dd if="$DISK_data" of=/mnt/f2fs/keep0 bs=1M count=4 conv=fsync 2>/dev/null
    sync
    md5s "$1"
}
# field_map [DISK [SECTOR_BYTES]]: the dm-crypt mapping of partition 1 of DISK (fc),
# in sectors of SECTOR_BYTES (4096)
field_map() {
    local p=${1:-$DISK_fc}1 sectors options="1 sector_size:${2:-4096}"
    [ "${2:-4096}" = 512 ] && options=
    sectors=$(cat "/sys/class/block/${p##*/}/size")
    labhelper dm create "$FIELD_CRYPT" \
        "0 $sectors crypt aes-xts-plain64 $FIELD_KEY 0 $p 0${options:+ $options}" \
        > "$R/dm-create.out" 2>&1 || gerr "cannot map $p: $(cat "$R/dm-create.out")"
    labhelper dm table "$FIELD_CRYPT" | sed "s/$FIELD_KEY/KEY/" > "$R/dm-table"
}
field_unmap() { labhelper dm remove "$FIELD_CRYPT" 2>/dev/null; :; }
field_wait_partitions() {
    local d i
    for d in ${DISK_fr:-} ${DISK_fs:-} ${DISK_fk:-} ${DISK_fc:-} ${DISK_fu:-} ${DISK_fv:-}; do
        i=0
        while [ ! -b "${d}1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        [ -b "${d}1" ] || gerr "no partition 1 on $d"
    done
}

setup_field() {
    field_wait_partitions
    must mkfs.f2fs -f "${DISK_fr}1" > /dev/null 2>&1
    must mkfs.f2fs -f "$DISK_fa" > /dev/null 2>&1
    must mkfs.f2fs -f "${DISK_fk}1" > /dev/null 2>&1
    mkdir -p /mnt/f2fs
}
teardown_field() { field_unmount; field_unmap; }

# The foreground commands on filesystems that end in a part section, on partition 1
# of fr and in a dm-crypt mapping of partition 1 of fs: inspect, probe (the kernel
# asked for 655360, nothing changes), the shrink to 393472 (the kernel asked for
# 393216), then a fresh mount.
g_field_raw() {
    local id dev
    for id in fr fs; do
        dev=${DISK_fr}1
        if [ $id = fs ]; then
            field_map "$DISK_fs" 512; dev=$FIELD_CDEV
            must mkfs.f2fs -f "$dev" > /dev/null 2>&1
        fi
        mount_f2fs "$dev" /mnt/f2fs nodiscard
        field_data "$id.before"
        tool "$id.inspect" inspect /mnt/f2fs "$dev"
        tool "$id.probe" probe /mnt/f2fs "$dev"
        sbsnap "$id.probe.post" "$dev"
        tool "$id.shrink" shrink /mnt/f2fs "$dev" "$(kv blocks "$R/$id.inspect.out")" "$FIELD_TARGET"
        sbsnap "$id.shrink.post" "$dev"
        field_unmount
        mount -t f2fs -o nodiscard "$dev" /mnt/f2fs 2> "$R/$id.remount.err"
        echo $? > "$R/$id.remount.rc"
        md5s "$id.after"
        tool "$id.again" inspect /mnt/f2fs "$dev"
        field_unmount
        fsck_dev "$id.after" "$dev"
        [ $id = fs ] && field_unmap
    done
}

# checkpoint=disable: probe on the aligned filesystem and on the raw one (which
# still ends in a part section after its shrink); the kernel's own answers to a
# same-size request (aligned) and to the floor request (not). The kit's answer is
# in field-kit.
# On fa, fresh, the least target cuts off the logs that mkfs puts in the middle,
# which a kernel without the resize fix may leave in the SIT journal past the new
# end: the tool, shown no release (labhelper unnamed), leaves the refusal to the
# kernel while checkpoints are disabled (fa.cpoff), and judges the same shrink
# once they are enabled again (fa.judged).
g_field_checkpoint_disabled() {
    local id dev least
    for id in fa fr; do
        dev=$DISK_fa
        [ $id = fr ] && dev=${DISK_fr}1
        field_step "$id: mount with checkpoint=disable"
        must mount -t f2fs -o nodiscard,checkpoint=disable "$dev" /mnt/f2fs
        grep ' /mnt/f2fs ' /proc/self/mountinfo > "$R/$id.mountinfo"
        tool "$id.inspect" inspect /mnt/f2fs "$dev"
        tool "$id.probe" probe /mnt/f2fs "$dev"
        set -- $(kv blocks "$R/$id.inspect.out") $(kv section_blocks "$R/$id.inspect.out")
        run "$id.same" labhelper resize /mnt/f2fs "$1"
        run "$id.floor" labhelper resize /mnt/f2fs $(($1 - $1 % $2))
        if [ $id = fa ]; then
            least=$(least_target /mnt/f2fs "$2")
            fact fa.least "$least"
            fact fa.unnamed "$(labhelper unnamed /bin/busybox uname -v)"
            run fa.cpoff labhelper unnamed "$TOOL" shrink /mnt/f2fs "$dev" "$1" "$least"
        fi
        sbsnap "$id.post" "$dev"
        field_step "$id: unmount"
        field_unmount
        if [ $id = fa ]; then
            must mount -t f2fs -o nodiscard "$dev" /mnt/f2fs
            run fa.judged labhelper unnamed "$TOOL" shrink /mnt/f2fs "$dev" "$1" "$least"
            sbsnap fa.judged.post "$dev"
            field_unmount
        fi
    done
}

# The kit's whole road on fk, then the same kit again, which has nothing left to do.
g_field_kit() {
    local P=${DISK_fk}1
    MAIN=$DISK_fk
    field_geometry
    regions() { sector_regions "$@"; }
    mount_f2fs "$P" /mnt/f2fs nodiscard
    field_data before
    tool inspect inspect /mnt/f2fs "$P"
    run kit /bin/shrink-partition -y "$DISK_fk" 1 /mnt/f2fs "$P" "$FIELD_SIZE"
    run kit2 /bin/shrink-partition -y "$DISK_fk" 1 /mnt/f2fs "$P" "$FIELD_SIZE"
    md5s after
    sbsnap post "$P"
    field_unmount
    fsck_dev after "$P"
}

# The kit's road on dm-crypt with 4096-byte sectors over partition 1 of fc, the
# filesystem in 2-segment sections (a quarter section past them).
g_field_crypt4k() {
    field_map
    fact crypt-sector "$(blockdev --getss "$FIELD_CDEV")"
    must mkfs.f2fs -f -s 2 "$FIELD_CDEV" > "$R/mkfs.out" 2>&1
    mount_f2fs "$FIELD_CDEV" /mnt/f2fs nodiscard
    field_data before
    tool inspect inspect /mnt/f2fs "$FIELD_CDEV"
    run kit /bin/shrink-partition -y "$DISK_fc" 1 /mnt/f2fs "$FIELD_CDEV" "$FIELD_SIZE"
    md5s after
    sbsnap post "$FIELD_CDEV"
    field_unmount
    fsck_dev after "$FIELD_CDEV"
    field_unmap
}

# field_geometry: the table's figures of the disk MAIN in its own sectors (SECTOR):
# the head region is LBA 0 to the end of the 128-entry array, the tail the array's
# copy and the backup header at the end
field_geometry() {
    SECTOR=$(blockdev --getss "$MAIN")
    DISK_BYTES=$(blockdev --getsize64 "$MAIN")
    HEAD_BYTES=$(((2 + 16384 / SECTOR) * SECTOR)) TAIL_BYTES=$(((1 + 16384 / SECTOR) * SECTOR))
    TAIL_OFFSET=$((DISK_BYTES - TAIL_BYTES))
}
# field_images DIR FIRST_LBA: the disk's head and tail regions as they are (old-*),
# and as they are with partition 1 ending after FIELD_TARGET blocks (new-*), made
# with the guest's sgdisk on the disk itself, which is then put back as it was
field_images() {
    local d=$1 first=$2 per=$((4096 / SECTOR)) guid
    guid=$(sgdisk -i 1 "$MAIN" | sed -n 's/^Partition unique GUID: //p')
    must dd if="$MAIN" of="$d/old-first" bs="$SECTOR" count=$((HEAD_BYTES / SECTOR)) iflag=direct 2>/dev/null
    must dd if="$MAIN" of="$d/old-last" bs="$SECTOR" skip=$((TAIL_OFFSET / SECTOR)) \
        count=$((TAIL_BYTES / SECTOR)) iflag=direct 2>/dev/null
    must sgdisk -d 1 -n "1:$first:$((first + FIELD_TARGET * per - 1))" -t 1:8300 \
        -u "1:$guid" -c 1:userdata "$MAIN" > /dev/null
    must dd if="$MAIN" of="$d/new-first" bs="$SECTOR" count=$((HEAD_BYTES / SECTOR)) iflag=direct 2>/dev/null
    must dd if="$MAIN" of="$d/new-last" bs="$SECTOR" skip=$((TAIL_OFFSET / SECTOR)) \
        count=$((TAIL_BYTES / SECTOR)) iflag=direct 2>/dev/null
    must dd if="$d/old-first" of="$MAIN" bs="$SECTOR" conv=notrunc,fsync oflag=direct 2>/dev/null
    must dd if="$d/old-last" of="$MAIN" bs="$SECTOR" seek=$((TAIL_OFFSET / SECTOR)) conv=notrunc,fsync \
        oflag=direct 2>/dev/null
    # the kernel keeps its view of the table: the partition is mounted, so sgdisk's
    # request to read the table again is refused
    cp "$d"/old-first "$d"/old-last "$d"/new-first "$d"/new-last "$R/"
}
# The worker road on a disk of 4096-byte sectors, with images made by hand: the head
# is LBA 0 to the end of the entry array (6 sectors), the tail the last 5.
g_field_sectors4k() {
    local B U
    regions() { sector_regions "$@"; }
    MAIN=$DISK_f4 P2=${DISK_f4}1
    fact sector "$(blockdev --getss "$MAIN")"
    must sgdisk -o -n "1:$FIELD_4K_FIRST:+655616" -t 1:8300 -c 1:userdata "$MAIN" > /dev/null
    local i=0
    while [ ! -b "$P2" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    field_geometry
    fact disk-bytes "$DISK_BYTES"
    fact p2.size "$(dev_bytes "$P2")"
    must mkfs.f2fs -f "$P2" > "$R/mkfs.out" 2>&1
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    field_data before
    tool inspect inspect /mnt/f2fs "$P2"
    tool probe probe /mnt/f2fs "$P2"
    B=$(kv blocks "$R/inspect.out") U=$(kv uuid "$R/inspect.out")
    # images of 512-byte sectors (the lab's own, 34 and 33 of them), which this disk
    # could never read back: refused before anything is looked at on it
    WD=${WD_PREFIX}field512
    rm -rf "$WD"; mkdir "$WD"; cp /lab/gpt/old-first /lab/gpt/old-last /lab/gpt/new-first /lab/gpt/new-last "$WD/"
    tool sectors512 start /mnt/f2fs "$P2" "$B" "$FIELD_TARGET" "$MAIN" \
        $((DISK_BYTES - $(stat -c %s "$WD/old-last"))) "$DISK_BYTES" "$U" "$WD"
    sector_regions sectors512
    WD=${WD_PREFIX}field4k
    rm -rf "$WD"; mkdir "$WD"
    field_images "$WD" "$FIELD_4K_FIRST"
    fact p2.size.images "$(dev_bytes "$P2")"
    worker_run road - start /mnt/f2fs "$P2" "$B" "$FIELD_TARGET" "$MAIN" "$TAIL_OFFSET" \
        "$DISK_BYTES" "$U" "$WD"
    md5s after
    field_unmount
    fsck_dev after "$P2"
}

# The kit's whole road on a disk of 4096-byte sectors (k4, its table made here as
# on f4), then the same kit again, which has nothing left to do.
g_field_kit4k() {
    local P=${DISK_k4}1 i=0
    MAIN=$DISK_k4
    regions() { sector_regions "$@"; }
    fact sector "$(blockdev --getss "$MAIN")"
    fact disk "$MAIN"
    must sgdisk -o -n "1:$FIELD_4K_FIRST:+655616" -t 1:8300 -c 1:userdata "$MAIN" > /dev/null
    while [ ! -b "$P" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    field_geometry
    must mkfs.f2fs -f "$P" > "$R/mkfs.out" 2>&1
    mount_f2fs "$P" /mnt/f2fs nodiscard
    field_data before
    tool inspect inspect /mnt/f2fs "$P"
    sector_regions kit.before
    run kit /bin/shrink-partition -y "$MAIN" 1 /mnt/f2fs "$P" "$FIELD_SIZE"
    sector_regions kit.after
    run kit2 /bin/shrink-partition -y "$MAIN" 1 /mnt/f2fs "$P" "$FIELD_SIZE"
    md5s after
    sbsnap post "$P"
    field_unmount
    fsck_dev after "$P"
}

# ---- groups "fieldcut1", "fieldcut2" and "fieldresume": the worker road on
# partition 1 of fu (the filesystem on it) and of fv (in a dm-crypt mapping of it),
# the power cut once the kernel has answered the resize request (fu) or before it
# is made (fv), and the same start at the next boot, which finds the filesystem at
# the target (fu) or still at its size (fv) and goes on to the end.

# field_cut_disk N: MAIN, P2 (the filesystem's device) and the table's figures
field_cut_disk() {
    if [ "$1" = 1 ]; then MAIN=$DISK_fu P2=${DISK_fu}1
    else MAIN=$DISK_fv; field_map "$MAIN" 512; P2=$FIELD_CDEV; fi
    field_geometry
}
field_cut_road() { # N EVENT
    local n=$1 event=$2 B U
    regions() { sector_regions "$@"; }
    field_cut_disk "$n"
    must mkfs.f2fs -f "$P2" > "$R/mkfs.out" 2>&1
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    field_data before
    tool inspect inspect /mnt/f2fs "$P2"
    B=$(kv blocks "$R/inspect.out") U=$(kv uuid "$R/inspect.out")
    WD=${WD_PREFIX}fieldcut; rm -rf "$WD"; mkdir "$WD"
    field_images "$WD" 2048
    cut_hook "$event"
    worker_run road "$HOOK" start /mnt/f2fs "$P2" "$B" "$FIELD_TARGET" "$MAIN" "$TAIL_OFFSET" \
        "$DISK_BYTES" "$U" "$WD"
    gerr "the power was not cut at $event"
}
setup_fieldcut1() { field_wait_partitions; }
teardown_fieldcut1() { :; }
setup_fieldcut2() { field_wait_partitions; }
teardown_fieldcut2() { :; }
g_field_cut_partition() { field_cut_road 1 'ioctl:0x4008f510-exit#1'; }
g_field_cut_crypt() { field_cut_road 2 'ioctl:0x4008f510-entry#1'; }

setup_fieldresume() { field_wait_partitions; mkdir -p /mnt/f2fs; }
teardown_fieldresume() { field_unmount; field_unmap; }
g_field_resume() {
    local n B U id
    regions() { sector_regions "$@"; }
    for n in 1 2; do
        id=r$n
        field_cut_disk "$n"
        sbsnap "$id.boot" "$P2"
        mount_f2fs "$P2" /mnt/f2fs nodiscard
        md5s "$id.boot"
        tool "$id.inspect" inspect /mnt/f2fs "$P2"
        U=$(kv uuid "$R/$id.inspect.out")
        # the size it had: all of partition 1, which the table still gives
        B=$(($(dev_bytes "$P2") / 4096))
        WD=${WD_PREFIX}fieldresume$n; rm -rf "$WD"; mkdir "$WD"
        field_images "$WD" 2048
        mkdir -p "$R/$id.images"
        mv "$R"/old-first "$R"/old-last "$R"/new-first "$R"/new-last "$R/$id.images/"
        worker_run "$id" - start /mnt/f2fs "$P2" "$B" "$FIELD_TARGET" "$MAIN" "$TAIL_OFFSET" \
            "$DISK_BYTES" "$U" "$WD"
        md5s "$id.after"
        field_unmount
        fsck_dev "$id.after" "$P2"
        [ "$n" = 2 ] && field_unmap
    done
}

# ---- group "fieldnew": the next boot, under the new tables

# The kit asked for a smaller size on fk mounted with checkpoint=disable, under a
# table the kernel has read. (The first such mount of fk as mkfs made it, 655616
# blocks, did not return within minutes on 6.1, after a normal mount and unmount
# too, while the raw disks, and fk once shrunk, mounted so at once.)
field_kit_disabled() {
    local P=${DISK_fk}1
    MAIN=$DISK_fk
    field_geometry
    must mount -t f2fs -o nodiscard,checkpoint=disable "$P" /mnt/f2fs
    grep ' /mnt/f2fs ' /proc/self/mountinfo > "$R/disabled.mountinfo"
    sector_regions disabled.before
    run disabled /bin/shrink-partition -y "$DISK_fk" 1 /mnt/f2fs "$P" 1400M
    sector_regions disabled.after
    sbsnap disabled.post "$P"
}

setup_fieldnew() { field_wait_partitions; mkdir -p /mnt/f2fs; }
teardown_fieldnew() { field_unmount; field_unmap; }

g_field_new() {
    local id P
    for id in fk fc f4 k4 fu fv; do
        eval "P=\${DISK_$id}1"
        fact "$id.sectors" "$(cat "/sys/class/block/${P##*/}/size")"
        [ $id = fc ] && { field_map; P=$FIELD_CDEV; }
        [ $id = fv ] && { field_map "$DISK_fv" 512; P=$FIELD_CDEV; }
        mount -t f2fs -o nodiscard "$P" /mnt/f2fs 2> "$R/$id.mount.err"
        echo $? > "$R/$id.mount.rc"
        md5s "$id"
        tool "$id.inspect" inspect /mnt/f2fs "$P"
        if [ $id = fk ]; then
            run "$id.kit" /bin/shrink-partition -y "$DISK_fk" 1 /mnt/f2fs "$P" "$FIELD_SIZE"
            field_unmount
            field_kit_disabled
        fi
        [ $id = k4 ] && run "$id.kit" /bin/shrink-partition -y "$DISK_k4" 1 /mnt/f2fs "$P" "$FIELD_SIZE"
        field_unmount
        case $id in fc|fv) field_unmap ;; esac
    done
    sgdisk -v "$DISK_f4" > "$R/f4.verify" 2>&1
    sgdisk -i 1 "$DISK_f4" > "$R/f4.part" 2>&1
    sgdisk -v "$DISK_k4" > "$R/k4.verify" 2>&1
    sgdisk -i 1 "$DISK_k4" > "$R/k4.part" 2>&1
}
