# Guest halves of the commit beside partitions that share a 4 KiB page with a table
# region, the rows of /lab/tables/pages.table (host halves: tests/vm/checks-pages.sh):
# each row's table-images and start to the worker's end, then each filesystem read
# back and checked; at the next boot the kernel's partitions under the new tables.
PAGES_TABLE=/lab/tables/pages.table
PAGES_FILES="keep0 keep1"

pages_rows() { grep -v '^#' "$PAGES_TABLE" | awk NF | sed 's/ *| */ /'; }
pages_disks() { pages_rows | awk '!seen[$2]++ { print $2 }'; }
pages_dev() { eval "echo \${DISK_$1}"; }
# pages_regions DISK: MAIN and the extent of its table's regions (128 entries)
pages_regions() {
    MAIN=$(pages_dev "$1")
    DISK_BYTES=$(blockdev --getsize64 "$MAIN")
    HEAD_BYTES=17408 TAIL_BYTES=16896 TAIL_OFFSET=$((DISK_BYTES - 16896))
}
pages_sums() { # ID DIR: the data files' checksums, read past the page cache
    sync
    echo 3 > /proc/sys/vm/drop_caches
    (cd "$2" && md5sum $PAGES_FILES) > "$R/$1.md5"
}

# Each disk's partition 1 made and filled with two of the data files, and on pe its
# partition 2; the host's added table from the disk "pimg"
setup_pages() {
    local disk d i
    for disk in $(pages_disks); do
        d=$(pages_dev "$disk")
        wait_block_nodes "${d}1"
        must mkfs.f2fs -f "${d}1" > /dev/null 2>&1
        mount_f2fs "${d}1" "/mnt/$disk" nodiscard
        for i in 0 1; do
            must dd if="$DISK_data" of="/mnt/$disk/keep$i" bs=1M skip=$((i * 8)) count=8 \
                conv=fsync 2>/dev/null
        done
    done
    wait_block_nodes "${DISK_pe}2"
    must mkfs.f2fs -f "${DISK_pe}2" > /dev/null 2>&1
    mount_f2fs "${DISK_pe}2" /mnt/pe2 nodiscard
    mkdir -p /tmp/pages-images
    must tar -xf "$DISK_pimg" -C /tmp/pages-images
}
teardown_pages() {
    local m
    for m in /mnt/p*; do ! grep -q " $m " /proc/mounts || must umount "$m"; done
}

# pages_writer FILE: 4 KiB at a time with fsync, each to its own place, until
# /tmp/pages.stop is there; the count written in FILE.count
pages_writer() {
    local i=0
    while [ ! -e /tmp/pages.stop ]; do
        dd if=/dev/urandom of="$1" bs=4096 count=1 seek=$i conv=notrunc,fsync 2>/dev/null \
            || { echo failed > "$1.count"; return; }
        i=$((i + 1))
    done
    echo "$i" > "$1.count"
}

g_pages_commit() {
    local id disk first target images during verdict dev mnt wd t b s u writer
    pages_rows > /tmp/pages.rows
    while read -r id disk first target images during verdict; do
        pages_regions "$disk"
        dev=${MAIN}1 mnt=/mnt/$disk wd=$WD_PREFIX$id
        rm -rf "$wd"; mkdir "$wd"
        regions "$id.before"
        fact "$id.kernel-start" "$(cat "/sys/class/block/${dev##*/}/start")"
        tool "$id.inspect" inspect "$mnt" "$dev"
        b=$(kv blocks "$R/$id.inspect.out") s=$(kv section_blocks "$R/$id.inspect.out")
        u=$(kv uuid "$R/$id.inspect.out")
        t=$target
        [ "$images" = section-less ] && t=$((target - s))
        tool "$id.table" table-images "$MAIN" "$dev" "$t" "$wd"
        if [ "$images" = added ]; then
            must cp /tmp/pages-images/"$disk"-added-first "$wd/new-first"
            must cp /tmp/pages-images/"$disk"-added-last "$wd/new-last"
        fi
        writer=
        if [ "$during" = writer ]; then
            rm -f /tmp/pages.stop
            pages_writer /mnt/pe2/written &
            writer=$!
        fi
        tool "$id" start "$mnt" "$dev" "$b" "$target" "$MAIN" "$TAIL_OFFSET" "$DISK_BYTES" "$u" "$wd"
        watch_worker "$id" "$wd"
        if [ -n "$writer" ]; then
            echo stop > /tmp/pages.stop
            wait "$writer"
            fact "$id.writes" "$(cat /mnt/pe2/written.count)"
            (cd /mnt/pe2 && md5sum written) > "$R/$id.written.md5"
        fi
        [ -f "$wd/status" ] && cp "$wd/status" "$R/$id.status"
        regions "$id.after"
    done < /tmp/pages.rows
    # each filesystem read back, its superblock copies from the device, fsck
    for disk in $(pages_disks); do
        dev=$(pages_dev "$disk")1
        pages_sums "$disk.after" "/mnt/$disk"
        must umount "/mnt/$disk"
        sbsnap "$disk.post" "$dev"
        fsck_dev "$disk.after" "$dev"
    done
    (cd /mnt/pe2 && md5sum written) > "$R/pe2.after.md5"
    must umount /mnt/pe2
    fsck_dev pe2.after "${DISK_pe}2"
}

# ---- group "pagesnew": the next boot, under the tables the rows committed
setup_pagesnew() { :; }
teardown_pagesnew() { teardown_pages; }

g_pages_new() {
    local disk d p
    for disk in $(pages_disks); do
        d=$(pages_dev "$disk")
        for p in 1 2; do
            [ -e "/sys/class/block/${d##*/}$p" ] || continue
            fact "$disk$p.start" "$(cat "/sys/class/block/${d##*/}$p/start")"
            fact "$disk$p.size" "$(cat "/sys/class/block/${d##*/}$p/size")"
        done
        mount_f2fs "${d}1" "/mnt/$disk" nodiscard
        pages_sums "$disk.boot" "/mnt/$disk"
        tool "$disk.inspect" inspect "/mnt/$disk" "${d}1"
        must umount "/mnt/$disk"
        fsck_dev "$disk.boot" "${d}1"
    done
    mount_f2fs "${DISK_pe}2" /mnt/pe2 nodiscard
    (cd /mnt/pe2 && md5sum written) > "$R/pe2.boot.md5"
    must umount /mnt/pe2
    fsck_dev pe2.boot "${DISK_pe}2"
}
