# Guest halves of the SIT journal measurements (host halves: tests/vm/checks-sitfault.sh):
# per row of /lab/tables/sitfault.table a fresh filesystem, laid out as its recipe
# says, given one resize request by labhelper (not the tool, which would refuse what
# it doubts), and what the kernel left: the metadata before and after, read past the
# page cache, the request's answer, a fresh mount and fsck.f2fs -f.
# Beside it, on a copy the lab makes of the same device after populating it, the
# tool's own shrink to the same size, and where the tool refuses, its shrink to the
# harmless target it names.
# Disks: sf (a device-mapper linear mapping of the row's size is made on it), sw (a
# whole 3 GiB disk), sf2 and sw2 (the same for the copy), data (the contents of the
# files), results.
# Per row ID, in $R: ID.before.meta.gz, ID.after.meta.gz (the bytes before the main
# area), ID.mkfs, ID.resize, ID.resize.kernel, ID.mount.err, ID.kernel, ID.fsck,
# before.md5, after.md5, and facts (blocks, section, used, target, ioctl, mount,
# fsck, and for random rows the draws).

SF_TABLE=/lab/tables/sitfault.table
SF_MAP=sitfault SF_COPY_MAP=sitfault-copy

setup_sitfault() { mkdir -p /mnt/f2fs /mnt/copy; }
teardown_sitfault() { sf_release; }

sf_mounted() { grep -q " $1 " /proc/mounts; }
sf_release() {
    local m
    for m in /mnt/f2fs /mnt/copy; do ! sf_mounted "$m" || umount "$m"; done
    for m in "$SF_MAP" "$SF_COPY_MAP"; do
        [ -b "/dev/mapper/$m" ] && labhelper dm remove "$m" > /dev/null 2>&1
    done
    return 0
}

# sf_device MIB: DEV, the whole disk sw ("disk") or a mapping of MIB MiB on sf, and
# COPY, the same on sw2 or sf2
sf_device() {
    sf_release
    if [ "$1" = disk ]; then DEV=$DISK_sw COPY=$DISK_sw2; return; fi
    dm_map "$SF_MAP" "0 $(($1 * 2048)) linear $DISK_sf 0"
    dm_map "$SF_COPY_MAP" "0 $(($1 * 2048)) linear $DISK_sf2 0"
    DEV=/dev/mapper/$SF_MAP COPY=/dev/mapper/$SF_COPY_MAP
    wait_block_nodes "$DEV" "$COPY"
}

# The seeded draws of a random row: sf_draw N sets DRAW to 0..N-1
sf_seed() { SF_STATE=$1; }
sf_draw() {
    SF_STATE=$(((SF_STATE * 1103515245 + 12345) % 2147483648))
    DRAW=$(((SF_STATE / 65536) % $1))
}

sf_dump() { # ID WHEN: the metadata as the device holds it
    labhelper metadump "$DEV" 2> "$R/$1.$2.meta.err" | gzip > "$R/$1.$2.meta.gz"
    [ -s "$R/$1.$2.meta.err" ] && gerr "$1: the $2 dump failed: $(cat "$R/$1.$2.meta.err")"
    rm -f "$R/$1.$2.meta.err"
}
# sf_cp_version: the version of the checkpoint that DEV, mounted, holds now (the
# tool takes a floor request's checkpoints as its own only when they are exactly
# the kernel's count)
sf_cp_version() {
    labhelper metadump "$DEV" > /tmp/cp.meta 2> /dev/null \
        && labhelper sitjournal /tmp/cp.meta | sed -n 's/^cp_ver=//p'
    rm -f /tmp/cp.meta
}
sf_sums() { # NAME [DIR]
    (cd "${2:-/mnt/f2fs}" && find . -type f | sort | xargs -r md5sum) > "$R/$1.md5"
}
# sf_fresh_mount ID DEV DIR: a fresh mount, its status (fact ID.mount) and the
# kernel's words (ID.kernel)
sf_fresh_mount() {
    mount -t f2fs -o nodiscard "$2" "$3" 2> "$R/$1.mount.err"
    fact "$1.mount" "$?"
    dmesg -c | grep -i f2fs > "$R/$1.kernel"
}
sf_fsck() { # ID DEV
    fsck.f2fs -f "$2" > "$R/$1.fsck" 2>&1 < /dev/null
    fact "$1.fsck" "$?"
}

# The tool's shrink of the copy to the row's size (the request T keeps the part
# section: the tool is given T + r), beside the request on the original; none on the
# floor rows, which are no shrink. A filesystem that ends in a part section lets the
# tool see the fix in what the kernel does, so the part rows run it as on a kernel
# whose release it cannot know (labhelper unnamed): with the fix, its floor request,
# not the release, is then what lets it shrink.
sf_tool() {
    [ "$2" = floor ] && return 0
    tool "$ID.inspect" inspect /mnt/copy "$COPY"
    case $ID in
        part-*) fact "$ID.unnamed" "$(labhelper unnamed /bin/busybox uname -v)"
                run "$ID.tool" labhelper unnamed "$TOOL" shrink /mnt/copy "$COPY" "$B" $((T + B % S)) ;;
        *) tool "$ID.tool" shrink /mnt/copy "$COPY" "$B" $((T + B % S)) ;;
    esac
}
# What the tool left on the copy: a fresh mount, the sums, fsck; where it refused and
# named a harmless target, the shrink to it, a fresh mount, the sums, fsck again.
sf_tool_after() {
    local H
    [ -f "$R/$ID.tool.rc" ] || return 0
    sbsnap "$ID.copy" "$COPY"
    sf_fresh_mount "$ID.copy" "$COPY" /mnt/copy
    if sf_mounted /mnt/copy; then sf_sums copy /mnt/copy; must umount /mnt/copy; fi
    sf_fsck "$ID.copy" "$COPY"
    H=$(kv harmless_target "$R/$ID.tool.out")
    case $H in '' | none | *[!0-9]*) return 0 ;; esac
    mount_f2fs "$COPY" /mnt/copy nodiscard
    tool "$ID.again" inspect /mnt/copy "$COPY"
    tool "$ID.harmless" shrink /mnt/copy "$COPY" "$B" "$H"
    must umount /mnt/copy
    sbsnap "$ID.harmless" "$COPY"
    dmesg -c > /dev/null
    sf_fresh_mount "$ID.harmless" "$COPY" /mnt/copy
    if sf_mounted /mnt/copy; then sf_sums harmless /mnt/copy; must umount /mnt/copy; fi
    sf_fsck "$ID.harmless" "$COPY"
}

# sf_file NAME KIB [fsync]: a file of KIB KiB from the disk "data" (64 MiB, read
# from a place drawn for it)
sf_file() {
    local skip=$((SF_NEXT % (65536 - $2 + 1) / 4 * 4))
    SF_NEXT=$((SF_NEXT + 4093))
    if [ "${3:-}" = fsync ]; then
        dd if="$DISK_data" of="/mnt/f2fs/$1" bs=4k skip=$((skip / 4)) count=$(($2 / 4)) conv=fsync 2>/dev/null
    else
        dd if="$DISK_data" of="/mnt/f2fs/$1" bs=4k skip=$((skip / 4)) count=$(($2 / 4)) 2>/dev/null
    fi || gerr "cannot write $1 ($2 KiB)"
}

# sf_fill_past: 32 MiB fill files until the last one ends past byte SF_PAST, or the
# filesystem is full
sf_fill_past() {
    local i=0 end
    while [ $i -lt 160 ]; do
        dd if=/dev/zero of=/mnt/f2fs/fill$i bs=1M count=32 conv=fsync 2>/dev/null || break
        set -- $(labhelper extents /mnt/f2fs/fill$i)
        end=${3#end=}
        i=$((i + 1))
        [ "${end:-0}" -gt "$SF_PAST" ] && break
    done
    fact "$ID.fill" "$i"
}

# sf_write_above: 32 MiB fill files until one after the first starts past byte
# SF_PAST, so that what is written next follows it there (the first fill lands in
# the current segment that mkfs left high, the next ones low until the low part is
# full)
sf_write_above() {
    local i=0 first
    while [ $i -lt 160 ]; do
        dd if=/dev/zero of=/mnt/f2fs/fill$i bs=1M count=32 conv=fsync 2>/dev/null || break
        set -- $(labhelper extents /mnt/f2fs/fill$i)
        first=${2#first=}
        i=$((i + 1))
        [ $i -gt 1 ] && [ "${first:-0}" -gt "$SF_PAST" ] && break
    done
    fact "$ID.fill" "$i"
}

# the recipes: each leaves the filesystem populated at /mnt/f2fs
sf_recipe_fresh() { sf_file keep0 4096 fsync; }
# eight 8 MiB files above the new end (the 64 MiB raise the least target by 16384
# blocks), the fill below them deleted
sf_recipe_dense() {
    local i
    SF_PAST=$((($(least_target /mnt/f2fs "$S") + 16384) * 4096 + 16777216))
    sf_write_above
    keep_files
    sync
    for i in 0 1 2 3 4 5 6 7; do labhelper extents /mnt/f2fs/keep$i >> "$R/$ID.extents.before"; done
    rm -f /mnt/f2fs/fill*
}
# five 64 KiB files above the new end, each alone in its segment: each written 2 MiB
# and 64 KiB long, so that the next one starts in the next segment, then cut to its
# first 64 KiB
sf_recipe_sparse() {
    local i
    sf_file keep0 4096 fsync
    SF_PAST=$(($(least_target /mnt/f2fs "$S") * 4096 + 16777216))
    sf_write_above
    for i in 1 2 3 4 5; do
        dd if=/dev/zero of=/mnt/f2fs/small$i bs=64k count=33 conv=fsync 2>/dev/null || gerr "cannot write small$i"
        must truncate -s 65536 /mnt/f2fs/small$i
    done
    sync
    for i in 1 2 3 4 5; do labhelper extents /mnt/f2fs/small$i >> "$R/$ID.extents.before"; done
    rm -f /mnt/f2fs/fill*
}
sf_recipe_filler() {
    sf_file keep0 4096 fsync
    SF_PAST=$((B * 4096 - 100663296))
    sf_fill_past
    rm -f /mnt/f2fs/fill*
}
sf_recipe_random() {
    local n i k kib
    sf_draw 3; [ $DRAW = 0 ] && { must mount -o remount,alloc_mode=default /mnt/f2fs; fact "$ID.alloc" default; }
    sf_draw 40; n=$((4 + DRAW))
    i=0
    while [ $i -lt $n ]; do
        sf_draw 4096; kib=$((4 * (1 + DRAW)))
        sf_draw 2
        if [ $DRAW = 0 ]; then sf_file "f$i" "$kib" fsync; else sf_file "f$i" "$kib"; fi
        sf_draw 3
        if [ $DRAW = 0 ] && [ $i -gt 0 ]; then sf_draw "$i"; rm -f "/mnt/f2fs/f$DRAW"; fi
        sf_draw 8; [ $DRAW = 0 ] && sync
        i=$((i + 1))
    done
    # sometimes a filler over a drawn part of what is free, deleted
    sf_draw 4
    if [ $DRAW = 0 ]; then
        sf_draw 80; SF_PAST=$((B * 4096 * (10 + DRAW) / 100))
        sf_fill_past
        rm -f /mnt/f2fs/fill*
    fi
    fact "$ID.files" "$n"
}

# sf_target WANT: T, the request: least, floor, a number, or drawn between the least
# and one section below the filesystem's whole sections
sf_target() {
    local low top
    case $1 in
        least) T=$(least_target /mnt/f2fs "$S") ;;
        floor) T=$((B / S * S)) ;;
        -) low=$(least_target /mnt/f2fs "$S"); top=$(((B / S - 1) * S))
           if [ "$low" -gt "$top" ]; then T=$((B / S * S))
           else sf_draw $(((top - low) / S + 1)); T=$((low + DRAW * S)); fi ;;
        *) T=$1 ;;
    esac
}

sf_row() { # ID RECIPE SEGS MIB TARGET
    ID=$1
    local recipe=$2 segs=$3 mib=$4 want=$5
    SF_NEXT=0 SF_PAST=0
    if [ "${recipe%%:*}" = random ]; then
        sf_seed "${recipe#random:}"
        fact "$ID.seed" "${recipe#random:}"
        sf_draw 2561; mib=$((1536 + DRAW))
        sf_draw 2; segs=$((1 + DRAW))
        SF_NEXT=$SF_STATE
    fi
    fact "$ID.mib" "$mib"; fact "$ID.segs" "$segs"
    sf_device "$mib"
    must mkfs.f2fs -f -s "$segs" "$DEV" > "$R/$ID.mkfs" 2>&1
    mount_f2fs "$DEV" /mnt/f2fs nodiscard
    set -- $(labhelper sitjournal "$DEV")
    B=$(echo "$@" | tr ' ' '\n' | sed -n 's/^block_count=//p')
    S=$(($(echo "$@" | tr ' ' '\n' | sed -n 's/^segs_per_sec=//p') * 512))
    fact "$ID.blocks" "$B"; fact "$ID.section" "$S"
    "sf_recipe_${recipe%%:*}"
    sync
    sf_target "$want"
    fact "$ID.used" "$(used_bytes /mnt/f2fs)"
    fact "$ID.target" "$T"
    sf_sums before
    sync
    # the copy, of the device unmounted, and the dump of the state both start from
    must umount /mnt/f2fs
    labhelper copy "$DEV" "$COPY" > "$R/$ID.copy" 2>&1 || gerr "$ID: the copy failed: $(cat "$R/$ID.copy")"
    echo 3 > /proc/sys/vm/drop_caches
    sf_dump "$ID" before
    mount_f2fs "$DEV" /mnt/f2fs nodiscard
    mount_f2fs "$COPY" /mnt/copy nodiscard
    sf_tool "$ID" "$want"
    dmesg -c > /dev/null
    [ "$want" = floor ] && fact "$ID.cp_before" "$(sf_cp_version)"
    labhelper resize /mnt/f2fs "$T" > "$R/$ID.resize" 2>&1
    [ "$want" = floor ] && fact "$ID.cp_after" "$(sf_cp_version)"
    fact "$ID.ioctl" "$(sed -n 's/^errno=//p' "$R/$ID.resize")"
    dmesg -c | grep -i f2fs > "$R/$ID.resize.kernel"
    must umount /mnt/f2fs
    must umount /mnt/copy
    sf_dump "$ID" after
    sf_fresh_mount "$ID" "$DEV" /mnt/f2fs
    if sf_mounted /mnt/f2fs; then
        sf_sums after
        must umount /mnt/f2fs
    fi
    sf_fsck "$ID" "$DEV"
    sf_tool_after
    sf_release
}

# One scenario per row, sitfault-ID, defined here from the table.
while read -r sf_id sf_recipe sf_segs sf_mib sf_target_want sf_rest; do
    eval "g_sitfault_$(echo "$sf_id" | tr - _)() { sf_row $sf_id $sf_recipe $sf_segs $sf_mib $sf_target_want; }"
done <<EOF
$(grep -v '^#' "$SF_TABLE" | awk NF)
EOF
unset sf_id sf_recipe sf_segs sf_mib sf_target_want sf_rest
