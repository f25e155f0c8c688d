# Host halves of the caller's kit on the layouts of tables/kit-layouts.table
# (tests/vm/guest/layouts.sh): each row's verdict against what the kernel, the disk
# and the kit said in the guest; after the boot, each disk's table against the one
# the host made, byte for byte but for the partitions' new ends and the CRCs; at the
# next boot, under the new tables, the data, the sizes and the same kits again.
# shellcheck shell=bash

SCENARIOS+=(kit-layouts:layouts kit-layouts-new:layoutsnew)
SCENARIO_NEEDS[kit-layouts-new]=kit-layouts
in_selection core kit-layouts kit-layouts-new
GROUP_DISKS_layouts="ka=% kb=% data=data.img results="
GROUP_DISKS_layoutsnew="ka=@layouts kb=@layouts results="
GROUP_TIMEOUT_layouts=900
GROUP_TIMEOUT_layoutsnew=400
GROUP_PREPARE_AFTER_layouts=""
LAYOUTS_TABLE=$VM_DIR/tables/kit-layouts.table

# layouts_rows: "ID DISK PART BLOCKDEV SIZE OPTIONS WHEN KIND REST", DISK as ka or kb
layouts_rows() {
    grep -v '^#' "$LAYOUTS_TABLE" | awk NF | sed 's/ *| */ /; s/\$KA/ka/g; s/\${KA}/ka/g; s/\$KB/kb/g; s/\${KB}/kb/g'
}

# Every row: an id given once, seven fields before "|" and a whole verdict; a row
# beside another beside a held one
while read -r layouts_id layouts_disk layouts_part layouts_dev layouts_size layouts_opts layouts_when layouts_kind layouts_rest; do
    case $layouts_kind:$layouts_rest in
        complete:[1-9]*) [[ $layouts_rest =~ ^[0-9]+$ ]] ;;
        busy:|stale:|lost:) ;;
        refused:[12]\ *) ;;
        *) false ;;
    esac || die "tables/kit-layouts.table: the row '$layouts_id' has no whole verdict"
    [[ $layouts_disk =~ ^k[ab]$ && $layouts_part =~ ^[1-4]$ && $layouts_size =~ ^[0-9]+[MG]$ &&
       $layouts_opts =~ ^(-|--offset=[0-9]+)$ && $layouts_when =~ ^(-|held|beside:.+|racing:.+|before:.+)$ ]] \
        || die "tables/kit-layouts.table: the row '$layouts_id' lacks a field"
    if [[ $layouts_when == beside:* ]]; then
        layouts_rows | awk -v h="${layouts_when#beside:}" '$1 == h && $7 == "held" { f = 1 } END { exit !f }' \
            || die "tables/kit-layouts.table: the row '$layouts_id' is beside no held row"
    fi
    if [[ $layouts_when == before:* ]]; then
        layouts_rows | awk -v id="$layouts_id" -v a="${layouts_when#before:}" '
            $1 == id { me = NR } $1 == a && me && NR > me && $7 == "-" { f = 1 } END { exit !f }' \
            || die "tables/kit-layouts.table: the row '$layouts_id' is before no later row that runs alone"
    fi
    if [[ $layouts_when == racing:* ]]; then
        layouts_rows | awk -v id="$layouts_id" -v a="${layouts_when#racing:}" '
            $1 == id { me = NR } NR == me + 1 && $1 == a && $7 == "held" { f = 1 } END { exit !f }' \
            || die "tables/kit-layouts.table: the row '$layouts_id' races no held row next to it"
    fi
    [[ $layouts_kind != stale || $layouts_when == before:* ]] \
        || die "tables/kit-layouts.table: the row '$layouts_id' is stale but before no row"
    [[ $layouts_kind != lost || $layouts_when == racing:* ]] \
        || die "tables/kit-layouts.table: the row '$layouts_id' is lost but races no row"
done < <(layouts_rows)
layouts_dups=$(layouts_rows | awk '{ print $1 }' | sort | uniq -d)
[[ -z $layouts_dups ]] || die "tables/kit-layouts.table: ids given twice: $layouts_dups"
unset layouts_id layouts_disk layouts_part layouts_dev layouts_size layouts_opts layouts_when layouts_kind layouts_rest layouts_dups

# ka as the tables group's ta; kb with a partition 1 of 2.25 GiB and a partition 3 of
# 2 GiB and 16 MiB, for the mappings
prepare_layouts() {
    local d
    four_partition_disk ka 2320M 64 2048:133119 133120:395263 395264:4589567 4589568:4720639
    four_partition_disk kb 4500M 256 2048:4720639 4720640:4851711 4851712:9078783 9078784:9209855
    for d in ka kb; do [[ -f $BOOT_DIR/$d.img ]] && gpt_cut "$BOOT_DIR/$d.img" "$BOOT_DIR/$d.made"; done
}

# gpt_only_ends_moved MADE IMG WHAT PART:LAST...: IMG's table (gpt_cut) is MADE's
# byte for byte, but for the last LBA of each PART, which is LAST in both copies,
# and the CRCs of both headers
gpt_only_ends_moved() {
    local made=$1 img=$2 what=$3 entries p l o r allowed=" " got now first last
    shift 3
    now=$BOOT_DIR/${what// /-}.now
    gpt_cut "$img" "$now"
    entries=$(le_u32 "$made-first" 592)
    for o in 16 17 18 19 88 89 90 91; do allowed+="first:$((512 + o)) last:$((entries * 128 + o)) "; done
    for p in "$@"; do
        l=${p#*:} p=${p%%:*}
        for ((o = 40; o < 48; o++)); do allowed+="first:$((1024 + (p - 1) * 128 + o)) last:$(((p - 1) * 128 + o)) "; done
        first=$(le_u64 "$now-first" $((1024 + (p - 1) * 128 + 40))) last=$(le_u64 "$now-last" $(((p - 1) * 128 + 40)))
        [[ $first == "$l" && $last == "$l" ]] \
            || bad "$what: partition $p ends at $first (primary) and $last (backup), expected $l"
    done
    for r in first last; do
        [[ $(stat -c %s "$now-$r") == "$(stat -c %s "$made-$r")" ]] || { bad "$what: the $r region changed size"; continue; }
        got=$(cmp -l "$made-$r" "$now-$r" | awk -v r="$r" -v a="$allowed" '
            { if (index(a, " " r ":" ($1 - 1) " ") == 0) { printf "%s byte %d, ", r, $1 - 1; n++ } }
            n == 4 { exit }')
        [[ -z $got ]] || bad "$what: the table differs from the one made in ${got%, }"
    done
    rm -f "$now-first" "$now-last"
}

layouts_blocks() { # SIZE (…M or …G): in 4096-byte blocks
    case $1 in *M) echo $((${1%M} * 256)) ;; *G) echo $((${1%G} * 262144)) ;; esac
}
# layouts_moved DISK: PART:NEW_LAST of that disk's rows that completed
layouts_moved() { layouts_rows | awk -v d="$1" '$2 == d && $8 == "complete" { print $3 ":" $9 }'; }
# layouts_offset BLOCKDEV_NAME: where that device begins in its partition, in bytes,
# by the kernel's table of the mapping (the last field, in sectors)
layouts_offset() {
    case $1 in
        kl*) echo $(($(awk '{ print $NF }' "$LAB_DIR/layouts/results/_setup/$1-table" 2>/dev/null) * 512)) ;;
        *) echo 0 ;;
    esac
}

check_kit_layouts() {
    local id disk part dev size opts when kind rest n T off start new_last old_last B held u sec
    while read -r id disk part dev size opts when kind rest; do
        n=${dev##*/} T=$(layouts_blocks "$size")
        case $kind in
            complete)
                new_last=$rest off=$(layouts_offset "$n") start=$(fact "$id.part-start")
                old_last=$(fact "$id.before.kernel-last")
                B=$(sed -n 's/^blocks=//p' "$BOOT_RESULTS/_setup/$n.inspect.out" 2>/dev/null)
                [[ -n $start ]] && ((new_last == start + (off + T * 4096 + 511) / 512 - 1)) \
                    || bad "lab: $id: the table's new end $new_last is not partition $part from $start holding $off + $T blocks"
                [[ $B == $(($(setup_fact "$n.bytes") / 4096)) ]] || bad "lab: $id: $n has $B blocks, made on $(setup_fact "$n.bytes") bytes"
                KIT_PART=$part KIT_TARGET=$T kit_done "$id" "$new_last" shrinking "$(KIT_PART=$part kit_plan "$id" "$off")" \
                    "${KIT_SAYS}shrinking the filesystem from $B to $T blocks, then partition $part from sector $old_last to $new_last"
                kit_moved "$id" "$(kit_files_above "$id" $((T * 4096)) "$BOOT_RESULTS/_setup/$n.extents.before")"
                [[ $(fact "$id.table-last") == "$new_last" && $(fact "$id.kernel-last") == "$old_last" ]] \
                    || bad "$id: after the kit the table ends partition $part at $(fact "$id.table-last"), the kernel at $(fact "$id.kernel-last")"
                # the images the kit made were the disk's regions before, and are now
                [[ $(md5_of "$SR/$id.images/old-first") == "$(fact "$id.before.head")" &&
                   $(md5_of "$SR/$id.images/old-last") == "$(fact "$id.before.tail")" &&
                   $(md5_of "$SR/$id.images/new-first") == "$(fact "$id.head")" &&
                   $(md5_of "$SR/$id.images/new-last") == "$(fact "$id.tail")" ]] \
                    || bad "$id: the kit's images are not the disk's regions before and after"
                [[ $(fact "$id.head") != "$(fact "$id.before.head")" ]] || bad "$id: the table did not change"
                ;;
            busy)
                kit_refused "$id" 1 "a worker is running (lock-status: busy=1)" none
                held=${when#beside:}
                grep -qx "== stop ioctl:$RESIZE_REQUEST-entry#1" "$SR/$held.history" 2>/dev/null \
                    || bad "$id: the worker of $held was not held at its resize request"
                ;;
            refused) kit_refused "$id" "${rest%% *}" "${rest#* }" used ;;
            stale)
                # its images were of the table that the later row then changed;
                # start refused them, and the disk is as that row left it
                layouts_refused_at_start "$id" worker-stale-state 22 \
                    "the disk holds neither the old nor the new table, or the filesystem another size; nothing was changed" "$part"
                layouts_stale "$id" "${when#before:}" ;;
            lost)
                layouts_refused_at_start "$id" worker-lock 11 \
                    "another worker took the lock; wait until lock-status says busy=0, then run again" "$part"
                [[ -n $(fact "$id.head") && $(fact "$id.head") == "$(fact "$id.before.head")" &&
                   $(fact "$id.tail") == "$(fact "$id.before.tail")" ]] || bad "$id: the disk's table regions changed"
                grep -qx "== stop ioctl:$RESIZE_REQUEST-entry#1" "$SR/${when#racing:}.history" 2>/dev/null \
                    || bad "$id: the worker of ${when#racing:} was not held at its resize request" ;;
        esac
    done < <(layouts_rows)
    # each filesystem: its data, its size and fsck after the kits
    local seen=" "
    while read -r id disk part dev size opts when kind rest; do
        n=${dev##*/}
        [[ $kind == complete && $seen != *" $n "* ]] || continue
        seen+="$n "
        T=$(layouts_blocks "$size")
        cmp -s "$BOOT_RESULTS/_setup/$n.before.md5" "$SR/$n.after.md5" && [[ $(wc -l < "$SR/$n.after.md5") == 8 ]] \
            || bad "$n: the data files' checksums changed: $(show "$(cat "$BOOT_RESULTS/_setup/$n.before.md5" 2>&1)" "$SR/$n.after.md5")"
        u=$(sed -n 's/^uuid=//p' "$BOOT_RESULTS/_setup/$n.inspect.out" 2>/dev/null)
        sec=$(sed -n 's/^section_blocks=//p' "$BOOT_RESULTS/_setup/$n.inspect.out" 2>/dev/null)
        expect_sb "$SR/$n.post.sb" "$T" "$sec" "$u" 0 "$n after the kits"
        expect_clean_fsck "$n.after"
    done < <(layouts_rows)
}

# layouts_refused_at_start ID STAGE ERRNO WORDS PART: run ID got as far as its plan and
# its start, which refused with STAGE and ERRNO; the kit's WORDS after that line,
# exit 1, no worker, partition PART's end in the table as before, and the worker
# directory it had made (the last operand of its table-images) gone
layouts_refused_at_start() {
    local id=$1 part=$5 dir
    [[ $(cat "$SR/$id.rc" 2>/dev/null) == 1 ]] || bad "$id: exit status $(cat "$SR/$id.rc" 2>&1), expected 1"
    [[ $(cat "$SR/$id.err" 2>/dev/null) == "$(failline "$2" "$3")
$KIT_SAYS$4" ]] || bad "$id: standard error is '$(tr '\n' '|' < "$SR/$id.err" 2>&1)'"
    grep -q "^${KIT_SAYS}plan: partition $part of " "$SR/$id.out" 2>/dev/null || bad "$id: no plan line"
    ! grep -q "^${KIT_SAYS}worker " "$SR/$id.out" 2>/dev/null || bad "$id: a worker was started"
    grep -q '^start ' "$SR/$id.tool" 2>/dev/null || bad "$id: start was not run"
    kit_without_sgdisk "$id"
    dir=$(awk '$1 == "table-images" { print $5 }' "$SR/$id.tool" 2>/dev/null)
    [[ -n $dir ]] || bad "$id: table-images was not run"
    [[ -n $dir ]] && grep -qxF "$dir" "$SR/$id.dirs-after" && bad "$id: its worker directory $dir was left"
    [[ $(fact "$id.table-last") == "$(fact "$id.before.table-last")" && -n $(fact "$id.table-last") ]] \
        || bad "$id: partition $part now ends at $(fact "$id.table-last"), before at $(fact "$id.before.table-last")"
}

# layouts_stale ID OTHER: run ID began on the table that OTHER began on, and its
# refused start left the disk as OTHER's kit did
layouts_stale() {
    local id=$1 other=$2
    [[ -n $(fact "$id.before.head") && $(fact "$id.before.head") == "$(fact "$other.before.head")" &&
       $(fact "$id.before.tail") == "$(fact "$other.before.tail")" ]] \
        || bad "lab: $id did not begin on the table that $other began on"
    [[ $(fact "$id.head") == "$(fact "$other.head")" && $(fact "$id.tail") == "$(fact "$other.tail")" ]] \
        || bad "$id: the disk's regions are not the ones $other left"
}

# layouts_tables WHAT: each disk's table as the host made it but for the new ends;
# sgdisk -v finds no problem
layouts_tables() {
    local d img out
    for d in ka kb; do
        img=$BOOT_DIR/$d.img
        gpt_name_is "$LAB_DIR/layouts/$d.made-first" $((1024 + 2 * 128 + 56)) "$WIDE_NAME" \
            || bad "lab: $d: partition 3 was not made with the name '$WIDE_NAME'"
        # shellcheck disable=SC2046
        gpt_only_ends_moved "$LAB_DIR/layouts/$d.made" "$img" "$d $1" $(layouts_moved "$d")
        out=$(sgdisk -v "$img" 2>&1)
        grep -q 'No problems found' <<< "$out" || bad "$d $1: sgdisk -v: $(tr '\n' ' ' <<< "$out")"
    done
}
check_boot_layouts() { check_kernel_log; layouts_tables "after the kits"; }

check_kit_layouts_new() {
    local id disk part dev size opts when kind rest n T start first=$LAB_DIR/layouts/results
    while read -r id disk part dev size opts when kind rest; do
        [[ $kind == complete ]] || continue
        n=${dev##*/} T=$(layouts_blocks "$size")
        start=$(SR=$first/kit-layouts fact "$id.part-start")
        [[ $(fact "$id.part-sectors") == $((rest - start + 1)) ]] \
            || bad "$id: partition $part has $(fact "$id.part-sectors") sectors at this boot, expected $((rest - start + 1))"
        if [[ $n == kl1 && $(fact "$n.bytes") != $((T * 4096)) ]]; then
            bad "$id: the mapping of the whole partition has $(fact "$n.bytes") bytes, its filesystem $((T * 4096))"
        fi
        cmp -s "$first/_setup/$n.before.md5" "$SR/$n.md5" || bad "$id: the data files' checksums changed"
        [[ $(sed -n 's/^blocks=//p' "$SR/$n.inspect.out" 2>/dev/null) == "$T" ]] \
            || bad "$id: inspect: $(tr '\n' ' ' < "$SR/$n.inspect.out" 2>&1) $(cat "$SR/$n.inspect.err" 2>&1)"
        expect_run "$id.again" 0 "${KIT_SAYS}nothing left to do: the filesystem has $T blocks and the table ends partition $part at sector $rest
${KIT_SAYS}the new table takes effect at the next boot (if this system has not booted since)" ""
        kit_changed_nothing "$id.again"
        expect_clean_fsck "$n"
    done < <(layouts_rows)
}
check_boot_layoutsnew() { check_kernel_log; layouts_tables "at the next boot"; }
