# The host's library of checks, sourced by tests/vm/checks.sh before the groups'
# files: how a check reports (bad, skip), what the guest measured (fact), the tool's
# output (report, failline, expect_run), superblock snapshots, the worker's status
# history, and the disks after a boot.
# shellcheck shell=bash

declare -A ERRTEXT=(
    [0]="Success" [1]="Operation not permitted" [2]="No such file or directory"
    [5]="Input/output error" [11]="Resource temporarily unavailable" [13]="Permission denied"
    [16]="Device or resource busy" [17]="File exists" [20]="Not a directory" [21]="Is a directory" [22]="Invalid argument"
    [28]="No space left on device" [30]="Read-only file system"
    [40]="Too many levels of symbolic links" [95]="Operation not supported" [117]="Structure needs cleaning"
)

bad() { echo "$*" >> "$REASONS_FILE"; }
# skip REASON: the kernel cannot do what the scenario needs (the lab's kernel,
# LAB_KERNEL, in the reason); the scenario is counted as skipped unless a bad()
# came too, and says "SKIP NAME: because REASON"
skip() { echo "$*" >> "$SKIP_FILE"; }

fact() {
    awk -v k="$1" '{ i = index($0, "="); if (substr($0, 1, i - 1) == k) v = substr($0, i + 1) }
                   END { print v }' "$SR/facts" 2>/dev/null
}

# report BLOCKS SECTION_BLOCKS MAPPED_BYTES USED_BYTES UUID: the six report lines
report() {
    printf 'blocks=%s\nblock_size=4096\nsection_blocks=%s\nmapped_bytes=%s\nused_bytes=%s\nuuid=%s\n' \
        "$@"
}
failline() { printf 'FAILED stage=%s errno=%s message=%s\n' "$1" "$2" "${ERRTEXT[$2]}"; }

show() { # EXPECTED_TEXT FILE: the first differing lines, on one line
    diff <(printf '%s' "$1") "$2" 2>&1 | grep -E '^[<>]|No such' | head -n 4 \
        | sed 's/^</want:/; s/^>/got:/' | tr '\n' ' '
}

# expect_run ID STATUS STDOUT STDERR: one invocation's exact results; STDOUT and
# STDERR are given without their final newline (as $(...) leaves them).
expect_run() {
    local id=$1 rc=$2 out=$3 err=$4 got
    [[ -n $out ]] && out+=$'\n'
    [[ -n $err ]] && err+=$'\n'
    if [[ ! -f $SR/$id.rc ]]; then bad "$id: did not run"; return; fi
    got=$(<"$SR/$id.rc")
    [[ $got == "$rc" ]] || bad "$id: exit status $got, expected $rc"
    cmp -s <(printf '%s' "$out") "$SR/$id.out" || bad "$id: stdout: $(show "$out" "$SR/$id.out")"
    cmp -s <(printf '%s' "$err") "$SR/$id.err" || bad "$id: stderr: $(show "$err" "$SR/$id.err")"
}
# expect_failure ID STAGE ERRNO [STDOUT]: status 1 and exactly one failure line
expect_failure() { expect_run "$1" 1 "${4:-}" "$(failline "$2" "$3")"; }

# used ID: the bytes in use measured just before ID ran; with "stable", also just
# after, and the two must agree (the run must not have changed the filesystem).
used() {
    local b a
    b=$(fact "$1.used_before"); a=$(fact "$1.used_after")
    [[ -n $b ]] || bad "$1: no statfs figures"
    if [[ ${2:-} == stable && $b != "$a" ]]; then
        bad "$1: bytes in use changed during the run ($b -> $a)"
    fi
    echo "$b"
}

# expect_sb FILE BLOCKS SECTION UUID [BASE]: a superblock snapshot or image shows these
expect_sb() {
    local f=$1 blocks=$2 sec=$3 uuid=$4 base=${5:-0} what=${6:-${1##*/}} copy
    if [[ ! -s $f ]]; then bad "$what: no superblock bytes"; return; fi
    for copy in 0 4096; do
        [[ $(sb_magic "$f" $((base + copy))) == f2f52010 ]] \
            || { bad "$what: copy at +$((1024 + copy)) has no F2FS magic"; continue; }
        local gb gs gu
        gb=$(sb_blocks "$f" $((base + copy))); gs=$(sb_section "$f" $((base + copy)))
        gu=$(sb_uuid "$f" $((base + copy)))
        [[ $gb == "$blocks" ]] || bad "$what: copy at +$((1024 + copy)): block_count $gb, expected $blocks"
        [[ $gs == "$sec" ]] || bad "$what: copy at +$((1024 + copy)): section blocks $gs, expected $sec"
        [[ $gu == "$uuid" ]] || bad "$what: copy at +$((1024 + copy)): uuid $gu, expected $uuid"
    done
}
sb_of() { # ID PREFIX: snapshot ID shows the filesystem PREFIX (P1, P2, ...) as made
    local b=${2}_BLOCKS s=${2}_SECTION u=${2}_UUID
    expect_sb "$SR/$1.sb" "${!b}" "${!s}" "${!u}"
}

# The 8 data files lay above END_BYTE before WHAT ("shrink", "worker"), lie below
# it after, and kept their checksums before, after and after a remount.
expect_files_moved() { # END_BYTE WHAT
    local end_byte=$1 what=$2 n round
    n=$(awk -v e="$end_byte" '{ split($2, f, "="); if (f[2] + 0 >= e) c++ } END { print c + 0 }' \
        "$SR/extents.before" 2>/dev/null)
    [[ $n == 8 ]] || bad "lab: only $n of 8 files lay above the new end before the $what"
    n=$(awk -v e="$end_byte" '{ split($3, f, "="); if (f[2] + 0 <= e) c++ } END { print c + 0 }' \
        "$SR/extents.after" 2>/dev/null)
    [[ $n == 8 ]] || bad "only $n of 8 files lie below the new end after the $what"
    for round in before after remount; do
        cmp -s "$DISKS/data.md5" "$SR/$round.md5" \
            || bad "file checksums $round the $what: $(show "$(cat "$DISKS/data.md5")
" "$SR/$round.md5")"
    done
}


md5_of() { md5sum < "$1" | cut -d' ' -f1; }
setup_fact() { SR=$BOOT_RESULTS/_setup fact "$1"; }   # a fact measured by the group's setup

# regions_are ID HEAD TAIL: after ID the disk's head region held HEAD-first and its
# tail region TAIL-last (HEAD, TAIL: old or new), by digests read in the guest
regions_are() {
    local h t
    h=$(fact "$1.head"); t=$(fact "$1.tail")
    [[ -n $h && -n $t ]] || { bad "$1: no digests of the disk's regions"; return; }
    [[ $h == "$(md5_of "$DISKS/gpt/$2-first")" ]] || bad "$1: the disk's head region is not $2-first"
    [[ $t == "$(md5_of "$DISKS/gpt/$3-last")" ]] || bad "$1: the disk's tail region is not $3-last"
}

# expect_worker ID EXIT [PHASE:ERRNO...]: the start ID printed "worker_started=W" and
# exited 0; the worker W wrote exactly these statuses, in this order, each with
# pid=W, and exited with status EXIT; what polling saw is a part of that history in
# the same order and ends with its last status, which is also the status file's
# final content (no status at all when no phase is given); lock-status was busy=0
# afterwards. POLL_BEFORE, when set, is a status that was in the directory before the
# start, which polling may see first. Sets WORKER_PID.
expect_worker() {
    local id=$1 code=$2; shift 2
    local w hist entry line i=0 last="" seen=0 before=""
    w=$(sed -n 's/^worker_started=\([1-9][0-9]*\)$/\1/p' "$SR/$id.out" 2>/dev/null)
    WORKER_PID=$w
    # EXPECT_REJOINED=N: the start first had the kernel rejoin split superblocks at N
    expect_run "$id" 0 "${EXPECT_REJOINED:+superblocks_rejoined=$EXPECT_REJOINED
}worker_started=$w" ""
    [[ -n $w ]] || { bad "$id: no worker_started= line"; return; }
    local want=()
    hist="== worker $w"$'\n'
    for entry in "$@"; do
        hist+="== status"$'\n'"phase=${entry%%:*}"$'\n'"errno=${entry#*:}"$'\n'"pid=$w"$'\n'
        want+=("phase=${entry%%:*} errno=${entry#*:} pid=$w ")
    done
    hist+="== exit $w $code"$'\n'"== end"$'\n'
    cmp -s <(printf '%s' "$hist") <(grep -v '^== \(call\|stop\) ' "$SR/$id.history" 2>&1) \
        || bad "$id: status history: $(show "$hist" <(grep -v '^== \(call\|stop\) ' "$SR/$id.history" 2>&1))"
    while IFS= read -r line; do
        seen=$((seen + 1))
        if ((i == 0)) && [[ $line == "(none)" || $line == "${POLL_BEFORE:-(none)}" ]]; then
            [[ $line == "$before" ]] && bad "$id: polling saw '$line' twice in a row"
            before=$line
            continue
        fi
        while ((i < ${#want[@]})) && [[ ${want[i]} != "$line" ]]; do i=$((i + 1)); done
        if ((i == ${#want[@]})); then bad "$id: polling saw '$line', not next in the history"; break; fi
        last=$line; i=$((i + 1))
    done < "$SR/$id.polled"
    ((seen > 0)) || bad "$id: polling saw nothing"
    if (($#)); then
        [[ $last == "${want[-1]}" ]] || bad "$id: polling ended with '$last', not '${want[-1]}'"
        local final=${*: -1}
        cmp -s <(printf 'phase=%s\nerrno=%s\npid=%s\n' "${final%%:*}" "${final#*:}" "$w") \
            "$SR/$id.status" || bad "$id: final status file: $(tr '\n' ' ' < "$SR/$id.status" 2>&1)"
    else
        [[ ! -e $SR/$id.status ]] || bad "$id: a status was written: $(tr '\n' ' ' < "$SR/$id.status")"
    fi
    expect_run "$id.lock" 0 busy=0 ""
}

# expect_calls ID LINE...: the worker's status writes and its calls on the disk,
# the filesystem's device, the mount and the lock, in order, are exactly these lines:
# "status PHASE" or "CALL WHAT [ARGS]" (WHAT: disk, dev, mount, lock; pread64 and
# pwrite64 with count and offset, ioctl with the request; the device is partition 2
# of the disk, or CALLS_DEV). The device's superblock reads (8 KiB at 0) are left
# out (how many reads is the reader's business), and its block reads of the
# checkpoint pack and the SIT (the judgement before the resize request, the
# check after it), one line "checkpoint dev" for each run of them; any other
# call on it is not.
expect_calls() {
    local id=$1; shift
    local disk got want
    disk=$(setup_fact main-disk)
    got=$(awk -v disk="$disk" -v dev="${CALLS_DEV:-${disk}2}" -v lock=/dev/qorin-f2fs-online.lock '
        $0 == "== status" { getline; sub(/^phase=/, ""); print "status " $0; last = ""; next }
        $1 == "==" && $2 == "call" {
            w = $4 == disk ? "disk" : $4 == dev ? "dev" : $4 == "/mnt/f2fs" ? "mount" : $4 == lock ? "lock" : ""
            if (w == "") next
            if (w == "dev" && $3 == "pread64" && $5 == 8192 && $6 == 0) next
            if (w == "dev" && $3 == "pread64" && $5 == 4096) {
                if (last != "checkpoint dev") print "checkpoint dev"
                last = "checkpoint dev"; next
            }
            line = $3 " " w; for (i = 5; i <= NF; i++) line = line " " $i
            print line; last = line
        }' "$SR/$id.history" 2>/dev/null)
    want=$(printf '%s\n' "$@")
    [[ $got == "$want" ]] || bad "$id: the worker's calls: $(show "$want
" <(printf '%s\n' "$got"))"
}
# the commit phase's calls: flush, tail written, flushed and read back, then the head
commit_calls() {
    printf '%s\n' "status committing" "syncfs mount" "checkpoint dev" \
        "pwrite64 disk $TAIL_BYTES $TAIL_OFFSET" "fsync disk" "pread64 disk $TAIL_BYTES $TAIL_OFFSET" \
        "pwrite64 disk $HEAD_BYTES 0" "fsync disk" "pread64 disk $HEAD_BYTES 0" "status complete" \
        "close disk" "close dev" "close mount" "close lock"
}
RESIZE_REQUEST=0x4008f510   # F2FS_IOC_RESIZE_FS: _IOW(0xf5, 16, __u64)

# expect_files ID LINE...: the worker directory's entries after ID, as
# "name mode links size type", exactly these (in any order)
expect_files() {
    local id=$1; shift
    local want
    want=$(printf '%s\n' "$@" | LC_ALL=C sort)
    cmp -s <(printf '%s\n' "$want") <(LC_ALL=C sort "$SR/$id.files" 2>/dev/null) \
        || bad "$id: worker directory: $(show "$want
" <(LC_ALL=C sort "$SR/$id.files" 2>/dev/null))"
}
# expect_road_figures REPORT BLOCKDEV BLOCKS UUID WORK_DIR: lock-status, inspect and
# probe as the caller ran them before the start "road" (REPORT: the function that
# prints the report for a figure of bytes in use), and the start's operands, which
# the caller derived from them, the disk's size and the new table
expect_road_figures() {
    local report=$1 disk
    disk=$(setup_fact main-disk)
    expect_run lock-before 0 busy=0 ""
    expect_run inspect 0 "$("$report" "$(used inspect stable)")" ""
    expect_run probe 0 "$("$report" "$(used probe stable)")"$'\n'"same_size_probe=OK" ""
    [[ $(cat "$SR/road.args" 2>/dev/null) == \
       "start /mnt/f2fs $2 $3 $TARGET_BLOCKS $disk $TAIL_OFFSET $DISK_BYTES $4 $5" ]] \
        || bad "lab: start operands $(cat "$SR/road.args" 2>&1)"
}

# expect_resumed BLOCKS_AT_BOOT [WHAT]: the same start run again after a power cut
# ("resume"), with the filesystem at BLOCKS_AT_BOOT then: the worker shrank (when it
# was still at P2_BLOCKS) and committed, the disk's regions are new, the filesystem
# has TARGET_BLOCKS, and the files kept their checksums at the boot and after the
# road (boot.md5, after.md5). WHAT prefixes the reasons.
expect_resumed() {
    local what=${2:-} round
    if [[ $1 == "$P2_BLOCKS" ]]; then
        expect_worker resume 0 shrinking:0 committing:0 complete:0
    else
        expect_worker resume 0 committing:0 complete:0
    fi
    regions_are resume new new
    expect_sb "$SR/resume.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "${what}after the resumed road"
    for round in boot after; do
        cmp -s "$DISKS/data.md5" "$SR/$round.md5" || bad "${what}file checksums at $round: $(show "$(cat "$DISKS/data.md5")
" "$SR/$round.md5")"
    done
}

# ---- after each boot ("boot-GROUP"): no kernel warning was logged, the filesystems
# pass fsck.f2fs -f and the partition table passes sgdisk -v and holds the old images,
# or the new ones once the group's worker committed them (GROUP_NEW_TABLE_*); then
# partition 2 is the shorter one and its filesystem has TARGET_BLOCKS blocks.

fsck_part() { # IMAGE START_SECTOR SECTORS NAME
    local tmp log rc=0
    tmp=$(mktemp "$BOOT_DIR/fsck.XXXXXX")
    dd if="$1" of="$tmp" bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) \
        count=$(($3 * 512)) conv=sparse status=none
    log="$BOOT_DIR/fsck-$4.log"
    fsck.f2fs -f "$tmp" > "$log" 2>&1 || rc=$?
    rm -f "$tmp"
    ((rc == 0)) || bad "fsck.f2fs -f on $4 exited $rc (see $log)"
    if grep -q '\[Fail\]' "$log"; then bad "fsck.f2fs -f on $4: $(grep -m1 '\[Fail\]' "$log")"; fi
}

# expect_clean_fsck ID: fsck.f2fs -f in the guest (fsck_dev) exited 0 and failed no check
expect_clean_fsck() {
    local rc
    rc=$(cat "$SR/$1.fsck.rc" 2>/dev/null)
    [[ $rc == 0 ]] || bad "$1: fsck.f2fs -f exited ${rc:-(not run)}: $(grep -m1 -i 'fail\|error' "$SR/$1.fsck" 2>&1) (see $SR/$1.fsck)"
    if grep -q '\[Fail\]' "$SR/$1.fsck" 2>/dev/null; then
        bad "$1: fsck.f2fs -f: $(grep -m1 '\[Fail\]' "$SR/$1.fsck")"
    fi
}

# new_table_expected: the disk of this boot ends with the new partition table
new_table_expected() {
    local var=GROUP_NEW_TABLE_$GROUP
    [[ ${!var:-} == always ]] || [[ -n ${!var:-} && " ${members[*]} " == *" ${!var} "* ]]
}

# check_kernel_log: no warning in the boot's kernel log; KERNEL_LOG_TOLERATED, when
# set, is an extended regular expression for the lines of it that a boot's own disks
# are meant to cause
check_kernel_log() {
    local out
    out=$(grep -E 'WARNING:|BUG:|Oops|Call trace:|Kernel panic|general protection|GPT:' \
          "$BOOT_RESULTS/dmesg.txt" 2>/dev/null | grep -vE "${KERNEL_LOG_TOLERATED:-^$}" | head -n1)
    [[ -z $out ]] || bad "kernel log: $out"
}
# gpt_enlarged_lines OLD_LAST NEW_LAST: what the kernel says of a disk enlarged from
# OLD_LAST + 1 to NEW_LAST + 1 sectors with its table left as it was
gpt_enlarged_lines() {
    echo "GPT:Primary header thinks Alt\. header is not at the end of the disk\.$|GPT:$1 != $2$|GPT:Alternate GPT header not at the end of the disk\.$|GPT: Use GNU Parted to correct GPT errors\.$"
}

# check_boot: the disk after a boot; a group whose disk is not main.img has a
# check_boot_GROUP of its own.
check_boot() {
    if declare -F "check_boot_$GROUP" > /dev/null; then "check_boot_$GROUP"; else check_boot_main; fi
}
check_boot_main() {
    local img=$BOOT_DIR/main.img out table=old p2_sectors=$P2_SECTORS last
    check_kernel_log
    if new_table_expected; then
        table=new p2_sectors=$NEW_P2_SECTORS
        expect_sb "$img" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" $((P2_START * 512)) "partition 2 after the boot"
        last=$(sgdisk -i 2 "$img" 2>/dev/null | awk '/Last sector/ { print $3 }')
        [[ $last == $((P2_START + NEW_P2_SECTORS - 1)) ]] \
            || bad "partition 2 ends at sector $last on the disk, expected $((P2_START + NEW_P2_SECTORS - 1))"
    elif [[ $GROUP != shrink && -z $(v=GROUP_P2_CHECKED_$GROUP; echo "${!v:-}") ]]; then
        expect_sb "$img" "$P2_BLOCKS" "$P2_SECTION" "$P2_UUID" $((P2_START * 512)) "partition 2 after the boot"
    fi
    expect_sb "$img" "$P1_BLOCKS" "$P1_SECTION" "$P1_UUID" $((P1_START * 512)) "partition 1 after the boot"
    fsck_part "$img" "$P1_START" "$P1_SECTORS" p1
    fsck_part "$img" "$P2_START" "$p2_sectors" p2
    expect_table "$img" "$table-first" "$table-last"
}

# expect_table IMG FIRST LAST [WHAT]: sgdisk -v finds no problem on the disk image
# and its head and tail regions hold the lab's images FIRST and LAST
expect_table() {
    local img=$1 what=${4:+$4: } out
    out=$(sgdisk -v "$img" 2>&1) || bad "${what}sgdisk -v failed"
    grep -q 'No problems found' <<< "$out" || bad "${what}sgdisk -v: $(tr '\n' ' ' <<< "$out")"
    cmp -s <(dd if="$img" bs="$HEAD_BYTES" count=1 status=none) "$DISKS/gpt/$2" \
        || bad "${what}the head of the partition table is not $2"
    cmp -s <(dd if="$img" bs=512 skip=$((TAIL_OFFSET / 512)) count=$((TAIL_BYTES / 512)) status=none) \
        "$DISKS/gpt/$3" || bad "${what}the tail of the partition table is not $3"
}

# ---- partition tables the lab makes

# the name the lab gives partitions: characters outside the Basic Multilingual
# Plane (UTF-16 surrogate pairs in the table) and one with an accent
WIDE_NAME='lab🗄𐍈déjà'

# four_partition_disk NAME SIZE ENTRIES P1 P2 P3 P4 (each FIRST:LAST): BOOT_DIR/NAME.img
# of 512-byte sectors, its array of ENTRIES entries, partition 3 named WIDE_NAME with
# attribute bits 0, 2, 60 and 63; no image when sgdisk fails
four_partition_disk() {
    local img=$BOOT_DIR/$1.img
    truncate -s "$2" "$img"
    sgdisk -o --resize-table="$3" -n "1:$4" -c 1:one -n "2:$5" -c 2:two -n "3:$6" -t 3:8300 \
        -c "3:$WIDE_NAME" -A 3:set:0 -A 3:set:2 -A 3:set:60 -A 3:set:63 -n "4:$7" -c 4:four \
        "$img" > /dev/null 2>&1 || rm -f "$img"
}

# gpt_name_is FILE OFFSET NAME: the entry's name field (72 bytes at OFFSET) is
# NAME in UTF-16LE, padded with zeros
gpt_name_is() {
    local want
    want=$( { printf '%s' "$3" | iconv -f UTF-8 -t UTF-16LE; head -c 72 /dev/zero; } | head -c 72 | od -An -tx1 | tr -d ' \n')
    [[ $(od -An -tx1 -j "$2" -N 72 "$1" 2>/dev/null | tr -d ' \n') == "$want" ]]
}

# ---- the caller's kit (examples/shrink-partition) --------------------------

KIT_SAYS="shrink-partition: "

# kit_without_sgdisk ID: the run had no sgdisk to call
kit_without_sgdisk() {
    [[ $(fact "$1.sgdisk-on-path") == none ]] || bad "$1: the kit ran with sgdisk on its PATH: '$(fact "$1.sgdisk-on-path")'"
}

# kit_changed_nothing ID: the run left the disk's regions and the worker
# directories under /dev as they were
kit_changed_nothing() {
    kit_without_sgdisk "$1"
    [[ -n $(fact "$1.head") && $(fact "$1.head") == $(fact "$1.before.head") &&
       $(fact "$1.tail") == $(fact "$1.before.tail") ]] || bad "$1: the disk's table regions changed"
    cmp -s "$SR/$1.dirs-before" "$SR/$1.dirs-after" || bad "$1: a worker directory was made"
}

# kit_refused ID STATUS WORDS TABLE: a run that stopped with STATUS and one line on
# standard error holding WORDS, nothing on standard output, nothing changed; TABLE
# "none": the tool's table-images was not run (the kit stopped before the table was
# read), "used": it was
kit_refused() {
    local id=$1 rc=$2 words=$3
    [[ $(cat "$SR/$id.rc" 2>/dev/null) == "$rc" ]] || bad "$id: exit status $(cat "$SR/$id.rc" 2>&1), expected $rc"
    [[ ! -s $SR/$id.out ]] || bad "$id: output on standard output: $(head -n1 "$SR/$id.out")"
    [[ $(wc -l < "$SR/$id.err") == 1 && $(cat "$SR/$id.err") == "$KIT_SAYS"*"$words"* ]] \
        || bad "$id: the message is '$(tr '\n' '|' < "$SR/$id.err")', expected one line with '$words'"
    case $4 in
        none) ! grep -q '^table-images ' "$SR/$id.tool" 2>/dev/null \
                  || bad "$id: table-images was run: $(grep -m1 '^table-images ' "$SR/$id.tool")" ;;
        used) grep -q '^table-images ' "$SR/$id.tool" 2>/dev/null || bad "$id: table-images was not run" ;;
        *) bad "lab: '$4' is neither none nor used" ;;
    esac
    kit_changed_nothing "$id"
}

# kit_plan ID OFFSET: the plan line of run ID for a filesystem at byte OFFSET of
# partition KIT_PART (default 2): its last sector as the table gave it before the
# run (which must be the kernel's too) and after it
kit_plan() {
    local p=${KIT_PART:-2}
    [[ -n $(fact "$1.before.table-last") && $(fact "$1.before.table-last") == "$(fact "$1.before.kernel-last")" ]] \
        || bad "$1: before the run the table ends partition $p at $(fact "$1.before.table-last"), the kernel at $(fact "$1.before.kernel-last")"
    echo "${KIT_SAYS}plan: partition $p of $(fact "$1.disk"), filesystem at offset $2 bytes, last LBA $(fact "$1.before.table-last") -> $(fact "$1.table-last")"
}

# kit_moved ID MIN_MIB: the progress lines of a run that shrank ("[ T s] shrinking: N
# of M MiB moved"): at least two, all with one total M of at least MIN_MIB, N never
# falling, the first below M and the last at it
kit_moved() {
    local id=$1 why
    why=$(sed -n "s/^${KIT_SAYS}\[ *[0-9]*\.[0-9]s\] shrinking: \([0-9.]*\) of \([0-9.]*\) MiB moved$/\1 \2/p" "$SR/$id.out" \
        | awk -v min="$2" '{ n++; m[n] = $1; t[n] = $2 }
            END {
                if (n < 2) { print n " progress lines"; exit }
                for (i = 2; i <= n; i++) {
                    if (t[i] != t[1]) { print "the total changed: " t[1] ", then " t[i]; exit }
                    if (m[i] + 0 < m[i - 1] + 0) { print "the moved figure fell: " m[i - 1] ", then " m[i]; exit }
                }
                if (t[1] + 0 < min) print "the total " t[1] " MiB is below the " min " MiB of files above the end"
                else if (m[1] + 0 >= t[1] + 0) print "the first line shows " m[1] " of " t[1] " MiB moved already"
                else if (m[n] != t[n]) print "the last line shows " m[n] " of " t[n] " MiB"
            }')
    [[ -z $why ]] || bad "$id: progress: $why ($(grep -c ' MiB moved$' "$SR/$id.out") lines)"
}

# Groups in files of their own: these first, in this order, then any others in
# name order.
