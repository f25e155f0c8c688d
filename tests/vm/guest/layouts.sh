# Guest halves of the caller's kit on the layouts of /lab/tables/kit-layouts.table
# (host halves: tests/vm/checks-layouts.sh): each row's run of the kit with what it
# left, then each filesystem's data read back and fsck; at the next boot the same
# filesystems under the new tables, and the same kits again.
LAYOUTS_TABLE=/lab/tables/kit-layouts.table
LAYOUTS_LINEAR_OFFSET=32768   # kl3 begins 16 MiB into partition 3 of kb (sectors)
LAYOUTS_SHORTER=524288        # kl1 ends 256 MiB before partition 1 of kb does (sectors)

# layouts_rows: the table's rows as "ID DISK PART BLOCKDEV SIZE OPTIONS WHEN VERDICT...",
# with the disks' names put in
layouts_rows() {
    grep -v '^#' "$LAYOUTS_TABLE" | awk NF | sed "s/ *| */ /; s|\${KA}|$DISK_ka|g; s|\$KA|$DISK_ka|g; s|\${KB}|$DISK_kb|g; s|\$KB|$DISK_kb|g"
}
layouts_devices() { layouts_rows | awk '!seen[$4]++ { print $4, $5 }'; }
# layouts_name DEV: the device's name in the results, the same at every boot (ka3,
# not vdb3); layouts_mnt DEV: where it is mounted
layouts_name() {
    case $1 in
        "$DISK_ka"*) echo "ka${1#"$DISK_ka"}" ;;
        "$DISK_kb"*) echo "kb${1#"$DISK_kb"}" ;;
        *) echo "${1##*/}" ;;
    esac
}
layouts_mnt() { echo "/mnt/$(layouts_name "$1")"; }
layouts_blocks() { # SIZE (…M or …G): in 4096-byte blocks
    case $1 in *M) echo $((${1%M} * 256)) ;; *G) echo $((${1%G} * 262144)) ;; esac
}


# Each filesystem made on its device, the data files placed above the row's new end,
# then mounted where its rows name it (facts and files NAME.*: NAME the device's)
setup_layouts() {
    local dev size n
    wait_block_nodes "${DISK_ka}1" "${DISK_ka}2" "${DISK_ka}3" "${DISK_ka}4" \
        "${DISK_kb}1" "${DISK_kb}2" "${DISK_kb}3" "${DISK_kb}4"
    dm_map kl1 "0 $(($(dev_sectors "${DISK_kb}1") - LAYOUTS_SHORTER)) linear ${DISK_kb}1 0"
    dm_map kl3 "0 $(($(dev_sectors "${DISK_kb}3") - LAYOUTS_LINEAR_OFFSET)) linear ${DISK_kb}3 $LAYOUTS_LINEAR_OFFSET"
    labhelper dm table kl1 > "$R/kl1-table"
    labhelper dm table kl3 > "$R/kl3-table"
    layouts_devices > /tmp/layouts.devices
    while read -r dev size; do
        n=$(layouts_name "$dev")
        must mkfs.f2fs -f "$dev" > /dev/null 2>&1
        fact "$n.bytes" "$(dev_bytes "$dev")"
        mount_f2fs "$dev" /mnt/f2fs nodiscard
        place_files_above_end "$(layouts_blocks "$size")"
        mv "$R/before.md5" "$R/$n.before.md5"
        mv "$R/extents.before" "$R/$n.extents.before"
        tool "$n.inspect" inspect /mnt/f2fs "$dev"
        must umount /mnt/f2fs
        mount_f2fs "$dev" "$(layouts_mnt "$dev")" nodiscard
    done < /tmp/layouts.devices
    recording_tool /tmp/tool-rec
    QORIN_TOOL=/tmp/tool-rec
    export QORIN_TOOL
    # the held row's worker waits at its resize request until /tmp/layouts.go is there
    cat > /tmp/hold-hook.sh <<'EOF'
[ "$2" = ioctl:0x4008f510-entry#1 ] || exit 0
echo held > /tmp/layouts.held
while [ ! -e /tmp/layouts.go ]; do sleep 0.1; done
EOF
}
teardown_layouts() {
    local m
    for m in /mnt/ka3 /mnt/kl1 /mnt/kl3; do ! grep -q " $m " /proc/mounts || must umount "$m"; done
    must labhelper dm remove kl1
    must labhelper dm remove kl3
}

LAYOUTS_HELD_PID=
# layouts_release: the held row's worker goes on; its kit to its end
layouts_release() {
    [ -n "$LAYOUTS_HELD_PID" ] || return 0
    echo go > /tmp/layouts.go
    wait "$LAYOUTS_HELD_PID"
    LAYOUTS_HELD_PID=
}

# gated_tool PATH GATE: the tool, recording its calls as recording_tool's does; its
# start says so in /tmp/layouts.at-start, then waits until the file GATE is there
gated_tool() {
    cat > "$1" <<EOF
#!/bin/sh
[ -n "\${TOOL_LOG:-}" ] && echo "\$*" >> "\$TOOL_LOG"
if [ "\$1" = start ]; then
    echo start > /tmp/layouts.at-start
    while [ ! -e $2 ]; do sleep 0.1; done
fi
exec $TOOL "\$@"
EOF
    chmod 0755 "$1"
}
# layouts_gated ID GATE ROW...: the row's kit in the background, once it waits at its
# start (LAYOUTS_GATED: its pid)
layouts_gated() {
    local id=$1 gate=$2; shift 2
    rm -f /tmp/layouts.at-start "$gate"
    gated_tool "/tmp/gated-$id" "$gate"
    QORIN_TOOL=/tmp/gated-$id layouts_kit "$id" "$@" &
    LAYOUTS_GATED=$!
    wait_for_line /tmp/layouts.at-start start 300 || gerr "$id: its kit did not reach its start"
}
LAYOUTS_BEFORE= LAYOUTS_BEFORE_PID= LAYOUTS_RACING_PID=
# layouts_after ID: row ID has ended; the row waiting for it starts its worker
layouts_after() {
    [ -n "$LAYOUTS_BEFORE" ] && [ "$LAYOUTS_BEFORE" = "$1" ] || return 0
    echo go > /tmp/layouts.after
    wait "$LAYOUTS_BEFORE_PID"
    LAYOUTS_BEFORE=
}

# layouts_kit ID DISK PART BLOCKDEV SIZE OPTIONS: the row's kit, as kit() runs it
# (its MOUNT the device's)
layouts_kit() {
    local id=$1 disk=$2 part=$3 dev=$4 size=$5 opts=$6
    set --
    [ "$opts" = - ] || set -- --offset "${opts#--offset=}"
    fact "$id.part-start" "$(cat "/sys/class/block/${disk##*/}$part/start")"
    KIT_PART=$part kit "$id" -k "$@" "$disk" "$part" "$(layouts_mnt "$dev")" "$dev" "$size"
}

g_kit_layouts() {
    local id disk part dev size opts when kind rest n
    layouts_rows > /tmp/layouts.rows
    while read -r id disk part dev size opts when kind rest; do
        case $when in beside:* | racing:*) ;; *) layouts_release ;; esac
        disk_regions "$disk"
        case $when in
            held)
                rm -f /tmp/layouts.held /tmp/layouts.go
                traced_tool /tmp/held-tool "$R/$id.history" /tmp/hold-hook.sh
                LAB_TRACE_STOPS=ioctl:0x4008f510-entry QORIN_TOOL=/tmp/held-tool \
                    layouts_kit "$id" "$disk" "$part" "$dev" "$size" "$opts" &
                LAYOUTS_HELD_PID=$!
                wait_for_line /tmp/layouts.held held 300 || gerr "$id: its worker was not held at the resize request"
                # the kit that raced it takes up its start now, and loses
                if [ -n "$LAYOUTS_RACING_PID" ]; then wait "$LAYOUTS_RACING_PID"; LAYOUTS_RACING_PID=; fi
                ;;
            racing:*)   # its start once the next row's worker holds the lock
                layouts_gated "$id" /tmp/layouts.held "$disk" "$part" "$dev" "$size" "$opts"
                LAYOUTS_RACING_PID=$LAYOUTS_GATED
                ;;
            before:*)   # its start once row ID has ended
                layouts_gated "$id" /tmp/layouts.after "$disk" "$part" "$dev" "$size" "$opts"
                LAYOUTS_BEFORE=${when#before:} LAYOUTS_BEFORE_PID=$LAYOUTS_GATED
                ;;
            *)
                layouts_kit "$id" "$disk" "$part" "$dev" "$size" "$opts"
                layouts_after "$id"
                ;;
        esac
    done < /tmp/layouts.rows
    layouts_release
    while read -r id disk part dev size opts when kind rest; do
        [ "$kind" = complete ] && kit_keep "$id"
    done < /tmp/layouts.rows
    # each filesystem read back past the page cache, then checked offline
    while read -r dev size; do
        n=$(layouts_name "$dev")
        sync
        echo 3 > /proc/sys/vm/drop_caches
        (cd "$(layouts_mnt "$dev")" && md5sum keep*) > "$R/$n.after.md5"
        must umount "$(layouts_mnt "$dev")"
        sbsnap "$n.post" "$dev"
        fsck_dev "$n.after" "$dev"
    done < /tmp/layouts.devices
}

# ---- group "layoutsnew": the next boot. The mappings again as a device would make
# them now: kl1 the whole of partition 1, which ends where its filesystem does; kl3
# from 16 MiB into partition 3 to its end.
setup_layoutsnew() {
    wait_block_nodes "${DISK_ka}3" "${DISK_kb}1" "${DISK_kb}3"
    dm_map kl1 "0 $(dev_sectors "${DISK_kb}1") linear ${DISK_kb}1 0"
    dm_map kl3 "0 $(($(dev_sectors "${DISK_kb}3") - LAYOUTS_LINEAR_OFFSET)) linear ${DISK_kb}3 $LAYOUTS_LINEAR_OFFSET"
}
teardown_layoutsnew() { teardown_layouts; }

# The rows that completed: the partition's size now, the data, inspect, the kit again
# (nothing left to do), fsck
g_kit_layouts_new() {
    local id disk part dev size opts when kind rest n m
    recording_tool /tmp/tool-rec
    QORIN_TOOL=/tmp/tool-rec
    export QORIN_TOOL
    layouts_rows > /tmp/layouts.rows
    while read -r id disk part dev size opts when kind rest; do
        [ "$kind" = complete ] || continue
        n=$(layouts_name "$dev") m=$(layouts_mnt "$dev")
        disk_regions "$disk"
        fact "$id.part-sectors" "$(dev_sectors "$disk$part")"
        fact "$n.bytes" "$(dev_bytes "$dev")"
        mount_f2fs "$dev" "$m" nodiscard
        (cd "$m" && md5sum keep*) > "$R/$n.md5"
        tool "$n.inspect" inspect "$m" "$dev"
        layouts_kit "$id.again" "$disk" "$part" "$dev" "$size" "$opts"
        must umount "$m"
        fsck_dev "$n" "$dev"
    done < /tmp/layouts.rows
}
