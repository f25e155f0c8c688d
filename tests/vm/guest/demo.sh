# Guest half of scripts/demo (busybox ash): the group "demo", one scenario "demo".
# It drives the whole online shrink as a caller would and prints each command line
# and its output on the console, as lines starting with "@@DEMO " that scripts/demo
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
    local B S U T0 disk_bytes tail_offset wd=/dev/qorin-online-demo t0 now cur prev= i=0
    say "Sample disk $MAIN (3 GiB, GPT). Partition 2, $P2, is a 2.5 GiB F2FS mounted at /mnt/f2fs."
    say "Writing 8 files of 8 MiB that lie beyond 1.5 GiB, so that the shrink has to move them ..."
    place_files_above_end "$TARGET_BLOCKS"
    say "Done; their md5sums are kept for later."
    say ""
    show qorin-f2fs-online lock-status
    show qorin-f2fs-online inspect /mnt/f2fs "$P2"
    cp "$R/last.out" "$R/inspect-before"
    B=$(sed -n 's/^blocks=//p' "$R/inspect-before")
    S=$(sed -n 's/^section_blocks=//p' "$R/inspect-before")
    U=$(sed -n 's/^uuid=//p' "$R/inspect-before")
    show qorin-f2fs-online probe /mnt/f2fs "$P2"
    # the new partition 2 of the prepared table, in 4096-byte blocks and whole sections
    T0=$(( NEW_P2_SECTORS * 512 / 4096 / S * S ))
    disk_bytes=$(blockdev --getsize64 "$MAIN")
    tail_offset=$((disk_bytes - TAIL_BYTES))
    say ""
    say "The partition-table images (head: LBA 0-33; tail: the last 33 LBAs), old and new:"
    say "# mkdir $wd && cp old-first old-last new-first new-last $wd/"
    mkdir "$wd" && cp /lab/gpt/old-first /lab/gpt/old-last /lab/gpt/new-first /lab/gpt/new-last "$wd/"
    show ls -l "$wd"
    say ""
    t0=$(uptime_now)
    show qorin-f2fs-online start /mnt/f2fs "$P2" "$B" "$T0" "$MAIN" "$tail_offset" \
        "$disk_bytes" "$U" "$wd"
    say "Polling $wd/status until lock-status prints busy=0:"
    while :; do
        cur=$(tr '\n' ' ' < "$wd/status" 2>/dev/null)
        if [ -n "$cur" ] && [ "$cur" != "$prev" ]; then
            now=$(uptime_now)
            say "  $(awk -v a="$t0" -v b="$now" 'BEGIN { printf "%5.2f s", b - a }')  $cur"
            echo "$cur" >> "$R/polled"
            prev=$cur
        fi
        [ "$(qorin-f2fs-online lock-status)" = busy=0 ] && break
        i=$((i + 1)); [ $i -gt 3000 ] && { say "(gave up after 150 s)"; break; }
        sleep 0.05
    done
    cur=$(tr '\n' ' ' < "$wd/status" 2>/dev/null)
    [ "$cur" != "$prev" ] && say "         $cur"
    grep -q committing "$R/polled" 2>/dev/null \
        || say "  (the phase \"committing\", two flushed writes, passed between two polls)"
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
