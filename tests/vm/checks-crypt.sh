# Host halves of the encrypted-device scenarios (tests/vm/guest/crypt.sh). The
# filesystem was made in the guest, inside the dm-crypt mapping, so its figures come
# from the superblock bytes the guest read past the page cache right after mkfs
# ("made.sb" of the group's setup) and from the mapping's size, not from the tool.
# shellcheck shell=bash

SCENARIOS+=(
    crypt-inspect:crypt
    crypt-shrink:crypt
    crypt-road:cryptroad
    crypt-new-table:cryptnew
)
SCENARIO_NEEDS[crypt-new-table]=crypt-road
in_selection core crypt-road crypt-new-table
GROUP_DISKS_crypt="crypt=crypt.img data=data.img results="
GROUP_DISKS_cryptroad="crypt=crypt.img data=data.img results="
GROUP_DISKS_cryptnew="crypt=@cryptroad results="
GROUP_TIMEOUT_crypt=400
GROUP_TIMEOUT_cryptroad=400
GROUP_TIMEOUT_cryptnew=300

CRYPT_SECTION=1024   # mkfs.f2fs -s 2

# crypt_facts: CB, CU and CBYTES of the filesystem as made; CBYTES from sysfs
crypt_facts() {
    local made=$BOOT_RESULTS/_setup/made.sb
    CBYTES=$(setup_fact crypt-bytes)
    CB=$(sb_blocks "$made" 0)
    CU=$(sb_uuid "$made" 0)
    [[ -n $CBYTES && $CB == $((CBYTES / 4096)) ]] \
        || bad "lab: mkfs made $CB blocks in a mapping of $CBYTES bytes"
    [[ $CBYTES == $(( (P2_SECTORS - CRYPT_OFFSET_SECTORS) * 512 )) ]] \
        || bad "lab: the mapping is $CBYTES bytes, not partition 2 less the crypt offset"
    expect_sb "$made" "$CB" "$CRYPT_SECTION" "$CU" 0 "the filesystem as made"
    [[ $CU != 00000000000000000000000000000000 ]] || bad "lab: the new filesystem has no UUID"
}

crypt_report() { report "$CB" "$CRYPT_SECTION" "$CBYTES" "$1" "$CU"; }

check_crypt_inspect() {
    crypt_facts
    local t
    t=$(cat "$BOOT_RESULTS/_setup/dm-table" 2>/dev/null)
    [[ $t =~ ^0\ $((CBYTES / 512))\ crypt\ aes-xts-plain64\ KEY\ 0\ [0-9]+:[0-9]+\ $CRYPT_OFFSET_SECTORS$ ]] \
        || bad "lab: the mapping's table is '$t'"
    [[ $(fact inspect.mapped) == "$CBYTES" ]] || bad "lab: mapping size $(fact inspect.mapped)"
    expect_run inspect 0 "$(crypt_report "$(used inspect stable)")" ""
    expect_run probe 0 "$(crypt_report "$(used probe stable)")
same_size_probe=OK" ""
    expect_sb "$SR/probe.post.sb" "$CB" "$CRYPT_SECTION" "$CU" 0 "after the probe"
    expect_failure partition mount-device-identity 22
    expect_failure whole-disk mount-device-identity 22
    expect_sb "$SR/end.sb" "$CB" "$CRYPT_SECTION" "$CU" 0 "at the end"
}

check_crypt_shrink() {
    crypt_facts
    local T=$TARGET_BLOCKS
    expect_run shrink 0 "$(crypt_report "$(used shrink)")
ioctl_begin expected=$CB target=$T
resize_verified=OK
blocks=$T" ""
    expect_files_moved $((T * 4096)) shrink
    expect_run inspect 0 "$(report "$T" "$CRYPT_SECTION" "$CBYTES" "$(used inspect stable)" "$CU")" ""
    expect_sb "$SR/after.sb" "$T" "$CRYPT_SECTION" "$CU" 0 "after the shrink"
    expect_clean_fsck after
}

check_crypt_road() {
    crypt_facts
    local T=$TARGET_BLOCKS calls
    expect_road_figures crypt_report /dev/mapper/qcrypt "$CB" "$CU" /dev/qorin-online-crypt
    expect_worker road 0 shrinking:0 committing:0 complete:0
    mapfile -t calls < <(commit_calls)
    CALLS_DEV=/dev/mapper/qcrypt expect_calls road "status shrinking" "syncfs mount" \
        "checkpoint dev" "ioctl mount $RESIZE_REQUEST" "${calls[@]}"
    expect_sb "$SR/road.pre.sb" "$CB" "$CRYPT_SECTION" "$CU" 0 "before the worker"
    expect_sb "$SR/road.post.sb" "$T" "$CRYPT_SECTION" "$CU" 0 "after the worker"
    [[ $(fact road.head) == "$(md5_of "$DISKS/gpt/crypt-new-first")" ]] \
        || bad "road: the disk's head region is not crypt-new-first"
    [[ $(fact road.tail) == "$(md5_of "$DISKS/gpt/crypt-new-last")" ]] \
        || bad "road: the disk's tail region is not crypt-new-last"
    expect_files_moved $((T * 4096)) worker
    expect_clean_fsck after
}

check_crypt_new_table() {
    local T=$TARGET_BLOCKS want_p2=$((CRYPT_NEW_P2_SECTORS * 512)) u
    u=$(sb_uuid "$LAB_DIR/cryptroad/results/_setup/made.sb" 0)
    [[ $(setup_fact p2.size) == "$want_p2" ]] \
        || bad "partition 2 is $(setup_fact p2.size) bytes under the new table, expected $want_p2"
    [[ $(setup_fact crypt-sectors) == $((T * 8)) ]] \
        || bad "the mapping of the new partition has $(setup_fact crypt-sectors) sectors, expected $((T * 8))"
    grep -q ' /mnt/f2fs f2fs ' "$SR/mount" 2>/dev/null || bad "the shrunk filesystem is not mounted"
    cmp -s "$DISKS/data.md5" "$SR/reboot.md5" || bad "file checksums after the reboot: $(show "$(cat "$DISKS/data.md5")
" "$SR/reboot.md5")"
    expect_run inspect 0 "$(report "$T" "$CRYPT_SECTION" $((T * 4096)) "$(used inspect stable)" "$u")" ""
    expect_sb "$SR/inspect.post.sb" "$T" "$CRYPT_SECTION" "$u" 0 "after the reboot"
    [[ $(fact table.head) == "$(md5_of "$DISKS/gpt/crypt-new-first")" ]] \
        || bad "the disk's head region is not crypt-new-first"
    expect_clean_fsck reboot
}

# The crypt disk after a boot: the table verifies and is the old or the new one;
# the filesystem itself was checked in the guest (it is encrypted on this image).
check_boot_crypt() { crypt_boot_table old; }
check_boot_cryptroad() { crypt_boot_table new; }
check_boot_cryptnew() { crypt_boot_table new; }
crypt_boot_table() { # old|new
    check_kernel_log
    if [[ $1 == new ]]; then expect_table "$BOOT_DIR/crypt.img" crypt-new-first crypt-new-last
    else expect_table "$BOOT_DIR/crypt.img" old-first old-last; fi
}
