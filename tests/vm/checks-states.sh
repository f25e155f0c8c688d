# Host halves of the scenarios on states the kernel puts a filesystem in
# (tests/vm/guest/states.sh): frozen from outside, thawed from outside during the
# kernel's own freeze, marked as needing fsck. What the kernel does there differs
# between kernels; each expectation below names the kernels it holds for, and the
# lab's kernel (LAB_KERNEL) picks it. Every run adds its answers to
# $LAB_DIR/states-table.
# shellcheck shell=bash

SCENARIOS+=(freeze-frozen:frozen freeze-thaw:thawed needs-fsck:needfsck)
# Not in "core": the whole lab and the matrix run them on every kernel.
GROUP_DISKS_frozen="main=main.img data=data.img results="
GROUP_DISKS_thawed="main=main.img data=data.img results="
GROUP_DISKS_needfsck="main=main.img data=data.img results="
GROUP_TIMEOUT_frozen=400
GROUP_TIMEOUT_thawed=300
GROUP_TIMEOUT_needfsck=400
# the scenarios check partition 2's filesystem on the disk themselves: its size
# depends on what the kernel let the shrink do
GROUP_P2_CHECKED_frozen=1 GROUP_P2_CHECKED_thawed=1 GROUP_P2_CHECKED_needfsck=1

states_table() { printf '%s\t%s\t%s\n' "$RELEASE" "$1" "$2" >> "$LAB_DIR/states-table"; }

# expect_shrunk ID WHAT: the foreground shrink ID succeeded and moved the 8 files;
# the image after the boot agrees
expect_shrunk() {
    local T=$TARGET_BLOCKS
    expect_run "$1" 0 "$(p2_report "$(used "$1")")
ioctl_begin expected=$P2_BLOCKS target=$T
resize_verified=OK
blocks=$T" ""
    expect_sb "$SR/$1.post.sb" "$T" "$P2_SECTION" "$P2_UUID" 0 "after $2"
    expect_sb "$BOOT_DIR/main.img" "$T" "$P2_SECTION" "$P2_UUID" $((P2_START * 512)) "disk image after the boot"
    expect_files_moved $((T * 4096)) "$2"
}
# expect_unshrunk ID STAGE ERRNO WHAT: the shrink ID failed at STAGE with ERRNO after
# asking the kernel; nothing changed, the files are where they were and intact
expect_unshrunk() {
    local round
    expect_failure "$1" "$2" "$3" "$(p2_report "$(used "$1")")
ioctl_begin expected=$P2_BLOCKS target=$TARGET_BLOCKS"
    expect_sb "$SR/$1.post.sb" "$P2_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "after $4"
    for round in before after remount; do
        cmp -s "$DISKS/data.md5" "$SR/$round.md5" 2>/dev/null || bad "file checksums $round $4"
    done
}

# ---- freeze-frozen: what the shrink does on a filesystem frozen with FIFREEZE
# Measured (arm64 and amd64): on 5.10, 6.1 and 6.12, and the point releases 6.1.176
# and 6.12.95, alike the tool gets past its flush and prints ioctl_begin, and the
# kernel holds the resize request (it waits to write to the filesystem, before its
# garbage collection and its own freeze) until the thaw from outside; then the
# resize runs to its end, and the tool succeeds. The kernels differ in how the
# resize freezes (5.10 ignores freeze_super's result, 6.6 and later freeze as a
# userspace holder), but none reaches that freeze while the filesystem is frozen
# from outside. Each row: KERNELS RESULT FACTS, RESULT being "shrunk" (the tool's
# whole success) or "STAGE:ERRNO" (its failure line after asking the kernel); FACTS:
# while-frozen (the run after 8 s frozen), at-thaw (its last line by then), thaw and
# thaw-again (errno of FITHAW at 8 s, and after the run: 22 when nothing holds the
# filesystem frozen any more).
FROZEN_ANSWERS=(
    "5.10 shrunk while-frozen=running at-thaw=ioctl_begin thaw=0 thaw-again=22"
    "6.1,6.1.176 shrunk while-frozen=running at-thaw=ioctl_begin thaw=0 thaw-again=22"
    "6.12,6.12.95 shrunk while-frozen=running at-thaw=ioctl_begin thaw=0 thaw-again=22"
)
# answer_for ROW...: the row of the lab's kernel (KERNELS: a comma list), without them
answer_for() {
    local row ks
    for row in "$@"; do
        ks=${row%% *}
        [[ ",$ks," == *",$LAB_KERNEL,"* ]] && { echo "${row#* }"; return 0; }
    done
    return 1
}
errno_of() { sed 's/^errno=//' <<< "$1"; }

check_freeze_frozen() {
    local want got result at
    [[ $(fact freeze) == errno=0 ]] || bad "lab: FIFREEZE answered $(fact freeze)"
    at=$(tail -n1 "$SR/shrink.out-frozen" 2>/dev/null)
    case $at in ioctl_begin*) at=ioctl_begin ;; uuid=*) at=report ;; "") at=nothing ;; *) at=other ;; esac
    got="while-frozen=$(fact while-frozen) at-thaw=$at thaw=$(errno_of "$(fact thaw)") thaw-again=$(errno_of "$(fact thaw-again)")"
    if [[ $(cat "$SR/shrink.rc" 2>/dev/null) == 0 ]]; then result=shrunk
    else result=$(sed -n 's/^FAILED stage=\([^ ]*\) errno=\([0-9]*\) .*/\1:\2/p' "$SR/shrink.err" 2>/dev/null); fi
    states_table freeze-frozen "$result $got"
    want=$(answer_for "${FROZEN_ANSWERS[@]}") || { bad "lab: no measured answer for kernel $LAB_KERNEL"; return; }
    [[ "$result $got" == "$want" ]] || bad "on $LAB_KERNEL: '$result $got', expected '$want'"
    # held at the request: the report and ioctl_begin were out, nothing more
    [[ $at != ioctl_begin ]] || cmp -s <(p2_report "$(used shrink)"; echo "ioctl_begin expected=$P2_BLOCKS target=$TARGET_BLOCKS") \
        "$SR/shrink.out-frozen" || bad "standard output while frozen: $(tr '\n' ' ' < "$SR/shrink.out-frozen")"
    local r=${want%% *}
    if [[ $r == shrunk ]]; then
        expect_shrunk shrink "shrink on the frozen filesystem"
    else
        expect_unshrunk shrink "${r%%:*}" "${r#*:}" "the shrink on the frozen filesystem"
    fi
    expect_sb "$SR/shrink.pre.sb" "$P2_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "before the shrink"
}

# ---- freeze-thaw: the shrink while FITHAW is asked for over and over
# Measured on 5.10, 6.1, 6.12, 6.1.176 and 6.12.95: exactly one request thaws, the
# one that lands in the resize's own freeze (freeze_super without a holder before
# 6.6, as a userspace holder from 6.6 on: a thaw from outside ends either); the
# resize goes on unfrozen to its end and the tool succeeds, files and superblocks
# intact. Rows as above; FACTS: thaws (requests that thawed).
THAWED_ANSWERS=(
    "5.10 shrunk thaws=1"
    "6.1,6.1.176 shrunk thaws=1"
    "6.12,6.12.95 shrunk thaws=1"
)
check_freeze_thaw() {
    local loop want result
    loop=$(fact thawloop)
    [[ $loop =~ ^thaws=[0-9]+\ tries=[1-9][0-9]*$ ]] || bad "lab: the thaw loop reported '$loop'"
    if [[ $(cat "$SR/shrink.rc" 2>/dev/null) == 0 ]]; then result=shrunk
    else result=$(sed -n 's/^FAILED stage=\([^ ]*\) errno=\([0-9]*\) .*/\1:\2/p' "$SR/shrink.err" 2>/dev/null); fi
    states_table freeze-thaw "$result $loop"
    want=$(answer_for "${THAWED_ANSWERS[@]}") || { bad "lab: no measured answer for kernel $LAB_KERNEL"; return; }
    [[ "$result ${loop%% tries=*}" == "$want" ]] || bad "on $LAB_KERNEL: '$result ${loop%% tries=*}', expected '$want'"
    expect_shrunk shrink "shrink beside the thaws"
}

# ---- needs-fsck
check_needs_fsck() {
    if [[ $(fact marked) == no ]]; then
        skip "kernel $RELEASE did not mark the filesystem as needing fsck for an out-of-range inode number ($(fact handle))"
        cmp -s "$DISKS/data.md5" "$SR/before.md5" || bad "file checksums before"
        return
    fi
    [[ $(fact handle) == errno=116 ]] || bad "the out-of-range handle: $(fact handle), expected errno=116 (ESTALE)"
    # a same-size request is answered before the kernel looks at the flag
    expect_run probe 0 "$(p2_report "$(used probe stable)")
same_size_probe=OK" ""
    expect_failure shrink resize-ioctl 117 "$(p2_report "$(used shrink stable)")
ioctl_begin expected=$P2_BLOCKS target=$TARGET_BLOCKS"
    sb_of shrink.post P2
    grep -q 'Should run fsck to repair first' "$SR/flagged.dmesg" 2>/dev/null \
        || bad "kernel log lacks 'Should run fsck to repair first'"
    expect_worker worker 1 shrinking:0 unchanged:117
    expect_calls worker "status shrinking" "syncfs mount" "checkpoint dev" "ioctl mount $RESIZE_REQUEST" "status unchanged"
    regions_are worker old old
    sb_of worker.post P2
    cmp -s "$DISKS/data.md5" "$SR/flagged.md5" || bad "file checksums while flagged"
    local rc; rc=$(fact fsck.rc)
    # 1: errors were found and fixed, which is what the repair is for
    [[ $rc == 0 || $rc == 1 ]] || bad "fsck.f2fs -f -y in the guest exited $rc"
    expect_shrunk repaired "shrink after the repair"
    states_table needs-fsck "$(fact handle) probe=$(cat "$SR/probe.rc") shrink=$(sed -n 's/^FAILED stage=//p' "$SR/shrink.err") worker=unchanged fsck=$rc repaired=$(cat "$SR/repaired.rc")"
}
