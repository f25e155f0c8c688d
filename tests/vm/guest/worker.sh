# Guest halves of the worker scenarios (busybox ash): "start" refusals, detached
# workers followed to their end, and the second boot under the new partition table.
# Each g_NAME runs in a subshell with R=/results/NAME; tests/vm/checks-worker.sh
# holds the host halves. Facts (P2_BLOCKS, TAIL_OFFSET, ...) come from /lab/facts.sh,
# the four GPT images of the lab's table change from /lab/gpt/.
# The nine operands of a start that the lab's figures make valid, as D1..D9.
start_defaults() { # WORK_DIR
    D1=/mnt/f2fs D2=$P2 D3=$P2_BLOCKS D4=$TARGET_BLOCKS D5=$MAIN D6=$TAIL_OFFSET
    D7=$DISK_BYTES D8=$P2_UUID D9=$1
}

# refuse ID ARG...: a tool run (normally "start ...") that must be refused before
# anything changes: its results with statfs figures and superblock snapshots of the
# lab's filesystem around it (measured), the disk's GPT regions and lock-status
# afterwards, and the names in the worker directory (the last argument) afterwards.
# Bounded by a timeout, so that a start that hangs shows as a wrong status.
refuse() {
    local id=$1 wd=; shift
    [ $# -gt 1 ] && eval "wd=\${$#}"
    measured "$id" /mnt/f2fs "$P2" timeout 20 $TOOL "$@"
    regions "$id"
    tool "$id.lock" lock-status
    [ -n "$wd" ] && [ -d "$wd" ] && ls -A "$wd" > "$R/$id.dir"
}

# start_rows: refuse ID start ... for each row "ID MOUNT BLOCKDEV EXPECTED TARGET DISK
# TAIL_OFFSET DISK_BYTES UUID WORK_DIR" on standard input; "=" stands for the
# operand in D1..D9, "-" for an empty operand, "_X" for X after a blank; a row
# "ID ! WORD..." runs start with those words alone.
start_rows() {
    local id rest v n
    while read -r id rest; do
        case $id in ''|'#'*) continue ;; esac
        set -f
        # shellcheck disable=SC2086
        set -- $rest
        set +f
        if [ "${1:-}" = "!" ]; then
            shift
            refuse "$id" start "$@"
            continue
        fi
        [ $# = 9 ] || { gerr "$id: $# operands, not 9"; continue; }
        n=1
        for v in "$@"; do
            case $v in
                =) eval "v=\$D$n" ;;
                -) v= ;;
                _*) v=" ${v#_}" ;;
            esac
            set -- "$@" "$v"
            n=$((n + 1))
        done
        shift 9
        refuse "$id" start "$@"
    done
}
# start_table STEP: start_rows on the rows of STEP in the lab's table of refusals,
# with the guest's figures filled in
start_table() {
    local rows
    rows=$(awk -v s="$1" '$1 == s { sub(/^[^ ]+ +/, ""); sub(/ *\|.*$/, ""); print }' \
        /lab/tables/start-refusals.table)
    [ -n "$rows" ] || { gerr "no rows of $1 in the table of refusals"; return; }
    eval "cat <<EOF
$rows
EOF" | start_rows
}
# ---- group "worker": one boot on a fresh disk; every refusal, then the workers

setup_worker() {
    devnames
    fact main-disk "$MAIN"
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    mount_f2fs "$P1" /mnt/other
    mount_f2fs "$DISK_sbm" /mnt/sbm
    must dd if=/dev/zero of=/mnt/f2fs/regular.img bs=1M count=1 2>/dev/null
    sync
}

teardown_worker() {
    must umount /mnt/sbm
    must umount /mnt/other
    ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs
}

# Operands that "start" refuses before it takes the lock.
g_start_values() {
    local U=$P2_UUID
    workdir lab; start_defaults "$WD"
    mkdir -p /tmp/x "$WD_PREFIX"nest/sub
    cp /lab/gpt/* /tmp/x/
    cp /lab/gpt/* "$WD_PREFIX"nest/sub/
    cd /dev    # so that the relative and the dotted work directories name a real one
    start_table start-values
}

# The online lock: created by lock-status, held by another process, a symbolic link.
g_start_lock() {
    local holder
    workdir lab; start_defaults "$WD"
    rm -f "$LOCK"
    tool fresh lock-status
    stat -c '%a %h %s %F' "$LOCK" > "$R/fresh.stat"
    labhelper holdlock "$LOCK" > "$R/holder.out" 2>&1 &
    holder=$!
    wait_for_line "$R/holder.out" held 20 || gerr "labhelper did not take the lock"
    tool held lock-status
    start_table start-lock.held
    kill "$holder"
    wait "$holder"
    tool released lock-status
    rm -f "$LOCK"
    ln -s /tmp/lock-target "$LOCK"
    tool link lock-status
    start_table start-lock.link
    [ -e /tmp/lock-target ] && fact link-target-created yes
    rm -f "$LOCK"
    tool after lock-status
}

g_start_directory() {
    workdir lab
    ln -s "$WD" "${WD_PREFIX}link"
    : > "${WD_PREFIX}file"
    start_defaults "$WD"
    start_table start-directory
}

# Image sets that "start" must refuse, each in its own directory img-NAME.
g_start_images() {
    local f d
    for f in old-first old-last new-first new-last; do
        workdir "img-missing-$f"; rm "$WD/$f"
    done
    workdir img-longer-new-last;  head -c 512 /dev/zero >> "$WD/new-last"
    workdir img-longer-tails;     head -c 512 /dev/zero >> "$WD/new-last"
                                  head -c 512 /dev/zero >> "$WD/old-last"
    workdir img-shorter-new-first; truncate -s $((HEAD_BYTES - 512)) "$WD/new-first"
    workdir img-fifo-old-first;   rm "$WD/old-first"; mkfifo "$WD/old-first"
    workdir img-fifo-new-last;    rm "$WD/new-last"; mkfifo "$WD/new-last"
    workdir img-symlink-old-last; mv "$WD/old-last" /tmp/old-last; ln -s /tmp/old-last "$WD/old-last"
    workdir img-dir-new-first;    rm "$WD/new-first"; mkdir "$WD/new-first"
    workdir img-empty-tails;      : > "$WD/old-last"; : > "$WD/new-last"
    workdir img-odd-heads;        truncate -s 1000 "$WD/old-first" "$WD/new-first"
    workdir img-big-heads;        truncate -s 2097664 "$WD/old-first" "$WD/new-first"
    # The largest and smallest images the loader accepts: what follows LBA 33 on the
    # disk is zeros, so old-first padded with zeros still matches the disk. A wrong
    # UUID then stops the start one step later, at the state check.
    workdir img-max-heads;        truncate -s 2097152 "$WD/old-first" "$WD/new-first"
    workdir img-min-heads;        truncate -s 512 "$WD/old-first" "$WD/new-first"
    workdir lab
    start_defaults "$WD"
    d=$WD_PREFIX
    start_table start-images
}

# MOUNT, BLOCKDEV and DISK that do not belong together, and targets the filesystem
# cannot take.
g_start_identity() {
    workdir lab; start_defaults "$WD"
    fact "odirect:/mnt/f2fs/regular.img" "$(labhelper odirect /mnt/f2fs/regular.img | sed 's/errno=//')"
    truncate -s "$DISK_BYTES" /tmp/disk.img
    start_table start-identity
    must mount -o remount,ro /mnt/f2fs
    grep ' /mnt/f2fs ' /proc/mounts > "$R/ro-mount"
    start_table start-identity.read-only
    must mount -o remount,rw /mnt/f2fs
    mkdir -p /mnt/robind
    must mount -o bind /mnt/f2fs /mnt/robind
    must mount -o remount,bind,ro /mnt/robind
    grep ' /mnt/robind ' /proc/mounts > "$R/bind-mount"
    start_table start-identity.bind
    must umount /mnt/robind
}

# Disks and filesystems that are not in the state the operands describe.
g_start_stale_state() {
    local U=$P2_UUID W upper d=$WD_PREFIX
    case $U in *0) W=${U%?}1 ;; *) W=${U%?}0 ;; esac
    upper=$(echo "$U" | tr a-f A-F)
    fact uuid-upper "$upper"
    # images that match neither what the head (or the tail) of the disk holds
    workdir stale-head
    printf '\001' | dd of="$WD/old-first" bs=1 seek=1100 conv=notrunc 2>/dev/null
    printf '\001' | dd of="$WD/new-first" bs=1 seek=1100 conv=notrunc 2>/dev/null
    workdir stale-tail
    printf '\001' | dd of="$WD/old-last" bs=1 seek=100 conv=notrunc 2>/dev/null
    printf '\001' | dd of="$WD/new-last" bs=1 seek=100 conv=notrunc 2>/dev/null
    workdir lab; start_defaults "$WD"
    start_table start-stale-state
}

# The filesystem still at EXPECTED_BLOCKS, but the disk or the space in use do not
# allow a shrink.
g_start_target() {
    local used low need
    workdir lab; start_defaults "$WD"
    put_region tail new
    start_table start-target.tail
    put_region tail old; regions tail-new.restored
    put_region head new
    start_table start-target.head
    put_region tail new
    start_table start-target.both
    put_region head old; put_region tail old; regions both-new.restored
    # the largest section multiple that the 1 GiB rule refuses
    used=$(used_bytes /mnt/f2fs)
    low=$(( (used + GiB) / 4096 / P2_SECTION * P2_SECTION ))
    fact low "$low"
    start_table start-target.low
    # the lab's own target, with space taken by a preallocated file
    need=$(( TARGET_BLOCKS * 4096 - GiB - used + 64 * 1048576 ))
    must fallocate -l "$need" /mnt/f2fs/reserve
    sync
    start_table start-target.headroom
    must rm /mnt/f2fs/reserve
    sync
}

# A worker whose resize the kernel refuses: checkpoint=disable.
g_worker_unchanged() {
    must umount /mnt/f2fs
    mount_f2fs "$P2" /mnt/f2fs checkpoint=disable,nodiscard
    grep ' /mnt/f2fs ' /proc/mounts > "$R/mount"
    workdir unchanged; start_defaults "$WD"
    tool lock-before lock-status
    worker_run worker - start "$D1" "$D2" "$D3" "$D4" "$D5" "$D6" "$D7" "$D8" "$D9"
    must umount /mnt/f2fs
    mount_f2fs "$P2" /mnt/f2fs nodiscard
}

# Workers that cannot open their log: they end at once, without a status.
g_worker_log_refused() {
    local kind
    for kind in fifo directory symlink; do
        workdir "log-$kind"
        case $kind in
            fifo) mkfifo "$WD/worker.log" ;;
            directory) mkdir "$WD/worker.log" ;;
            symlink) ln -s /tmp/log-target "$WD/worker.log" ;;
        esac
        start_defaults "$WD"
        WATCH_LIMIT=20 worker_run "$kind" - start "$D1" "$D2" "$D3" "$D4" "$D5" "$D6" "$D7" "$D8" "$D9"
    done
    [ -e /tmp/log-target ] && fact log-target-created yes
}

# The whole road as a caller drives it, with the operands taken from inspect.
g_worker_road() {
    local B S U T0 disk_bytes tail_offset hook=/tmp/road-hook.sh
    place_files_above_end "$TARGET_BLOCKS"
    road_figures "$P2"
    workdir road
    # a symbolic link where the status is prepared must not be written through
    echo victim > /tmp/victim
    ln -s /tmp/victim "$WD/status.new"
    set -- start /mnt/f2fs "$P2" "$B" "$T0" "$MAIN" "$tail_offset" "$disk_bytes" "$U" "$WD"
    # Runs while the worker is held right after its first status write: the lock
    # must be busy, a second start refused, and the worker's process as designed.
    cat > "$hook" <<EOF
. /lab/lib.sh
R=$R
[ "\$2" = 1 ] || exit 0
tool held-lock lock-status
tool held-start $*
for f in /proc/\$1/fd/*; do echo "\${f##*/} \$(readlink "\$f")"; done > "\$R/worker.fds"
awk '{ print \$6 }' /proc/\$1/stat > "\$R/worker.sid"
sed -n 's/^SigIgn:[[:space:]]*//p' /proc/\$1/status > "\$R/worker.sigign"
exit 0
EOF
    worker_run road "$hook" "$@"
    cp /tmp/victim "$R/victim"
    extents_and_sums_after
    measured inspect-after /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    must umount /mnt/f2fs
}

# ---- group "newtable": a second boot on the disk that worker-road left, so that the
# kernel reads the new partition table

setup_newtable() {
    devnames
    fact main-disk "$MAIN"
    mount_f2fs "$P2" /mnt/f2fs nodiscard
}
teardown_newtable() { ! grep -q ' /mnt/f2fs ' /proc/mounts || must umount /mnt/f2fs; }

g_new_table() {
    fact p1.size "$(dev_bytes "$P1")"
    fact p2.size "$(dev_bytes "$P2")"
    grep ' /mnt/f2fs ' /proc/mounts > "$R/mount"
    md5s reboot
    measured inspect /mnt/f2fs "$P2" $TOOL inspect /mnt/f2fs "$P2"
    regions table
}

# The same start again: the filesystem is at TARGET_BLOCKS and the disk holds the new
# images, so the worker only commits. An old status file and a hard link where the
# status is prepared are in the directory beforehand.
g_worker_recommit() {
    workdir again; start_defaults "$WD"
    printf 'phase=recovery\nerrno=5\npid=1\nleft over from an earlier run\n' > "$WD/status"
    echo victim > /dev/qorin-victim
    ln /dev/qorin-victim "$WD/status.new"
    tool lock-before lock-status
    worker_run again - start "$D1" "$D2" "$D3" "$D4" "$D5" "$D6" "$D7" "$D8" "$D9"
    cp /dev/qorin-victim "$R/victim"
    stat -c %h /dev/qorin-victim > "$R/victim.links"
    md5s after
}
