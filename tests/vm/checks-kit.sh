# Host halves of the caller's kit scenarios (tests/vm/guest/kit.sh): the example
# program examples/shrink-partition against the real kernel. Its images are compared
# with the ones mkdisks made with sgdisk on the host for the same table change.
# shellcheck shell=bash

SCENARIOS+=(kit-refusals:kit kit-unchanged:kit kit-road:kit kit-again:kit kit-new-table:kitnew
            kit-crypt-road:kitcrypt kit-crypt-new-table:kitcryptnew
            kit-cut-shrinking:kitcut1 kit-cut-committing:kitcut2
            kit-resume-shrinking:kitresume kit-resume-committing:kitresume
            kit-repair:kitrepair kit-split:kitrepair)
SCENARIO_NEEDS[kit-again]=kit-road
SCENARIO_NEEDS[kit-new-table]=kit-road
SCENARIO_NEEDS[kit-crypt-new-table]=kit-crypt-road
SCENARIO_NEEDS[kit-resume-shrinking]=kit-cut-shrinking
SCENARIO_NEEDS[kit-resume-committing]=kit-cut-committing
SCENARIO_NEEDS[kit-repair]=lw-repair
SCENARIO_NEEDS[kit-split]=lw-repair
in_selection core kit-unchanged kit-road kit-new-table
GROUP_DISKS_kit="main=main.img data=data.img bad=main.img results="
GROUP_DISKS_kitnew="main=@kit results="
GROUP_DISKS_kitcrypt="crypt=crypt.img data=data.img results="
GROUP_DISKS_kitcryptnew="crypt=@kitcrypt results="
GROUP_DISKS_kitcut1="k1=main.img data=data.img results="
GROUP_DISKS_kitcut2="k2=main.img data=data.img results="
GROUP_DISKS_kitresume="k1=@kitcut1 k2=@kitcut2 results="
GROUP_NEW_TABLE_kit=kit-road
GROUP_NEW_TABLE_kitnew=always
for kit_g in kit kitnew kitcrypt kitcryptnew kitcut1 kitcut2 kitresume kitrepair; do
    declare "GROUP_TIMEOUT_$kit_g=400"
done
unset kit_g

KIT_SAYS="shrink-partition: "
kit_size() { echo $((TARGET_BLOCKS * 4096)); }

# kit_changed_nothing ID: the run left the disk's regions and the worker
# directories under /dev as they were
kit_changed_nothing() {
    [[ -n $(fact "$1.head") && $(fact "$1.head") == $(fact "$1.before.head") &&
       $(fact "$1.tail") == $(fact "$1.before.tail") ]] || bad "$1: the disk's table regions changed"
    cmp -s "$SR/$1.dirs-before" "$SR/$1.dirs-after" || bad "$1: a worker directory was made"
}

# kit_progress ID: the progress lines of a run, one per phase seen, in the worker's
# order and with growing times, the last one "complete"; FIRST_PHASE the first
kit_progress() {
    local id=$1 first=$2 phases times
    phases=$(sed -n "s/^${KIT_SAYS}\[ *[0-9]*\.[0-9]s\] //p" "$SR/$id.out" | paste -sd, -)
    times=$(sed -n "s/^${KIT_SAYS}\[ *\([0-9]*\.[0-9]\)s\] .*/\1/p" "$SR/$id.out")
    case $first in
        shrinking) [[ $phases =~ ^shrinking(,committing)?,complete$ ]] ;;
        committing) [[ $phases =~ ^(committing,)?complete$ ]] ;;
    esac || bad "$id: progress lines show '$phases'"
    sort -n -c <<< "$times" 2>/dev/null || bad "$id: the elapsed times do not grow: $(tr '\n' ' ' <<< "$times")"
}

# kit_done ID FIRST_LINE...: a run that ended "complete": its first lines exactly,
# the worker line, the progress, the last two lines, nothing on standard error
kit_done() {
    local id=$1 new_last=$2 first=$3; shift 3
    [[ $(cat "$SR/$id.rc" 2>/dev/null) == 0 ]] || bad "$id: exit status $(cat "$SR/$id.rc" 2>&1): $(head -n2 "$SR/$id.err" 2>/dev/null | tr '\n' ' ')"
    [[ ! -s $SR/$id.err ]] || bad "$id: standard error: $(head -n1 "$SR/$id.err")"
    local n=$# got
    got=$(head -n "$n" "$SR/$id.out" 2>/dev/null)
    [[ $got == "$(printf '%s\n' "$@")" ]] || bad "$id: output begins '$got'"
    sed -n "$((n + 1))p" "$SR/$id.out" | grep -qE "^${KIT_SAYS}worker [0-9]+ started in /dev/qorin-online-kit\.[A-Za-z0-9]{6}$" \
        || bad "$id: no worker line after the first lines: $(sed -n "$((n + 1))p" "$SR/$id.out")"
    kit_progress "$id" "$first"
    [[ $(tail -n2 "$SR/$id.out") == "${KIT_SAYS}complete: the filesystem has $TARGET_BLOCKS blocks; partition 2 of $(fact "$id.disk") ends at sector $new_last
${KIT_SAYS}the new table takes effect at the next boot" ]] || bad "$id: the last lines are '$(tail -n2 "$SR/$id.out" | tr '\n' '|')'"
}

kit_nothing_left() { # ID NEW_LAST
    expect_run "$1" 0 "${KIT_SAYS}nothing left to do: the filesystem has $TARGET_BLOCKS blocks and the table ends partition 2 at sector $2
${KIT_SAYS}the new table takes effect at the next boot (if this system has not booted since)" ""
    kit_changed_nothing "$1"
}

# kit_images ID NEW_PREFIX: the four images the kit made are the lab's
kit_images() {
    local f want
    for f in old-first old-last new-first new-last; do
        want=$f; [[ $f == new-* ]] && want=$2${f#new}
        cmp -s "$SR/$1.images/$f" "$DISKS/gpt/$want" || bad "$1: the kit's $f is not the lab's $want"
    done
}

check_kit_refusals() {
    local id words
    while read -r id words; do
        [[ -z $id || $id == \#* ]] && continue
        [[ $(cat "$SR/$id.rc" 2>/dev/null) == 2 ]] || bad "$id: exit status $(cat "$SR/$id.rc" 2>&1), expected 2"
        [[ ! -s $SR/$id.out ]] || bad "$id: output on standard output: $(head -n1 "$SR/$id.out")"
        [[ $(wc -l < "$SR/$id.err") == 1 && $(cat "$SR/$id.err") == "$KIT_SAYS"*"$words"* ]] \
            || bad "$id: the message is '$(tr '\n' '|' < "$SR/$id.err")', expected one line with '$words'"
        kit_changed_nothing "$id"
    done <<EOF
missing-disk     is not a block device
file-disk        is not a block device
partition-disk   is a partition, not a whole disk
no-partition     the kernel knows no partition 5
other-partition  is neither partition 2 of $(setup_fact main-disk) nor a mapping of it alone
other-mount      is not a writable F2FS mount of
larger           is larger than the filesystem now ($P2_BLOCKS blocks)
too-small        is not above the space in use plus 1 GiB
bad-size         is not a number of bytes
bad-number       is not a partition number
bad-table        does not verify
no-sgdisk        sgdisk is needed
EOF
    sb_of pre P2; sb_of post P2
}

check_kit_unchanged() {
    local new_last=$((P2_START + NEW_P2_SECTORS - 1))
    [[ $(cat "$SR/unchanged.rc" 2>/dev/null) == 1 ]] || bad "exit status $(cat "$SR/unchanged.rc" 2>&1), expected 1"
    [[ $(head -n1 "$SR/unchanged.out") == "${KIT_SAYS}shrinking the filesystem from $P2_BLOCKS to $TARGET_BLOCKS blocks, then partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last" ]] \
        || bad "the first line is '$(head -n1 "$SR/unchanged.out")'"
    [[ $(sed -n "s/^${KIT_SAYS}\[ *[0-9]*\.[0-9]s\] //p" "$SR/unchanged.out" | paste -sd, -) =~ ^(shrinking,)?unchanged$ ]] \
        || bad "progress lines: $(grep -F '] ' "$SR/unchanged.out" | tr '\n' '|')"
    [[ $(cat "$SR/unchanged.err") == "${KIT_SAYS}unchanged (errno 117): the kernel refused the resize and nothing was changed; a mount with checkpoint=disable, a filesystem that needs fsck, or data in the way; see "*/worker.log ]] \
        || bad "the message is '$(cat "$SR/unchanged.err")'"
    [[ -f $SR/unchanged.kept ]] || bad "the worker directory was not kept"
    regions_are unchanged old old
    [[ $(fact unchanged.before.head) == "$(fact unchanged.head)" ]] || bad "the head region changed"
    sb_of unchanged.pre P2; sb_of unchanged.post P2
}

check_kit_road() {
    local T=$TARGET_BLOCKS new_last=$((P2_START + NEW_P2_SECTORS - 1))
    kit_done road "$new_last" shrinking \
        "${KIT_SAYS}shrinking the filesystem from $P2_BLOCKS to $T blocks, then partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last"
    kit_images road new
    regions_are road new new
    expect_sb "$SR/road.post.sb" "$T" "$P2_SECTION" "$P2_UUID" 0 "after the kit"
    expect_files_moved $((T * 4096)) kit
    # what sgdisk shows of the disk: only partition 2's line and the free space changed
    local d
    d=$(diff "$SR/before.sgdisk-p" "$SR/after.sgdisk-p" | grep '^[<>]' | grep -v 'Total free space' \
        | sed 's/^[<>] *//' | awk '{ print $1, $2, $3 }' | paste -sd' ' -)
    [[ $d == "2 $P2_START $((P2_START + P2_SECTORS - 1)) 2 $P2_START $new_last" ]] \
        || bad "road: sgdisk -p before and after differ in '$d'"
}

check_kit_again() { kit_nothing_left again $((P2_START + NEW_P2_SECTORS - 1)); }

check_kit_new_table() {
    [[ $(setup_fact p2.size) == $((NEW_P2_SECTORS * 512)) ]] \
        || bad "partition 2 is $(setup_fact p2.size) bytes under the new table"
    cmp -s "$DISKS/data.md5" "$SR/reboot.md5" || bad "file checksums after the reboot"
    kit_nothing_left again $((P2_START + NEW_P2_SECTORS - 1))
}

check_kit_crypt_road() {
    local T=$TARGET_BLOCKS new_last=$((P2_START + CRYPT_NEW_P2_SECTORS - 1))
    kit_done road "$new_last" shrinking \
        "${KIT_SAYS}shrinking the filesystem from $(( (P2_SECTORS - CRYPT_OFFSET_SECTORS) / 8 )) to $T blocks, then partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last"
    kit_images road crypt-new
    expect_files_moved $((T * 4096)) kit
    expect_clean_fsck after
}

check_kit_crypt_new_table() {
    [[ $(setup_fact crypt-sectors) == $((TARGET_BLOCKS * 8)) ]] \
        || bad "the mapping of the new partition has $(setup_fact crypt-sectors) sectors"
    cmp -s "$DISKS/data.md5" "$SR/reboot.md5" || bad "file checksums after the reboot"
    kit_nothing_left again $((P2_START + CRYPT_NEW_P2_SECTORS - 1))
    expect_clean_fsck reboot
}
check_boot_kitcrypt() { crypt_boot_table new; }
check_boot_kitcryptnew() { crypt_boot_table new; }

# The cuts: the worker was held at the event when the power went.
kit_cut_check() { # EVENT
    grep -qx "== stop $1" "$SR/road.history" 2>/dev/null || bad "the worker was not held at $1 when the power went"
    grep -q '^== end' "$SR/road.history" 2>/dev/null && bad "the worker ended before the cut"
    grep -q "^${KIT_SAYS}worker [0-9]* started in " "$SR/road.out" 2>/dev/null || bad "the kit had not started the worker"
}
check_kit_cut_shrinking() { kit_cut_check ioctl:0x4008f510-exit#1; }
check_kit_cut_committing() { kit_cut_check pwrite64-entry#4; }
kit_cut_disk() { # IMG HEAD TAIL
    check_kernel_log
    cut_disk_holds "$1" "$TARGET_BLOCKS" "$2" "$3"
}
check_boot_kitcut1() { kit_cut_disk "$BOOT_DIR/k1.img" old old; }
check_boot_kitcut2() { kit_cut_disk "$BOOT_DIR/k2.img" old new; }

check_kit_resume_shrinking() {
    local new_last=$((P2_START + NEW_P2_SECTORS - 1))
    kit_done resume "$new_last" committing \
        "${KIT_SAYS}committing the table: partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last (the filesystem is at $TARGET_BLOCKS blocks)"
    [[ $(fact p2.size) == $((P2_SECTORS * 512)) ]] || bad "after the cut the kernel saw partition 2 at $(fact p2.size) bytes"
    expect_sb "$SR/resume.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "after the resume"
    cmp -s "$DISKS/data.md5" "$SR/after.md5" || bad "file checksums after the resume"
}
check_kit_resume_committing() {
    local new_last=$((P2_START + NEW_P2_SECTORS - 1))
    kit_done resume "$new_last" committing \
        "${KIT_SAYS}the table's tail region is new already: an earlier commit was interrupted" \
        "${KIT_SAYS}committing the table: partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last (the filesystem is at $TARGET_BLOCKS blocks)"
    expect_sb "$SR/resume.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "after the resume"
    cmp -s "$DISKS/data.md5" "$SR/after.md5" || bad "file checksums after the resume"
}
# The head and tail of a disk cut between them disagree at boot; the kernel
# says so and uses the primary table. Those lines alone are tolerated here.
check_boot_kitresume() {
    local s out
    out=$(grep -E 'WARNING:|BUG:|Oops|Call trace:|Kernel panic|general protection' \
          "$BOOT_RESULTS/dmesg.txt" 2>/dev/null | head -n1)
    [[ -z $out ]] || bad "kernel log: $out"
    for s in k1 k2; do
        expect_sb "$BOOT_DIR/$s.img" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" $((P2_START * 512)) "$s: partition 2"
        fsck_part "$BOOT_DIR/$s.img" "$P2_START" "$NEW_P2_SECTORS" "$s-p2"
        expect_table "$BOOT_DIR/$s.img" new-first new-last "$s"
    done
}

# The crash lab's states that start alone cannot finish from, as the power cut left them.
prepare_kitrepair() {
    local d
    d=$(LW_DIR)
    : > "$BOOT_DIR/prepare-errors"
    if [[ -f $d/kit-unmountable.img && -f $d/kit-split.img ]]; then
        cp --sparse=always "$d/kit-unmountable.img" "$BOOT_DIR/u1.img"
        cp --sparse=always "$d/kit-split.img" "$BOOT_DIR/s1.img"
    fi
    GROUP_DISKS_kitrepair="u1=% s1=% results="
}

check_kit_repair() {
    local new_last=$((P2_START + NEW_P2_SECTORS - 1))
    [[ $(cat "$SR/refused.rc" 2>/dev/null) == 1 ]] || bad "refused: exit status $(cat "$SR/refused.rc" 2>&1), expected 1"
    [[ $(tail -n1 "$SR/refused.err") == "${KIT_SAYS}not repaired: run again with -y to repair offline, or repair by hand and run again" ]] \
        || bad "refused: the message is '$(tail -n1 "$SR/refused.err")'"
    grep -q "^${KIT_SAYS}the kernel refuses to mount " "$SR/refused.out" || bad "refused: the kernel's refusal is not shown"
    [[ -s $SR/before.p2 ]] && cmp -s "$SR/before.p2" "$SR/refused.p2" || bad "refused: the partition changed"
    kit_changed_nothing refused
    grep -qx "${KIT_SAYS}repairing: fsck.f2fs -f -y $(fact repair.disk)2" "$SR/repair.out" \
        || bad "repair: the offline repair was not run: $(tail -n2 "$SR/repair.err" 2>/dev/null | tr '\n' '|')"
    grep -qx "${KIT_SAYS}repaired and mounted at /mnt/f2fs" "$SR/repair.out" || bad "repair: not repaired and mounted"
    [[ $(cat "$SR/repair.rc" 2>/dev/null) == 0 ]] || bad "repair: exit status $(cat "$SR/repair.rc" 2>&1)"
    grep -qx "${KIT_SAYS}committing the table: partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last (the filesystem is at $TARGET_BLOCKS blocks)" \
        "$SR/repair.out" || bad "repair: the kit did not go on to commit"
    [[ $(tail -n1 "$SR/repair.out") == "${KIT_SAYS}the new table takes effect at the next boot" ]] || bad "repair: did not complete"
    kit_progress repair committing
    expect_sb "$SR/repair.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "after the repair"
    cmp -s "$DISKS/data.md5" "$SR/after.md5" || bad "file checksums after the repair"
}

check_kit_split() {
    local new_last=$((P2_START + NEW_P2_SECTORS - 1))
    [[ $(sb_blocks "$SR/split.pre.sb" 0) != "$(sb_blocks "$SR/split.pre.sb" 4096)" ]] \
        || bad "lab: the state's superblock copies agree"
    kit_done split "$new_last" shrinking \
        "${KIT_SAYS}the two superblock copies of $(fact split.disk)2 differ ($P2_BLOCKS and $TARGET_BLOCKS blocks): the cut came inside the resize; start will have the kernel rejoin them" \
        "${KIT_SAYS}resuming: the worker shrinks to $TARGET_BLOCKS blocks if the rejoined filesystem is still at $P2_BLOCKS, then moves partition 2's end from sector $((P2_START + P2_SECTORS - 1)) to $new_last" \
        "${KIT_SAYS}the kernel rejoined the superblock copies at $P2_BLOCKS blocks"
    expect_sb "$SR/split.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "after the kit"
    cmp -s "$DISKS/data.md5" "$SR/after.md5" || bad "file checksums after the kit"
}

check_boot_kitrepair() {
    local s
    [[ -s $BOOT_DIR/prepare-errors ]] && bad "$(head -n1 "$BOOT_DIR/prepare-errors")"
    check_kernel_log
    for s in u1 s1; do
        expect_sb "$BOOT_DIR/$s.img" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" $((P2_START * 512)) "$s: partition 2"
        fsck_part "$BOOT_DIR/$s.img" "$P2_START" "$NEW_P2_SECTORS" "$s-p2"
        expect_table "$BOOT_DIR/$s.img" new-first new-last "$s"
    done
}
