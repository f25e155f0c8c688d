# Host halves of the lab's scenarios, sourced by tests/vm/run. Each check_NAME reads
# what g_NAME (tests/vm/guest/scenarios.sh) left in $SR and compares it with figures
# obtained without the tool: the disk images' own bytes (facts.sh from mkdisks),
# statfs figures and device sizes measured in the guest, and superblock snapshots
# read with O_DIRECT in the guest. Problems are collected with bad(), in a file so
# that checks run inside $(...) keep theirs; bad() and the other helpers of every
# group's checks are in tests/vm/expect.sh. This file registers the groups "checks"
# and "shrink".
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
)
# Scenarios that need another one to have run before them (selected along with them).
declare -A SCENARIO_NEEDS=()
# Named selections of scenarios (tests/vm/run ARCH core): each group's file adds
# its own. "core" is what meets the kernel, for the runs on every kernel.
declare -A SELECTIONS=(
    [core]=" inspect blockdev-identity readonly-mount probe probe-nonroot resize-refused geometry shrink"
)
# in_selection NAME SCENARIO...: add the scenarios to the selection NAME
in_selection() { local n=$1; shift; SELECTIONS[$n]+=" $*"; }
# Disks of each group: SERIAL=TEMPLATE; "results" is an empty disk for the archive;
# SERIAL=@GROUP is the disk SERIAL as the boot of GROUP left it.
GROUP_DISKS_checks="main=main.img sbm=sbm.img geo=geo.img results="
GROUP_DISKS_shrink="main=main.img data=data.img results="
GROUP_TIMEOUT_checks=300
GROUP_TIMEOUT_shrink=300

. "$VM_DIR/expect.sh"

# ---- group "checks"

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

# Every other group registers itself in a file of its own: these first, in this
# order (the run's), then any others in name order.
extra_checks=(worker crypt faults cuts crash states)
for f in "$VM_DIR"/checks-*.sh; do
    f=${f##*/checks-}; f=${f%.sh}
    [[ " ${extra_checks[*]} " == *" $f "* ]] || extra_checks+=("$f")
done
for f in "${extra_checks[@]}"; do . "$VM_DIR/checks-$f.sh"; done
unset extra_checks f

# "tested", the test command's whole lab: every group, and of the measurement of
# what the kernel's own resize leaves (sitfault, about half an hour a boot) the rows
# its table marks for it; not the power cuts inside the boot road (bootcut, a boot
# per state), a measurement run on its own.
for s in "${SCENARIOS[@]}"; do
    [[ " ${SELECTIONS[sitfault]:-} ${SELECTIONS[bootcut]:-} " == *" ${s%%:*} "* ]] || SELECTIONS[tested]+=" ${s%%:*}"
done
SELECTIONS[tested]+=" ${SELECTIONS[sitfault-tested]:-}"
unset s
