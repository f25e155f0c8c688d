# Host halves of the commit beside partitions that share a 4 KiB page with a table
# region (tests/vm/guest/pages.sh): each row of tables/pages.table against what
# start, the worker and the disk said in the guest; after the boot every disk's
# table verified by sgdisk -v and sfdisk --verify, partition 1's end, both of its
# superblock copies on the image (the copy at 1024 shares its page with the head
# region where partition 1 begins at LBA 34 to 37) and fsck.f2fs -f; at the next
# boot, the kernel's partitions under the new tables, the data and fsck.
# shellcheck shell=bash

SCENARIOS+=(pages-commit:pages pages-new:pagesnew)
SCENARIO_NEEDS[pages-new]=pages-commit
GROUP_DISKS_pages="p34=% p35=% p36=% p37=% p38=% p39=% pe=% pa=% pimg=% data=data.img results="
GROUP_DISKS_pagesnew="p34=@pages p35=@pages p36=@pages p37=@pages p38=@pages p39=@pages pe=@pages pa=@pages results="
GROUP_TIMEOUT_pages=900
GROUP_TIMEOUT_pagesnew=400
GROUP_PREPARE_AFTER_pages=""
PAGES_TABLE=$VM_DIR/tables/pages.table
PAGES_DISK_BYTES=$((1700 * 1048576))
PAGES_P1_SECTORS=3276800
PAGES_LAST_USABLE=$((PAGES_DISK_BYTES / 512 - 34))

pages_rows() { grep -v '^#' "$PAGES_TABLE" | awk NF | sed 's/ *| */ /'; }

# Every row: an id given once, six fields and a whole verdict
while read -r pages_id pages_disk pages_first pages_target pages_images pages_during pages_verdict; do
    [[ $pages_disk =~ ^p(3[4-9]|e|a)$ && $pages_first =~ ^[0-9]+$ && $pages_target =~ ^[0-9]+$ &&
       $pages_images =~ ^(table|section-less|added)$ && $pages_during =~ ^(-|writer)$ ]] \
        || die "tables/pages.table: the row '$pages_id' lacks a field"
    [[ $pages_verdict == complete || $pages_verdict =~ ^refused\ [a-z-]+\ [0-9]+$ ]] \
        || die "tables/pages.table: the row '$pages_id' has no whole verdict"
done < <(pages_rows)
pages_dups=$(pages_rows | awk '{ print $1 }' | sort | uniq -d)
[[ -z $pages_dups ]] || die "tables/pages.table: ids given twice: $pages_dups"
unset pages_id pages_disk pages_first pages_target pages_images pages_during pages_verdict pages_dups

# pages_disk_rows DISK: its rows; pages_done DISK: the row that committed on it
pages_disk_rows() { pages_rows | awk -v d="$1" '$2 == d'; }
pages_done() { pages_disk_rows "$1" | awk '$7 == "complete" { print $1 }' | tail -n1; }
pages_kv() { sed -n "s/^$1=//p" "$2" 2>/dev/null; }
pages_field() { pages_rows | awk -v id="$1" -v n="$2" '$1 == id { print $n }'; }

# The disks as sfdisk makes them, and the disk "pimg": a tar of the new tables that
# add a partition in the freed space
prepare_pages() {
    local disk first target scratch
    while read -r disk first; do
        truncate -s "$PAGES_DISK_BYTES" "$BOOT_DIR/$disk.img"
        { printf 'label: gpt\nfirst-lba: 34\nstart=%s, size=%s\n' "$first" "$PAGES_P1_SECTORS"
          if [[ $disk == pe ]]; then printf 'start=%s\n' $((first + PAGES_P1_SECTORS)); fi; } |
            sfdisk --no-reread --no-tell-kernel -q "$BOOT_DIR/$disk.img" > /dev/null 2>&1 \
            || rm -f "$BOOT_DIR/$disk.img"
    done < <(pages_rows | awk '!seen[$2]++ { print $2, $3 }')
    mkdir -p "$BOOT_DIR/pimg.d"
    while read -r disk first target; do
        [[ -f $BOOT_DIR/$disk.img ]] || continue
        scratch=$BOOT_DIR/$disk.added.img
        truncate -s "$PAGES_DISK_BYTES" "$scratch"
        gpt_cut "$BOOT_DIR/$disk.img" "$BOOT_DIR/$disk.old"
        dd if="$BOOT_DIR/$disk.old-first" of="$scratch" conv=notrunc status=none
        dd if="$BOOT_DIR/$disk.old-last" of="$scratch" bs=512 seek=$((PAGES_LAST_USABLE + 1)) \
            conv=notrunc status=none
        sfdisk --no-reread --no-tell-kernel -q -N 1 "$scratch" <<< ",$((target * 8))" > /dev/null 2>&1 &&
            sfdisk --no-reread --no-tell-kernel -q --append "$scratch" \
                <<< "start=$((first + target * 8))" > /dev/null 2>&1 &&
            gpt_cut "$scratch" "$BOOT_DIR/pimg.d/$disk-added" || log "pages: no added table for $disk"
        rm -f "$scratch"
    done < <(pages_rows | awk '$5 == "added" { print $2, $3, $4 }')
    tar -cf "$BOOT_DIR/pimg.img" -C "$BOOT_DIR/pimg.d" .
}

# pages_data_sums: the checksums the data files keep0 and keep1 must have
pages_data_sums() { grep -E ' keep[01]$' "$DISKS/data.md5"; }

check_pages_commit() {
    local id disk first target images during verdict stage errno pid d
    while read -r id disk first target images during verdict; do
        [[ $(<"$SR/$id.table.rc") == 0 ]] || bad "$id: table-images exited $(<"$SR/$id.table.rc"): $(head -n1 "$SR/$id.table.err")"
        [[ $(fact "$id.kernel-start") == "$first" ]] || bad "$id: the kernel's partition 1 starts at $(fact "$id.kernel-start"), not $first"
        if [[ $verdict == complete ]]; then
            pid=$(sed -n 's/^worker_started=//p' "$SR/$id.out")
            expect_run "$id" 0 "worker_started=$pid" ""
            [[ $(cat "$SR/$id.status" 2>/dev/null) == "phase=complete"$'\n'"errno=0"$'\n'"pid=$pid" ]] \
                || bad "$id: the worker's last status is $(tr '\n' ' ' 2>/dev/null < "$SR/$id.status")"
            [[ $(fact "$id.after.head") != "$(fact "$id.before.head")" && $(fact "$id.after.tail") != "$(fact "$id.before.tail")" ]] \
                || bad "$id: the table's regions did not change"
        else
            read -r _ stage errno <<< "$verdict"
            expect_failure "$id" "$stage" "$errno"
            [[ $(fact "$id.after.head") == "$(fact "$id.before.head")" && $(fact "$id.after.tail") == "$(fact "$id.before.tail")" ]] \
                || bad "$id: refused, yet the table's regions changed"
        fi
        if [[ $during == writer ]]; then
            [[ $(fact "$id.writes") =~ ^[1-9][0-9]*$ ]] || bad "$id: the writer wrote $(fact "$id.writes") blocks"
            cmp -s "$SR/$id.written.md5" "$SR/pe2.after.md5" || bad "$id: partition 2's file changed after the writer stopped"
        fi
    done < <(pages_rows)
    for disk in $(pages_rows | awk '!seen[$2]++ { print $2 }'); do
        id=$(pages_done "$disk")
        d=$(pages_kv uuid "$SR/$id.inspect.out")
        expect_sb "$SR/$disk.post.sb" "$(pages_field "$id" 4)" 512 "$d" 0 "$disk: partition 1's superblocks on the device"
        cmp -s <(pages_data_sums) "$SR/$disk.after.md5" || bad "$disk: data files: $(show "$(pages_data_sums)
" "$SR/$disk.after.md5")"
        expect_clean_fsck "$disk.after"
    done
    expect_clean_fsck pe2.after
}

# pages_table_is IMG DISK: sgdisk -v and sfdisk --verify find nothing wrong with the
# disk's table, its partition 1 ends at the committed row's target and the table is
# the committed row's new images
pages_table_is() {
    local img=$1 disk=$2 id first target out
    id=$(pages_done "$disk") first=$(pages_field "$id" 3) target=$(pages_field "$id" 4)
    out=$(sgdisk -v "$img" 2>&1)
    grep -q 'No problems found' <<< "$out" || bad "$disk: sgdisk -v: $(tr '\n' ' ' <<< "$out")"
    out=$(sfdisk --verify "$img" 2>&1) || bad "$disk: sfdisk --verify exited $?: $(tr '\n' ' ' <<< "$out")"
    grep -q 'No errors detected' <<< "$out" || bad "$disk: sfdisk --verify: $(tr '\n' ' ' <<< "$out")"
    out=$(sfdisk -d "$img" 2>/dev/null | awk -F'[=,]' '/^[^ ]*1 :/ { gsub(/ /, ""); print $2, $4 }')
    [[ $out == "$first $((target * 8))" ]] || bad "$disk: partition 1 is (start size) $out, expected $first $((target * 8))"
    if [[ $(pages_field "$id" 5) == added ]]; then
        out=$(sfdisk -d "$img" 2>/dev/null | awk -F'[=,]' '/^[^ ]*2 :/ { gsub(/ /, ""); print $2 }')
        [[ $out == $((first + target * 8)) ]] || bad "$disk: the added partition 2 starts at '$out'"
    fi
}

check_boot_pages() {
    local disk img id first target uuid
    check_kernel_log
    for disk in $(pages_rows | awk '!seen[$2]++ { print $2 }'); do
        img=$BOOT_DIR/$disk.img
        [[ -f $img ]] || { bad "$disk: no disk"; continue; }
        id=$(pages_done "$disk") first=$(pages_field "$id" 3) target=$(pages_field "$id" 4)
        uuid=$(pages_kv uuid "$BOOT_RESULTS/pages-commit/$id.inspect.out")
        pages_table_is "$img" "$disk"
        expect_sb "$img" "$target" 512 "$uuid" $((first * 512)) "$disk: partition 1's superblocks on the disk"
        fsck_part "$img" "$first" $((target * 8)) "$disk-p1"
    done
}

check_pages_new() {
    local disk id first target
    for disk in $(pages_rows | awk '!seen[$2]++ { print $2 }'); do
        id=$(pages_done "$disk") first=$(pages_field "$id" 3) target=$(pages_field "$id" 4)
        [[ $(fact "${disk}1.start") == "$first" && $(fact "${disk}1.size") == $((target * 8)) ]] \
            || bad "$disk: the kernel's partition 1 is $(fact "${disk}1.start") +$(fact "${disk}1.size"), expected $first +$((target * 8))"
        if [[ $(pages_field "$id" 5) == added ]]; then
            [[ $(fact "${disk}2.start") == $((first + target * 8)) ]] \
                || bad "$disk: the kernel has no added partition 2 at $((first + target * 8)) ($(fact "${disk}2.start"))"
        fi
        [[ $(pages_kv blocks "$SR/$disk.inspect.out") == "$target" ]] || bad "$disk: inspect: $(head -n1 "$SR/$disk.inspect.out")"
        cmp -s <(pages_data_sums) "$SR/$disk.boot.md5" || bad "$disk: data files at the next boot: $(show "$(pages_data_sums)
" "$SR/$disk.boot.md5")"
        expect_clean_fsck "$disk.boot"
    done
    cmp -s "$LAB_DIR/pages/results/pages-commit/pe2.after.md5" "$SR/pe2.boot.md5" \
        || bad "pe: partition 2's file at the next boot differs from the one the writer left"
    expect_clean_fsck pe2.boot
}

check_boot_pagesnew() {
    local disk
    check_kernel_log
    for disk in $(pages_rows | awk '!seen[$2]++ { print $2 }'); do
        [[ -f $BOOT_DIR/$disk.img ]] || { bad "$disk: no disk"; continue; }
        pages_table_is "$BOOT_DIR/$disk.img" "$disk"
    done
}
