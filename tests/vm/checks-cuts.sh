# Host halves of the power-cut scenarios at the worker's own steps
# (tests/vm/guest/cuts.sh). For each point: what the worker had written when the
# power went, what the disk holds after the cut, and the resumed road in a fresh boot.
# shellcheck shell=bash

# The points and their verdicts, one row each: tables/cuts.table, which the guest
# reads too. CUT_STATES: NAME|EVENT|STATUSES_BEFORE|BLOCKS|HEAD|TAIL per row.
CUT_STATES=()
while read -r cut_row; do
    read -r cut_name cut_event cut_before cut_blocks cut_head cut_tail cut_more <<< "$cut_row"
    [[ -n $cut_tail && -z $cut_more && $cut_blocks =~ ^[ET]$ && $cut_head =~ ^(old|new)$ &&
       $cut_tail =~ ^(old|new)$ ]] || die "tables/cuts.table: the row '$cut_row' has no whole verdict"
    CUT_STATES+=("$cut_name|$cut_event|$cut_before|$cut_blocks|$cut_head|$cut_tail")
done < <(grep -v '^#' "$VM_DIR/tables/cuts.table" | awk NF)
unset cut_row cut_event cut_before cut_blocks cut_head cut_tail cut_more
cut_resume_disks=""
for cut_i in "${!CUT_STATES[@]}"; do
    cut_name=${CUT_STATES[cut_i]%%|*}
    cut_g=cut$((cut_i + 1))
    SCENARIOS+=("cut-$cut_name:$cut_g")
    declare "GROUP_DISKS_$cut_g=c$((cut_i + 1))=main.img data=data.img results="
    declare "GROUP_TIMEOUT_$cut_g=200"
    SCENARIO_NEEDS[resume-$cut_name]=cut-$cut_name
    cut_resume_disks+="c$((cut_i + 1))=@$cut_g "
    eval "check_cut_${cut_name//-/_}() { check_cut $cut_i; }
check_resume_${cut_name//-/_}() { check_resume $cut_i; }
check_boot_$cut_g() { check_cut_disk $cut_i; }"
done
for cut_i in "${!CUT_STATES[@]}"; do SCENARIOS+=("resume-${CUT_STATES[cut_i]%%|*}:cutresume"); done
GROUP_DISKS_cutresume="${cut_resume_disks}results="
# A run of some of the points resumes the disks of those alone.
GROUP_PREPARE_AFTER_cutresume=""
prepare_cutresume() {
    local i disks=""
    for i in "${!CUT_STATES[@]}"; do
        [[ " ${members[*]} " == *" resume-${CUT_STATES[i]%%|*} "* ]] && disks+="c$((i + 1))=@cut$((i + 1)) "
    done
    GROUP_DISKS_cutresume="${disks}results="
}
# In "core", two cuts where the kernel's work meets the power: at the resize
# request's exit (what the kernel has made durable of its answer) and the head
# written after the tail (the kernel's view of a table whose copies disagree). The
# whole lab cuts at every point, inside the request's entry and a region written
# and not flushed among them.
for cut_name in resize-exit head-write; do
    in_selection core "cut-$cut_name" "resume-$cut_name"
done
GROUP_TIMEOUT_cutresume=400

cut_state() { # INDEX: NAME BEFORE BLOCKS HEAD TAIL
    IFS='|' read -r CUT_NAME CUT_EVENT CUT_BEFORE CUT_BLOCKS CUT_HEAD CUT_TAIL <<< "${CUT_STATES[$1]}"
    if [[ $CUT_BLOCKS == E ]]; then CUT_BLOCKS=$P2_BLOCKS; else CUT_BLOCKS=$TARGET_BLOCKS; fi
}

check_cut() {
    cut_state "$1"
    local got
    got=$(sed -n 's/^phase=//p' "$SR/road.history" 2>/dev/null | paste -sd, -)
    [[ $got == "$CUT_BEFORE" ]] || bad "statuses before the cut: '$got', expected '$CUT_BEFORE'"
    [[ $(grep '^== stop ' "$SR/road.history" 2>/dev/null | tail -n1) == "== stop $CUT_EVENT" ]] \
        || bad "the worker was not held at $CUT_EVENT when the power went"
    grep -q '^== end' "$SR/road.history" 2>/dev/null && bad "the worker ended before the cut"
}

# The disk as the cut left it, before the next boot.
check_cut_disk() {
    cut_state "$1"
    check_kernel_log
    cut_disk_holds "$BOOT_DIR/c$(($1 + 1)).img" "$CUT_BLOCKS" "$CUT_HEAD" "$CUT_TAIL"
}
# cut_disk_holds IMG BLOCKS HEAD TAIL: partition 2 at BLOCKS in both superblock
# copies, the table's regions the lab's HEAD-first and TAIL-last (old or new)
cut_disk_holds() {
    expect_sb "$1" "$2" "$P2_SECTION" "$P2_UUID" $((P2_START * 512)) "after the cut"
    cmp -s <(dd if="$1" bs="$HEAD_BYTES" count=1 status=none) "$DISKS/gpt/$3-first" \
        || bad "after the cut the head region is not $3-first"
    cmp -s <(dd if="$1" bs=512 skip=$((TAIL_OFFSET / 512)) count=$((TAIL_BYTES / 512)) status=none) \
        "$DISKS/gpt/$4-last" || bad "after the cut the tail region is not $4-last"
}

check_resume() {
    cut_state "$1"
    local size=$((P2_SECTORS * 512))
    [[ $CUT_HEAD == new ]] && size=$((NEW_P2_SECTORS * 512))
    [[ $(fact p2.size) == "$size" ]] || bad "at boot partition 2 is $(fact p2.size) bytes, expected $size"
    regions_are boot "$CUT_HEAD" "$CUT_TAIL"
    expect_sb "$SR/boot.sb" "$CUT_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "at boot"
    expect_resumed "$CUT_BLOCKS"
}

# Every disk after the resumed roads. The kernel's complaints about a primary and a
# backup table that disagree are expected for the disks cut between the two writes.
check_boot_cutresume() {
    local i img out
    out=$(grep -E 'WARNING:|BUG:|Oops|Call trace:|Kernel panic|general protection' \
          "$BOOT_RESULTS/dmesg.txt" 2>/dev/null | head -n1)
    [[ -z $out ]] || bad "kernel log: $out"
    for i in "${!CUT_STATES[@]}"; do
        [[ " ${members[*]} " == *" resume-${CUT_STATES[i]%%|*} "* ]] || continue
        img=$BOOT_DIR/c$((i + 1)).img
        expect_sb "$img" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" $((P2_START * 512)) "c$((i + 1)): partition 2"
        fsck_part "$img" "$P2_START" "$NEW_P2_SECTORS" "c$((i + 1))-p2"
        expect_table "$img" new-first new-last "c$((i + 1))"
    done
}
