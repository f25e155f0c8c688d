# Guest halves of the power-cut scenarios at the worker's own steps (busybox ash).
# Boot group cutN runs one worker road on disk cN and resets the machine at once
# (sysrq b: no sync, the page cache is lost) while the worker is held by labhelper
# trace at the N-th point of the cut table; the results written just before. Group
# cutresume then boots on all those disks: a fresh boot, the kernel's view of each,
# the same start again, followed to its end.

# The points: /lab/tables/cuts.table (name, event, and the host's verdict).
CUT_TABLE=/lab/tables/cuts.table
cut_points() { grep -v '^#' "$CUT_TABLE" | awk 'NF { print $1, $2 }'; }

# cut_power: what the hook runs at the cut point: keep the results, then reset
# without syncing (only the results disk is flushed, by its own descriptor)
cut_power() {
    dmesg > /results/dmesg.txt
    echo finished > /results/complete
    tar -cf - -C /results . | dd of="$1" bs=65536 conv=fsync 2>/dev/null
    echo 1 > /proc/sys/kernel/sysrq
    echo b > /proc/sysrq-trigger
}

# cut_hook EVENT: HOOK, the script that labhelper trace runs at each stop of the
# worker (LAB_TRACE_STOPS): at EVENT it cuts the power
cut_hook() {
    HOOK=/tmp/cut-hook.sh
    cat > "$HOOK" <<EOF
. /lab/lib.sh
. /lab/cuts.sh
[ "\$2" = "$1" ] || exit 0
cut_power $DISK_results
EOF
    export LAB_TRACE_STOPS=${1%#*}
}

# cut_disk N: MAIN, P2 of disk cN
cut_disk() {
    eval "MAIN=\$DISK_c$1"
    P2=${MAIN}2
}

cut_run() { # N EVENT
    local n=$1 event=$2
    cut_disk "$n"
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    keep_files
    sync
    md5s before
    workdir cut
    cut_hook "$event"
    road_run road "$HOOK"
    gerr "the power was not cut at $event"
}

resume_run() { # N
    cut_disk "$1"
    fact p2.size "$(dev_bytes "$P2")"
    regions boot
    sbsnap boot "$P2"
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    md5s boot
    workdir resume
    road_run resume -
    md5s after
    must umount /mnt/f2fs
}

# One group and one scenario per point, defined here from the list.
cut_n=0
while read -r cut_name cut_event; do
    cut_n=$((cut_n + 1))
    cut_fn=$(echo "$cut_name" | tr - _)
    eval "setup_cut$cut_n() { :; }; teardown_cut$cut_n() { :; }
g_cut_$cut_fn() { cut_run $cut_n '$cut_event'; }
g_resume_$cut_fn() { resume_run $cut_n; }"
done <<EOF
$(cut_points)
EOF
setup_cutresume() { :; }
teardown_cutresume() { :; }
