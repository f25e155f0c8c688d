# Guest halves of table-images (host halves: tests/vm/checks-tables.sh): every row of
# /lab/tables/table-images.table, run against the disks as the kernel sees them.
# Disks: ta and tb (512-byte sectors; 64 and 256 entries; the host made their tables),
# t4 (4096-byte sectors, its table made here), t4s (4096, empty: sgdisk's scratch for
# the images of t4).
TABLES_TABLE=/lab/tables/table-images.table
TABLES_KEY=a3ae59a832aeb35cd0ef34af0a7d2d3b2c7c4cdb0ad1efd84d3d4f4a062e00479534f9d67c7ec47e4c4f04cfbb9f45c3090cf62cf833e131d511fc96bfc4b93a
TABLES_CRYPT_OFFSET=4096   # 2 MiB into partition 2 of tb, as a LUKS header would keep it
TABLES_LINEAR_OFFSET=32768 # 16 MiB into partition 3 of tb

tables_mkfs() { must mkfs.f2fs -f "$@" > /dev/null 2>&1; }

setup_tables() {
    TA=$DISK_ta TB=$DISK_tb T4=$DISK_t4
    wait_block_nodes "${TA}1" "${TA}2" "${TA}3" "${TA}4" "${TB}1" "${TB}2" "${TB}3" "${TB}4"
    must sgdisk -o -n "1:256:+524288" -t 1:8300 -c "1:$WIDE_NAME" -A 1:set:0 -A 1:set:2 \
        -A 1:set:60 -A 1:set:63 "$T4" > /dev/null
    wait_block_nodes "${T4}1"
    tables_mkfs "${TA}1"
    tables_mkfs "${TA}2" 131072      # 64 MiB in the 128 MiB partition
    tables_mkfs "${TA}3"
    tables_mkfs "${T4}1"
    dm_map tl1 "0 131072 linear ${TB}1 0"
    dm_map tc2 "0 131072 crypt aes-xts-plain64 $TABLES_KEY 0 ${TB}2 $TABLES_CRYPT_OFFSET"
    dm_map tl3 "0 $(($(dev_sectors "${TB}3") - TABLES_LINEAR_OFFSET)) linear ${TB}3 $TABLES_LINEAR_OFFSET"
    # the table as the kernel shows it, key and all: the host looks for the key in
    # everything the tool printed
    labhelper dm table tc2 > "$R/crypt-table"
    labhelper dm table tl1 > "$R/tl1-table"
    labhelper dm table tl3 > "$R/tl3-table"
    tables_mkfs /dev/mapper/tl1
    tables_mkfs /dev/mapper/tc2
    tables_mkfs /dev/mapper/tl3
    mkdir -p /mnt/f2fs
}
teardown_tables() {
    ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs
    local m
    for m in tl1 tc2 tl3; do must labhelper dm remove "$m"; done
}

# tables_rows accepted|refused: the rows whose verdict is images or nothing, or the
# others, as "ID STATE DISK BLOCKDEV TARGET WORK_DIR | VERDICT"
tables_rows() {
    awk -v want="$1" '/^#/ || NF == 0 { next }
        { v = $0; sub(/^[^|]*\| */, "", v); split(v, f, " ")
          ok = f[1] == "images" || f[1] == "nothing"
          if ((want == "accepted") == ok) print }' "$TABLES_TABLE"
}

# digests of the first and last MiB of DISK, read past the page cache
tables_ends() { # ID DISK
    local mib=$(($(blockdev --getsize64 "$2") / 1048576))
    fact "$1.ends" "$(dd if="$2" bs=1M count=1 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1) $(dd if="$2" bs=1M skip=$((mib - 1)) count=1 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1)"
}

# The states a row needs, put in place ("on") and taken away ("off").
tables_state() { # STATE on|off
    case $1 in
        -) ;;
        crc)   # the primary header's CRC, a byte flipped and put back
            dd if="$TA" bs=1 skip=528 count=1 2>/dev/null > /tmp/crc.byte
            if [ "$2" = on ]; then
                printf '\125' | cmp -s - /tmp/crc.byte && printf '\252' > /tmp/crc.new || printf '\125' > /tmp/crc.new
                cp /tmp/crc.byte /tmp/crc.kept
                must dd if=/tmp/crc.new of="$TA" bs=1 seek=528 conv=notrunc,fsync 2>/dev/null
            else
                must dd if=/tmp/crc.kept of="$TA" bs=1 seek=528 conv=notrunc,fsync 2>/dev/null
            fi ;;
        grown) # a loop device whose file grew by 16 MiB after its table was made
            if [ "$2" = on ]; then
                rm -f /tmp/grown.img; truncate -s 80M /tmp/grown.img
                must sgdisk -o -n 1:2048:+64M -c 1:one /tmp/grown.img > /dev/null
                LOOP=$(losetup -f)
                must losetup -P "$LOOP" /tmp/grown.img
                wait_block_nodes "${LOOP}p1"
                tables_mkfs "${LOOP}p1"
                must truncate -s 96M /tmp/grown.img
                must losetup -c "$LOOP"
                fact grown.bytes "$(blockdev --getsize64 "$LOOP")"
            else
                must losetup -d "$LOOP"; rm -f /tmp/grown.img
            fi ;;
        nested)
            if [ "$2" = on ]; then dm_map tnest "0 131072 linear /dev/mapper/tl1 0"
            else must labhelper dm remove tnest; fi ;;
        occupied)
            [ "$2" = on ] && echo kept > "$W/new-last" ;;
        tailnew:*)   # the tail as a commit cut after its tail write leaves it
            local from=/results/tables-images/${1#tailnew:} img
            img=$from.new-last; [ "$2" = off ] && img=$from.old-last
            must dd if="$img" of="$DISK" bs=512 seek=$(((DISK_BYTES - $(stat -c %s "$img")) / 512)) \
                conv=notrunc,fsync 2>/dev/null ;;
        *) gerr "unknown state $1" ;;
    esac
}

# tables_row LINE: one row: the state, the run, what the disk and sysfs say, the
# images and the worker directory afterwards
tables_row() {
    local id state ops verdict kind part name first last newl off sector head tail sdisk
    id=${1%% *}; set -f; set -- ${1%%|*}; set +f
    state=$2; shift 2; ops=$*
    verdict=$(grep "^$id " "$TABLES_TABLE" | sed 's/^[^|]*| *//')
    set -f; set -- $verdict - - - - - - - - - -; set +f
    kind=$1 part=$2 name=$3 first=$4 last=$5 newl=$6 off=$7 sector=$8 head=$9
    shift 9; tail=$1
    W=$WD_PREFIX$id; rm -rf "$W"; mkdir "$W"
    TA=$DISK_ta TB=$DISK_tb T4=$DISK_t4
    case $state in tailnew:*) DISK=$(eval "echo ${ops%% *}"); DISK_BYTES=$(blockdev --getsize64 "$DISK") ;; esac
    tables_state "$state" on
    eval "set -- $ops"
    DISK=$1
    DISK_BYTES=$(blockdev --getsize64 "$DISK")
    sdisk=${DISK##*/}
    fact "$id.disk" "$DISK"
    fact "$id.disk_bytes" "$DISK_BYTES"
    fact "$id.disk_sysfs_bytes" "$(($(cat "/sys/block/$sdisk/size") * 512))"
    fact "$id.sector" "$(cat "/sys/block/$sdisk/queue/logical_block_size")"
    if [ "$kind" = images ] || [ "$kind" = nothing ]; then
        local p=/sys/block/$sdisk/$sdisk$part
        fact "$id.part" "$(cat "$p/partition")"
        fact "$id.part_start" "$(cat "$p/start")"
        fact "$id.part_size" "$(cat "$p/size")"
        # the disk's bytes where start reads them
        must dd if="$DISK" of="$R/$id.disk-first" bs="$sector" count="$head" iflag=direct 2>/dev/null
        must dd if="$DISK" of="$R/$id.disk-last" bs="$sector" skip=$((DISK_BYTES / sector - tail)) \
            count="$tail" iflag=direct 2>/dev/null
    fi
    tables_ends "$id.before" "$DISK"
    tool "$id" table-images "$@"
    tables_ends "$id.after" "$DISK"
    (cd "$W" && for f in $(ls -A); do stat -c '%n %a %h %s %F' "$f"; done) > "$R/$id.files"
    for f in old-first old-last new-first new-last; do
        [ -f "$W/$f" ] && cp "$W/$f" "$R/$id.$f"
    done
    [ "$kind" = images ] && [ "$sector" = 4096 ] && tables_oracle4k "$id" "$part" "$name" "$first" "$newl" "$tail"
    tables_state "$state" off
}

# tables_oracle4k ID PART NAME FIRST NEW_LAST TAIL: what sgdisk makes of the row's old
# images, on the scratch disk of 4096-byte sectors, when asked to end the partition at
# NEW_LAST with its type, GUID, name and attributes kept (ID.oracle-first, -last)
tables_oracle4k() {
    local id=$1 part=$2 s=$DISK_t4s bytes info type guid flags args i d v b
    bytes=$(blockdev --getsize64 "$s")
    must dd if="$R/$id.old-first" of="$s" bs=4096 conv=notrunc,fsync 2>/dev/null
    must dd if="$R/$id.old-last" of="$s" bs=4096 seek=$((bytes / 4096 - $6)) conv=notrunc,fsync 2>/dev/null
    info=$(sgdisk -i "$part" "$s")
    type=$(echo "$info" | sed -n 's/^Partition GUID code: \([^ ]*\).*/\1/p')
    guid=$(echo "$info" | sed -n 's/^Partition unique GUID: //p')
    flags=$(echo "$info" | sed -n 's/^Attribute flags: //p')
    args=
    i=0
    while [ $i -lt 16 ]; do   # the flags' hex digits, the last one bits 0-3
        d=$(echo "$flags" | cut -c$((16 - i)))
        v=$(printf '%d' "0x$d")
        for b in 0 1 2 3; do
            [ $(((v >> b) & 1)) = 1 ] && args="$args -A $part:set:$((4 * i + b))"
        done
        i=$((i + 1))
    done
    fact "$id.oracle-args" "-d $part -n $part:$4:$5 -t $part:$type -u $part:$guid $args"
    # shellcheck disable=SC2086
    must sgdisk -d "$part" -n "$part:$4:$5" -t "$part:$type" -u "$part:$guid" -c "$part:$3" $args "$s" > /dev/null
    must dd if="$s" of="$R/$id.oracle-first" bs=4096 count=$(($(stat -c %s "$R/$id.old-first") / 4096)) iflag=direct 2>/dev/null
    must dd if="$s" of="$R/$id.oracle-last" bs=4096 skip=$((bytes / 4096 - $6)) count="$6" iflag=direct 2>/dev/null
}

g_tables_images() {
    local line
    tables_rows accepted > /tmp/accepted.rows
    while IFS= read -r line; do tables_row "$line"; done < /tmp/accepted.rows
}
g_tables_refusals() {
    local line
    tables_rows refused > /tmp/refused.rows
    while IFS= read -r line; do tables_row "$line"; done < /tmp/refused.rows
}

# The images of the rows marked "road", given to start with the figures that
# table-images printed; the worker to its end, then the table as sgdisk reads it.
g_tables_road() {
    local id rest from B U target part
    regions() { sector_regions "$@"; }
    TA=$DISK_ta TB=$DISK_tb T4=$DISK_t4
    grep -v '^#' "$TABLES_TABLE" | grep ' road$' > /tmp/road.rows
    while read -r id rest; do
        from=/results/tables-images/$id
        W=$WD_PREFIX$id
        set -f; set -- ${rest%%|*}; set +f; shift
        eval "set -- $*"
        MAIN=$1 P2=$2 target=$3
        SECTOR=$(kv sector_size "$from.out")
        DISK_BYTES=$(kv disk_bytes "$from.out") TAIL_OFFSET=$(kv tail_offset "$from.out")
        HEAD_BYTES=$(stat -c %s "$from.old-first") TAIL_BYTES=$(stat -c %s "$from.old-last")
        mount_f2fs "$P2" /mnt/f2fs nodiscard
        tool "$id.inspect" inspect /mnt/f2fs "$P2"
        B=$(kv blocks "$R/$id.inspect.out") U=$(kv uuid "$R/$id.inspect.out")
        worker_run "$id" - start /mnt/f2fs "$P2" "$B" "$target" "$MAIN" "$TAIL_OFFSET" \
            "$DISK_BYTES" "$U" "$W"
        must umount /mnt/f2fs
        part=$(kv partition "$from.out")
        sgdisk -i "$part" "$MAIN" > "$R/$id.part" 2>&1
        sgdisk -v "$MAIN" > "$R/$id.verify" 2>&1
    done < /tmp/road.rows
}
