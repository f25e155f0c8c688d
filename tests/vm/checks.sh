# Host halves of the lab's scenarios, sourced by tests/vm/run. Each check_NAME reads
# what g_NAME (tests/vm/guest/scenarios.sh) left in $SR and compares it with figures
# obtained without the tool: the disk images' own bytes (facts.sh from mkdisks),
# statfs figures and device sizes measured in the guest, and superblock snapshots
# read with O_DIRECT in the guest. Problems are collected with bad(), in a file so
# that checks run inside $(...) keep theirs.
# shellcheck shell=bash

# Scenarios in run order, each with the boot group it runs in. A group is one boot
# on fresh copies of its disks, or on the disk that an earlier group left.
SCENARIOS=(
    inspect:checks
    mount-subdir:checks
    blockdev-identity:checks
    readonly-mount:checks
    probe:checks
    probe-nonroot:checks
    shrink-refusals:checks
    resize-refused:checks
    superblock-mismatch:checks
    geometry:checks
    shrink:shrink
    start-values:worker
    start-lock:worker
    start-directory:worker
    start-images:worker
    start-identity:worker
    start-stale-state:worker
    start-target:worker
    worker-unchanged:worker
    worker-log-refused:worker
    worker-road:worker
    new-table:newtable
    worker-recommit:newtable
    crypt-inspect:crypt
    crypt-shrink:crypt
    crypt-road:cryptroad
    crypt-new-table:cryptnew
    fault-foreground:faults
    fault-readback:faults
    fault-postsync:faults
    fault-worker:faults
    fault-worker-readback:faults
    fault-worker-dropped:faults
)
# Scenarios that need another one to have run before them (selected along with them).
declare -A SCENARIO_NEEDS=([new-table]=worker-road [worker-recommit]=worker-road
                           [crypt-new-table]=crypt-road)
# Named selections of scenarios (tests/vm/run ARCH core): each group's file adds
# its own. "core" is what meets the kernel, for the runs on every kernel.
declare -A SELECTIONS=(
    [core]=" inspect blockdev-identity readonly-mount probe probe-nonroot resize-refused
        geometry shrink worker-unchanged worker-road new-table worker-recommit
        crypt-road crypt-new-table
        fault-foreground fault-readback fault-postsync fault-worker fault-worker-readback
        fault-worker-dropped"
)
# in_selection NAME SCENARIO...: add the scenarios to the selection NAME
in_selection() { local n=$1; shift; SELECTIONS[$n]+=" $*"; }
# Disks of each group: SERIAL=TEMPLATE; "results" is an empty disk for the archive;
# SERIAL=@GROUP is the disk SERIAL as the boot of GROUP left it.
GROUP_DISKS_checks="main=main.img sbm=sbm.img geo=geo.img results="
GROUP_DISKS_shrink="main=main.img data=data.img results="
GROUP_DISKS_worker="main=main.img data=data.img sbm=sbm.img results="
GROUP_DISKS_newtable="main=@worker results="
GROUP_TIMEOUT_checks=300
GROUP_TIMEOUT_shrink=300
GROUP_TIMEOUT_worker=300
GROUP_TIMEOUT_newtable=300
GROUP_DISKS_crypt="crypt=crypt.img data=data.img results="
GROUP_DISKS_cryptroad="crypt=crypt.img data=data.img results="
GROUP_DISKS_cryptnew="crypt=@cryptroad results="
GROUP_TIMEOUT_crypt=400
GROUP_TIMEOUT_cryptroad=400
GROUP_TIMEOUT_cryptnew=300
GROUP_DISKS_faults="fa=main.img fb=main.img fc=main.img fd=main.img fe=main.img ff=main.img results="
GROUP_TIMEOUT_faults=400
# After which scenario the disk of a group holds the new partition table ("always":
# from the start); the table and partition 2 are checked accordingly after the boot.
GROUP_NEW_TABLE_worker=worker-road
GROUP_NEW_TABLE_newtable=always

declare -A ERRTEXT=(
    [0]="Success" [1]="Operation not permitted" [2]="No such file or directory"
    [5]="Input/output error" [11]="Resource temporarily unavailable" [13]="Permission denied"
    [16]="Device or resource busy" [20]="Not a directory" [21]="Is a directory" [22]="Invalid argument"
    [28]="No space left on device" [30]="Read-only file system"
    [40]="Too many levels of symbolic links" [117]="Structure needs cleaning"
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

# ---- group "checks"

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

check_inspect() {
    local id p mapped u
    for id in p2 p1; do
        p=${id^^}
        local blocks=${p}_BLOCKS sec=${p}_SECTION uuid=${p}_UUID sectors=${p}_SECTORS
        mapped=$(fact "$id.mapped")
        [[ $mapped == $((${!sectors} * 512)) ]] \
            || bad "lab: $id: device size $mapped, partition is $((${!sectors} * 512))"
        sb_of "$id.pre" "$p"; sb_of "$id.post" "$p"
        u=$(used "$id" stable)
        expect_run "$id" 0 "$(report "${!blocks}" "${!sec}" $((${!sectors} * 512)) "$u" "${!uuid}")" ""
    done
}

p2_report() { report "$P2_BLOCKS" "$P2_SECTION" $((P2_SECTORS * 512)) "$1" "$P2_UUID"; }

check_mount_subdir() {
    expect_run inspect 0 "$(p2_report "$(used inspect stable)")" ""
    expect_run probe 0 "$(p2_report "$(used probe stable)")
same_size_probe=OK" ""
    sb_of probe.post P2
}

check_blockdev_identity() {
    local row id stage err path e
    for row in other-dev:mount-device-identity:22 other-mount:mount-device-identity:22 \
               whole-disk:mount-device-identity:22 f2fs-file:odirect:/mnt/f2fs/regular.img \
               rootfs-file:odirect:/rootfs-file char-dev:odirect:/dev/null \
               missing-dev:open-decrypted-device:2 missing-mount:open-mount:2 \
               file-mount:open-mount:20 rootfs-mount:mount-device-identity:22 \
               tmpfs-mount:mount-device-identity:22 other-dev-probe:mount-device-identity:22 \
               other-dev-shrink:mount-device-identity:22 other-mnt-shrink:mount-device-identity:22
    do
        IFS=: read -r id stage err <<< "$row"
        if [[ $stage == odirect ]]; then
            # how the kernel answers an O_DIRECT open of that path, measured alone
            path=$err; e=$(fact "odirect:$path")
            [[ -n $e ]] || { bad "lab: no O_DIRECT measurement for $path"; continue; }
            # The initramfs is tmpfs: 6.6 and later open its files with O_DIRECT,
            # 5.10 and 6.1 refuse (EINVAL), and the tool's open fails there.
            if [[ $path == /rootfs-file ]]; then
                local want_e=22; kernel_at_least 6.6 && want_e=0
                [[ $e == "$want_e" ]] \
                    || bad "kernel $LAB_KERNEL: an O_DIRECT open on the initramfs answered errno $e, expected $want_e"
            fi
            if [[ $e == 0 ]]; then stage=mount-device-identity err=22
            else stage=open-decrypted-device err=$e; fi
        fi
        expect_failure "$id" "$stage" "$err"
    done
    sb_of end-p1 P1; sb_of end-p2 P2
}

check_readonly_mount() {
    local id
    expect_run rw 0 "$(p2_report "$(used rw stable)")" ""
    grep -q ' ro[, ]' "$SR/ro-mount" 2>/dev/null || bad "lab: remount did not make /mnt/f2fs read-only"
    grep -q ' ro[, ]' "$SR/bind-mount" 2>/dev/null || bad "lab: bind mount is not read-only"
    for id in ro-inspect ro-probe ro-shrink bind-inspect bind-shrink; do
        expect_failure "$id" mount-device-identity 22
    done
    expect_run rw-again 0 "$(p2_report "$(used rw-again stable)")" ""
    sb_of end P2
}

check_probe() {
    local id p
    for id in p2 p1; do
        p=${id^^}
        local blocks=${p}_BLOCKS sec=${p}_SECTION uuid=${p}_UUID sectors=${p}_SECTORS
        expect_run "$id" 0 "$(report "${!blocks}" "${!sec}" $((${!sectors} * 512)) \
            "$(used "$id" stable)" "${!uuid}")
same_size_probe=OK" ""
        sb_of "$id.post" "$p"
    done
}

check_probe_nonroot() {
    expect_failure no-access open-decrypted-device 13
    expect_run inspect 0 "$(p2_report "$(used inspect stable)")" ""
    expect_failure probe same-size-probe 1 "$(p2_report "$(used probe stable)")"
    sb_of probe.post P2
}

check_shrink_refusals() {
    local id u low wrap rows=(expected-below expected-above expected-one expected-wrapped
        expected-leading-zero expected-empty target-segment-only target-unaligned
        target-too-low target-equal target-above target-zero target-leading-zero target-plus
        target-space target-trailing-space target-empty target-hex target-suffix target-007)
    for id in "${rows[@]}"; do
        u=$(used "$id" stable)
        expect_failure "$id" target 22 "$(p2_report "$u")"
        sb_of "$id.post" P2
    done
    # The low target must be the largest section multiple that the 1 GiB rule refuses.
    low=$(fact low); u=$(used target-too-low)
    if ! (( low * 4096 <= u + 1073741824 && (low + P2_SECTION) * 4096 > u + 1073741824 &&
            low + P2_SECTION < P2_BLOCKS && low % P2_SECTION == 0 )); then
        bad "lab: target $low is not the tightest refusal for $u bytes in use"
    fi
    wrap=$((3709551616 + P2_BLOCKS)); wrap="1844674407$(printf %010d "$wrap")"
    [[ $(fact wrap) == "$wrap" ]] || bad "lab: wrapped expected count $(fact wrap), want $wrap"
    sb_of end P2
}

check_resize_refused() {
    grep -q 'checkpoint=disable' "$SR/mount" 2>/dev/null \
        || bad "lab: filesystem not mounted with checkpoint=disable"
    expect_failure shrink resize-ioctl 22 "$(p2_report "$(used shrink stable)")
ioctl_begin expected=$P2_BLOCKS target=$TARGET_BLOCKS"
    # The kernel answers a same-size request before it looks at the checkpoint mode;
    # the probe refuses from the mount's options, as the kernel refuses a real shrink.
    expect_failure probe same-size-probe 22 "$(p2_report "$(used probe stable)")"
    grep -q 'Checkpoint should be enabled' "$BOOT_RESULTS/dmesg.txt" \
        || bad "kernel log lacks 'Checkpoint should be enabled'"
    sb_of shrink.post P2; sb_of end P2
}

check_superblock_mismatch() {
    local id n
    for id in inspect probe shrink; do expect_failure "$id" read-superblocks 22; done
    # the disk as the guest saw it: the copies differ in one byte, the rest as made
    n=$(cmp -l <(dd if="$SR/end.sb" bs=1024 skip=1 count=3 status=none) \
               <(dd if="$SR/end.sb" bs=1024 skip=5 count=3 status=none) 2>/dev/null | wc -l)
    [[ $n == 1 ]] || bad "lab: superblock copies differ in $n bytes, expected 1"
    sb_of end SBM
}

check_geometry() {
    expect_run full 0 "$(report "$GEO_BLOCKS" "$GEO_SECTION" $((GEO_BLOCKS * 4096)) \
        "$(used full stable)" "$GEO_UUID")" ""
    [[ $(fact short.mapped) == $((GEO_BLOCKS * 4096 - 4096)) ]] \
        || bad "lab: loop device is $(fact short.mapped) bytes after the cut"
    expect_failure short geometry 22
    expect_failure short-probe geometry 22
}

# ---- group "shrink"

check_shrink() {
    local B=$P2_BLOCKS S=$P2_SECTION T=$TARGET_BLOCKS end_byte
    end_byte=$((T * 4096))
    expect_run shrink 0 "$(p2_report "$(used shrink)")
ioctl_begin expected=$B target=$T
resize_verified=OK
blocks=$T" ""
    expect_sb "$SR/shrink.pre.sb" "$B" "$S" "$P2_UUID" 0 "before the shrink"
    expect_sb "$SR/shrink.post.sb" "$T" "$S" "$P2_UUID" 0 "after the shrink"
    expect_sb "$BOOT_DIR/main.img" "$T" "$S" "$P2_UUID" $((P2_START * 512)) "disk image after the boot"
    expect_files_moved "$end_byte" shrink
    local u; u=$(used inspect stable)
    expect_run inspect 0 "$(report "$T" "$S" $((P2_SECTORS * 512)) "$u" "$P2_UUID")" ""
    expect_failure again target 22 "$(report "$T" "$S" $((P2_SECTORS * 512)) "$u" "$P2_UUID")"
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

# new_table_expected: the disk of this boot ends with the new partition table
new_table_expected() {
    local var=GROUP_NEW_TABLE_$GROUP
    [[ ${!var:-} == always ]] || [[ -n ${!var:-} && " ${members[*]} " == *" ${!var} "* ]]
}

check_kernel_log() {
    local out
    out=$(grep -E 'WARNING:|BUG:|Oops|Call trace:|Kernel panic|general protection|GPT:' \
          "$BOOT_RESULTS/dmesg.txt" 2>/dev/null | head -n1)
    [[ -z $out ]] || bad "kernel log: $out"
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

# Groups in files of their own: these first, in this order, then any others in
# name order.
extra_checks=(worker crypt faults cuts crash states)
for f in "$VM_DIR"/checks-*.sh; do
    f=${f##*/checks-}; f=${f%.sh}
    [[ " ${extra_checks[*]} " == *" $f "* ]] || extra_checks+=("$f")
done
for f in "${extra_checks[@]}"; do . "$VM_DIR/checks-$f.sh"; done
unset extra_checks f
