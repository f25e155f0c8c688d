# Host halves of the worker scenarios (tests/vm/guest/worker.sh), sourced by
# tests/vm/checks.sh. The figures come from facts.sh, the GPT images made by mkdisks
# and what the guest measured around each run; the exact status history of each
# worker comes from "labhelper trace".
# shellcheck shell=bash

SCENARIOS+=(
    start-values:worker
    start-lock:worker
    start-directory:worker
    start-images:worker
    start-identity:worker
    start-stale-state:worker
    start-target:worker
    worker-unchanged:worker
    worker-log-refused:worker
    worker-road:worker
    new-table:newtable
    worker-recommit:newtable
)
SCENARIO_NEEDS[new-table]=worker-road
SCENARIO_NEEDS[worker-recommit]=worker-road
in_selection core worker-unchanged worker-road new-table worker-recommit
GROUP_DISKS_worker="main=main.img data=data.img sbm=sbm.img results="
GROUP_DISKS_newtable="main=@worker results="
GROUP_TIMEOUT_worker=300
GROUP_TIMEOUT_newtable=300
# After which scenario the disk of a group holds the new partition table ("always":
# from the start); the table and partition 2 are checked accordingly after the boot.
GROUP_NEW_TABLE_worker=worker-road
GROUP_NEW_TABLE_newtable=always

# refusals: for each row "ID STAGE ERRNO [LOCK [HEAD TAIL]]" on standard input: the run
# ID ended with exactly that failure line and changed nothing: superblocks and bytes
# in use as before, the disk's regions HEAD and TAIL (default old and old), lock-status
# afterwards LOCK (default busy=0; "link": refused because of the symbolic link at the
# lock path), and no status or log of a worker in the worker directory.
refusals() {
    local id stage err lock head tail extra
    while read -r id stage err lock head tail; do
        [[ -z $id || $id == \#* ]] && continue
        expect_failure "$id" "$stage" "$err"
        sb_of "$id.pre" P2; sb_of "$id.post" P2
        used "$id" stable > /dev/null
        regions_are "$id" "${head:-old}" "${tail:-old}"
        case ${lock:-busy=0} in
            link) expect_failure "$id.lock" worker-lock-status 40 ;;
            *) expect_run "$id.lock" 0 "${lock:-busy=0}" "" ;;
        esac
        if [[ -f $SR/$id.dir ]]; then
            extra=$(grep -xE 'status|status\.new|worker\.log' "$SR/$id.dir" | tr '\n' ' ')
            [[ -z $extra ]] || bad "$id: the worker directory holds $extra"
        fi
    done
}

# The table of start's refusals, shared with the guest: every row must have its
# step, id, operands and a verdict of a stage and an errno, once per scenario.
START_TABLE=$VM_DIR/tables/start-refusals.table
while read -r start_step start_id start_rest; do
    [[ $start_rest == *'|'* && -n $(awk '{ print $2 }' <<< "${start_rest#*|}") ]] \
        || die "tables/start-refusals.table: the row '$start_id' of $start_step has no whole verdict"
done < <(grep -v '^#' "$START_TABLE" | awk NF)
dups=$(grep -v '^#' "$START_TABLE" | awk 'NF { split($1, s, "."); print s[1], $2 }' | sort | uniq -d)
[[ -z $dups ]] || die "tables/start-refusals.table: ids given twice: $dups"
unset start_step start_id start_rest dups
# start_verdicts SCENARIO: "ID STAGE ERRNO [LOCK [HEAD TAIL]]" of each of its rows,
# with the host's figures filled in
start_verdicts() {
    local rows
    rows=$(awk -v s="$1" '{ split($1, p, ".") } p[1] == s { v = $0; sub(/^.*\| */, "", v); print $2, v }' \
        "$START_TABLE")
    [[ -n $rows ]] || { bad "lab: no rows of $1 in the table of refusals"; return; }
    eval "cat <<EOF
$rows
EOF"
}

images_listed() {
    local f
    for f in old-first old-last new-first new-last; do
        echo "$f 644 1 $(stat -c %s "$DISKS/gpt/$f") regular file"
    done
}
status_listed() { # PHASE ERRNO PID: the status file's entry
    local text; text=$(printf 'phase=%s\nerrno=%s\npid=%s\n' "$@")
    echo "status 600 1 $((${#text} + 1)) regular file"
}

# ---- group "worker"

check_start_values() {
    start_verdicts start-values | refusals
}

check_start_lock() {
    expect_run fresh 0 busy=0 ""
    case $(cat "$SR/fresh.stat" 2>/dev/null) in
        "600 1 0 regular empty file") ;;
        *) bad "lock file made by lock-status: $(cat "$SR/fresh.stat" 2>&1), expected mode 600, empty" ;;
    esac
    expect_run held 0 busy=1 ""
    expect_run released 0 busy=0 ""
    expect_failure link worker-lock-status 40
    expect_run after 0 busy=0 ""
    start_verdicts start-lock | refusals
    [[ -z $(fact link-target-created) ]] || bad "a file was created behind the symbolic link at the lock path"
}

check_start_directory() {
    start_verdicts start-directory | refusals
}

check_start_images() {
    start_verdicts start-images | refusals
}

check_start_identity() {
    local e
    # how the kernel answers an O_DIRECT open of a file on F2FS, measured alone
    e=$(fact "odirect:/mnt/f2fs/regular.img")
    [[ -n $e ]] || bad "lab: no O_DIRECT measurement for the F2FS file"
    grep -q ' ro[, ]' "$SR/ro-mount" 2>/dev/null || bad "lab: remount did not make /mnt/f2fs read-only"
    grep -q ' ro[, ]' "$SR/bind-mount" 2>/dev/null || bad "lab: bind mount is not read-only"
    start_verdicts start-identity | refusals
}

check_start_stale_state() {
    [[ $(fact uuid-upper) != "$P2_UUID" ]] || bad "lab: the UUID has no letter to write in upper case"
    start_verdicts start-stale-state | refusals
}

check_start_target() {
    local low u
    start_verdicts start-target | refusals
    regions_are tail-new.restored old old
    regions_are both-new.restored old old
    low=$(fact low); u=$(used target-low)
    if ! (( low * 4096 <= u + 1073741824 && (low + P2_SECTION) * 4096 > u + 1073741824 &&
            low % P2_SECTION == 0 )); then
        bad "lab: target $low is not the tightest refusal for $u bytes in use"
    fi
    u=$(used no-headroom)
    (( u + 1073741824 >= TARGET_BLOCKS * 4096 )) \
        || bad "lab: $u bytes in use leave the target enough headroom"
}

check_worker_unchanged() {
    grep -q 'checkpoint=disable' "$SR/mount" 2>/dev/null \
        || bad "lab: filesystem not mounted with checkpoint=disable"
    expect_run lock-before 0 busy=0 ""
    expect_worker worker 1 shrinking:0 unchanged:22
    expect_calls worker "status shrinking" "syncfs mount" "checkpoint dev" "ioctl mount $RESIZE_REQUEST" "status unchanged"
    expect_files worker "$(images_listed)" "$(status_listed unchanged 22 "$WORKER_PID")" \
        "worker.log 600 1 0 regular empty file"
    sb_of worker.pre P2; sb_of worker.post P2
    regions_are worker old old
    grep -q 'Checkpoint should be enabled' "$BOOT_RESULTS/dmesg.txt" \
        || bad "kernel log lacks 'Checkpoint should be enabled'"
}

check_worker_log_refused() {
    local kind log
    for kind in fifo directory symlink; do
        expect_worker "$kind" 1
        expect_calls "$kind"   # it touched nothing
        case $kind in
            fifo) log="worker.log 644 1 0 fifo" ;;
            directory) log="worker.log 755 2 40 directory" ;;
            symlink) log="worker.log 777 1 15 symbolic link" ;;
        esac
        expect_files "$kind" "$(images_listed)" "$log"
        sb_of "$kind.pre" P2; sb_of "$kind.post" P2
        regions_are "$kind" old old
    done
    [[ -z $(fact log-target-created) ]] || bad "the worker created the file behind the symbolic log"
}

check_worker_road() {
    local B=$P2_BLOCKS S=$P2_SECTION T=$TARGET_BLOCKS disk w u end_byte=$((TARGET_BLOCKS * 4096))
    disk=$(setup_fact main-disk)
    expect_road_figures p2_report "${disk}2" "$B" "$P2_UUID" /dev/qorin-online-road
    expect_worker road 0 shrinking:0 committing:0 complete:0
    w=$WORKER_PID
    local calls
    mapfile -t calls < <(commit_calls)
    expect_calls road "status shrinking" "syncfs mount" "checkpoint dev" "ioctl mount $RESIZE_REQUEST" "${calls[@]}"
    expect_files road "$(images_listed)" "$(status_listed complete 0 "$w")" \
        "worker.log 600 1 0 regular empty file"
    [[ $(cat "$SR/victim" 2>/dev/null) == victim ]] \
        || bad "the file behind the symbolic link status.new was written: $(cat "$SR/victim" 2>&1)"
    # while the worker was held after writing "shrinking"
    expect_run held-lock 0 busy=1 ""
    expect_failure held-start worker-lock 11
    [[ $(cat "$SR/worker.sid" 2>/dev/null) == "$w" ]] \
        || bad "the worker is not a session leader (session $(cat "$SR/worker.sid" 2>&1))"
    u=$(cat "$SR/worker.sigign" 2>/dev/null)
    (( (0x${u:-0} & 0x1001) == 0x1001 )) || bad "the worker does not ignore SIGHUP and SIGPIPE (SigIgn $u)"
    local fds want
    fds=$(awk '$1 <= 2 { print }' "$SR/worker.fds" 2>/dev/null | sort)
    want="0 /dev/null
1 /dev/qorin-online-road/worker.log
2 /dev/qorin-online-road/worker.log"
    [[ $fds == "$want" ]] || bad "worker's standard descriptors: $(tr '\n' ' ' <<< "$fds")"
    fds=$(awk '$1 > 2 { print $2 }' "$SR/worker.fds" 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')
    want=$(printf '%s\n' /dev/qorin-f2fs-online.lock /mnt/f2fs "${disk}2" "$disk" | LC_ALL=C sort | tr '\n' ' ')
    [[ $fds == "$want" ]] || bad "worker's other descriptors: $fds, expected $want"
    # the shrink
    sb_of road.pre P2
    expect_sb "$SR/road.post.sb" "$T" "$S" "$P2_UUID" 0 "after the worker"
    regions_are road new new
    expect_files_moved "$end_byte" worker
    # the kernel still sees the old partition until the next boot
    expect_run inspect-after 0 "$(report "$T" "$S" $((P2_SECTORS * 512)) \
        "$(used inspect-after stable)" "$P2_UUID")" ""
}

# ---- group "newtable"

check_new_table() {
    [[ $(fact p2.size) == $((NEW_P2_SECTORS * 512)) ]] \
        || bad "partition 2 is $(fact p2.size) bytes under the new table, expected $((NEW_P2_SECTORS * 512))"
    [[ $(fact p1.size) == $((P1_SECTORS * 512)) ]] || bad "partition 1 is $(fact p1.size) bytes"
    grep -q ' /mnt/f2fs f2fs ' "$SR/mount" 2>/dev/null || bad "the shrunk filesystem is not mounted"
    cmp -s "$DISKS/data.md5" "$SR/reboot.md5" \
        || bad "file checksums after the reboot: $(show "$(cat "$DISKS/data.md5")
" "$SR/reboot.md5")"
    expect_run inspect 0 "$(report "$TARGET_BLOCKS" "$P2_SECTION" $((NEW_P2_SECTORS * 512)) \
        "$(used inspect stable)" "$P2_UUID")" ""
    expect_sb "$SR/inspect.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "after the reboot"
    regions_are table new new
}

check_worker_recommit() {
    expect_run lock-before 0 busy=0 ""
    POLL_BEFORE="phase=recovery errno=5 pid=1 left over from an earlier run " \
        expect_worker again 0 committing:0 complete:0
    local calls
    mapfile -t calls < <(commit_calls)
    expect_calls again "${calls[@]}"
    expect_files again "$(images_listed)" "$(status_listed complete 0 "$WORKER_PID")" \
        "worker.log 600 1 0 regular empty file"
    [[ $(cat "$SR/victim" 2>/dev/null) == victim ]] \
        || bad "the file hard-linked as status.new was written: $(cat "$SR/victim" 2>&1)"
    [[ $(cat "$SR/victim.links" 2>/dev/null) == 1 ]] \
        || bad "status.new still links to the other file ($(cat "$SR/victim.links" 2>&1) links)"
    expect_sb "$SR/again.pre.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "before the second start"
    expect_sb "$SR/again.post.sb" "$TARGET_BLOCKS" "$P2_SECTION" "$P2_UUID" 0 "after the second start"
    regions_are again new new
    cmp -s "$DISKS/data.md5" "$SR/after.md5" || bad "file checksums after the second start"
}
