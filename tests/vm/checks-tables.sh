# Host halves of table-images (tests/vm/guest/tables.sh): each row of
# tables/table-images.table against what the kernel, sysfs and the disk said in the
# guest, the accepted ones' new images against what sgdisk makes of their old ones,
# and the images of the "road" rows given to start, to the worker's end.
# shellcheck shell=bash

SCENARIOS+=(tables-images:tables tables-refusals:tables tables-road:tables)
SCENARIO_NEEDS[tables-road]=tables-images
in_selection core tables-images tables-refusals tables-road
GROUP_DISKS_tables="ta=% tb=% t4:4096=+2200M t4s:4096=+2200M results="
GROUP_TIMEOUT_tables=900
GROUP_PREPARE_AFTER_tables=""
TABLES_TABLE=$VM_DIR/tables/table-images.table

# Every row: an id given once, a state, four operands and a whole verdict.
while read -r tables_id tables_state tables_rest; do
    tables_v=${tables_rest#*|}
    read -r -a tables_w <<< "$tables_v"
    case ${tables_w[0]:-}:${#tables_w[@]} in
        images:11|images:12|nothing:10) ;;
        table-*:2|table-*:3) ;;
        *) die "tables/table-images.table: the row '$tables_id' has no whole verdict" ;;
    esac
    [[ $tables_rest == *'|'* && $(wc -w <<< "${tables_rest%%|*}") == 4 && -n $tables_state ]] \
        || die "tables/table-images.table: the row '$tables_id' lacks its state or operands"
done < <(grep -v '^#' "$TABLES_TABLE" | awk NF)
tables_dups=$(grep -v '^#' "$TABLES_TABLE" | awk 'NF { print $1 }' | sort | uniq -d)
[[ -z $tables_dups ]] || die "tables/table-images.table: ids given twice: $tables_dups"
unset tables_id tables_state tables_rest tables_v tables_w tables_dups

# ta and tb: partition 3 of 4 holds the wide name and the attribute bits, in a
# 64-entry array (ta) and a 256-entry one (tb); the other rows' partitions around it
prepare_tables() {
    four_partition_disk ta 2320M 64 2048:133119 133120:395263 395264:4589567 4589568:4720639
    four_partition_disk tb 2400M 256 2048:264191 264192:526335 526336:4753407 4753408:4884479
}

# tables_verdicts accepted|refused|road: "ID VERDICT..." of those rows
tables_verdicts() {
    awk -v want="$1" '/^#/ || NF == 0 { next }
        { v = $0; sub(/^[^|]*\| */, "", v); split(v, f, " ")
          ok = f[1] == "images" || f[1] == "nothing"
          if (want == "road" ? v ~ / road$/ : (want == "accepted") == ok) print $1, v }' "$TABLES_TABLE"
}
tables_target() { awk -v id="$1" '$1 == id { print $5 }' "$TABLES_TABLE"; }

# tables_oracle ID PART NAME FIRST NEW_LAST TAIL DISK_BYTES: the old images in a sparse
# file of the disk's size, and what sgdisk makes of it when the partition ends at
# NEW_LAST with its type, GUID, name and attributes as they are (ID.oracle-first, -last)
tables_oracle() {
    local id=$1 part=$2 scratch info type guid flags args=() i d
    scratch=$BOOT_DIR/oracle.img
    rm -f "$scratch"; truncate -s "$7" "$scratch"
    dd if="$SR/$id.old-first" of="$scratch" conv=notrunc status=none
    dd if="$SR/$id.old-last" of="$scratch" bs=512 seek=$(($7 / 512 - $6)) conv=notrunc status=none
    info=$(sgdisk -i "$part" "$scratch" 2>&1)
    type=$(sed -n 's/^Partition GUID code: \([^ ]*\).*/\1/p' <<< "$info")
    guid=$(sed -n 's/^Partition unique GUID: //p' <<< "$info")
    flags=$(sed -n 's/^Attribute flags: //p' <<< "$info")
    for ((i = 0; i < 64; i++)); do
        d=$((16#${flags:15 - i / 4:1}))
        (((d >> (i % 4)) & 1)) && args+=(-A "$part:set:$i")
    done
    sgdisk -d "$part" -n "$part:$4:$5" -t "$part:$type" -u "$part:$guid" -c "$part:$3" "${args[@]}" \
        "$scratch" > /dev/null 2>&1 || bad "$id: sgdisk could not end partition $part at $5"
    dd if="$scratch" of="$SR/$id.oracle-first" bs=512 count=$(($(stat -c %s "$SR/$id.old-first") / 512)) status=none
    dd if="$scratch" of="$SR/$id.oracle-last" bs=512 skip=$(($7 / 512 - $6)) status=none
    rm -f "$scratch"
}

check_tables_images() {
    local id kind part name first last newl off sector head tail tnew road target want
    local bytes tail_offset f key dev mapped i
    key=$(awk '{ print $5 }' "$BOOT_RESULTS/_setup/crypt-table" 2>/dev/null)
    [[ ${#key} == 128 ]] || bad "lab: no crypt key in the mapping's table: $(cat "$BOOT_RESULTS/_setup/crypt-table" 2>&1)"
    while read -r id kind part name first last newl off sector head tail tnew road; do
        target=$(tables_target "$id")
        # the verdict's own figures: the partition holds the offset and the target
        ((newl == first + (off + target * 4096 + sector - 1) / sector - 1)) \
            || bad "lab: $id: the table's new end $newl does not hold $off + $target blocks"
        # what the disk and sysfs said
        [[ $(fact "$id.sector") == "$sector" ]] || bad "$id: the disk's sectors are $(fact "$id.sector") bytes"
        bytes=$(fact "$id.disk_bytes")
        [[ -n $bytes && $(fact "$id.disk_sysfs_bytes") == "$bytes" ]] \
            || bad "$id: the disk has $bytes bytes, sysfs says $(fact "$id.disk_sysfs_bytes")"
        [[ $(fact "$id.part") == "$part" ]] || bad "$id: sysfs numbers the partition $(fact "$id.part")"
        (($(fact "$id.part_start") * 512 == first * sector &&
          $(fact "$id.part_size") * 512 == (last - first + 1) * sector)) \
            || bad "$id: sysfs has the partition at $(fact "$id.part_start")+$(fact "$id.part_size"), the table at $first-$last"
        # a mapping's offset as the kernel's table of it gives it
        dev=$(awk -v id="$id" '$1 == id { print $4 }' "$TABLES_TABLE")
        case $dev in
            /dev/mapper/tc2) mapped=$(awk '{ print $8 }' "$BOOT_RESULTS/_setup/crypt-table" 2>/dev/null) ;;
            /dev/mapper/*) mapped=$(awk '{ print $5 }' "$BOOT_RESULTS/_setup/${dev##*/}-table" 2>/dev/null) ;;
            *) mapped=0 ;;
        esac
        [[ -n $mapped ]] && ((mapped * 512 == off)) \
            || bad "$id: the kernel maps $dev from sector $mapped of the partition, the row says byte $off"
        tail_offset=$((bytes - tail * sector))
        want="partition=$part
first_lba=$first
last_lba=$last
new_last_lba=$newl
offset_bytes=$off
sector_size=$sector"
        if [[ $kind == nothing ]]; then
            expect_run "$id" 0 "$want"$'\n'"nothing_to_do=1" ""
            [[ ! -s $SR/$id.files ]] || bad "$id: the worker directory holds $(tr '\n' ' ' < "$SR/$id.files")"
        else
            expect_run "$id" 0 "$want
tail_new=$tnew
tail_offset=$tail_offset
disk_bytes=$bytes" ""
            expect_files "$id" "old-first 600 1 $((head * sector)) regular file" \
                "old-last 600 1 $((tail * sector)) regular file" \
                "new-first 600 1 $((head * sector)) regular file" \
                "new-last 600 1 $((tail * sector)) regular file"
            # the old images are the disk's bytes where start reads them
            cmp -s "$SR/$id.old-first" "$SR/$id.disk-first" || bad "$id: old-first is not the disk's head region"
            cmp -s "$SR/$id.old-last" "$SR/$id.disk-last" || bad "$id: old-last is not the disk's tail region"
            ((sector == 512)) && tables_oracle "$id" "$part" "$name" "$first" "$newl" "$tail" "$bytes"
            [[ -n $(fact "$id.oracle-args") || $sector == 512 ]] || bad "lab: $id: no sgdisk run in the guest"
            cmp -s "$SR/$id.new-first" "$SR/$id.oracle-first" \
                || bad "$id: new-first is not what sgdisk makes ($(cmp "$SR/$id.new-first" "$SR/$id.oracle-first" 2>&1 | head -n1))"
            cmp -s "$SR/$id.new-last" "$SR/$id.oracle-last" \
                || bad "$id: new-last is not what sgdisk makes ($(cmp "$SR/$id.new-last" "$SR/$id.oracle-last" 2>&1 | head -n1))"
            for f in old-first new-first; do
                gpt_name_is "$SR/$id.$f" $((2 * sector + (part - 1) * 128 + 56)) "$name" \
                    || bad "$id: the name in $f is not '$name' in UTF-16LE"
            done
            for f in old-last new-last; do
                gpt_name_is "$SR/$id.$f" $(((part - 1) * 128 + 56)) "$name" \
                    || bad "$id: the name in $f is not '$name' in UTF-16LE"
            done
            if [[ $name == "$WIDE_NAME" ]]; then
                [[ $(od -An -tx8 --endian=little -j $((2 * sector + (part - 1) * 128 + 48)) -N 8 "$SR/$id.new-first" | tr -d ' ') == 9000000000000005 ]] \
                    || bad "$id: the partition's attributes in new-first are not bits 0, 2, 60 and 63"
            fi
        fi
        [[ $(fact "$id.before.ends") == "$(fact "$id.after.ends")" ]] || bad "$id: the disk changed"
        for f in "$SR/$id.out" "$SR/$id.err" "$SR/$id".{old,new}-{first,last}; do
            [[ -f $f && -n $key ]] || continue
            for ((i = 0; i + 16 <= 128; i += 16)); do
                grep -qaF "${key:i:16}" "$f" && { bad "$id: a piece of the crypt key is in ${f##*/}"; break; }
            done
        done
    done < <(tables_verdicts accepted)
    # the cut commit: the tail the disk has is the new one; the same images as before
    id=ta-cut-commit
    cmp -s "$SR/$id.old-first" "$SR/ta-shorter-fs.old-first" && cmp -s "$SR/$id.old-last" "$SR/ta-shorter-fs.new-last" &&
        cmp -s "$SR/$id.new-first" "$SR/ta-shorter-fs.new-first" && cmp -s "$SR/$id.new-last" "$SR/ta-shorter-fs.new-last" \
        || bad "$id: not the images of ta-shorter-fs with its tail new"
}

check_tables_refusals() {
    local id stage err fix disk want=""
    while read -r id stage err fix; do
        disk=$(fact "$id.disk")
        want=""; [[ $fix == fix ]] && want="fix=sgdisk -e $disk"
        expect_failure "$id" "$stage" "$err" "$want"
        [[ $(fact "$id.before.ends") == "$(fact "$id.after.ends")" && -n $(fact "$id.after.ends") ]] \
            || bad "$id: the disk changed"
        if [[ $id == images-there ]]; then
            expect_files "$id" "new-last 644 1 5 regular file"
            [[ $(cat "$SR/$id.new-last" 2>&1) == kept ]] || bad "$id: the image that was there changed"
        else
            [[ -f $SR/$id.files && ! -s $SR/$id.files ]] || bad "$id: the worker directory holds $(tr '\n' ' ' < "$SR/$id.files" 2>&1)"
        fi
    done < <(tables_verdicts refused)
    # the grown disk: 16 MiB past where its table says the end is
    [[ $(fact grown.bytes) == $((96 * 1048576)) ]] || bad "lab: the loop device has $(fact grown.bytes) bytes after it grew"
}

check_tables_road() {
    local id kind part name first last newl off sector head tail tnew road target images u sec
    while read -r id kind part name first last newl off sector head tail tnew road; do
        images=$BOOT_RESULTS/tables-images/$id
        target=$(tables_target "$id")
        expect_worker "$id" 0 shrinking:0 committing:0 complete:0
        [[ $(fact "$id.head") == "$(md5_of "$images.new-first")" && $(fact "$id.tail") == "$(md5_of "$images.new-last")" ]] \
            || bad "$id: the disk's regions are not the new images"
        grep -q "^Last sector: $newl " "$SR/$id.part" || bad "$id: sgdisk -i: $(grep 'Last sector' "$SR/$id.part" 2>&1)"
        grep -q "^First sector: $first " "$SR/$id.part" || bad "$id: sgdisk -i: $(grep 'First sector' "$SR/$id.part" 2>&1)"
        grep -q 'No problems found' "$SR/$id.verify" || bad "$id: sgdisk -v: $(tr '\n' ' ' < "$SR/$id.verify" 2>&1)"
        u=$(sed -n 's/^uuid=//p' "$SR/$id.inspect.out" 2>/dev/null)
        sec=$(sed -n 's/^section_blocks=//p' "$SR/$id.inspect.out" 2>/dev/null)
        expect_sb "$SR/$id.pre.sb" $(((last - first + 1) * sector / 4096 - off / 4096)) "$sec" "$u" 0 "$id before the road"
        expect_sb "$SR/$id.post.sb" "$target" "$sec" "$u" 0 "$id after the road"
    done < <(tables_verdicts road)
}

# After the boot: the 512-byte disks' tables verify and end partition 3 where the
# road put it, and its filesystem passes fsck at its new size.
check_boot_tables() {
    local img id first newl off out
    check_kernel_log
    for id in ta-partition3 tb-linear16; do
        img=$BOOT_DIR/${id%%-*}.img
        read -r _ _ _ _ first _ newl off _ < <(tables_verdicts road | grep "^$id ")
        out=$(sgdisk -v "$img" 2>&1)
        grep -q 'No problems found' <<< "$out" || bad "${id%%-*}: sgdisk -v: $(tr '\n' ' ' <<< "$out")"
        [[ $(sgdisk -i 3 "$img" 2>/dev/null | awk '/^Last sector/ { print $3 }') == "$newl" ]] \
            || bad "${id%%-*}: partition 3 does not end at $newl"
        fsck_part "$img" $((first + off / 512)) $((newl - first + 1 - off / 512)) "${id%%-*}3"
    done
}
