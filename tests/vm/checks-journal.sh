# Host halves of the journal scenarios (tests/vm/guest/journal.sh), one per row of
# tables/journal.table: a shrink is verified only when the kernel will mount the
# result. A kernel without the resize's SIT journal fix keeps the SIT journal entries
# of the segments a shrink below half a fresh filesystem removes; the tool refuses
# that shrink before the request (errno 95) and names the least target it takes, and
# the kit offers the offline road for less. Which verdict applies follows the lab's
# kernel table (kernel_fix); the sitfault group checks that column against what the
# kernel does.
# shellcheck shell=bash

SCENARIOS+=(journal-shrink:journal journal-kit:journal journal-kit-again:journalnew)
SCENARIO_NEEDS[journal-kit-again]=journal-kit
# In "core" on the kernels without the fix, where the tool refuses: on the kernels
# with it the group is the whole lab's and the matrix's.
[[ $(kernel_fix) == unfixed ]] && in_selection core journal-shrink journal-kit journal-kit-again
GROUP_DISKS_journal="js2=+3G js1=+3G jk=% jd=% jc=% data=data.img results="
GROUP_DISKS_journalnew="jk=@journal jd=@journal jc=@journal results="
GROUP_TIMEOUT_journal=600
GROUP_TIMEOUT_journalnew=400
JOURNAL_P1_START=2048
JOURNAL_P1_SECTORS=6291456   # 3 GiB: 786432 blocks
JOURNAL_BLOCKS=786432
JOURNAL_TABLE=$VM_DIR/tables/journal.table

# GPT disks whose partition 1 is 3 GiB, made with nothing in it.
GROUP_PREPARE_AFTER_journal=""
prepare_journal() {
    local d
    for d in jk jd jc; do
        truncate -s 3300M "$BOOT_DIR/$d.img"
        sgdisk -n "1:$JOURNAL_P1_START:+$JOURNAL_P1_SECTORS" -c 1:userdata "$BOOT_DIR/$d.img" \
            > /dev/null 2>&1 || rm -f "$BOOT_DIR/$d.img"
    done
}

# journal_rows ROAD: "ID SEGS RECIPE VERDICT" of that road's rows ("kit" takes in
# "kit4k"), the verdict the lab's kernel's (with the fix or without it)
journal_rows() {
    local col=5
    [[ $(kernel_fix) == unfixed ]] && col=6
    grep -v '^#' "$JOURNAL_TABLE" | awk NF | sed 's/ *| */ /' \
        | awk -v r="$1" -v c="$col" '$2 ~ ("^" r "(4k)?$") { print $1, $3, $4, $c }'
}
# journal_sector_bytes ID: the logical sector of the kit's device: 4096 for a
# "kit4k" row (dm-crypt in 4096-byte sectors), else the disk's 512
journal_sector_bytes() {
    grep -v '^#' "$JOURNAL_TABLE" | awk -v i="$1" '$1 == i { print $2 == "kit4k" ? 4096 : 512 }'
}
# journal_resize_words ID T P: how the kit names resize.f2fs's target T on P
journal_resize_words() {
    local b; b=$(journal_sector_bytes "$1")
    echo "resize.f2fs -s -t $(($2 * 4096 / b)) $3 (sectors of $b bytes)"
}
# Every row whole: a road, its segments, a recipe and a verdict of its road for each kind
while read -r j_id j_road j_segs j_recipe j_fixed j_unfixed j_rest; do
    case $j_road:$j_fixed:$j_unfixed in
        shrink:verified:verified | shrink:verified:refused | kit:online:online | kit:online:offline | kit:online:judged) ;;
        kit4k:online:online | kit4k:online:offline | kit4k:online:judged) ;;
        *) die "tables/journal.table: the row '$j_id' has no whole verdict" ;;
    esac
    [[ $j_segs =~ ^[12]$ && $j_recipe =~ ^(fresh|above)$ && -z $j_rest ]] \
        || die "tables/journal.table: the row '$j_id' lacks a field"
done < <(grep -v '^#' "$JOURNAL_TABLE" | awk NF | sed 's/ *| */ /')
unset j_id j_road j_segs j_recipe j_fixed j_unfixed j_rest

GIB=1073741824

jkv() { sed -n "s/^$1=//p" "$2" 2>/dev/null; }
# journal_blocks SNAPSHOT: the block count of both superblock copies, or "split A B"
journal_blocks() {
    local a b
    a=$(sb_blocks "$1" 0) b=$(sb_blocks "$1" 4096)
    [[ $a == "$b" ]] && echo "$a" || echo "split $a $b"
}
# journal_sums ID WHAT: the data's checksums at ID are those written first
journal_sums() {
    [[ -s $SR/$1.before.md5 ]] && cmp -s "$SR/$1.before.md5" "$SR/$2.md5" \
        || bad "$1: the data's checksums at $2 differ from those written"
}
# journal_mounted ID WHAT: the fresh mount after WHAT succeeded
journal_mounted() {
    [[ $(cat "$SR/$2.mount.rc" 2>/dev/null) == 0 ]] \
        || bad "$1: the kernel refuses to mount it after $2: $(grep -m1 -i 'wrong\|error\|fail' "$SR/$2.kernel" 2>/dev/null)"
}
# journal_harmless ID H E S T: the harmless target the tool named is none or a
# whole-section target between the refused one and the filesystem
journal_harmless() {
    [[ $2 == none ]] && return 0
    [[ $2 =~ ^[0-9]+$ ]] && (($2 % $4 == 0 && $5 < $2 && $2 < $3)) \
        || bad "$1: harmless_target=$2 is not a whole-section size between $5 and $3"
}

check_journal_shrink() {
    local id segs recipe verdict E S T used begin H
    while read -r id segs recipe verdict; do
        [[ $(cat "$SR/$id.inspect.rc" 2>/dev/null) == 0 ]] || { bad "$id: inspect failed: $(cat "$SR/$id.inspect.err")"; continue; }
        E=$(jkv blocks "$SR/$id.inspect.out"); S=$(jkv section_blocks "$SR/$id.inspect.out")
        T=$(fact "$id.target"); used=$(fact "$id.used")
        [[ $E == "$JOURNAL_BLOCKS" && $S == $((segs * 512)) ]] || bad "$id: mkfs made $E blocks in sections of $S"
        ((T % S == 0 && T * 4096 > used + GIB && (T - S) * 4096 <= used + GIB)) \
            || bad "$id: $T is not the least target the headroom rule accepts with $used bytes in use"
        ((2 * T < E)) || bad "$id: the target $T is not below half the filesystem"
        begin="ioctl_begin expected=$E target=$T"
        case $verdict in
            verified)
                expect_run "$id.shrink" 0 \
                    "$(cat "$SR/$id.inspect.out")"$'\n'"$begin"$'\n'"resize_verified=OK"$'\n'"blocks=$T" ""
                expect_sb "$SR/$id.post.sb" "$T" "$S" "$(jkv uuid "$SR/$id.inspect.out")" 0 "$id after the shrink"
                [[ $(jkv blocks "$SR/$id.again.out") == "$T" ]] || bad "$id: inspect after the mount: $(head -n1 "$SR/$id.again.out")"
                [[ ! -e $SR/$id.harmless.rc ]] || bad "$id: a second shrink ran" ;;
            refused)
                # the report, the least harmless target, the failure: nothing asked of the kernel
                H=$(jkv harmless_target "$SR/$id.shrink.out")
                expect_run "$id.shrink" 1 "$(cat "$SR/$id.inspect.out")"$'\n'"harmless_target=$H" \
                    "$(failline target 95)"
                journal_harmless "$id" "$H" "$E" "$S" "$T"
                expect_sb "$SR/$id.post.sb" "$E" "$S" "$(jkv uuid "$SR/$id.inspect.out")" 0 "$id after the refusal"
                [[ $(jkv blocks "$SR/$id.again.out") == "$E" ]] || bad "$id: inspect after the refusal: $(head -n1 "$SR/$id.again.out")"
                if [[ $H =~ ^[0-9]+$ ]]; then
                    expect_run "$id.harmless" 0 "$(cat "$SR/$id.again.out")"$'\n'"ioctl_begin expected=$E target=$H"$'\n'"resize_verified=OK"$'\n'"blocks=$H" ""
                    expect_sb "$SR/$id.harmless.post.sb" "$H" "$S" "$(jkv uuid "$SR/$id.inspect.out")" 0 "$id after the shrink to the harmless target"
                    journal_mounted "$id" "$id.harmless"
                    journal_sums "$id" "$id.harmless"
                fi ;;
            *) bad "$id: no verdict for this kernel in tables/journal.table" ;;
        esac
        journal_mounted "$id" "$id"
        journal_sums "$id" "$id"
    done < <(journal_rows shrink)
}

# journal_unchanged ID RUN: RUN left the disk's table, the filesystem's size and its
# mount as they were before the first run of ID
journal_unchanged() {
    [[ -n $(fact "$2.head") && $(fact "$2.head") == $(fact "$1.kit.before.head") &&
       $(fact "$2.tail") == $(fact "$1.kit.before.tail") &&
       $(fact "$2.table-last") == $((JOURNAL_P1_START + JOURNAL_P1_SECTORS - 1)) ]] \
        || bad "$2: the disk's table changed"
    [[ $(journal_blocks "$SR/$2.sb") == "$JOURNAL_BLOCKS" ]] || bad "$2: the filesystem has $(journal_blocks "$SR/$2.sb") blocks"
    [[ $(fact "$2.mounted") == 1 ]] || bad "$2: the filesystem is no longer mounted at /mnt/f2fs"
}
# journal_committed ID RUN T: after RUN the table ends partition 1 right after T
# blocks, which the filesystem has, mounted
journal_committed() {
    [[ $(fact "$2.table-last") == $((JOURNAL_P1_START + $3 * 8 - 1)) ]] \
        || bad "$2: partition 1 ends at sector $(fact "$2.table-last"), expected $((JOURNAL_P1_START + $3 * 8 - 1))"
    [[ $(journal_blocks "$SR/$2.sb") == "$3" ]] || bad "$2: the filesystem has $(journal_blocks "$SR/$2.sb") blocks, not $3"
    [[ $(fact "$2.mounted") == 1 ]] || bad "$2: the filesystem is not mounted at /mnt/f2fs"
}
# journal_lines FILE LINE...: FILE holds the lines in this order, others between them
journal_lines() {
    local f=$1 want got; shift
    got=$(cat "$f" 2>/dev/null)
    for want in "$@"; do
        [[ $got == *"$want"* ]] || { bad "${f##*/}: no line '$want' (or not in order)"; return; }
        got=${got#*"$want"}
    done
}
# journal_unfixed_words ID RUN SEGS: RUN said, in this order and in these words, the
# three things the kit says when the tool refuses on a kernel without the fix
journal_unfixed_words() {
    local id=$1 P T H='' online
    P=$(fact "$id.dev") T=$(fact "$id.target")
    online=$(sed -n "s/^${KIT_SAYS}online, this kernel //p" "$SR/$2.out")
    case $online in
        "cannot shrink the filesystem at all now") H=none ;;
        "can shrink the filesystem now to SIZE "*) H=${online##*, }; H=${H%% blocks) or more} ;;
    esac
    journal_harmless "$2" "${H:-?}" "$JOURNAL_BLOCKS" $(($3 * 512)) "$T"
    [[ $H == none ]] || online="can shrink the filesystem now to SIZE $((H * 4096)) (about $((H / 256)) MiB, $H blocks) or more"
    journal_lines "$SR/$2.out" \
        "${KIT_SAYS}this kernel ($RELEASE) lacks the fix \"f2fs: flush SIT journal during filesystem resize\": shrinking $P online to $T blocks would leave a filesystem that no kernel mounts, so the tool refused it and nothing was changed" \
        $'\n'"${KIT_SAYS}online, this kernel $online"$'\n' \
        "${KIT_SAYS}a smaller size needs the offline road: unmount /mnt/f2fs, $(journal_resize_words "$id" "$T" "$P"), fsck.f2fs -f $P, mount it again; then only the table is committed"
}

check_journal_kit() {
    local id segs recipe verdict T P D last end_max phases
    while read -r id segs recipe verdict; do
        T=$(fact "$id.target") P=$(fact "$id.dev") D=$(fact "$id.disk")
        [[ $(journal_blocks "$SR/$id.kit.before.sb") == "$JOURNAL_BLOCKS" && $(fact "$id.kit.before.mounted") == 1 ]] \
            || bad "$id: the filesystem before the kit: $(journal_blocks "$SR/$id.kit.before.sb") blocks, mounted $(fact "$id.kit.before.mounted")"
        last=$((JOURNAL_P1_START + T * 8 - 1))
        # the device decides: the road the kit took, each checked whole
        if [[ $verdict == judged ]]; then
            verdict=online
            ! grep -q "^${KIT_SAYS}this kernel .* lacks the fix " "$SR/$id.kit.out" || verdict=offline
            echo "$verdict" > "$SR/$id.road"
        fi
        case $verdict in
            online)
                [[ $(cat "$SR/$id.kit.rc") == 0 && ! -s $SR/$id.kit.err ]] \
                    || bad "$id.kit: status $(cat "$SR/$id.kit.rc"): $(tail -n1 "$SR/$id.kit.err")"
                ! grep -q "^${KIT_SAYS}offline: \|lacks the fix" "$SR/$id.kit.out" \
                    || bad "$id.kit: the online road said: $(grep -m1 "offline: \|lacks the fix" "$SR/$id.kit.out")"
                journal_lines "$SR/$id.kit.out" \
                    "${KIT_SAYS}complete: the filesystem has $T blocks; partition 1 of $D ends at sector $last" \
                    "${KIT_SAYS}the new table takes effect at the next boot"
                journal_committed "$id" "$id.kit" "$T"
                [[ $(cat "$SR/$id.kity.rc") == 0 ]] \
                    && grep -qx "${KIT_SAYS}nothing left to do: the filesystem has $T blocks and the table ends partition 1 at sector $last" "$SR/$id.kity.out" \
                    || bad "$id.kity: not 'nothing left to do': status $(cat "$SR/$id.kity.rc"): $(tail -qn1 "$SR/$id.kity.out" "$SR/$id.kity.err")" ;;
            offline)
                # without -y and without a terminal: said, stopped, nothing changed
                [[ $(cat "$SR/$id.kit.rc") == 1 ]] || bad "$id.kit: exit status $(cat "$SR/$id.kit.rc"), expected 1"
                [[ $(cat "$SR/$id.kit.err") == "$(failline worker-target 95)"$'\n'"${KIT_SAYS}nothing was changed: run again with -y to take the offline road, or with a SIZE this kernel can shrink to online" ]] \
                    || bad "$id.kit: stderr: $(head -c 400 "$SR/$id.kit.err" | tr '\n' ' ')"
                journal_unfixed_words "$id" "$id.kit" "$segs"
                ! grep -q "^${KIT_SAYS}offline: " "$SR/$id.kit.out" \
                    || bad "$id.kit: took the offline road without -y: $(grep -m1 "offline: " "$SR/$id.kit.out")"
                journal_unchanged "$id" "$id.kit"
                # with -y: the offline road, then start commits the table alone
                [[ $(cat "$SR/$id.kity.rc") == 0 ]] || bad "$id.kity: status $(cat "$SR/$id.kity.rc"): $(tail -n1 "$SR/$id.kity.err")"
                [[ $(cat "$SR/$id.kity.err") == "$(failline worker-target 95)" ]] \
                    || bad "$id.kity: stderr: $(head -c 300 "$SR/$id.kity.err" | tr '\n' ' ')"
                journal_unfixed_words "$id" "$id.kity" "$segs"
                journal_lines "$SR/$id.kity.out" \
                    "${KIT_SAYS}offline: unmounting /mnt/f2fs" \
                    "${KIT_SAYS}offline: $(journal_resize_words "$id" "$T" "$P")" \
                    "${KIT_SAYS}offline: fsck.f2fs -f $P" \
                    "${KIT_SAYS}offline: mounting $P at /mnt/f2fs" \
                    "${KIT_SAYS}offline: the filesystem has $T blocks; committing the table" \
                    "${KIT_SAYS}complete: the filesystem has $T blocks; partition 1 of $D ends at sector $last" \
                    "${KIT_SAYS}the new table takes effect at the next boot"
                phases=$(sed -n "s/^${KIT_SAYS}\[ *[0-9]*\.[0-9]s\] \([a-z]*\)$/\1/p" "$SR/$id.kity.out" | paste -sd, -)
                [[ $phases =~ ^(committing,)?complete$ ]] || bad "$id.kity: the worker's phases after the offline road: $phases"
                journal_committed "$id" "$id.kity" "$T" ;;
            *) bad "$id: no verdict for this kernel in tables/journal.table" ;;
        esac
        journal_mounted "$id" "$id.kity"
        journal_sums "$id" "$id.kity"
        [[ $(journal_sector_bytes "$id") == 512 ]] || expect_clean_fsck "$id.kity"
        if [[ $recipe == above ]]; then
            end_max=$(sed -n 's/.*end=\([0-9]*\).*/\1/p' "$SR/$id.extents.before" | sort -n | tail -n1)
            ((end_max > T * 4096)) || bad "$id: no data above the new end (files end at $end_max, the target at $((T * 4096)))"
        fi
    done < <(journal_rows kit)
}

# The next boot: the kernel reads the new table, the kit mounts the filesystem and
# has nothing left to do, whichever road the first boot took.
check_journal_kit_again() {
    local first=$LAB_DIR/journal/results/journal-kit id segs recipe verdict T P
    while read -r id segs recipe verdict; do
        T=$(sed -n "s/^$id.target=//p" "$first/facts") P=$(fact "$id.dev")
        [[ $(fact "$id.sectors") == $((T * 8)) ]] \
            || bad "$id: partition 1 has $(fact "$id.sectors") sectors at this boot, expected $((T * 8))"
        [[ $(cat "$SR/$id.again.rc") == 0 ]] \
            || bad "$id: the kit's run after the boot: status $(cat "$SR/$id.again.rc"): $(tail -n1 "$SR/$id.again.err")"
        journal_lines "$SR/$id.again.out" \
            "${KIT_SAYS}$P is not mounted; mounting it at /mnt/f2fs" \
            "${KIT_SAYS}nothing left to do: the filesystem has $T blocks and the table ends partition 1 at sector $((JOURNAL_P1_START + T * 8 - 1))"
        [[ $(cat "$SR/$id.sgdisk-v.rc") == 0 ]] && grep -q 'No problems found' "$SR/$id.sgdisk-v" \
            || bad "$id: the guest's sgdisk -v: $(tr '\n' ' ' < "$SR/$id.sgdisk-v")"
        cmp -s "$first/$id.before.md5" "$SR/$id.again.md5" || bad "$id: the checksums changed"
        expect_clean_fsck "$id.again"
    done < <(journal_rows kit)
}

# The raw filesystems as the first boot left them; the kit's disks with their new
# tables, whichever road they took.
check_boot_journal() {
    local id segs recipe verdict
    check_kernel_log
    if [[ " ${members[*]} " == *" journal-shrink "* ]]; then
        while read -r id segs recipe verdict; do
            fsck_part "$BOOT_DIR/$id.img" 0 "$JOURNAL_P1_SECTORS" "$id"
        done < <(journal_rows shrink)
    fi
    if [[ " ${members[*]} " == *" journal-kit "* ]]; then
        while read -r id segs recipe verdict; do journal_table_new "$id"; done < <(journal_rows kit)
    fi
}
check_boot_journalnew() {
    local id segs recipe verdict
    check_kernel_log
    while read -r id segs recipe verdict; do journal_table_new "$id"; done < <(journal_rows kit)
}
journal_last_sector() { sgdisk -i 1 "$1" 2>/dev/null | awk '/Last sector/ { print $3 }'; }
journal_verifies() {
    local out; out=$(sgdisk -v "$1" 2>&1)
    grep -q 'No problems found' <<< "$out" || bad "${1##*/}: sgdisk -v: $(tr '\n' ' ' <<< "$out")"
}
# journal_table_new ID: partition 1 ends right after the shrunk filesystem, the table
# verifies and the filesystem checks clean
journal_table_new() {
    local img=$BOOT_DIR/$1.img T last
    T=$(sed -n "s/^$1.target=//p" "$LAB_DIR/journal/results/journal-kit/facts")
    last=$(journal_last_sector "$img")
    [[ $last == $((JOURNAL_P1_START + T * 8 - 1)) ]] \
        || bad "$1: partition 1 ends at sector $last, expected $((JOURNAL_P1_START + T * 8 - 1))"
    journal_verifies "$img"
    # an encrypted filesystem is the guest's to check
    [[ $(journal_sector_bytes "$1") != 512 ]] || fsck_part "$img" "$JOURNAL_P1_START" $((T * 8)) "$1"
}
