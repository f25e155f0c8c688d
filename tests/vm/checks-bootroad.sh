# Host halves of the boot road (tests/vm/guest/bootroad.sh), one run per "road" row
# of tables/bootroad.table: on a kernel without the resize fix the kit shrinks
# online what the kernel takes and plans the rest; the next boot's early step
# (shrink-at-boot, then "shrink-partition --boot") takes the filesystem to the asked
# size offline and commits the table, after every plan that no longer fits was
# refused with nothing changed; the boot after mounts it under that table. With the
# fix the online road does it all and leaves no plan.
# shellcheck shell=bash

SCENARIOS+=(bootroad-plan:bootroad bootroad-refusals:bootroadnew bootroad-boot:bootroadnew
    bootroad-after:bootroadend)
SCENARIO_NEEDS[bootroad-refusals]=bootroad-plan
SCENARIO_NEEDS[bootroad-boot]=bootroad-refusals
SCENARIO_NEEDS[bootroad-after]=bootroad-boot
[[ $(kernel_fix) == unfixed ]] && in_selection core bootroad-plan bootroad-refusals bootroad-boot bootroad-after
BOOTROAD_TABLE=$VM_DIR/tables/bootroad.table
# bootroad_rows KIND: the table's rows of that kind, "ID WHAT..." (bars dropped)
bootroad_rows() {
    grep -v '^#' "$BOOTROAD_TABLE" | awk -F'|' -v k="$1" '{ gsub(/^ +| +$/, "", $1) }
        $1 == k { gsub(/^ +| +$/, "", $2); print $2, $3 }'
}
# bootroad_disks [GROUP]: every road row's disk, as the first boot makes it (a GPT
# disk of 512-byte sectors, its table made here, or a disk of 4096-byte sectors,
# its table made by the guest) or as the boot of GROUP left it
bootroad_disks() {
    local id device gpt=% raw4k=+3300M
    [[ -n ${1:-} ]] && gpt=@$1 raw4k=@$1
    while read -r id device; do
        case $device in
            part | crypt4k) printf '%s=%s ' "$id" "$gpt" ;;
            4kn) printf '%s:4096=%s ' "$id" "$raw4k" ;;
            *) die "tables/bootroad.table: the road '$id' has no device '$device'" ;;
        esac
    done < <(bootroad_rows road)
}
GROUP_DISKS_bootroad="$(bootroad_disks)bp=+256M data=data.img results="
GROUP_DISKS_bootroadnew="$(bootroad_disks bootroad)bp=@bootroad results="
GROUP_DISKS_bootroadend="$(bootroad_disks bootroadnew)bp=@bootroadnew results="
GROUP_TIMEOUT_bootroad=600
GROUP_TIMEOUT_bootroadnew=500
GROUP_TIMEOUT_bootroadend=300
BOOTROAD_P1_START=2048        # partition 1 on a 512-byte disk, in its sectors
BOOTROAD_P1_SECTORS=6291456   # 3 GiB: 786432 blocks, in sections of 1024
BOOTROAD_4K_FIRST=256         # partition 1 on a 4096-byte disk, in its sectors
BOOTROAD_DEFAULT_PLAN=/boot/qorin-f2fs-online.plan

GROUP_PREPARE_AFTER_bootroad=""
prepare_bootroad() {
    local id device
    while read -r id device; do
        [[ $device == 4kn ]] && continue
        truncate -s 3300M "$BOOT_DIR/$id.img"
        sgdisk -n "1:$BOOTROAD_P1_START:+$BOOTROAD_P1_SECTORS" -c 1:userdata "$BOOT_DIR/$id.img" \
            > /dev/null 2>&1 || rm -f "$BOOT_DIR/$id.img"
    done < <(bootroad_rows road)
}

bootroad_first() { echo "$LAB_DIR/bootroad/results/bootroad-plan"; }
bootroad_first_fact() { sed -n "s/^$1=//p" "$(bootroad_first)/facts"; }  # KEY
# bootroad_planned ID: the size its plan starts from (what the kernel took online)
bootroad_planned() { sed -n 's/^expected_blocks=//p' "$(bootroad_first)/$1.plan" 2>/dev/null; }
# bootroad_sector DEVICE: the logical sector the kit counts resize.f2fs -t in, and
# the disk's (the table's unit)
bootroad_sector() { [[ $1 == part ]] && echo 512 || echo 4096; }
bootroad_disk_sector() { [[ $1 == 4kn ]] && echo 4096 || echo 512; }
# bootroad_last DEVICE BLOCKS: partition 1's last sector when it ends right after BLOCKS
bootroad_last() {
    if [[ $1 == 4kn ]]; then echo $((BOOTROAD_4K_FIRST + $2 - 1))
    else echo $((BOOTROAD_P1_START + $2 * 8 - 1)); fi
}
# bootroad_blocks ID: both superblock copies' block count at ID, or "split A B"
bootroad_blocks() {
    local a b
    a=$(sb_blocks "$SR/$1.sb" 0) b=$(sb_blocks "$SR/$1.sb" 4096)
    [[ $a == "$b" ]] && echo "$a" || echo "split $a $b"
}
# bootroad_lines FILE LINE...: FILE holds the lines, each whole, in this order
bootroad_lines() {
    local f=$1 want n=0 at; shift
    for want in "$@"; do
        at=$(grep -nxF -- "$want" "$f" | awk -F: -v n="$n" '$1 > n { print $1; exit }')
        [[ -n $at ]] || { bad "${f##*/}: no line '$want' (or not in order)"; return; }
        n=$at
    done
}
# bootroad_gpt_hex IMAGE SECTOR OFFSET: 16 bytes of the image's primary GPT, in hex
bootroad_gpt_hex() { od -An -t x1 -j $(($2 + $3)) -N 16 "$1" | tr -d ' \n'; }

check_bootroad_plan() {
    local id device T H P D uuid body plan s
    while read -r id device; do
        T=$(fact "$id.target") P=$(fact "$id.dev") D=$(fact "$id.disk") plan=$(fact "$id.plan-file")
        uuid=$(sed -n 's/^uuid=//p' "$SR/$id.inspect.out")
        [[ $(cat "$SR/$id.inspect.rc") == 0 && $(bootroad_blocks "$id.before") == 786432 ]] \
            || bad "lab: $id: the filesystem before the kit: $(bootroad_blocks "$id.before") blocks"
        if [[ $(kernel_fix) == fixed ]]; then
            [[ $(cat "$SR/$id.kit.rc") == 0 ]] || bad "$id.kit: exit status $(cat "$SR/$id.kit.rc"): $(tail -n1 "$SR/$id.kit.err")"
            bootroad_lines "$SR/$id.kit.out" "${KIT_SAYS}complete: the filesystem has $T blocks; partition 1 of $D ends at sector $(bootroad_last "$device" "$T")"
            [[ ! -e $SR/$id.plan ]] || bad "$id.kit: a plan was written on a kernel with the fix"
            [[ $(bootroad_blocks "$id.kit") == "$T" && $(fact "$id.kit.table-last") == $(bootroad_last "$device" "$T") ]] \
                || bad "$id.kit: $(bootroad_blocks "$id.kit") blocks, partition 1 ends at $(fact "$id.kit.table-last")"
            continue
        fi
        [[ $(cat "$SR/$id.kit.rc") == 3 ]] || bad "$id.kit: exit status $(cat "$SR/$id.kit.rc"), expected 3: $(tail -n1 "$SR/$id.kit.err")"
        H=$(sed -n "s/^${KIT_SAYS}online now: shrinking to \([0-9]*\) blocks, which this kernel takes$/\1/p" "$SR/$id.kit.out")
        [[ $H =~ ^[0-9]+$ ]] && ((H > T && H < 786432 && H % 1024 == 0)) \
            || bad "$id.kit: the online part's size '$H' is not a whole-section size between $T and 786432"
        bootroad_lines "$SR/$id.kit.out" \
            "${KIT_SAYS}this kernel ($RELEASE) lacks the fix \"f2fs: flush SIT journal during filesystem resize\": shrinking $P online to $T blocks would leave a filesystem that no kernel mounts, so the tool refused it and nothing was changed" \
            "${KIT_SAYS}a smaller size needs the boot road: the shrink this kernel takes online now, then at the next boot, before /mnt/f2fs is mounted, 'shrink-partition --boot --plan $plan' shrinks the rest offline and commits the table" \
            "${KIT_SAYS}online now: shrinking to $H blocks, which this kernel takes" \
            "${KIT_SAYS}complete: the filesystem has $H blocks; partition 1 of $D ends at sector $(bootroad_last "$device" "$H")" \
            "${KIT_SAYS}planned for the next boot in $plan: $P from $H to $T blocks, then partition 1 of $D ends right after it"
        ! grep -q "^${KIT_SAYS}shrinking the filesystem from 786432 to $T blocks" "$SR/$id.kit.out" \
            || bad "$id.kit: said it shrinks to $T blocks, which the tool refused"
        [[ $(bootroad_blocks "$id.kit") == "$H" && $(fact "$id.kit.table-last") == $(bootroad_last "$device" "$H") ]] \
            || bad "$id.kit: the online part left $(bootroad_blocks "$id.kit") blocks and partition 1 ending at $(fact "$id.kit.table-last")"
        # the plan: what survives a reboot, the figures, and its checksum
        [[ -s $SR/$id.plan ]] || { bad "$id.kit: no plan at $plan"; continue; }
        s=$(bootroad_disk_sector "$device")
        body=$(sed '$d' "$SR/$id.plan")
        [[ $body == "plan=qorin-f2fs-online boot road 1
disk_guid=$(bootroad_gpt_hex "$BOOT_DIR/$id.img" "$s" 56)
partition=1
partition_guid=$(bootroad_gpt_hex "$BOOT_DIR/$id.img" $((2 * s)) 16)
mapped=$([[ $device == crypt4k ]] && echo 1 || echo 0)
filesystem_uuid=$uuid
expected_blocks=$H
target_blocks=$T" ]] || bad "$id.kit: the plan is '$(tr '\n' '|' < "$SR/$id.plan")'"
        [[ $(tail -n1 "$SR/$id.plan") == "sum=$(sha256sum <<< "$body" | cut -d' ' -f1)" ]] \
            || bad "$id.kit: the plan's checksum line is wrong"
    done < <(bootroad_rows road)
}

# bootroad_unchanged A B: the disk as it was: table regions, partition 1's end,
# superblock copies
bootroad_unchanged() {
    [[ -n $(fact "$1.head") && $(fact "$1.head") == $(fact "$2.head") && $(fact "$1.tail") == $(fact "$2.tail") &&
       $(fact "$1.table-last") == $(fact "$2.table-last") ]] || bad "$2: the partition table changed"
    cmp -s "$SR/$1.sb" "$SR/$2.sb" || bad "$2: the superblocks changed"
}

check_bootroad_refusals() {
    local id change status says out err
    if [[ $(fact plan) != 1 ]]; then
        skip "on $LAB_KERNEL the kit shrank the filesystem online and left no plan to refuse"
        return
    fi
    while IFS='|' read -r kind id change status says; do
        [[ $(echo $kind) == refusal ]] || continue
        id=$(echo $id) status=$(echo $status) says=$(sed 's/^ *//; s/ *$//' <<< "$says")
        [[ $(cat "$SR/$id.rc" 2>/dev/null) == "$status" ]] || bad "$id: exit status $(cat "$SR/$id.rc" 2>&1), expected $status"
        if [[ $status == 0 ]]; then out=$SR/$id.out err=$SR/$id.err; else out=$SR/$id.err err=$SR/$id.out; fi
        [[ $(wc -l < "$out") == 1 && $(cat "$out") == "${KIT_SAYS}boot road: "*"$says"* ]] \
            || bad "$id: not one line with '$says': $(head -c 300 "$out" | tr '\n' '|')"
        [[ ! -s $err ]] || bad "$id: said more: $(head -c 200 "$err" | tr '\n' '|')"
    done < <(grep -v '^#' "$BOOTROAD_TABLE")
    bootroad_unchanged before after
}

check_bootroad_boot() {
    local id device first T H P D plan
    first=$(bootroad_first)
    while read -r id device; do
        T=$(bootroad_first_fact "$id.target") H=$(bootroad_planned "$id")
        P=$(bootroad_first_fact "$id.dev") D=$(bootroad_first_fact "$id.disk") plan=$(bootroad_first_fact "$id.plan-file")
        [[ $(cat "$SR/$id.boot.rc") == 0 && ! -s $SR/$id.boot.err ]] \
            || bad "$id.boot: exit status $(cat "$SR/$id.boot.rc"): $(tail -n1 "$SR/$id.boot.err")"
        if [[ -z $H ]]; then
            [[ $(cat "$SR/$id.boot.out") == "${KIT_SAYS}boot road: no plan at $plan; nothing to do" ]] \
                || bad "$id.boot: without a plan it said '$(tr '\n' '|' < "$SR/$id.boot.out")'"
            [[ $(bootroad_blocks "$id.boot") == "$T" ]] || bad "$id.boot: the filesystem has $(bootroad_blocks "$id.boot") blocks"
        else
            bootroad_lines "$SR/$id.boot.out" \
                "${KIT_SAYS}boot road: plan $plan: $P, partition 1 of $D, from $H to $T blocks" \
                "${KIT_SAYS}boot road: fsck.f2fs -f $P" \
                "${KIT_SAYS}boot road: resize.f2fs -s -t $((T * 4096 / $(bootroad_sector "$device"))) $P (sectors of $(bootroad_sector "$device") bytes)" \
                "${KIT_SAYS}boot road: fsck.f2fs -f $P" \
                "${KIT_SAYS}committing the table: partition 1 from sector $(bootroad_last "$device" "$H") to $(bootroad_last "$device" "$T") (the filesystem is at $T blocks)" \
                "${KIT_SAYS}complete: the filesystem has $T blocks; partition 1 of $D ends at sector $(bootroad_last "$device" "$T")"
            grep -qx "${KIT_SAYS}boot road: done in [0-9]*\.[0-9] s: $P has $T blocks, partition 1 of $D ends right after it" "$SR/$id.boot.out" \
                || bad "$id.boot: no line with the time it took: $(tail -n1 "$SR/$id.boot.out")"
            [[ $(fact "$id.plan-left") == 0 ]] || bad "$id.boot: the plan was left at $plan"
            [[ $(fact "$id.copy-left") == 0 ]] || bad "$id.boot: the copy of what the offline shrink rewrites was left beside the plan"
            grep -qx "${KIT_SAYS}boot road: kept what the offline shrink rewrites in place ([0-9]* KiB: the metadata and [1-9][0-9]* node segments) in $plan.saved" "$SR/$id.boot.out" \
                || bad "$id.boot: no line of the copy kept before the offline shrink"
            [[ $(bootroad_blocks "$id.boot") == "$T" && $(fact "$id.boot.table-last") == $(bootroad_last "$device" "$T") ]] \
                || bad "$id.boot: $(bootroad_blocks "$id.boot") blocks, partition 1 ends at $(fact "$id.boot.table-last")"
        fi
        # the first road's plan as it was, once more: done, and removed
        if [[ -n $H && -e $SR/$id.done.rc ]]; then
            [[ $(cat "$SR/$id.done.rc") == 0 && $(fact "$id.saved-left") == 0 ]] \
                && grep -qx "${KIT_SAYS}nothing left to do: the filesystem has $T blocks and the table ends partition 1 at sector $(bootroad_last "$device" "$T")" "$SR/$id.done.out" \
                || bad "$id.done: status $(cat "$SR/$id.done.rc"), plan left $(fact "$id.saved-left"): $(tail -qn1 "$SR/$id.done.out" "$SR/$id.done.err" | tr '\n' '|')"
        fi
        [[ $(cat "$SR/$id.mount.rc") == 0 ]] || bad "$id: the ordinary mount after the boot road failed: $(cat "$SR/$id.mount.err")"
        cmp -s "$first/$id.before.md5" "$SR/$id.after.md5" || bad "$id: the data's checksums changed"
        [[ $(sed -n 's/^blocks=//p' "$SR/$id.inspect.out") == "$T" ]] || bad "$id: inspect after the boot road: $(head -n1 "$SR/$id.inspect.out")"
        [[ $device != crypt4k ]] || expect_clean_fsck "$id.after"
        [[ $device != 4kn ]] || bootroad_guest_verified "$id"
    done < <(bootroad_rows road)
    [[ -e $SR/$(bootroad_rows road | awk 'NR == 1 { print $1 }').done.rc || $(kernel_fix) == fixed ]] \
        || bad "lab: the first road's plan was not run again"
}

check_bootroad_after() {
    local id device T
    while read -r id device; do
        T=$(bootroad_first_fact "$id.target")
        [[ $(fact "$id.sectors") == $((T * 8)) ]] || bad "$id: partition 1 has $(fact "$id.sectors") sectors at this boot, expected $((T * 8))"
        [[ $(cat "$SR/$id.mount.rc") == 0 ]] || bad "$id: the mount under the new table failed: $(cat "$SR/$id.mount.err")"
        cmp -s "$(bootroad_first)/$id.before.md5" "$SR/$id.after.md5" || bad "$id: the data's checksums changed"
        [[ $(sed -n 's/^blocks=//p' "$SR/$id.inspect.out") == "$T" ]] || bad "$id: inspect: $(head -n1 "$SR/$id.inspect.out")"
        [[ $device != 4kn ]] || bootroad_guest_verified "$id"
    done < <(bootroad_rows road)
}
# bootroad_guest_verified ID: the guest's sgdisk -v of a table in 4096-byte sectors,
# which sgdisk cannot read from the host's image file
bootroad_guest_verified() {
    grep -q 'No problems found' "$SR/$1.verify" 2>/dev/null || bad "$1: the guest's sgdisk -v: $(tr '\n' ' ' < "$SR/$1.verify" 2>&1)"
}

# bootroad_disks_are SIZE_OF: each road's disk: partition 1 ends right after the
# blocks SIZE_OF ID names, the table verifies, and the filesystem checks clean
# (the encrypted one is the guest's to check)
bootroad_disks_are() {
    local id device blocks img last out start
    while read -r id device; do
        blocks=$("$1" "$id") img=$BOOT_DIR/$id.img
        if [[ $device != 4kn ]]; then
            last=$(sgdisk -i 1 "$img" 2>/dev/null | awk '/Last sector/ { print $3 }')
            [[ $last == $(bootroad_last "$device" "$blocks") ]] \
                || bad "$id: partition 1 ends at sector $last, expected $(bootroad_last "$device" "$blocks")"
            out=$(sgdisk -v "$img" 2>&1)
            grep -q 'No problems found' <<< "$out" || bad "$id: sgdisk -v: $(tr '\n' ' ' <<< "$out")"
        fi
        start=$BOOTROAD_P1_START; [[ $device == 4kn ]] && start=$((BOOTROAD_4K_FIRST * 8))
        [[ $device == crypt4k ]] || fsck_part "$img" "$start" $((blocks * 8)) "$id"
    done < <(bootroad_rows road)
}
bootroad_planned_or_target() { local H; H=$(bootroad_planned "$1"); echo "${H:-$(bootroad_first_fact "$1.target")}"; }
bootroad_target_of() { bootroad_first_fact "$1.target"; }
check_boot_bootroad() { check_kernel_log; bootroad_disks_are bootroad_planned_or_target; }
check_boot_bootroadnew() { check_kernel_log; bootroad_disks_are bootroad_target_of; }
check_boot_bootroadend() { check_kernel_log; bootroad_disks_are bootroad_target_of; }
