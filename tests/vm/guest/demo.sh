# Guest half of scripts/demo (busybox ash): the group "demo", one scenario "demo".
# It drives the whole online shrink through the caller's kit (shrink-partition) and
# prints each command line and its output on the console, as lines starting with "@@DEMO " that scripts/demo
# shows while the VM runs. What the summary needs stays in /results/demo.

say() { echo "@@DEMO $*" > /dev/console; }

# show CMD...: print "# CMD" and what CMD printed; keeps the output as $R/last.out
show() {
    local rc line
    say "# $*"
    "$@" > "$R/last.out" 2>&1 < /dev/null
    rc=$?
    while IFS= read -r line; do say "$line"; done < "$R/last.out"
    [ $rc = 0 ] || say "(exit status $rc)"
    return $rc
}

uptime_now() { cut -d' ' -f1 /proc/uptime; }

setup_demo() {
    devnames
    mount_f2fs "$P2" /mnt/f2fs nodiscard
}
teardown_demo() { ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs; }

g_demo() {
    local wd n i=0 kit_pid rc
    say "Sample disk $MAIN (3 GiB, GPT). Partition 2, $P2, is a 2.5 GiB F2FS mounted at /mnt/f2fs."
    say "Writing 8 files of 8 MiB that lie beyond 1.5 GiB, so that the shrink has to move them ..."
    place_files_above_end "$TARGET_BLOCKS"
    say "Done; their md5sums are kept for later."
    say ""
    show qorin-f2fs-online lock-status
    show qorin-f2fs-online inspect /mnt/f2fs "$P2"
    cp "$R/last.out" "$R/inspect-before"
    show qorin-f2fs-online probe /mnt/f2fs "$P2"
    say ""
    say "The caller's kit does the whole road from here: it computes the target, prints its plan"
    say "(the partition's last LBA now and after), has the tool make the four partition-table"
    say "images from the disk (table-images; no sgdisk on the device), starts the worker and polls"
    say "it, with the data moved while it shrinks."
    say "# shrink-partition -k $MAIN 2 /mnt/f2fs $P2 1536M"
    shrink-partition -k "$MAIN" 2 /mnt/f2fs "$P2" 1536M < /dev/null > "$R/kit.out" 2>&1 &
    kit_pid=$!
    # its lines as they come, progress included
    while :; do
        n=$(wc -l < "$R/kit.out")
        while [ "$i" -lt "$n" ]; do i=$((i + 1)); say "$(sed -n "${i}p" "$R/kit.out")"; done
        kill -0 "$kit_pid" 2>/dev/null || break
        sleep 0.05
    done
    n=$(wc -l < "$R/kit.out")
    while [ "$i" -lt "$n" ]; do i=$((i + 1)); say "$(sed -n "${i}p" "$R/kit.out")"; done
    wait "$kit_pid"; rc=$?
    [ $rc = 0 ] || say "(exit status $rc)"
    wd=$(sed -n 's/.*worker [0-9]* started in \(.*\)$/\1/p' "$R/kit.out")
    say ""
    show qorin-f2fs-online lock-status
    show ls -l "$wd"
    cp "$wd/status" "$R/status" 2>/dev/null
    say ""
    sync
    echo 3 > /proc/sys/vm/drop_caches
    md5s after
    show qorin-f2fs-online inspect /mnt/f2fs "$P2"
    cp "$R/last.out" "$R/inspect-after"
    must umount /mnt/f2fs
    say "(The kernel reads the new partition table at the next boot.)"
}
