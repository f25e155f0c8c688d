# Host halves of the caller's kit scenarios (tests/vm/guest/kit.sh): the example
# program examples/shrink-partition against the real kernel. Its images are compared
# with the ones mkdisks made with sgdisk on the host for the same table change.
# shellcheck shell=bash

SCENARIOS+=(kit-refusals:kit kit-unchanged:kit kit-retry:kit kit-road:kit kit-again:kit kit-new-table:kitnew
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
GROUP_DISKS_kit="main=main.img data=data.img bad=main.img big=% retry=main.img results="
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

kit_size() { echo $((TARGET_BLOCKS * 4096)); }

# The disk "big": main.img grown by 1 MiB, its table left as it was (the backup
# header where the old end was)
GROUP_PREPARE_AFTER_kit=""
prepare_kit() {
    cp --sparse=always "$DISKS/main.img" "$BOOT_DIR/big.img" && truncate -s +1M "$BOOT_DIR/big.img"
}
big_last() { echo $(((DISK_BYTES + 1048576) / 512 - 1)); }
check_boot_kit() {
    KERNEL_LOG_TOLERATED=$(gpt_enlarged_lines $((DISK_BYTES / 512 - 1)) "$(big_last)") check_boot_main
}

# kit_progress ID FIRST: the progress lines of a run, one per phase seen, in the
# worker's order and with growing times, the last one "complete"; FIRST the first
# phase, or "any" for a worker whose whole road may be over before the kit's first
# look (a resume with nothing to move: on 5.10 it was)
kit_progress() {
    local id=$1 first=$2 phases times
    phases=$(sed -n "s/^${KIT_SAYS}\[ *[0-9]*\.[0-9]s\] \([a-z]*\)$/\1/p" "$SR/$id.out" | paste -sd, -)
    times=$(sed -n "s/^${KIT_SAYS}\[ *\([0-9]*\.[0-9]\)s\] .*/\1/p" "$SR/$id.out")
    case $first in
        shrinking) [[ $phases =~ ^shrinking(,committing)?,complete$ ]] ;;
        committing) [[ $phases =~ ^(committing,)?complete$ ]] ;;
        any) [[ $phases =~ ^(shrinking,)?(committing,)?complete$ ]] ;;
    esac || bad "$id: progress lines show '$phases'"
    sort -n -c <<< "$times" 2>/dev/null || bad "$id: the elapsed times do not grow: $(tr '\n' ' ' <<< "$times")"
}

# kit_done ID NEW_LAST FIRST_PHASE FIRST_LINE...: a run that ended "complete": its
# first lines exactly, the worker line, the progress, the last two lines, nothing on
# standard error; of partition KIT_PART (default 2) and a filesystem of KIT_TARGET
# blocks (default TARGET_BLOCKS)
kit_done() {
    local id=$1 new_last=$2 first=$3; shift 3
    [[ $(cat "$SR/$id.rc" 2>/dev/null) == 0 ]] || bad "$id: exit status $(cat "$SR/$id.rc" 2>&1): $(head -n2 "$SR/$id.err" 2>/dev/null | tr '\n' ' ')"
    [[ ! -s $SR/$id.err ]] || bad "$id: standard error: $(head -n1 "$SR/$id.err")"
    kit_without_sgdisk "$id"
    local n=$# got
    got=$(head -n "$n" "$SR/$id.out" 2>/dev/null)
    [[ $got == "$(printf '%s\n' "$@")" ]] || bad "$id: output begins '$got'"
    sed -n "$((n + 1))p" "$SR/$id.out" | grep -qE "^${KIT_SAYS}worker [0-9]+ started in /dev/qorin-online-kit\.[A-Za-z0-9]{6}$" \
        || bad "$id: no worker line after the first lines: $(sed -n "$((n + 1))p" "$SR/$id.out")"
    kit_progress "$id" "$first"
    [[ $(tail -n2 "$SR/$id.out") == "${KIT_SAYS}complete: the filesystem has ${KIT_TARGET:-$TARGET_BLOCKS} blocks; partition ${KIT_PART:-2} of $(fact "$id.disk") ends at sector $new_last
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
    local id rc sg words
    while read -r id rc sg words; do
        [[ -z $id || $id == \#* ]] && continue
        kit_refused "$id" "$rc" "$words" "$sg"
    done <<EOF
# id             status table words
missing-disk     2  none  is not a block device
file-disk        2  none  is not a block device
partition-disk   2  none  is a partition, not a whole disk
no-partition     2  none  the kernel knows no partition 5
other-partition  2  none  is neither partition 2 of $(setup_fact main-disk) nor a mapping of it alone
other-mount      2  none  is not a writable F2FS mount of
larger           2  none  is larger than the filesystem now ($P2_BLOCKS blocks)
too-small        2  none  is not above the space in use plus 1 GiB
bad-size         2  none  is not a number of bytes
bad-number       2  none  is not a partition number
bad-table        2  used  table-images: table-gpt (errno 22, Invalid argument): the partition table of $(setup_fact bad-disk) does not verify
enlarged         2  used  table-images: table-backup-not-at-end (errno 22, Invalid argument): $(setup_fact big-disk): the backup GPT header is not at the disk's last sector: the disk was enlarged; move the backup table to the end with 'sgdisk -e $(setup_fact big-disk)', then run again
offset-differs   2  used  --offset 4096: the mapping's table puts BLOCKDEV at offset 0 bytes in partition 2; nothing was changed
busy             1  none  a worker is running (lock-status: busy=1); it may be writing the partition table now, so nothing was read or written; wait until it ends (lock-status says busy=0), then run this program again
busy-bad-table   1  none  a worker is running (lock-status: busy=1)
EOF
    sb_of pre P2; sb_of post P2
}

check_kit_unchanged() {
    local new_last=$((P2_START + NEW_P2_SECTORS - 1))
    [[ $(cat "$SR/unchanged.rc" 2>/dev/null) == 1 ]] || bad "exit status $(cat "$SR/unchanged.rc" 2>&1), expected 1"
    [[ $(head -n2 "$SR/unchanged.out") == "${KIT_SAYS}plan: partition 2 of $(fact unchanged.disk), filesystem at offset 0 bytes, last LBA $(fact unchanged.before.table-last) -> $new_last
${KIT_SAYS}shrinking the filesystem from $P2_BLOCKS to $TARGET_BLOCKS blocks, then partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last" ]] \
        || bad "the first lines are '$(head -n2 "$SR/unchanged.out" | tr '\n' '|')'"
    [[ $(sed -n "s/^${KIT_SAYS}\[ *[0-9]*\.[0-9]s\] \([a-z]*\)$/\1/p" "$SR/unchanged.out" | paste -sd, -) =~ ^(shrinking,)?unchanged$ ]] \
        || bad "progress lines: $(grep -F '] ' "$SR/unchanged.out" | tr '\n' '|')"
    [[ $(cat "$SR/unchanged.err") == "${KIT_SAYS}unchanged (errno 117, EUCLEAN): the kernel has marked the filesystem as needing fsck and will not resize it; nothing was changed. Unmount /mnt/f2fs, repair it with 'fsck.f2fs -f -y $(fact unchanged.disk)2', mount it again, then run again; see "*/worker.log ]] \
        || bad "the message is '$(cat "$SR/unchanged.err")'"
    [[ -f $SR/unchanged.kept ]] || bad "the worker directory was not kept"
    regions_are unchanged old old
    [[ $(fact unchanged.before.head) == "$(fact unchanged.head)" ]] || bad "the head region changed"
    sb_of unchanged.pre P2; sb_of unchanged.post P2
}

check_kit_road() {
    local T=$TARGET_BLOCKS new_last=$((P2_START + NEW_P2_SECTORS - 1))
    kit_done road "$new_last" shrinking "$(kit_plan road 0)" \
        "${KIT_SAYS}shrinking the filesystem from $P2_BLOCKS to $T blocks, then partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last"
    kit_moved road "$(kit_files_above road $((T * 4096)))"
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

check_kit_again() {
    kit_nothing_left again $((P2_START + NEW_P2_SECTORS - 1))
    # the table's partition 2 ends a section earlier than the kernel's
    kit_refused unbooted 2 "table-images: table-gpt (errno 22, Invalid argument): the partition table of $(fact unbooted.disk) does not verify, or partition 2 in it is not the kernel's (the table was changed since the last boot? then reboot, then run again)" used
}

# kit_files_above ID END_BYTE [EXTENTS]: MiB of the 8 MiB data files that lay above
# END_BYTE before run ID (by EXTENTS, default the scenario's extents.before)
kit_files_above() {
    awk -v e="$2" '{ split($2, f, "="); if (f[2] + 0 >= e) c++ } END { print c * 8 }' "${3:-$SR/extents.before}" 2>/dev/null
}

# The kernel's answers of "unchanged", from the kernel or from a stand-in start: how
# many starts each run made, its retry lines, its last line, and what it left
check_kit_retry() {
    local id rc starts by words k out what want
    while read -r id rc starts by words; do
        [[ -z $id || $id == \#* ]] && continue
        [[ $(cat "$SR/$id.rc" 2>/dev/null) == "$rc" ]] || bad "$id: exit status $(cat "$SR/$id.rc" 2>&1), expected $rc"
        [[ $(grep -cE "^${KIT_SAYS}worker [0-9]+ started in " "$SR/$id.out") == "$starts" ]] \
            || bad "$id: $(grep -cE "^${KIT_SAYS}worker [0-9]+ started in " "$SR/$id.out") workers started, expected $starts"
        # one line for each try after the first, in order, each after an EAGAIN
        want=""
        for ((k = 2; k <= starts; k++)); do
            want+="${KIT_SAYS}unchanged (errno 11, EAGAIN): the kernel was busy with the filesystem and changed nothing; trying again in 0.5 s (try $k of 5)"$'\n'
        done
        [[ $(grep -F "trying again" "$SR/$id.out") == "${want%$'\n'}" ]] \
            || bad "$id: the retry lines are '$(grep -F "trying again" "$SR/$id.out" | tr '\n' '|')'"
        out=$SR/$id.err; ((rc == 0)) && out=$SR/$id.out
        [[ $(tail -n1 "$out") == "$KIT_SAYS$words"* ]] || bad "$id: the last line is '$(tail -n1 "$out")', expected '$words'"
        if ((rc == 0)); then
            [[ ! -s $SR/$id.err ]] || bad "$id: standard error: $(head -n1 "$SR/$id.err")"
            regions_are "$id" new new
            expect_sb "$SR/$id.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "$id: after the road"
        else
            [[ $(wc -l < "$SR/$id.err") == 1 ]] || bad "$id: standard error has $(wc -l < "$SR/$id.err") lines"
            regions_are "$id" old old
            expect_sb "$SR/$id.post.sb" "$P2_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "$id: after the run"
        fi
        [[ $(fact "$id.starts") == "$( [[ $by == kernel ]] || echo "$starts")" ]] \
            || bad "$id: the stand-in start counted $(fact "$id.starts") starts"
    done <<EOF
# id              status starts by   last line
eagain-always     1  5  stand-in  unchanged (errno 11, EAGAIN): the kernel stayed busy with the filesystem in all 5 tries
enospc            1  1  kernel    unchanged (errno 28, ENOSPC): free space was taken while the kernel shrank: the data no longer fits below the new end; nothing was changed. Free space on /mnt/retry
ebusy             1  1  stand-in  unchanged (errno 16, EBUSY): the filesystem is busy (frozen, or being resized by another program); nothing was changed. Run again once
einval            1  1  stand-in  unchanged (errno 22, EINVAL): the kernel does not take this shrink (a mount with checkpoint=disable
erofs             1  1  stand-in  unchanged (errno 30, EROFS): the filesystem is read-only now; nothing was changed. Mount it read-write
eperm             1  1  stand-in  unchanged (errno 1, EPERM): the resize was not permitted (it needs CAP_SYS_ADMIN)
eacces            1  1  stand-in  unchanged (errno 13, EACCES): the resize was not permitted (it needs CAP_SYS_ADMIN)
eio               1  1  stand-in  unchanged (errno 5, the kernel refused the resize): nothing was changed; see
eagain-then-done  0  3  stand-in  the new table takes effect at the next boot
EOF
    # the preallocation took the free space, and the kernel refused on its own count
    grep -q '^taken [1-9][0-9]*$' "$SR/enospc.hook" 2>/dev/null || bad "enospc: the space was not taken: $(cat "$SR/enospc.hook" 2>&1)"
    grep -qx "== stop ioctl:$RESIZE_REQUEST-entry#1" "$SR/enospc.history" 2>/dev/null \
        || bad "enospc: the worker was not held at its resize request"
    # without segment_info: said once, and the road went on
    what="${KIT_SAYS}no /nonexistent/$(basename "$(fact eagain-then-done.disk)")2/segment_info (a kernel without it?): the shrink goes on without figures of the data moved"
    [[ $(grep -cxF "$what" "$SR/eagain-then-done.out") == 1 ]] \
        || bad "eagain-then-done: the missing segment_info was said $(grep -cxF "$what" "$SR/eagain-then-done.out") times"
    ! grep -q ' MiB moved$' "$SR/eagain-then-done.out" || bad "eagain-then-done: progress figures without segment_info"
}

check_kit_new_table() {
    [[ $(setup_fact p2.size) == $((NEW_P2_SECTORS * 512)) ]] \
        || bad "partition 2 is $(setup_fact p2.size) bytes under the new table"
    cmp -s "$DISKS/data.md5" "$SR/reboot.md5" || bad "file checksums after the reboot"
    kit_nothing_left again $((P2_START + NEW_P2_SECTORS - 1))
}

check_kit_crypt_road() {
    local T=$TARGET_BLOCKS new_last=$((P2_START + CRYPT_NEW_P2_SECTORS - 1))
    # where the mapping starts in the partition, by its table (the last field, in sectors)
    kit_done road "$new_last" shrinking "$(kit_plan road $(($(awk '{ print $NF }' "$BOOT_RESULTS/_setup/dm-table") * 512)))" \
        "${KIT_SAYS}shrinking the filesystem from $(( (P2_SECTORS - CRYPT_OFFSET_SECTORS) / 8 )) to $T blocks, then partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last"
    kit_moved road "$(kit_files_above road $((T * 4096)))"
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
    kit_done resume "$new_last" committing "$(kit_plan resume 0)" \
        "${KIT_SAYS}committing the table: partition 2 from sector $((P2_START + P2_SECTORS - 1)) to $new_last (the filesystem is at $TARGET_BLOCKS blocks)"
    [[ $(fact p2.size) == $((P2_SECTORS * 512)) ]] || bad "after the cut the kernel saw partition 2 at $(fact p2.size) bytes"
    expect_sb "$SR/resume.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "after the resume"
    cmp -s "$DISKS/data.md5" "$SR/after.md5" || bad "file checksums after the resume"
}
check_kit_resume_committing() {
    local new_last=$((P2_START + NEW_P2_SECTORS - 1))
    kit_done resume "$new_last" committing "$(kit_plan resume 0)" \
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
    kit_done split "$new_last" any \
        "${KIT_SAYS}the two superblock copies of $(fact split.disk)2 differ ($P2_BLOCKS and $TARGET_BLOCKS blocks): the cut came inside the resize; start will have the kernel rejoin them" \
        "$(kit_plan split 0)" \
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
