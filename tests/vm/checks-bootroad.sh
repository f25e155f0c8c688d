# Host halves of the boot road (tests/vm/guest/bootroad.sh): on a kernel without the
# resize fix the kit shrinks online what the kernel takes and plans the rest; the
# next boot's early step ("shrink-partition --boot") refuses every plan that no
# longer fits with nothing changed, then takes the filesystem to the asked size
# offline and commits the table; the boot after mounts it under that table. With the
# fix the online road does it all and leaves no plan.
# shellcheck shell=bash

SCENARIOS+=(bootroad-plan:bootroad bootroad-refusals:bootroadnew bootroad-boot:bootroadnew
    bootroad-after:bootroadend)
SCENARIO_NEEDS[bootroad-refusals]=bootroad-plan
SCENARIO_NEEDS[bootroad-boot]=bootroad-refusals
SCENARIO_NEEDS[bootroad-after]=bootroad-boot
[[ $(kernel_fix) == unfixed ]] && in_selection core bootroad-plan bootroad-refusals bootroad-boot bootroad-after
GROUP_DISKS_bootroad="bm=% bp=+256M data=data.img results="
GROUP_DISKS_bootroadnew="bm=@bootroad bp=@bootroad results="
GROUP_DISKS_bootroadend="bm=@bootroadnew bp=@bootroadnew results="
GROUP_TIMEOUT_bootroad=500
GROUP_TIMEOUT_bootroadnew=400
GROUP_TIMEOUT_bootroadend=200
BOOTROAD_TABLE=$VM_DIR/tables/bootroad.table
BOOTROAD_P1_START=2048
BOOTROAD_P1_SECTORS=6291456   # 3 GiB: 786432 blocks, in sections of 1024
BOOTROAD_PLAN=/boot/qorin-f2fs-online.plan

GROUP_PREPARE_AFTER_bootroad=""
prepare_bootroad() {
    truncate -s 3300M "$BOOT_DIR/bm.img"
    sgdisk -n "1:$BOOTROAD_P1_START:+$BOOTROAD_P1_SECTORS" -c 1:userdata "$BOOT_DIR/bm.img" \
        > /dev/null 2>&1 || rm -f "$BOOT_DIR/bm.img"
}

bootroad_first() { echo "$LAB_DIR/bootroad/results/bootroad-plan"; }
# bootroad_target / bootroad_planned: the asked target, and the size the plan starts
# from (what the kernel took online)
bootroad_target() { sed -n 's/^target=//p' "$(bootroad_first)/facts"; }
bootroad_planned() { sed -n 's/^expected_blocks=//p' "$(bootroad_first)/plan" 2>/dev/null; }
bootroad_last() { echo $((BOOTROAD_P1_START + $1 * 8 - 1)); }  # BLOCKS: partition 1's end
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
# bootroad_unchanged A B: the disk as it was: table regions, partition 1's end,
# superblock copies
bootroad_unchanged() {
    [[ -n $(fact "$1.head") && $(fact "$1.head") == $(fact "$2.head") && $(fact "$1.tail") == $(fact "$2.tail") &&
       $(fact "$1.table-last") == $(fact "$2.table-last") ]] || bad "$2: the partition table changed"
    cmp -s "$SR/$1.sb" "$SR/$2.sb" || bad "$2: the superblocks changed"
}

check_bootroad_plan() {
    local T H P D uuid body
    T=$(fact target) P=$(fact dev) D=$(fact disk)
    uuid=$(sed -n 's/^uuid=//p' "$SR/inspect.out")
    [[ $(cat "$SR/inspect.rc") == 0 && $(bootroad_blocks before) == 786432 ]] \
        || bad "lab: the filesystem before the kit: $(bootroad_blocks before) blocks"
    if [[ $(kernel_fix) == fixed ]]; then
        [[ $(cat "$SR/kit.rc") == 0 ]] || bad "kit: exit status $(cat "$SR/kit.rc"): $(tail -n1 "$SR/kit.err")"
        bootroad_lines "$SR/kit.out" "${KIT_SAYS}complete: the filesystem has $T blocks; partition 1 of $D ends at sector $(bootroad_last "$T")"
        [[ ! -e $SR/plan ]] || bad "kit: a plan was written on a kernel with the fix"
        [[ $(bootroad_blocks kit) == "$T" && $(fact kit.table-last) == $(bootroad_last "$T") ]] \
            || bad "kit: $(bootroad_blocks kit) blocks, partition 1 ends at $(fact kit.table-last)"
        return
    fi
    [[ $(cat "$SR/kit.rc") == 3 ]] || bad "kit: exit status $(cat "$SR/kit.rc"), expected 3: $(tail -n1 "$SR/kit.err")"
    H=$(sed -n "s/^${KIT_SAYS}online now: shrinking to \([0-9]*\) blocks, which this kernel takes$/\1/p" "$SR/kit.out")
    [[ $H =~ ^[0-9]+$ ]] && ((H > T && H < 786432 && H % 1024 == 0)) \
        || bad "kit: the online part's size '$H' is not a whole-section size between $T and 786432"
    bootroad_lines "$SR/kit.out" \
        "${KIT_SAYS}this kernel ($RELEASE) lacks the fix \"f2fs: flush SIT journal during filesystem resize\": shrinking $P online to $T blocks would leave a filesystem that no kernel mounts, so the tool refused it and nothing was changed" \
        "${KIT_SAYS}a smaller size needs the boot road: the shrink this kernel takes online now, then at the next boot, before /mnt/f2fs is mounted, 'shrink-partition --boot --plan $BOOTROAD_PLAN' shrinks the rest offline and commits the table" \
        "${KIT_SAYS}online now: shrinking to $H blocks, which this kernel takes" \
        "${KIT_SAYS}complete: the filesystem has $H blocks; partition 1 of $D ends at sector $(bootroad_last "$H")" \
        "${KIT_SAYS}planned for the next boot in $BOOTROAD_PLAN: $P from $H to $T blocks, then partition 1 of $D ends right after it"
    ! grep -q "^${KIT_SAYS}shrinking the filesystem from 786432 to $T blocks" "$SR/kit.out" \
        || bad "kit: said it shrinks to $T blocks, which the tool refused"
    [[ $(bootroad_blocks kit) == "$H" && $(fact kit.table-last) == $(bootroad_last "$H") ]] \
        || bad "kit: the online part left $(bootroad_blocks kit) blocks and partition 1 ending at $(fact kit.table-last)"
    # the plan: what survives a reboot, the figures, and its checksum
    [[ -s $SR/plan ]] || { bad "kit: no plan at $BOOTROAD_PLAN"; return; }
    body=$(sed '$d' "$SR/plan")
    [[ $body == "plan=qorin-f2fs-online boot road 1
disk_guid=$(od -An -t x1 -j $((512 + 56)) -N 16 "$BOOT_DIR/bm.img" | tr -d ' \n')
partition=1
partition_guid=$(od -An -t x1 -j $((1024 + 16)) -N 16 "$BOOT_DIR/bm.img" | tr -d ' \n')
mapped=0
filesystem_uuid=$uuid
expected_blocks=$H
target_blocks=$T" ]] || bad "kit: the plan is '$(tr '\n' '|' < "$SR/plan")'"
    [[ $(tail -n1 "$SR/plan") == "sum=$(sha256sum <<< "$body" | cut -d' ' -f1)" ]] || bad "kit: the plan's checksum line is wrong"
}

check_bootroad_refusals() {
    local id change status says out err
    if [[ $(fact plan) != 1 ]]; then
        skip "on $LAB_KERNEL the kit shrank the filesystem online and left no plan to refuse"
        return
    fi
    while IFS='|' read -r id change status says; do
        id=$(echo $id) status=$(echo $status) says=$(sed 's/^ *//; s/ *$//' <<< "$says")
        [[ -n $id ]] || continue
        [[ $(cat "$SR/$id.rc" 2>/dev/null) == "$status" ]] || bad "$id: exit status $(cat "$SR/$id.rc" 2>&1), expected $status"
        if [[ $status == 0 ]]; then out=$SR/$id.out err=$SR/$id.err; else out=$SR/$id.err err=$SR/$id.out; fi
        [[ $(wc -l < "$out") == 1 && $(cat "$out") == "${KIT_SAYS}boot road: "*"$says"* ]] \
            || bad "$id: not one line with '$says': $(head -c 300 "$out" | tr '\n' '|')"
        [[ ! -s $err ]] || bad "$id: said more: $(head -c 200 "$err" | tr '\n' '|')"
    done < <(grep -v '^#' "$BOOTROAD_TABLE")
    bootroad_unchanged before after
}

check_bootroad_boot() {
    local T H P D first
    first=$(bootroad_first) T=$(bootroad_target) H=$(bootroad_planned)
    P=$(sed -n 's/^dev=//p' "$first/facts") D=$(sed -n 's/^disk=//p' "$first/facts")
    [[ $(cat "$SR/boot.rc") == 0 && ! -s $SR/boot.err ]] \
        || bad "boot: exit status $(cat "$SR/boot.rc"): $(tail -n1 "$SR/boot.err")"
    if [[ -z $H ]]; then
        [[ $(cat "$SR/boot.out") == "${KIT_SAYS}boot road: no plan at $BOOTROAD_PLAN; nothing to do" ]] \
            || bad "boot: without a plan it said '$(tr '\n' '|' < "$SR/boot.out")'"
        [[ $(bootroad_blocks boot) == "$T" ]] || bad "boot: the filesystem has $(bootroad_blocks boot) blocks"
    else
        bootroad_lines "$SR/boot.out" \
            "${KIT_SAYS}boot road: plan $BOOTROAD_PLAN: $P, partition 1 of $D, from $H to $T blocks" \
            "${KIT_SAYS}boot road: fsck.f2fs -f $P" \
            "${KIT_SAYS}boot road: resize.f2fs -s -t $((T * 8)) $P (sectors of 512 bytes)" \
            "${KIT_SAYS}boot road: fsck.f2fs -f $P" \
            "${KIT_SAYS}committing the table: partition 1 from sector $(bootroad_last "$H") to $(bootroad_last "$T") (the filesystem is at $T blocks)" \
            "${KIT_SAYS}complete: the filesystem has $T blocks; partition 1 of $D ends at sector $(bootroad_last "$T")"
        grep -qx "${KIT_SAYS}boot road: done in [0-9]*\.[0-9] s: $P has $T blocks, partition 1 of $D ends right after it" "$SR/boot.out" \
            || bad "boot: no line with the time it took: $(tail -n1 "$SR/boot.out")"
        [[ $(fact plan-left) == 0 ]] || bad "boot: the plan was left at $BOOTROAD_PLAN"
        [[ $(fact saved-left) == 0 ]] || bad "boot: the copy of what the offline shrink rewrites was left beside the plan"
        grep -qx "${KIT_SAYS}boot road: kept what the offline shrink rewrites in place ([0-9]* KiB: the metadata and [1-9][0-9]* node segments) in $BOOTROAD_PLAN.saved" "$SR/boot.out" \
            || bad "boot: no line of the copy kept before the offline shrink"
        [[ $(bootroad_blocks boot) == "$T" && $(fact boot.table-last) == $(bootroad_last "$T") ]] \
            || bad "boot: $(bootroad_blocks boot) blocks, partition 1 ends at $(fact boot.table-last)"
        # the plan as it was, once more: done, and removed
        [[ $(cat "$SR/done.rc") == 0 && $(fact saved-left) == 0 ]] \
            && grep -qx "${KIT_SAYS}nothing left to do: the filesystem has $T blocks and the table ends partition 1 at sector $(bootroad_last "$T")" "$SR/done.out" \
            || bad "done: status $(cat "$SR/done.rc"), plan left $(fact saved-left): $(tail -qn1 "$SR/done.out" "$SR/done.err" | tr '\n' '|')"
    fi
    [[ $(cat "$SR/mount.rc") == 0 ]] || bad "the ordinary mount after the boot road failed: $(cat "$SR/mount.err")"
    cmp -s "$first/before.md5" "$SR/after.md5" || bad "the data's checksums changed"
    [[ $(sed -n 's/^blocks=//p' "$SR/inspect.out") == "$T" ]] || bad "inspect after the boot road: $(head -n1 "$SR/inspect.out")"
}

check_bootroad_after() {
    local T; T=$(bootroad_target)
    [[ $(fact sectors) == $((T * 8)) ]] || bad "partition 1 has $(fact sectors) sectors at this boot, expected $((T * 8))"
    [[ $(cat "$SR/mount.rc") == 0 ]] || bad "the mount under the new table failed: $(cat "$SR/mount.err")"
    cmp -s "$(bootroad_first)/before.md5" "$SR/after.md5" || bad "the data's checksums changed"
    [[ $(sed -n 's/^blocks=//p' "$SR/inspect.out") == "$T" ]] || bad "inspect: $(head -n1 "$SR/inspect.out")"
}

# bootroad_disk BLOCKS: partition 1 ends right after BLOCKS, the table verifies and
# the filesystem checks clean
bootroad_disk() {
    local img=$BOOT_DIR/bm.img last out
    last=$(sgdisk -i 1 "$img" 2>/dev/null | awk '/Last sector/ { print $3 }')
    [[ $last == $(bootroad_last "$1") ]] || bad "bm: partition 1 ends at sector $last, expected $(bootroad_last "$1")"
    out=$(sgdisk -v "$img" 2>&1)
    grep -q 'No problems found' <<< "$out" || bad "bm: sgdisk -v: $(tr '\n' ' ' <<< "$out")"
    fsck_part "$img" "$BOOTROAD_P1_START" $(($1 * 8)) bm
}
check_boot_bootroad() {
    local H; H=$(bootroad_planned)
    check_kernel_log
    bootroad_disk "${H:-$(bootroad_target)}"
}
check_boot_bootroadnew() { check_kernel_log; bootroad_disk "$(bootroad_target)"; }
check_boot_bootroadend() { check_kernel_log; bootroad_disk "$(bootroad_target)"; }
