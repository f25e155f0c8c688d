# Host halves of the power cuts inside the kernel's resize (tests/vm/guest/crash.sh):
# the recorded log, the states rebuilt from it, and what a fresh boot and the same
# start make of each. Every state gets a line in $LAB_DIR/crash-table.
# QORIN_CRASH_STATES: how many states to rebuild (default 60, at most 96; "all" takes
# every candidate point up to that bound). Every superblock write is always among them.
# shellcheck shell=bash

LW_PER_GROUP=12 LW_MAX_STATES=96 LW_EVERY=16
LW_WANT=${QORIN_CRASH_STATES:-60}
[[ $LW_WANT == all ]] && LW_WANT=$LW_MAX_STATES
((LW_WANT > LW_MAX_STATES)) && LW_WANT=$LW_MAX_STATES
LW_GROUPS=$(( (LW_WANT + LW_PER_GROUP - 1) / LW_PER_GROUP ))
SCENARIOS+=(lw-fill:lwfill lw-record:lwrecord)
SCENARIO_NEEDS[lw-record]=lw-fill
GROUP_DISKS_lwfill="main=main.img data=data.img results="
GROUP_DISKS_lwrecord="main=@lwfill log=+1G results="
GROUP_TIMEOUT_lwfill=300
GROUP_TIMEOUT_lwrecord=300
GROUP_NEW_TABLE_lwrecord=lw-record
for lw_k in $(seq 1 $LW_GROUPS); do
    SCENARIOS+=("lw-resume-$lw_k:lwresume$lw_k")
    SCENARIO_NEEDS[lw-resume-$lw_k]=lw-record
    declare "GROUP_TIMEOUT_lwresume$lw_k=500"
    declare "GROUP_PREPARE_AFTER_lwresume$lw_k=lwfill lwrecord"   # the base and the log
    eval "prepare_lwresume$lw_k() { lw_prepare $lw_k; }
check_lw_resume_$lw_k() { lw_check $lw_k; }
check_boot_lwresume$lw_k() { lw_check_disks $lw_k; }"
done

SCENARIOS+=(lw-repair:lwrepair)
SCENARIO_NEEDS[lw-repair]=lw-resume-$LW_GROUPS
# every rebuilt state of the run (QORIN_CRASH_STATES; "core" alone: 20)
in_selection core lw-fill lw-record $(seq -f 'lw-resume-%g' 1 $LW_GROUPS) lw-repair
GROUP_TIMEOUT_lwrepair=300

LW_DIR() { echo "$LAB_DIR/lw"; }
REPLAY() { echo "$WORK/replay"; }

check_lw_fill() {
    expect_files_moved_before $((TARGET_BLOCKS * 4096))
}
expect_files_moved_before() { # END_BYTE: the 8 files lie above it
    local n
    n=$(awk -v e="$1" '{ split($2, f, "="); if (f[2] + 0 >= e) c++ } END { print c + 0 }' \
        "$SR/extents.before" 2>/dev/null)
    [[ $n == 8 ]] || bad "lab: only $n of 8 files lay above the new end"
}

# The disk as the fill left it is the base of every rebuilt state.
check_boot_lwfill() {
    check_boot_main
    local d; d=$(LW_DIR); rm -rf "$d"; mkdir -p "$d"
    cp --sparse=always "$BOOT_DIR/main.img" "$d/base.img" && fallocate --dig-holes "$d/base.img" \
        || bad "lab: cannot keep the base image"
}

check_lw_record() {
    expect_worker road 0 shrinking:0 committing:0 complete:0
    cmp -s "$DISKS/data.md5" "$SR/after.md5" || bad "file checksums after the recorded road"
}

check_boot_lwrecord() {
    check_boot_main
    local d out; d=$(LW_DIR)
    gcc -O2 -Wall -Wextra -o "$(REPLAY)" "$VM_DIR/replay.c" || { bad "cannot build replay"; return; }
    mv "$BOOT_DIR/log.img" "$d/log.img" || { bad "no log disk"; return; }
    out=$("$(REPLAY)" info "$d/log.img") || { bad "replay info: $out"; return; }
    grep -qx 'end_mark=yes' <<< "$out" || bad "the log was not closed (no end mark)"
    lw_select > "$d/states" || bad "lab: cannot choose the states to rebuild"
    : > "$LAB_DIR/crash-table"
    rm -f "$d/unmountable" "$d/rejoined" "$d"/unmountable-*.img
}

# lw_select: the states to rebuild (replay_select in lib.sh) between the marks
# around the road.
LW_GRAIN=262144
lw_select() {
    replay_select "$(REPLAY)" "$(LW_DIR)/log.img" road-start road-end "$LW_WANT" "$LW_EVERY" "$LW_GRAIN"
}

lw_slice() { # K: the states of group K
    sed -n "$(( ($1 - 1) * LW_PER_GROUP + 1 )),$(( $1 * LW_PER_GROUP ))p" "$(LW_DIR)/states" 2>/dev/null
}

lw_prepare() { # K: rebuild the states of group K as disks s1..s12
    local k=$1 i=0 count rest disks="" d
    d=$(LW_DIR)
    while read -r count rest; do
        i=$((i + 1))
        cp --sparse=always "$d/base.img" "$BOOT_DIR/s$i.img"
        # shellcheck disable=SC2086
        "$(REPLAY)" apply "$d/log.img" ${count%+*} "$BOOT_DIR/s$i.img" $((P2_START * 512)) \
            $([[ $count == *+* ]] && echo "${count#*+}") > /dev/null \
            || echo "replay of state $count failed" >> "$BOOT_DIR/prepare-errors"
        # the caller's kit resumes from one state with copies at two sizes (kitrepair)
        if [[ ! -f $d/kit-split.img ]] && [[ $(sb_blocks "$BOOT_DIR/s$i.img" $((P2_START * 512 + 0))) != \
              "$(sb_blocks "$BOOT_DIR/s$i.img" $((P2_START * 512 + 4096)))" ]]; then
            cp --sparse=always "$BOOT_DIR/s$i.img" "$d/kit-split.img"
        fi
        disks+="s$i=% "
    done < <(lw_slice "$k")
    declare -g "GROUP_DISKS_lwresume$k=${disks}results="
}

# lw_check K: each state of group K: what the kernel made of it, the resumed road,
# the files; one line of the crash table each
lw_check() {
    local k=$1 i=0 count rest base_sr=$SR sb1 sb2 mounted outcome
    [[ -s $BOOT_DIR/prepare-errors ]] && bad "$(head -n1 "$BOOT_DIR/prepare-errors")"
    while read -r count rest; do
        i=$((i + 1))
        SR=$base_sr/s$i
        sb1=$(sb_blocks "$SR/boot.sb" 0 2>/dev/null); sb2=$(sb_blocks "$SR/boot.sb" 4096 2>/dev/null)
        mounted=$(fact mounted)
        local before_fails
        before_fails=$(wc -l < "$REASONS_FILE")
        if [[ $mounted != yes ]]; then
            outcome="not mounted: $(sed 's/^\[[^]]*\] //' "$SR/mount.dmesg" 2>/dev/null | tr '\n' ' ' | cut -c1-160)"
            # Both copies at the new size, the checkpoint still of the old layout:
            # the kernel refuses it, the offline repair (lw-repair) is the way out.
            if [[ $sb1 == "$TARGET_BLOCKS" && $sb2 == "$TARGET_BLOCKS" ]] \
                && grep -q 'Wrong user_block_count' "$SR/mount.dmesg" 2>/dev/null; then
                outcome="$outcome; repaired offline, see lw-repair"
                echo "$count" >> "$(LW_DIR)/unmountable"
            else
                bad "state $count: the kernel does not mount it ($outcome)"
            fi
        else
            EXPECT_REJOINED=
            [[ $sb1 != "$sb2" ]] && EXPECT_REJOINED=$sb1
            expect_resumed "$sb1" "state $count: "
            [[ -n $EXPECT_REJOINED ]] && echo "$count" >> "$(LW_DIR)/rejoined"
            EXPECT_REJOINED=
            if (( $(wc -l < "$REASONS_FILE") == before_fails )); then
                outcome="complete, files intact"
            else
                outcome="FAILED: $(sed -n "$((before_fails + 1))p" "$REASONS_FILE")"
            fi
        fi
        printf '%s\t%s\tsb1024=%s sb5120=%s p2=%s\t%s\n' "$count" "$rest" "$sb1" "$sb2" \
            "$(fact p2.size)" "$outcome" >> "$LAB_DIR/crash-table"
    done < <(lw_slice "$k")
    SR=$base_sr
    ((i > 0)) || bad "lab: group $k has no states"
}

lw_check_disks() { # K
    local k=$1 i=0 count rest img
    check_kernel_log
    while read -r count rest; do
        i=$((i + 1)); img=$BOOT_DIR/s$i.img
        if [[ $(SR=$BOOT_RESULTS/lw-resume-$k/s$i fact mounted) != yes ]]; then
            cp --sparse=always "$img" "$(LW_DIR)/unmountable-$count.img"
            continue
        fi
        fsck_part "$img" "$P2_START" "$NEW_P2_SECTORS" "s$i-p2"
        sgdisk -v "$img" 2>&1 | grep -q 'No problems found' || bad "state $count: sgdisk -v finds problems"
    done < <(lw_slice "$k")
}

# The states the kernel would not mount, repaired offline as the caller must:
# fsck.f2fs -f -y on the partition, with the filesystem unmounted.
prepare_lwrepair() {
    local d i=0 count img part disks=""
    d=$(LW_DIR)
    : > "$(LW_DIR)/repair-states"
    for img in "$d"/unmountable-*.img; do
        [[ -f $img ]] || continue
        ((i < LW_PER_GROUP)) || break
        i=$((i + 1)); count=${img##*-}; count=${count%.img}
        part=$BOOT_DIR/part.img
        dd if="$img" of="$part" bs=1M iflag=skip_bytes,count_bytes skip=$((P2_START * 512)) \
            count=$((P2_SECTORS * 512)) conv=sparse status=none
        # the caller's kit repairs one such state itself (group kitrepair)
        [[ -f $d/kit-unmountable.img ]] || cp --sparse=always "$img" "$d/kit-unmountable.img"
        fsck.f2fs -f -y "$part" > "$BOOT_DIR/repair-$count.log" 2>&1
        echo "$count $?" >> "$(LW_DIR)/repair-states"
        dd if="$part" of="$img" bs=1M oflag=seek_bytes seek=$((P2_START * 512)) conv=notrunc,sparse \
            status=none
        rm -f "$part"
        mv "$img" "$BOOT_DIR/s$i.img"
        disks+="s$i=% "
    done
    GROUP_DISKS_lwrepair="${disks}results="
}

# Both known end-of-resize states were met, and each repaired state resumed.
check_lw_repair() {
    local d i=0 count rc
    d=$(LW_DIR)
    [[ -s $d/rejoined ]] || bad "lab: no state had superblock copies at two sizes"
    [[ -s $d/repair-states ]] || bad "lab: no state was refused by the kernel at mount"
    while read -r count rc; do
        i=$((i + 1))
        # 1: errors were found and fixed, which is what the repair is for
        ((rc == 0 || rc == 1)) || bad "state $count: fsck.f2fs -f -y exited $rc"
        SR=$BOOT_RESULTS/lw-repair/s$i
        local before_fails outcome="complete, files intact"
        before_fails=$(wc -l < "$REASONS_FILE")
        if [[ $(fact mounted) != yes ]]; then
            bad "state $count: not mounted after the repair"
        else
            expect_resumed "$(sb_blocks "$SR/boot.sb" 0)" "state $count: "
        fi
        (( $(wc -l < "$REASONS_FILE") == before_fails )) \
            || outcome="FAILED: $(sed -n "$((before_fails + 1))p" "$REASONS_FILE")"
        printf '%s\trepaired offline (fsck.f2fs -f -y)\t\t%s\n' "$count" "$outcome" >> "$LAB_DIR/crash-table"
    done < "$d/repair-states"
    SR=$BOOT_RESULTS/lw-repair
}
check_boot_lwrepair() {
    local i=0 count rc
    check_kernel_log
    while read -r count rc; do
        i=$((i + 1))
        fsck_part "$BOOT_DIR/s$i.img" "$P2_START" "$NEW_P2_SECTORS" "s$i-p2"
    done < "$(LW_DIR)/repair-states"
}
