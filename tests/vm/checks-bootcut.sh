# Host halves of the power cuts inside the boot road (tests/vm/guest/bootcut.sh):
# the boot road's offline steps (tables/bootcut.table) recorded with dm-log-writes,
# the partition rebuilt at points of that log, and per state, at a boot of its own:
# what the kernel, fsck.f2fs and the superblock copies say of it, and what the boot
# road makes of it with the kit's plan. Every state gets a line in
# $LAB_DIR/bootcut-table. Not in "core" or "tested": its own measurement, the
# selection "bootcut". QORIN_BOOTCUT_STATES: how many states resize.f2fs's log gives
# besides its superblock window (default 16, 12 to 48); each fsck.f2fs run gives
# its flushes.
# shellcheck shell=bash

BC_MAX=48 BC_EVERY=16 BC_GRAIN=262144
BC_WANT=${QORIN_BOOTCUT_STATES:-16}
((BC_WANT < 12)) && BC_WANT=12
((BC_WANT > BC_MAX)) && BC_WANT=$BC_MAX
BC_TABLE=$VM_DIR/tables/bootcut.table
SCENARIOS+=(bootcut-plan:bootcutplan bootcut-record:bootcutrec)
SCENARIO_NEEDS[bootcut-record]=bootcut-plan
GROUP_DISKS_bootcutplan="bm=% bp=+256M data=data.img results="
GROUP_DISKS_bootcutrec="bm=@bootcutplan bp=@bootcutplan log1=+1G log2=+1G log3=+1G log4=+1G log5=+1G log6=+1G results=+160M"
GROUP_TIMEOUT_bootcutplan=500
GROUP_TIMEOUT_bootcutrec=500
GROUP_PREPARE_AFTER_bootcutplan=""
in_selection bootcut bootcut-plan bootcut-record
# a boot per state: room for resize.f2fs's states, its superblock window and the
# fsck.f2fs runs' flushes (a boot without a state skips)
BC_GROUPS=$((BC_WANT + 20))
for bc_k in $(seq 1 "$BC_GROUPS"); do
    SCENARIOS+=("bootcut-state-$bc_k:bootcut$bc_k")
    SCENARIO_NEEDS[bootcut-state-$bc_k]=bootcut-record
    in_selection bootcut "bootcut-state-$bc_k"
    declare "GROUP_TIMEOUT_bootcut$bc_k=400"
    declare "GROUP_PREPARE_AFTER_bootcut$bc_k=bootcutrec"   # the states it chose
    declare "GROUP_DISKS_bootcut$bc_k=bm=% bp=% results="
    eval "prepare_bootcut$bc_k() { bc_prepare $bc_k; }
check_bootcut_state_$bc_k() { bc_check $bc_k; }
check_boot_bootcut$bc_k() { bc_check_disk $bc_k; }"
done
unset bc_k

BC_DIR() { echo "$LAB_DIR/bootcut"; }
bc_plan_dir() { echo "$LAB_DIR/bootcutplan/results/bootcut-plan"; }
bc_plan() { sed -n "s/^$1=//p" "$(bc_plan_dir)/plan" 2>/dev/null; }   # KEY: the kit's plan
bc_plan_disk() { sed -n 's/^disk=//p' "$(bc_plan_dir)/facts"; }
bc_offset() { echo $((BOOTROAD_P1_START * 512)); }

prepare_bootcutplan() { prepare_bootroad; }
check_bootcut_plan() { check_bootroad_plan; }
check_boot_bootcutplan() {
    check_kernel_log
    bootroad_disk "$(bc_plan expected_blocks)"
}

# The disks as the plan's boot left them are the base of every state.
prepare_bootcutrec() {
    local d; d=$(BC_DIR); rm -rf "$d"; mkdir -p "$d"
    cp --sparse=always "$LAB_DIR/bootcutplan/bm.img" "$d/base.img" &&
        cp --sparse=always "$LAB_DIR/bootcutplan/bp.img" "$d/bp.img" || echo "cannot keep the base disks" > "$d/errors"
}

check_bootcut_record() {
    local T H P
    [[ ! -s $(BC_DIR)/errors ]] || bad "lab: $(cat "$(BC_DIR)/errors")"
    if [[ $(fact plan) != 1 ]]; then
        skip "on $LAB_KERNEL the kit shrank the filesystem online and left no plan: there is no boot road to cut"
        return
    fi
    T=$(bc_plan target_blocks) H=$(bc_plan expected_blocks) P=$(sed -n 's/^dev=//p' "$(bc_plan_dir)/facts")
    [[ $(fact target) == "$T" ]] || bad "lab: the guest read the target $(fact target), the plan says $T"
    [[ $(bootroad_blocks before) == "$H" ]] || bad "lab: before the boot road: $(bootroad_blocks before) blocks"
    # the kit's boot road, whole, with its programs recorded
    [[ $(cat "$SR/kit.rc") == 0 ]] || bad "kit: exit status $(cat "$SR/kit.rc"): $(tail -n1 "$SR/kit.err")"
    local bin=/tmp/bootcut-bin
    bootroad_lines "$SR/kit.out" \
        "${KIT_SAYS}boot road: $bin/fsck.f2fs -f $P" \
        "${KIT_SAYS}boot road: $bin/resize.f2fs -s -t $((T * 8)) $P (sectors of 512 bytes)" \
        "${KIT_SAYS}boot road: $bin/fsck.f2fs -f $P" \
        "${KIT_SAYS}complete: the filesystem has $T blocks; partition 1 of $(bc_plan_disk) ends at sector $(bootroad_last "$T")"
    grep -q "^${KIT_SAYS}boot road: kept what the offline shrink rewrites in place" "$SR/kit.out" \
        || bad "kit: no copy was kept before the offline shrink"
    [[ -s $SR/saved.tar ]] || bad "lab: the copy beside the plan was not taken at the resize"
    grep -q ' resize ' "$SR/runs" 2>/dev/null || bad "lab: resize.f2fs did not run on a recorded mapping"
    [[ $(bootroad_blocks after) == "$T" && $(fact after.table-last) == $(bootroad_last "$T") ]] \
        || bad "the recorded boot road left $(bootroad_blocks after) blocks, partition 1 ending at $(fact after.table-last)"
}

# The states: per recorded run (run N's log), the points replay_select takes,
# as "N:STATE REASONS"; after resize.f2fs, every write between the flushes around
# its superblock writes too.
check_boot_bootcutrec() {
    local d out T n mark dev lg
    d=$(BC_DIR)
    check_kernel_log
    T=$(bc_plan target_blocks)
    [[ -n $T ]] || return 0
    bootroad_disk "$T"
    gcc -O2 -Wall -Wextra -o "$d/replay" "$VM_DIR/replay.c" || { bad "cannot build replay"; return; }
    cp "$BOOT_RESULTS/bootcut-record/runs" "$d/runs" 2>/dev/null || { bad "lab: no recorded runs"; return; }
    cp "$BOOT_RESULTS/bootcut-record/saved.tar" "$d/saved.tar" 2>/dev/null || bad "lab: no copy of what the kit kept"
    : > "$d/states"
    while read -r n mark dev; do
        lg=$d/log$n.img
        mv "$BOOT_DIR/log$n.img" "$lg" || { bad "no log disk log$n"; return; }
        out=$("$d/replay" info "$lg") || { bad "replay info log$n: $out"; return; }
        grep -qx 'end_mark=yes' <<< "$out" || bad "log$n was not closed (no end mark)"
        "$d/replay" points "$lg" 0 > "$d/points$n" && "$d/replay" list "$lg" > "$d/list$n" \
            || bad "lab: cannot list log$n"
        # resize.f2fs writes one block at a time: every flush, mark and superblock
        # write is taken, and every BC_EVERY-th write fills the rest
        {
            replay_select "$d/replay" "$lg" start end "$([[ $mark == resize ]] && echo "$BC_WANT" || echo 2)" \
                "$BC_EVERY" "$BC_GRAIN" '^[0-9+]+ (every|inside-write)$' || bad "lab: cannot choose the states of log$n"
            # where the copies and the new checkpoint are written, in an order of
            # the kernel's writeback that differs from run to run
            awk '/ flush/ && !s { p = $1 } /sb-before:/ && !s { s = $1 }
                 s && / flush/ && $1 > s { for (c = p + 1; c < $1; c++) print c, "superblock-window"; exit }' "$d/points$n"
        } | sort -n -s -k1,1 | awk -v n="$n" '!seen[$1]++ { print n ":" $0 }' >> "$d/states"
    done < "$d/runs"
    (($(wc -l < "$d/states") >= 12)) || bad "lab: the logs gave only $(wc -l < "$d/states") states"
    ((BC_GROUPS >= $(wc -l < "$d/states"))) || bad "lab: the logs gave $(wc -l < "$d/states") states, more than the $BC_GROUPS boots"
    : > "$LAB_DIR/bootcut-table"
}

# bc_region BLOCK: the part of the filesystem that BLOCK lies in, by the base's
# superblock
bc_region() {
    local img=$(BC_DIR)/base.img off; off=$(bc_offset)
    local cp sit nat ssa main
    cp=$(le_u32 "$img" $((off + 1024 + 76))) sit=$(le_u32 "$img" $((off + 1024 + 80)))
    nat=$(le_u32 "$img" $((off + 1024 + 84))) ssa=$(le_u32 "$img" $((off + 1024 + 88)))
    main=$(le_u32 "$img" $((off + 1024 + 92)))
    if (($1 < 2)); then echo sb
    elif (($1 < cp)); then echo reserved
    elif (($1 < sit)); then echo cp
    elif (($1 < nat)); then echo sit
    elif (($1 < ssa)); then echo nat
    elif (($1 < main)); then echo ssa
    else echo main; fi
}
# bc_last STATE: what the state's last entry wrote: "REGION[-REGION] N blocks"
# (the part of a write cut short), or what else it was
bc_last() { # N:STATE
    local r=${1%%:*} c=${1#*:}
    local count=${c%+*} part= line sector n flags bytes first lastb
    local list=$(BC_DIR)/list$r
    [[ $c == *+* ]] && part=${c#*+}
    if [[ -n $part ]]; then
        line=$(awk -v i="$count" '$1 == i' "$list")
    else
        line=$(awk -v i="$((count - 1))" '$1 == i' "$list")
    fi
    sector=$(sed -n 's/.* sector=\([0-9]*\).*/\1/p' <<< "$line")
    n=$(sed -n 's/.* nr_sectors=\([0-9]*\).*/\1/p' <<< "$line")
    flags=$(sed -n 's/.* flags=\([^ ]*\).*/\1/p' <<< "$line")
    bytes=$(sed -n 's/.* data_bytes=\([0-9]*\).*/\1/p' <<< "$line")
    [[ -n $part ]] && bytes=$part
    if [[ -z $line ]]; then echo "nothing"; return; fi
    if ((bytes == 0)); then   # a flush or a mark: and the write before it
        local i=${line%% *}
        line=$(awk -v i="$i" '$1 < i && !/data_bytes=0$/ { l = $0 } END { print l }' "$list")
        [[ -n $line ]] && echo "$flags after $(bc_last "$r:$((${line%% *} + 1))")" || echo "$flags"
        return
    fi
    first=$((sector / 8)) lastb=$(((sector * 512 + bytes - 1) / 4096))
    local a b; a=$(bc_region "$first") b=$(bc_region "$lastb")
    echo "$a$([[ $a == "$b" ]] || echo "-$b") $((lastb - first + 1)) blocks at $first${part:+ (cut at $part of $((n * 512)) bytes)}"
}
# bc_step N:STATE: the run it falls in (the table's mark and the run's number
# among that program's runs) and the last mark of its log before it
bc_step() {
    local r=${1%%:*} c=${1#*:}
    awk -v r="$r" '{ k[$2]++ } $1 == r { printf "%s-%d", $2, k[$2] }' "$(BC_DIR)/runs"
    awk -v c="${c%+*}" '$1 <= c && /mark:/ { for (i = 2; i <= NF; i++) if ($i ~ /^mark:/) m = substr($i, 6) } END { if (m == "end") print " (done)" }' \
        "$(BC_DIR)/points$r"
}

bc_prepare() { # K: state K as disk bm, the plan's disk as bp; fsck.f2fs's verdicts on copies
    local k=$1 d line count rest part
    d=$(BC_DIR)
    line=$(sed -n "${k}p" "$d/states" 2>/dev/null)
    if [[ -z $line ]]; then
        declare -g "GROUP_DISKS_bootcut$k=results="
        return
    fi
    declare -g "GROUP_DISKS_bootcut$k=bm=% bp=% results="
    read -r count rest <<< "$line"
    printf '%s\n' "$line" > "$BOOT_DIR/state"
    local r=${count%%:*} c=${count#*:} i all
    cp --sparse=always "$d/base.img" "$BOOT_DIR/bm.img"
    # the runs before this one whole, then this one's first entries
    for ((i = 1; i < r; i++)); do
        all=$("$d/replay" info "$d/log$i.img" | sed -n 's/^nr_entries=//p')
        "$d/replay" apply "$d/log$i.img" "$all" "$BOOT_DIR/bm.img" "$(bc_offset)" > /dev/null \
            || echo "replay of log$i failed" >> "$BOOT_DIR/prepare-errors"
    done
    # shellcheck disable=SC2086
    "$d/replay" apply "$d/log$r.img" "${c%+*}" "$BOOT_DIR/bm.img" "$(bc_offset)" \
        $([[ $c == *+* ]] && echo "${c#*+}") > /dev/null \
        || echo "replay of state $count failed" >> "$BOOT_DIR/prepare-errors"
    cp --sparse=always "$d/bp.img" "$BOOT_DIR/bp.img"
    # from resize.f2fs's run on, the kit's copy lies beside the plan
    if ((r >= $(awk '$2 == "resize" { print $1; exit }' "$d/runs"))); then
        cp "$d/saved.tar" "$BOOT_DIR/saved.img"
        declare -g "GROUP_DISKS_bootcut$k=bm=% bp=% saved=% results="
    fi
    # fsck.f2fs -f as the boot road runs it, then -f -y and -f again, on a copy
    part=$BOOT_DIR/part.img
    dd if="$BOOT_DIR/bm.img" of="$part" bs=1M iflag=skip_bytes,count_bytes skip="$(bc_offset)" \
        count=$((BOOTROAD_P1_SECTORS * 512)) conv=sparse status=none
    local step rc
    for step in f fy fagain; do
        rc=0
        case $step in
            fy) fsck.f2fs -f -y "$part" > "$BOOT_DIR/fsck-$step.log" 2>&1 || rc=$? ;;
            *) fsck.f2fs -f "$part" > "$BOOT_DIR/fsck-$step.log" 2>&1 || rc=$? ;;
        esac
        echo "$rc" > "$BOOT_DIR/fsck-$step.rc"
    done
    rm -f "$part"
}

# bc_outcome: what the boot road made of the state; bad() when it is neither the
# target reached nor the old size kept with nothing lost and one line said
bc_outcome() {
    local T=$1 H=$2 D=$3 rc lines said blocks
    rc=$(cat "$SR/boot.rc" 2>/dev/null)
    [[ $(cat "$SR/mount.rc") == 0 ]] || bad "the ordinary mount after the boot road failed: $(cat "$SR/mount.err")"
    cmp -s "$(bc_plan_dir)/before.md5" "$SR/after.md5" || bad "the files' checksums after the boot road differ"
    blocks=$(sed -n 's/^blocks=//p' "$SR/inspect.out" 2>/dev/null)
    case $rc in
        0)
            grep -qxF "${KIT_SAYS}complete: the filesystem has $T blocks; partition 1 of $D ends at sector $(bootroad_last "$T")" "$SR/boot.out" \
                || bad "boot road: status 0 without the complete line: $(tail -n1 "$SR/boot.out")"
            [[ $(fact plan-left) == 0 && $(fact saved-left) == 0 ]] || bad "boot road: the plan or its saved copy was left"
            [[ $(bootroad_blocks boot) == "$T" && $(fact boot.table-last) == $(bootroad_last "$T") && $blocks == "$T" ]] \
                || bad "boot road: $(bootroad_blocks boot) blocks, partition 1 ends at $(fact boot.table-last), inspect $blocks"
            echo "complete at $T" ;;
        1)
            lines=$(grep -c "^$KIT_SAYS" "$SR/boot.err")
            said=$(tail -n1 "$SR/boot.err")
            [[ $lines == 1 && $said == "${KIT_SAYS}boot road: "* ]] || bad "boot road: not one line of its own: $(tr '\n' '|' < "$SR/boot.err" | cut -c1-300)"
            [[ $(bootroad_blocks boot) == "$H" && $(fact boot.table-last) == $(bootroad_last "$H") && $blocks == "$H" ]] \
                || bad "boot road refused, but left $(bootroad_blocks boot) blocks (inspect $blocks), partition 1 ending at $(fact boot.table-last), not the old $H"
            [[ $(fact plan-left) == 1 ]] || bad "boot road refused and removed the plan"
            [[ $(fact saved-left) == 0 ]] || bad "boot road refused and left a saved copy that a later boot would put back"
            if [[ $said == *"nothing was changed"* ]]; then
                cmp -s "$SR/cut.sb" "$SR/boot.sb" && [[ $(fact cut.head) == $(fact boot.head) ]] \
                    || bad "boot road: said nothing was changed, and the superblocks or the table changed"
            fi
            echo "refused, kept at $H: ${said#"$KIT_SAYS"}" ;;
        *) bad "boot road: exit status ${rc:-none}: $(tail -n1 "$SR/boot.err")"; echo "status $rc" ;;
    esac
}

bc_check() { # K
    local k=$1 count rest T H D sb mounted files outcome fails0 f fy fa
    [[ -s $BOOT_DIR/prepare-errors ]] && { bad "$(head -n1 "$BOOT_DIR/prepare-errors")"; return; }
    if [[ ! -f $BOOT_DIR/state ]]; then
        skip "the log gave $(wc -l < "$(BC_DIR)/states") states, none for this boot"
        return
    fi
    read -r count rest < "$BOOT_DIR/state"
    T=$(bc_plan target_blocks) H=$(bc_plan expected_blocks)
    D=$(sed -n 's/^disk=//p' "$(bc_plan_dir)/facts")
    fails0=$(wc -l < "$REASONS_FILE")
    sb=$(bootroad_blocks cut)
    mounted=$(fact mounted) files=-
    if [[ $mounted == yes ]]; then
        cmp -s "$(bc_plan_dir)/before.md5" "$SR/cut.md5" && files=intact || files=changed
    else
        mounted="no ($(sed 's/^\[[^]]*\] //' "$SR/ro.dmesg" 2>/dev/null | grep -v 'Mounted with' | tail -n1 | cut -c1-90))"
    fi
    f=$(cat "$BOOT_DIR/fsck-f.rc") fy=$(cat "$BOOT_DIR/fsck-fy.rc") fa=$(cat "$BOOT_DIR/fsck-fagain.rc")
    outcome=$(bc_outcome "$T" "$H" "$D")
    (($(wc -l < "$REASONS_FILE") == fails0)) || outcome="FAILED: $(sed -n "$((fails0 + 1))p" "$REASONS_FILE")"
    printf '%s\t%s\t%s\t%s\tsb %s\tmount %s\tfiles %s\tfsck -f %s, -f -y %s then -f %s\t%s\n' \
        "$count" "$(bc_step "$count")$([[ -f $BOOT_DIR/saved.img ]] && echo ", copy kept")" "$rest" "$(bc_last "$count")" "$sb" "$mounted" "$files" \
        "$f" "$fy" "$fa" "$outcome" >> "$LAB_DIR/bootcut-table"
}

bc_check_disk() { # K: the disk after the boot: the table, and the filesystem at its size
    local blocks
    check_kernel_log
    [[ $GROUP == "$(printf '%s\n' "${groups[@]}" | grep -x 'bootcut[0-9]*' | tail -n1)" ]] && bc_summary
    [[ -f $BOOT_DIR/bm.img ]] || return 0
    blocks=$(sb_blocks "$BOOT_DIR/bm.img" "$(bc_offset)")
    sgdisk -v "$BOOT_DIR/bm.img" 2>&1 | grep -q 'No problems found' || bad "bm: sgdisk -v finds problems"
    [[ $(sgdisk -i 1 "$BOOT_DIR/bm.img" 2>/dev/null | awk '/Last sector/ { print $3 }') == $(bootroad_last "$blocks") ]] \
        || bad "bm: partition 1 does not end right after the filesystem's $blocks blocks"
    fsck_part "$BOOT_DIR/bm.img" "$BOOTROAD_P1_START" $((blocks * 8)) bm
}

# bc_summary, after the run's last state boot: the table of every state, and one
# line of counts
bc_summary() {
    local t=$LAB_DIR/bootcut-table
    [[ -s $t ]] || return 0
    echo "bootcut states ($LAB_KERNEL $ARCH): state, step, reasons, last written, copies, mount, files, fsck, boot road"
    sed 's/^/  /' "$t"
    awk -F'\t' -v k="$LAB_KERNEL" -v a="$ARCH" '
        { n++ } $6 ~ /^mount yes/ { m++ } $7 ~ /changed/ { w++ } $8 ~ /^fsck -f 0/ { c++ }
        $9 ~ /^complete/ { done++ } $9 ~ /^refused/ { kept++ } $9 ~ /^FAILED|^status/ { bad++ }
        END { printf "bootcut %s %s: %d states, %d mounted, %d of them with a file wrong, %d fsck-clean as they were; the boot road: %d completed, %d kept at the old size, %d failed\n", k, a, n, m, w, c, done, kept, bad }' "$t"
}
