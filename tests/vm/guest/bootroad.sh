# Guest halves of the boot road (host halves: tests/vm/checks-bootroad.sh): a fresh
# filesystem on partition 1 of a GPT disk shrunk by the kit to its least target with
# --plan, which a kernel without the resize fix cannot take online; at the next boot,
# as an early boot runs it (the plan's partition mounted at /boot, the filesystem not
# yet), the refusals of tables/bootroad.table on copies of the plan, the boot road
# itself, then the ordinary mount; at the boot after, the mount under the new table.
# Disks: bm (GPT, partition 1 of 3 GiB), bp (the plan's filesystem), data.
BOOTROAD_TABLE=/lab/tables/bootroad.table
BOOTROAD_PLAN=/boot/qorin-f2fs-online.plan   # the kit's default for --boot
BOOTROAD_PATH=/tmp/bootroad-path             # the device has no sgdisk

bootroad_devices() {
    wait_block_nodes "${DISK_bm}1"
    P=${DISK_bm}1
    MAIN=$DISK_bm
    disk_regions "$DISK_bm"
    without_sgdisk "$BOOTROAD_PATH"
    mkdir -p /boot /mnt/f2fs
}
# bootroad_state ID: what the disk holds: the table's regions, partition 1's end by
# the table and by the kernel, the superblock copies
bootroad_state() {
    regions "$1"
    part_ends "$1" "$DISK_bm" 1
    sbsnap "$1" "$P"
}

setup_bootroad() {
    bootroad_devices
    must mkfs.f2fs -f "$DISK_bp" > "$R/mkfs-bp" 2>&1
    must mount -t f2fs -o nodiscard "$DISK_bp" /boot
    must mkfs.f2fs -f -s 2 "$P" > "$R/mkfs-bm" 2>&1
}
teardown_bootroad() {
    ! grep -q ' /mnt/f2fs ' /proc/mounts || umount /mnt/f2fs
    ! grep -q ' /boot ' /proc/mounts || umount /boot
}
setup_bootroadnew() {
    bootroad_devices
    must mount -t f2fs -o nodiscard "$DISK_bp" /boot
}
teardown_bootroadnew() { teardown_bootroad; }
setup_bootroadend() { bootroad_devices; }
teardown_bootroadend() { teardown_bootroad; }

# The kit asked for the least target of a fresh filesystem, with --plan.
g_bootroad_plan() {
    mount_f2fs "$P" /mnt/f2fs nodiscard
    must dd if="$DISK_data" of=/mnt/f2fs/keep0 bs=1M count=4 conv=fsync 2>/dev/null
    sync
    md5s before
    tool inspect inspect /mnt/f2fs "$P"
    T0=$(least_target /mnt/f2fs 1024)
    fact target "$T0"
    fact dev "$P"
    fact disk "$DISK_bm"
    bootroad_state before
    run kit env PATH="$BOOTROAD_PATH" /bin/shrink-partition -y --plan "$BOOTROAD_PLAN" \
        "$DISK_bm" 1 /mnt/f2fs "$P" $((T0 * 4096))
    bootroad_state kit
    [ -f "$BOOTROAD_PLAN" ] && cp "$BOOTROAD_PLAN" "$R/plan"
    must umount /mnt/f2fs
}

# bootroad_case ID CHANGE...: the plan at /boot/case.plan, changed
bootroad_case() {
    local f=/boot/case.plan key value sum
    rm -rf "$f" "$f.saved" "$f.saved.list"
    case $2 in
        absent) ;;
        directory) mkdir "$f" ;;
        cut) head -c $(($(wc -c < "$BOOTROAD_PLAN") / 2)) "$BOOTROAD_PLAN" > "$f" ;;
        edit | reseal)
            key=$3 value=$4
            [ "$value" = more ] && value=$(($(sed -n "s/^$key=//p" "$BOOTROAD_PLAN") + 1024))
            sed "s/^$key=.*/$key=$value/" "$BOOTROAD_PLAN" > "$f"
            if [ "$2" = reseal ]; then
                sed '$d' "$f" > "$f.body"
                sum=$(sha256sum < "$f.body" | cut -d' ' -f1)
                { cat "$f.body"; echo "sum=$sum"; } > "$f"
                rm -f "$f.body"
            fi ;;
        saved)   # the plan whole, beside it a copy whose checksum is not its data's
            cp "$BOOTROAD_PLAN" "$f"
            head -c 8192 /dev/zero > "$f.saved"
            { echo "uuid=$(sed -n 's/^filesystem_uuid=//p' "$f")"
              echo "blocks=$(sed -n 's/^expected_blocks=//p' "$f")"
              echo "range=0 2"; echo "sum=$3"; } > "$f.saved.list" ;;
        *) gerr "$1: no change '$2' in the table" ;;
    esac
}

# Each refusal of the table on a changed copy of the plan, before the boot road.
g_bootroad_refusals() {
    local id change status says
    fact plan "$([ -f "$BOOTROAD_PLAN" ] && echo 1 || echo 0)"
    [ -f "$BOOTROAD_PLAN" ] || return 0
    cp "$BOOTROAD_PLAN" /boot/saved.plan
    bootroad_state before
    grep -v '^#' "$BOOTROAD_TABLE" | while IFS='|' read -r id change status says; do
        id=$(echo $id)
        [ -n "$id" ] || continue
        bootroad_case "$id" $change
        run "$id" env PATH="$BOOTROAD_PATH" /bin/shrink-partition --boot --plan /boot/case.plan
        rm -rf /boot/case.plan /boot/case.plan.saved /boot/case.plan.saved.list
    done
    bootroad_state after
}

# The boot road as an early boot runs it (the init's step, shrink-at-boot, with the
# kit's default plan); the ordinary mount after it; then the boot road again on the
# plan as it was, which finds it done.
g_bootroad_boot() {
    run boot env PATH="$BOOTROAD_PATH" /bin/shrink-at-boot
    fact plan-left "$([ -e "$BOOTROAD_PLAN" ] && echo 1 || echo 0)"
    fact saved-left "$(ls "$BOOTROAD_PLAN".saved* 2>/dev/null | wc -l)"
    bootroad_state boot
    mount -t f2fs -o nodiscard "$P" /mnt/f2fs 2> "$R/mount.err"
    echo $? > "$R/mount.rc"
    md5s after
    tool inspect inspect /mnt/f2fs "$P"
    umount /mnt/f2fs
    if [ -f /boot/saved.plan ]; then
        run done env PATH="$BOOTROAD_PATH" /bin/shrink-partition --boot --plan /boot/saved.plan
        fact saved-left "$([ -e /boot/saved.plan ] && echo 1 || echo 0)"
    fi
}

# The next boot, under the table the boot road wrote.
g_bootroad_after() {
    fact sectors "$(dev_sectors "$P")"
    mount -t f2fs -o nodiscard "$P" /mnt/f2fs 2> "$R/mount.err"
    echo $? > "$R/mount.rc"
    md5s after
    tool inspect inspect /mnt/f2fs "$P"
    umount /mnt/f2fs
}
