# Host halves of the SIT journal measurements (tests/vm/guest/sitfault.sh): one
# resize request, not the tool's, on each row of tables/sitfault.table, and what the
# kernel left. The kernel's kind (with or without the resize's SIT journal fix) is
# what the floor rows show: the request that changes nothing empties the journal
# with the fix and leaves it as it was without; it must agree with the kernel table
# of lib.sh. On a kernel with the fix every row must mount and check clean; without
# it, the rows whose outcome is known must show it. Kept in build/vm/ARCH-KERNEL/
# sitfault/: ID.before.meta.gz and ID.after.meta.gz (bytes 0 to the main area),
# results.tsv (a line per row, SF_COLUMNS; results/ is the guest's own), fix (the
# kind seen). The columns end_* and rule are recorded, not judged: the state before
# the request at the new end, and whether a reading of the unfixed kernel's source
# calls it harmful (a SIT block with 1 to 6 segments past the end to empty, or a
# journal entry past the end), beside what the kernel did.
# Beside it, the measurement of journal_prediction (judge_dump --predict over the
# dump before): prediction.tsv, a line per row (id, target, predicted, actual, equal,
# uncertain), and "prediction: N of M rows equal". A difference is recorded, not
# failed; a certain prediction of no entry past the end where the kernel left one
# fails the row (a harmful shrink called harmless).
# Beside the request, the tool's verdict on the lab's copy of the same device: what
# it verifies mounts, checks clean and keeps the files; what it refuses (errno 95,
# with the least harmless target) it leaves as it was, and the shrink to that
# target verifies and mounts clean. With the fix it verifies every row whose request
# mounts; without it, what it refuses that would have mounted is counted. On the
# part rows the tool cannot know the kernel by its release (labhelper unnamed), so
# with the fix it is its floor request that must let it shrink.
# shellcheck shell=bash

SF_COLUMNS="id target ioctl mounted fsck journal_before journal_after past_end_after blocks section end_busy end_blocks end_journal rule tool harmless tool_copy kernel_words"
while read -r sf_row; do
    read -r sf_id sf_recipe sf_segs sf_mib sf_target sf_fixed sf_unfixed sf_test sf_more <<< "$sf_row"
    [[ -n $sf_test && -z $sf_more && $sf_fixed == mount && $sf_unfixed =~ ^(mount|nomount|-)$ && $sf_test =~ ^(yes|-)$ ]] \
        || die "tables/sitfault.table: the row '$sf_row' has no whole verdict (with the fix: mount) or no test column"
    SCENARIOS+=("sitfault-$sf_id:sitfault")
    in_selection sitfault "sitfault-$sf_id"
    [[ $sf_test == - ]] || in_selection sitfault-tested "sitfault-$sf_id"
    [[ $sf_id == part-floor-s1 ]] || SCENARIO_NEEDS[sitfault-$sf_id]=sitfault-part-floor-s1
    eval "check_sitfault_${sf_id//-/_}() { check_sitfault_row $sf_id $sf_unfixed; }"
done < <(grep -v '^#' "$VM_DIR/tables/sitfault.table" | awk NF)
unset sf_row sf_id sf_recipe sf_segs sf_mib sf_target sf_fixed sf_unfixed sf_test sf_more
GROUP_DISKS_sitfault="sf=+4200M sw=+3G sf2=+4200M sw2=+3G data=data.img results=+1G"
GROUP_TIMEOUT_sitfault=7200
GROUP_PREPARE_AFTER_sitfault=""
# The dumps are read on the host with the guest's own parser, built for the host.
prepare_sitfault() {
    gcc -O2 -Wall -o "$BOOT_DIR/labhelper-host" "$VM_DIR"/helper/*.c \
        || log "sitfault: cannot build the host's labhelper"
    echo "$SF_COLUMNS" | tr ' ' '\t' > "$BOOT_DIR/results.tsv"
    printf 'id\ttarget\tpredicted\tactual\tequal\tuncertain\n' > "$BOOT_DIR/prediction.tsv"
    : > "$BOOT_DIR/verdicts"
}

sf_fact() { fact "$SF_ID.$1"; }
sf_sit() { sed -n "s/^$2=//p" "$SR/$SF_ID.$1.sit" 2>/dev/null; }

# sf_parse WHEN [END]: the dump's superblock and SIT journal ($SR/ID.WHEN.sit), with
# the figures of the segments at or past END; the dump itself moves to the group's
# directory
sf_parse() {
    local gz=$SR/$SF_ID.$1.meta.gz tmp
    [[ -s $gz ]] || { bad "$SF_ID: no metadata dump $1 the request"; return 1; }
    tmp=$(mktemp "$BOOT_DIR/meta.XXXXXX")
    gzip -dc "$gz" > "$tmp" && "$BOOT_DIR/labhelper-host" sitjournal "$tmp" ${2:+"$2"} > "$SR/$SF_ID.$1.sit" \
        || bad "$SF_ID: the dump $1 the request does not parse"
    rm -f "$tmp"
    mv "$gz" "$BOOT_DIR/"
}

# sf_kind: fixed or unfixed, as the floor rows saw the kernel (the table's when
# they did not run, said so in the results)
sf_kind() {
    if [[ -s $BOOT_DIR/fix ]]; then cat "$BOOT_DIR/fix"; else kernel_fix; fi
}

check_sitfault_row() { # ID UNFIXED_VERDICT
    SF_ID=$1
    local unfixed=$2 ioctl mount fsck fails words outcome kind want B T jb ja past
    local rule=- end
    sf_parse after
    B=$(sf_fact blocks) T=$(sf_fact target) ioctl=$(sf_fact ioctl) mount=$(sf_fact mount)
    # what the state was before the request, at the new end: the segments past it
    # that the kernel must empty (valid blocks, or current), the SIT blocks that hold
    # 1 to 6 of them, the journal entries past it; "harmful" where any of the last two
    end=$(sf_sit after segment_count_main)
    [[ $ioctl == 0 ]] || end=""
    sf_parse before $end
    fsck=$(sf_fact fsck)
    [[ $(sf_sit before block_count) == "$B" ]] || bad "$SF_ID: the dump before shows $(sf_sit before block_count) blocks, mkfs made $B"
    [[ $ioctl == 0 ]] || bad "$SF_ID: the request for $T blocks answered errno $ioctl"
    # a request on a filesystem with a part section keeps the part: T + r
    [[ $ioctl != 0 || $(sf_sit after block_count) == $((T + B % $(sf_fact section))) ]] \
        || bad "$SF_ID: the dump after shows $(sf_sit after block_count) blocks for a request of $T"
    jb=$(sf_sit before sit_journal) ja=$(sf_sit after sit_journal) past=$(sf_sit after past_end)
    if [[ -n $end ]]; then
        rule=harmless
        (($(sf_sit before end_blocks) + $(sf_sit before end_journal) > 0)) && rule=harmful
    fi
    fails=$(grep -c '\[Fail\]' "$SR/$SF_ID.fsck" 2>/dev/null)
    if [[ $fsck == 0 && $fails == 0 ]]; then fsck=clean; else fsck="exit-$fsck,fail-$fails"; fi
    words=$(grep -m1 -E 'Wrong journal entry|Failed|failed|invalid|Invalid' "$SR/$SF_ID.kernel" 2>/dev/null \
            | sed 's/^\[ *[0-9.]*\] //; s/\t/ /g')
    if [[ $mount == 0 ]]; then
        outcome=mount
        [[ $fsck == clean ]] || outcome=mount-unclean
        cmp -s "$SR/before.md5" "$SR/after.md5" || { outcome=mount-sums-differ; bad "$SF_ID: the files' checksums changed"; }
    else
        outcome=nomount
    fi
    if [[ $SF_ID == part-floor-* ]]; then sf_floor "$jb" "$ja"; fi
    sf_layout_holds "$T"
    kind=$(sf_kind)
    want=mount; [[ $kind == unfixed ]] && want=$unfixed
    sf_tool_verdict "$T" "$B" "$(sf_fact section)" "$outcome" "$kind"
    [[ $ioctl != 0 ]] || sf_prediction "$T" "$kind" "$past"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$SF_ID" "$T" "$ioctl" \
        "$([[ $mount == 0 ]] && echo yes || echo no)" "$fsck" "$jb" "$ja" "$past" "$B" \
        "$(sf_fact section)" "$(sf_sit before end_busy)" "$(sf_sit before end_blocks)" \
        "$(sf_sit before end_journal)" "$rule" "$SF_TOOL" "$SF_HARMLESS" "$SF_COPY" "${words:--}" >> "$BOOT_DIR/results.tsv"
    echo "$outcome" > "$SR/outcome"
    [[ $want == - || $outcome == "$want" ]] \
        || bad "$SF_ID: $outcome after the request for $T of $B blocks (journal $jb -> $ja entries, $past past the end), expected $want on a kernel $kind${words:+: $words}"
    [[ $outcome != nomount ]] || grep -q 'Wrong journal entry' "$SR/$SF_ID.kernel" \
        || bad "$SF_ID: the kernel refused the mount, not for the journal: ${words:-no words}"
}

SF_JUDGE=${QORIN_JUDGE:-$REPO_DIR/build/host/tests/judge_dump}
# sf_prediction T KIND PAST: the journal that journal_prediction predicts from the
# dump before, beside the one the kernel left (the dump after), a line of
# prediction.tsv; on a kernel with the fix the journal is emptied whatever the
# prediction ("fixed"). Fails a row whose certain prediction said no entry past the
# end where the kernel left PAST of them.
sf_prediction() {
    local T=$1 kind=$2 past=$3 tmp line predicted actual equal uncertain
    [[ -x $SF_JUDGE ]] || { bad "lab: no $SF_JUDGE (build the host preset)"; return; }
    tmp=$(mktemp "$BOOT_DIR/meta.XXXXXX")
    gzip -dc "$BOOT_DIR/$SF_ID.before.meta.gz" > "$tmp" && line=$("$SF_JUDGE" --predict "$tmp" "$T" 2>&1)
    rm -f "$tmp"
    predicted=$(sed -n 's/^predicted=\([^ ]*\) .*/\1/p' <<< "$line")
    [[ -n $predicted ]] || { bad "$SF_ID: no prediction: $line"; return; }
    uncertain=$(sed -n 's/.* uncertain=//p' <<< "$line" | tr ' ' '_')
    actual=$(sf_sit after sit_segnos); actual=${actual:--}
    if [[ $kind != unfixed ]]; then equal=fixed
    elif [[ $predicted == "$actual" ]]; then equal=yes
    elif [[ $(tr , '\n' <<< "$predicted" | sort -n | paste -sd,) == $(tr , '\n' <<< "$actual" | sort -n | paste -sd,) ]]; then equal=order
    else equal=no; fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$SF_ID" "$T" "$predicted" "$actual" "$equal" "$uncertain" >> "$BOOT_DIR/prediction.tsv"
    [[ $kind != unfixed || $uncertain != - || ${past:-0} == 0 || $line != *past_end=no* ]] \
        || bad "$SF_ID: the prediction left nothing past the end ($predicted), the kernel left $past entries past it ($actual)"
}

# sf_copy_state NAME BLOCKS: what the copy was after the tool's run NAME (copy,
# harmless): "mounts" (a fresh mount, BLOCKS in both superblock copies, fsck.f2fs -f
# clean, the files' checksums as written), or what it was not
sf_copy_state() {
    local rc fails got
    got=$(sb_blocks "$SR/$SF_ID.$1.sb" 0 2>/dev/null)/$(sb_blocks "$SR/$SF_ID.$1.sb" 4096 2>/dev/null)
    [[ $got == "$2/$2" ]] || { echo "blocks-$got"; return; }
    [[ $(sf_fact "$1.mount") == 0 ]] || { echo nomount; return; }
    cmp -s "$SR/before.md5" "$SR/$1.md5" || { echo sums-differ; return; }
    rc=$(sf_fact "$1.fsck") fails=$(grep -c '\[Fail\]' "$SR/$SF_ID.$1.fsck" 2>/dev/null)
    [[ $rc == 0 && $fails == 0 ]] || { echo "unclean-exit-$rc,fail-$fails"; return; }
    echo mounts
}

# sf_tool_verdict T B S OUTCOME KIND: the tool's run on the copy, its verdict in
# SF_TOOL (verified, refused, "other STAGE ERRNO", or "-" on a floor row), the
# harmless target it named in SF_HARMLESS, the copy's state in SF_COPY (and after
# the second shrink, "+STATE"); a line in the group's verdicts
sf_tool_verdict() {
    local T=$1 B=$2 S=$3 outcome=$4 kind=$5 TT report second
    SF_TOOL=- SF_HARMLESS=- SF_COPY=-
    [[ $SF_ID == part-floor-* ]] && return 0
    TT=$((T + B % S))
    # the part rows' tool saw a kernel it cannot know by its release
    [[ $SF_ID != part-* || $(sf_fact unnamed) == "#1 SMP lab" ]] \
        || bad "lab: $SF_ID: under labhelper unnamed, uname -v said '$(sf_fact unnamed)'"
    report=$(cat "$SR/$SF_ID.inspect.out" 2>/dev/null)
    [[ $(cat "$SR/$SF_ID.inspect.rc" 2>/dev/null) == 0 ]] || bad "$SF_ID: inspect of the copy failed: $(cat "$SR/$SF_ID.inspect.err" 2>&1)"
    local mib
    mib=$(sf_fact mib)
    # a whole-disk row copies the disk, whose size the table does not give
    [[ $mib == disk || $(cat "$SR/$SF_ID.copy" 2>/dev/null) =~ ^bytes=$((mib * 1048576))\ written=[0-9]+$ ]] \
        || bad "lab: $SF_ID: the copy: $(cat "$SR/$SF_ID.copy" 2>&1)"
    case $(cat "$SR/$SF_ID.tool.rc" 2>/dev/null):$(tail -n1 "$SR/$SF_ID.tool.err" 2>/dev/null) in
        0:) SF_TOOL=verified
            expect_run "$SF_ID.tool" 0 "$report"$'\n'"ioctl_begin expected=$B target=$TT"$'\n'"resize_verified=OK"$'\n'"blocks=$TT" ""
            SF_COPY=$(sf_copy_state copy "$TT")
            [[ $SF_COPY == mounts ]] || bad "$SF_ID: the tool verified the shrink to $TT, and its copy: $SF_COPY" ;;
        1:"$(failline target 95)")
            SF_TOOL=refused SF_HARMLESS=$(sed -n 's/^harmless_target=//p' "$SR/$SF_ID.tool.out")
            expect_run "$SF_ID.tool" 1 "$report"$'\n'"harmless_target=$SF_HARMLESS" "$(failline target 95)"
            [[ $SF_HARMLESS == none ]] || { [[ $SF_HARMLESS =~ ^[0-9]+$ ]] && ((SF_HARMLESS > TT && SF_HARMLESS < B && (SF_HARMLESS - B % S) % S == 0)); } \
                || bad "$SF_ID: harmless_target=$SF_HARMLESS is no size between $TT and $B"
            SF_COPY=$(sf_copy_state copy "$B")
            [[ $SF_COPY == mounts ]] || bad "$SF_ID: the tool refused, and its copy: $SF_COPY"
            if [[ $SF_HARMLESS =~ ^[0-9]+$ ]]; then
                expect_run "$SF_ID.harmless" 0 "$(cat "$SR/$SF_ID.again.out" 2>/dev/null)"$'\n'"ioctl_begin expected=$B target=$SF_HARMLESS"$'\n'"resize_verified=OK"$'\n'"blocks=$SF_HARMLESS" ""
                second=$(sf_copy_state harmless "$SF_HARMLESS")
                SF_COPY+="+$second"
                [[ $second == mounts ]] || bad "$SF_ID: the shrink to the harmless target $SF_HARMLESS, and its copy: $second"
            fi ;;
        *) SF_TOOL="other:$(sed -n 's/^FAILED stage=\([^ ]*\) errno=\([0-9]*\).*/\1-\2/p' "$SR/$SF_ID.tool.err" 2>/dev/null)"
           bad "$SF_ID: the tool's shrink to $TT neither verified nor was refused for the kernel: status $(cat "$SR/$SF_ID.tool.rc" 2>&1): $(tail -n1 "$SR/$SF_ID.tool.err" 2>&1)" ;;
    esac
    # with the fix the tool takes every shrink the kernel survives
    [[ $kind == unfixed || $outcome != mount || $SF_TOOL == verified ]] \
        || bad "$SF_ID: the request mounts on this kernel with the fix, and the tool's verdict is $SF_TOOL"
    printf '%s %s %s %s\n' "$SF_ID" "${SF_TOOL%%:*}" "$([[ $outcome == mount ]] && echo mounts || echo nomount)" "${SF_COPY%%+*}" >> "$BOOT_DIR/verdicts"
}

# sf_layout_holds TARGET: the files that the recipe places above the new end lie
# there (dense: all eight; sparse: all five, each in a segment of its own)
sf_layout_holds() {
    local f=$SR/$SF_ID.extents.before want n segs
    case $SF_ID in dense-*) want=8 ;; sparse-*) want=5 ;; *) return 0 ;; esac
    n=$(awk -v e=$(($1 * 4096)) '{ split($2, f, "="); if (f[2] + 0 >= e) c++ } END { print c + 0 }' "$f" 2>/dev/null)
    [[ $n == "$want" ]] || bad "lab: $SF_ID: $n of $want files lay above the new end before the request"
    [[ $SF_ID == sparse-* ]] || return 0
    segs=$(awk '{ split($2, f, "="); print int(f[2] / 2097152) }' "$f" 2>/dev/null | sort -u | wc -l)
    [[ $segs == 5 ]] || bad "lab: $SF_ID: the small files lay in $segs segments, not 5"
}

# The checkpoints that a resize request for a filesystem's whole sections writes
# on an idle filesystem: the frozen pass's and the last. The tool counts on exactly
# these (src/shrink/shrink_guard.cpp) before it takes an empty journal as the fix.
SF_FLOOR_CHECKPOINTS=2
# sf_floor BEFORE AFTER: the SIT journal's entry count before and after the floor
# request tells the kernel's kind
sf_floor() {
    local seen cb ca
    cb=$(sf_fact cp_before) ca=$(sf_fact cp_after)
    [[ $cb =~ ^[0-9]+$ && $ca =~ ^[0-9]+$ && $((ca - cb)) == "$SF_FLOOR_CHECKPOINTS" ]] \
        || bad "$SF_ID: the floor request took the checkpoint from version '$cb' to '$ca', not $SF_FLOOR_CHECKPOINTS versions further"
    if ((${1:-0} > 0 && ${2:-1} == 0)); then seen=fixed
    elif ((${1:-0} > 0)) && [[ $2 == "$1" ]]; then seen=unfixed
    else bad "$SF_ID: the floor request left the SIT journal at ${2:-?} entries of ${1:-?}: neither kind"; return; fi
    if [[ -s $BOOT_DIR/fix && $(cat "$BOOT_DIR/fix") != "$seen" ]]; then
        bad "$SF_ID: the kernel is $seen here, $(cat "$BOOT_DIR/fix") on the other floor row"
    fi
    echo "$seen" > "$BOOT_DIR/fix"
    [[ $seen == "$(kernel_fix)" ]] \
        || bad "kernel $LAB_KERNEL ($RELEASE): the floor request shows it $seen, the lab's kernel table says $(kernel_fix)"
}

# sf_parser_agrees: the parser reads a fresh filesystem as fsck.f2fs does: the
# superblock's and the checkpoint's figures, and a journal that names the six
# current segments mkfs.f2fs left (each written to once, at mkfs)
sf_parser_agrees() {
    local img=$BOOT_DIR/parser.img mine theirs k segs
    rm -f "$img"; truncate -s 1600M "$img"
    mkfs.f2fs -q -f -s 1 "$img" > /dev/null 2>&1 || { bad "lab: mkfs.f2fs of the parser's image failed"; return; }
    mine=$("$BOOT_DIR/labhelper-host" sitjournal "$img")
    theirs=$(fsck.f2fs -d 1 "$img" 2>&1 < /dev/null)
    for k in block_count segment_count_main main_blkaddr cp_ver; do
        local f=$k; [[ $k == cp_ver ]] && f=checkpoint_ver
        [[ $(sed -n "s/^$k=//p" <<< "$mine") == "$(awk -v f="$f" '$1 == f { sub(/\]/, "", $NF); print $NF; exit }' <<< "$theirs")" ]] \
            || bad "lab: the dumps' parser reads $k as $(sed -n "s/^$k=//p" <<< "$mine"), fsck.f2fs otherwise"
    done
    segs=$(awk '$1 ~ /^cur_(node|data)_segno\[/ { sub(/\]/, "", $NF); print $NF }' <<< "$theirs" | sort -n | paste -sd,)
    [[ $(sed -n 's/^sit_segnos=//p' <<< "$mine" | tr , '\n' | sort -n | paste -sd,) == "$segs" ]] \
        || bad "lab: the dumps' parser reads the journal as $(sed -n 's/^sit_segnos=//p' <<< "$mine"), the current segments are $segs"
    rm -f "$img"
}

# The boot: the kernel's log, the dumps' parser, and the table of the rows.
check_boot_sitfault() {
    check_kernel_log
    sf_parser_agrees
    echo "sitfault on $RELEASE ($LAB_KERNEL, $ARCH): the kernel is $(sf_kind)$([[ -s $BOOT_DIR/fix ]] || echo " (by the kernel table; no floor row ran)")"
    column -t -s $'\t' "$BOOT_DIR/results.tsv" | sed 's/^/sitfault: /'
    column -t -s $'\t' "$BOOT_DIR/prediction.tsv" | sed 's/^/sitfault-prediction: /'
    awk -F '\t' 'NR > 1 && $5 != "fixed" { rows++; if ($5 == "yes") same++ }
        END { printf "prediction: %d of %d rows equal\n", same, rows }' "$BOOT_DIR/prediction.tsv"
    awk -v k="$LAB_KERNEL $ARCH" '
        { rows++; v[$2]++ }
        $2 == "refused" && $3 == "mounts" { fine++ }
        $2 == "verified" && $4 != "mounts" { lost++ }
        END { printf "sitfault-verdicts %s: rows %d, verified %d, refused %d, other %d, refused that would have been fine %d, verified whose copy did not mount %d\n",
                     k, rows, v["verified"], v["refused"], rows - v["verified"] - v["refused"], fine, lost }' "$BOOT_DIR/verdicts"
}
