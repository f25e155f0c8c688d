# Guest halves of the boot road (host halves: tests/vm/checks-bootroad.sh), one run
# per "road" row of tables/bootroad.table: a fresh filesystem on partition 1 of a
# GPT disk shrunk by the kit to its least target with --plan, which a kernel without
# the resize fix cannot take online; at the next boot, as an early boot runs it (the
# plan's filesystem mounted at /boot, the data's mapping open, the filesystem not
# yet mounted), the refusals of the table on copies of the first road's plan, the
# boot road itself through the init's step, then the ordinary mount; at the boot
# after, the mount under the new table.
# Disks: one a road row (bm, bc, b4), bp (the plan's filesystem), data.
BOOTROAD_TABLE=/lab/tables/bootroad.table
BOOTROAD_PATH=/tmp/bootroad-path   # the device has no sgdisk
BOOTROAD_CRYPT=qbootroad
BOOTROAD_4K_FIRST=256              # partition 1 of a 4Kn disk, in its sectors

# bootroad_rows KIND: the table's rows of that kind, "ID WHAT..." (bars dropped)
bootroad_rows() {
    grep -v '^#' "$BOOTROAD_TABLE" | awk -F'|' -v k="$1" '{ gsub(/^ +| +$/, "", $1) }
        $1 == k { gsub(/^ +| +$/, "", $2); print $2, $3 }'
}
# bootroad_plan ID: the road's plan; the first road's is the kit's default
bootroad_plan() {
    if [ "$1" = "$(bootroad_rows road | awk 'NR == 1 { print $1 }')" ]; then
        echo /boot/qorin-f2fs-online.plan
    else
        echo "/boot/$1.plan"
    fi
}
# bootroad_road ID DEVICE: DISK, P (the partition), DEV (what the filesystem is on,
# its mapping opened now) and, on the first road's disk, its table's regions
bootroad_road() {
    eval "DISK=\$DISK_$1"
    P=${DISK}1 DEV=$P MAIN=$DISK
    wait_block_nodes "$P"
    if [ "$2" = crypt4k ]; then
        crypt4k_map "$BOOTROAD_CRYPT" "$P"
        DEV=/dev/mapper/$BOOTROAD_CRYPT
    fi
    [ "$2" = part ] && disk_regions "$DISK"
    return 0
}
bootroad_end_road() { dm_unmap "$BOOTROAD_CRYPT"; }
# bootroad_state ID DEVICE: what the disk holds: the table's regions (512-byte
# disks), partition 1's end by the table and by the kernel, the superblock copies
bootroad_state() {
    [ "$2" = part ] && regions "$1"
    part_ends "$1" "$DISK" 1
    sbsnap "$1" "$DEV"
}

setup_bootroad() {
    local id device
    without_sgdisk "$BOOTROAD_PATH"
    mkdir -p /boot /mnt/f2fs
    must mkfs.f2fs -f "$DISK_bp" > "$R/mkfs-bp" 2>&1
    must mount -t f2fs -o nodiscard "$DISK_bp" /boot
    # a 4Kn disk's table is made here, in its own sectors
    bootroad_rows road | while read -r id device; do
        [ "$device" = 4kn ] || continue
        eval "must sgdisk -o -n 1:$BOOTROAD_4K_FIRST:+786432 -t 1:8300 -c 1:userdata \$DISK_$id" > /dev/null
    done
}
teardown_bootroad() {
    ! grep -q ' /mnt/f2fs ' /proc/mounts || umount /mnt/f2fs
    bootroad_end_road
    ! grep -q ' /boot ' /proc/mounts || umount /boot
}
setup_bootroadnew() {
    without_sgdisk "$BOOTROAD_PATH"
    mkdir -p /boot /mnt/f2fs
    must mount -t f2fs -o nodiscard "$DISK_bp" /boot
}
teardown_bootroadnew() { teardown_bootroad; }
setup_bootroadend() { mkdir -p /mnt/f2fs; }
teardown_bootroadend() { teardown_bootroad; }

# The kit asked for the least target of a fresh filesystem, with --plan.
g_bootroad_plan() {
    local id device T0 plan
    bootroad_rows road > /tmp/bootroad-rows
    while read -r id device; do
        bootroad_road "$id" "$device"
        plan=$(bootroad_plan "$id")
        must mkfs.f2fs -f -s 2 "$DEV" > "$R/$id.mkfs" 2>&1
        mount_f2fs "$DEV" /mnt/f2fs nodiscard
        must dd if="$DISK_data" of=/mnt/f2fs/keep0 bs=1M count=4 conv=fsync 2>/dev/null
        sync
        md5s "$id.before"
        tool "$id.inspect" inspect /mnt/f2fs "$DEV"
        T0=$(least_target /mnt/f2fs 1024)
        fact "$id.target" "$T0"
        fact "$id.dev" "$DEV"
        fact "$id.disk" "$DISK"
        fact "$id.plan-file" "$plan"
        bootroad_state "$id.before" "$device"
        run "$id.kit" env PATH="$BOOTROAD_PATH" /bin/shrink-partition -y --plan "$plan" \
            "$DISK" 1 /mnt/f2fs "$DEV" $((T0 * 4096))
        bootroad_state "$id.kit" "$device"
        [ -f "$plan" ] && cp "$plan" "$R/$id.plan"
        must umount /mnt/f2fs
        bootroad_end_road
    done < /tmp/bootroad-rows
}

# bootroad_case ID PLAN CHANGE...: the plan PLAN at /boot/case.plan, changed
bootroad_case() {
    local f=/boot/case.plan plan=$2 key value sum
    shift 2
    rm -rf "$f" "$f.saved" "$f.saved.list"
    case $1 in
        absent) ;;
        directory) mkdir "$f" ;;
        cut) head -c $(($(wc -c < "$plan") / 2)) "$plan" > "$f" ;;
        edit | reseal)
            key=$2 value=$3
            [ "$value" = more ] && value=$(($(sed -n "s/^$key=//p" "$plan") + 1024))
            sed "s/^$key=.*/$key=$value/" "$plan" > "$f"
            if [ "$1" = reseal ]; then
                sed '$d' "$f" > "$f.body"
                sum=$(sha256sum < "$f.body" | cut -d' ' -f1)
                { cat "$f.body"; echo "sum=$sum"; } > "$f"
                rm -f "$f.body"
            fi ;;
        saved)   # the plan whole, beside it a copy whose checksum is not its data's
            cp "$plan" "$f"
            head -c 8192 /dev/zero > "$f.saved"
            { echo "uuid=$(sed -n 's/^filesystem_uuid=//p' "$f")"
              echo "blocks=$(sed -n 's/^expected_blocks=//p' "$f")"
              echo "range=0 2"; echo "sum=$2"; } > "$f.saved.list" ;;
        *) gerr "no change '$1' in the table" ;;
    esac
}

# Each refusal of the table on a changed copy of the first road's plan, before the
# boot road.
g_bootroad_refusals() {
    local first device plan id change status says
    set -- $(bootroad_rows road | head -n 1)
    first=$1 device=$2
    plan=$(bootroad_plan "$first")
    bootroad_road "$first" "$device"
    fact plan "$([ -f "$plan" ] && echo 1 || echo 0)"
    if [ -f "$plan" ]; then
        cp "$plan" "/boot/$first.saved"
        bootroad_state before "$device"
        grep -v '^#' "$BOOTROAD_TABLE" | while IFS='|' read -r kind id change status says; do
            [ "$(echo $kind)" = refusal ] || continue
            id=$(echo $id)
            bootroad_case "$id" "$plan" $change
            run "$id" env PATH="$BOOTROAD_PATH" /bin/shrink-partition --boot --plan /boot/case.plan
            rm -rf /boot/case.plan /boot/case.plan.saved /boot/case.plan.saved.list
        done
        bootroad_state after "$device"
    fi
    bootroad_end_road
}

# The boot road as an early boot runs it (the init's step, shrink-at-boot), the
# ordinary mount after it, then the boot road again on the first road's plan as it
# was, which finds it done.
g_bootroad_boot() {
    local id device plan
    bootroad_rows road > /tmp/bootroad-rows
    while read -r id device; do
        bootroad_road "$id" "$device"
        plan=$(bootroad_plan "$id")
        if [ "$plan" = /boot/qorin-f2fs-online.plan ]; then
            run "$id.boot" env PATH="$BOOTROAD_PATH" /bin/shrink-at-boot
        else
            run "$id.boot" env PATH="$BOOTROAD_PATH" /bin/shrink-at-boot "$plan"
        fi
        fact "$id.plan-left" "$([ -e "$plan" ] && echo 1 || echo 0)"
        fact "$id.copy-left" "$(ls "$plan".saved* 2>/dev/null | wc -l)"
        bootroad_state "$id.boot" "$device"
        mount -t f2fs -o nodiscard "$DEV" /mnt/f2fs 2> "$R/$id.mount.err"
        echo $? > "$R/$id.mount.rc"
        md5s "$id.after"
        tool "$id.inspect" inspect /mnt/f2fs "$DEV"
        umount /mnt/f2fs
        if [ -f "/boot/$id.saved" ]; then
            run "$id.done" env PATH="$BOOTROAD_PATH" /bin/shrink-partition --boot --plan "/boot/$id.saved"
            fact "$id.saved-left" "$([ -e "/boot/$id.saved" ] && echo 1 || echo 0)"
        fi
        # what the host cannot read, the guest checks: the encrypted filesystem, the
        # table in 4096-byte sectors
        [ "$device" = crypt4k ] && fsck_dev "$id.after" "$DEV"
        [ "$device" = 4kn ] && sgdisk -v "$DISK" > "$R/$id.verify" 2>&1
        bootroad_end_road
    done < /tmp/bootroad-rows
}

# The next boot, under the table the boot road wrote.
g_bootroad_after() {
    local id device
    bootroad_rows road > /tmp/bootroad-rows
    while read -r id device; do
        bootroad_road "$id" "$device"
        fact "$id.sectors" "$(dev_sectors "$P")"
        mount -t f2fs -o nodiscard "$DEV" /mnt/f2fs 2> "$R/$id.mount.err"
        echo $? > "$R/$id.mount.rc"
        md5s "$id.after"
        tool "$id.inspect" inspect /mnt/f2fs "$DEV"
        umount /mnt/f2fs
        [ "$device" = 4kn ] && sgdisk -v "$DISK" > "$R/$id.verify" 2>&1
        bootroad_end_road
    done < /tmp/bootroad-rows
}
