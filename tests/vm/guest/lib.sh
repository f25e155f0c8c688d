# Guest-side helpers of the VM lab (busybox ash). Results go under /results/NAME/:
#   ID.cmd ID.out ID.err ID.rc   one tool invocation: arguments, stdout, stderr, status
#   ID.sb                        8192 bytes read with O_DIRECT from a device at offset 0
#   facts                        KEY=VALUE lines measured in the guest
#   guest-errors                 anything that went wrong in the guest's own steps
TOOL=/bin/qorin-f2fs-online
KARG_SCENARIOS=
KARG_GROUP=
KARG_DISKS=0

gerr() { echo "$*" >> "$R/guest-errors"; echo "@@LAB guest-error $*"; }
must() { "$@" || gerr "failed (status $?): $*"; }
fact() { echo "$1=$2" >> "$R/facts"; }

# used_bytes MOUNT: f_frsize * (f_blocks - f_bfree) as statfs reports them
used_bytes() {
    set -- $(stat -f -c '%S %b %f' "$1")
    echo $(($1 * ($2 - $3)))
}
# dev_bytes DEV: the size of a block device from sysfs (by its number, so that
# /dev/mapper names work too)
dev_bytes() {
    local n
    n=$(stat -L -c '%t %T' "$1") || { echo 0; return; }
    set -- $n
    echo $(($(cat "/sys/dev/block/$((0x$1)):$((0x$2))/size") * 512))
}

# sbsnap ID DEV: the first 8192 bytes of DEV, read past the page cache; of $P2 they
# are read from SB_UNDER at sector SB_UNDER_SKIP instead when that is set (the
# medium under a mapping that may fail or lie)
sbsnap() {
    local src=$2 skip=0
    if [ -n "${SB_UNDER:-}" ] && [ "$2" = "$P2" ]; then
        src=$SB_UNDER skip=$SB_UNDER_SKIP
        # the medium is written through the mapping, past this device's own cache
        blockdev --flushbufs "$src" || gerr "cannot drop the cache of $src"
    fi
    if [ "$skip" = 0 ]; then   # in 4096-byte pieces, which devices of 4096-byte sectors need
        dd if="$src" of="$R/$1.sb" bs=4096 count=2 iflag=direct 2>/dev/null
    else
        dd if="$src" of="$R/$1.sb" bs=512 skip="$skip" count=16 iflag=direct 2>/dev/null
    fi || gerr "superblock snapshot $1 of $2 failed"
}

# run ID PROG ARGS...: run a program, keep its stdout, stderr and exit status
run() {
    local id=$1; shift
    echo "$*" > "$R/$id.cmd"
    "$@" > "$R/$id.out" 2> "$R/$id.err" < /dev/null
    echo $? > "$R/$id.rc"
}
# tool ID ARGS...: run the tool
tool() { local id=$1; shift; run "$id" "$TOOL" "$@"; }

# measured ID MOUNT DEV CMD...: run CMD with the statfs figures of MOUNT taken just
# before and after (facts ID.used_before, ID.used_after), the size of DEV
# (ID.mapped) and superblock snapshots of DEV before and after (ID.pre, ID.post).
measured() {
    local id=$1 mnt=$2 dev=$3; shift 3
    fact "$id.mapped" "$(dev_bytes "$dev")"
    sbsnap "$id.pre" "$dev"
    fact "$id.used_before" "$(used_bytes "$mnt")"
    run "$id" "$@"
    fact "$id.used_after" "$(used_bytes "$mnt")"
    sbsnap "$id.post" "$dev"
}

# wait_for_line FILE LINE SECONDS: until FILE holds LINE (status 0) or time is up (1)
wait_for_line() {
    local i=0
    while ! grep -qxF "$2" "$1" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt $(($3 * 20)) ] && return 1
        sleep 0.05
    done
}

# ---- helpers that many groups share

GiB=1073741824

# least_target MOUNT SECTION_BLOCKS: the least whole-section target that leaves more
# than 1 GiB above the bytes in use
least_target() {
    local used
    used=$(used_bytes "$1")
    echo $((((used + GiB) / 4096 / $2 + 1) * $2))
}

devnames() {
    MAIN=$DISK_main
    P1=${MAIN}1
    P2=${MAIN}2
}

mount_f2fs() { # DEV DIR [OPTIONS]
    mkdir -p "$2"
    if [ -n "${3:-}" ]; then
        must mount -t f2fs -o "$3" "$1" "$2"
    else
        must mount -t f2fs "$1" "$2"
    fi
}

# the name the lab gives partitions: characters outside the Basic Multilingual
# Plane (UTF-16 surrogate pairs in the table) and one with an accent
WIDE_NAME='lab🗄𐍈déjà'

wait_block_nodes() { # DEV...: until the devices' nodes are there
    local d i
    for d in "$@"; do
        i=0
        while [ ! -b "$d" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        [ -b "$d" ] || gerr "no $d"
    done
}
dm_map() { # NAME TABLE: a device-mapper mapping, made through the kernel's own interface
    labhelper dm create "$1" "$2" > "$R/dm-$1.out" 2>&1 || gerr "cannot map $1: $(cat "$R/dm-$1.out")"
}
# crypt4k_map NAME DEV: /dev/mapper/NAME, a dm-crypt mapping of all of DEV in sectors
# of 4096 bytes, as LUKS2 makes it where the device allows
LAB_CRYPT_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f
crypt4k_map() {
    dm_map "$1" "0 $(dev_sectors "$2") crypt aes-xts-plain64 $LAB_CRYPT_KEY 0 $2 0 1 sector_size:4096"
    wait_block_nodes "/dev/mapper/$1"
}
dm_unmap() { labhelper dm remove "$1" 2>/dev/null; :; }
fsck_dev() { # ID DEV: fsck.f2fs -f on the unmounted DEV (ID.fsck, ID.fsck.rc)
    fsck.f2fs -f "$2" > "$R/$1.fsck" 2>&1
    echo $? > "$R/$1.fsck.rc"
}
dev_sectors() { cat "/sys/class/block/${1##*/}/size"; }

md5s() { (cd /mnt/f2fs && md5sum keep*) > "$R/$1.md5"; }

# keep_files: the 8 data files keep0..keep7 on /mnt/f2fs, 8 MiB each of the disk
# "data" (their checksums: data.md5 of mkdisks)
keep_files() {
    local i
    for i in 0 1 2 3 4 5 6 7; do
        must dd if="$DISK_data" of=/mnt/f2fs/keep$i bs=1M skip=$((i * 8)) count=8 \
            conv=fsync 2>/dev/null
    done
}

# place_files_above_end TARGET_BLOCKS: on the filesystem mounted at /mnt/f2fs, fill
# until the write position is past the new end, so that the 8 data files written
# next lie above it and a shrink to TARGET_BLOCKS has to move them; then delete the
# fill. Leaves fact fill-files, extents.before and before.md5 in $R.
place_files_above_end() {
    local T0=$1 i end
    i=0
    while [ $i -lt 80 ]; do
        must dd if=/dev/zero of=/mnt/f2fs/fill$i bs=1M count=32 conv=fsync 2>/dev/null
        set -- $(labhelper extents /mnt/f2fs/fill$i)
        end=${3#end=}
        i=$((i + 1))
        [ "$end" -gt $((T0 * 4096 + 16 * 1048576)) ] && break
    done
    fact fill-files "$i"
    keep_files
    sync
    for i in 0 1 2 3 4 5 6 7; do labhelper extents /mnt/f2fs/keep$i >> "$R/extents.before"; done
    must rm /mnt/f2fs/fill*
    sync
    md5s before
}

# extents_and_sums_after: where the data files lie now, and their checksums read back
# from the device (after.md5), after a remount (remount.md5); /mnt/f2fs is unmounted
# at the end.
extents_and_sums_after() {
    local i
    for i in 0 1 2 3 4 5 6 7; do labhelper extents /mnt/f2fs/keep$i >> "$R/extents.after"; done
    sync
    echo 3 > /proc/sys/vm/drop_caches
    md5s after
    must umount /mnt/f2fs
    mount_f2fs "$P2" /mnt/f2fs nodiscard
    md5s remount
}

LOCK=/dev/qorin-f2fs-online.lock
WD_PREFIX=/dev/qorin-online-

# workdir NAME: a fresh worker directory WD=/dev/qorin-online-NAME with the four images
workdir() {
    WD=$WD_PREFIX$1
    rm -rf "$WD"
    mkdir "$WD" && cp /lab/gpt/old-first /lab/gpt/old-last /lab/gpt/new-first \
        /lab/gpt/new-last "$WD/" || gerr "cannot make $WD"
}

# disk_regions DISK: MAIN and the extent of its table's regions (for regions()), by the
# entry count in its primary header
disk_regions() {
    local entries
    MAIN=$1
    DISK_BYTES=$(blockdev --getsize64 "$1")
    entries=$(dd if="$1" bs=512 skip=1 count=1 iflag=direct 2>/dev/null | od -An -tu4 -j80 -N4 | tr -d ' ')
    HEAD_BYTES=$((1024 + entries * 128)) TAIL_BYTES=$((entries * 128 + 512))
    TAIL_OFFSET=$((DISK_BYTES - TAIL_BYTES))
}

# regions ID: digests of the disk's GPT head and tail regions, read past the page
# cache (facts ID.head, ID.tail)
regions() {
    fact "$1.head" "$(dd if="$MAIN" bs=512 count=$((HEAD_BYTES / 512)) iflag=direct \
        2>/dev/null | md5sum | cut -d' ' -f1)"
    fact "$1.tail" "$(dd if="$MAIN" bs=512 skip=$((TAIL_OFFSET / 512)) \
        count=$((TAIL_BYTES / 512)) iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1)"
}

# sector_regions ID: the same, read in the disk's own sectors (SECTOR, with
# HEAD_BYTES, TAIL_BYTES and TAIL_OFFSET in them) for disks that are not of 512
sector_regions() {
    fact "$1.head" "$(dd if="$MAIN" bs="$SECTOR" count=$((HEAD_BYTES / SECTOR)) iflag=direct \
        2>/dev/null | md5sum | cut -d' ' -f1)"
    fact "$1.tail" "$(dd if="$MAIN" bs="$SECTOR" skip=$((TAIL_OFFSET / SECTOR)) \
        count=$((TAIL_BYTES / SECTOR)) iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1)"
}

# put_region head|tail old|new: write one of the lab's images onto the disk
put_region() {
    case $1 in
        head) must dd if="/lab/gpt/$2-first" of="$MAIN" bs=512 conv=notrunc,fsync 2>/dev/null ;;
        tail) must dd if="/lab/gpt/$2-last" of="$MAIN" bs=512 seek=$((TAIL_OFFSET / 512)) \
                  conv=notrunc,fsync 2>/dev/null ;;
    esac
}

kv() { sed -n "s/^$1=//p" "$2"; }

# part_ends ID DISK PART: partition PART's last sector by the table on DISK (sgdisk
# -i, fact ID.table-last) and by the kernel (fact ID.kernel-last)
part_ends() {
    local n=/sys/class/block/${2##*/}$3
    [ -b "$2" ] || return 0
    fact "$1.table-last" "$(sgdisk -i "$3" "$2" 2>/dev/null | sed -n 's/^Last sector: \([0-9]*\).*/\1/p')"
    [ -e "$n/start" ] && fact "$1.kernel-last" $(($(cat "$n/start") + $(cat "$n/size") - 1))
}

# hold_lock, release_lock: a process other than a worker holds the online lock
hold_lock() {
    labhelper holdlock "$LOCK" > /tmp/holder.out 2>&1 &
    HOLDER=$!
    wait_for_line /tmp/holder.out held 20 || gerr "labhelper did not take the lock"
}
release_lock() { kill "$HOLDER"; wait "$HOLDER" 2>/dev/null; HOLDER=; }

# recording_tool PATH: the tool, which first appends its arguments to $TOOL_LOG
recording_tool() {
    cat > "$1" <<EOF
#!/bin/sh
[ -n "\${TOOL_LOG:-}" ] && echo "\$*" >> "\$TOOL_LOG"
exec $TOOL "\$@"
EOF
    chmod 0755 "$1"
}

# without_sgdisk DIR: a directory of links to every program on PATH but sgdisk,
# to be PATH for a caller that must not need it
without_sgdisk() {
    local d f
    [ -d "$1" ] && return 0
    mkdir -p "$1"
    for d in $(echo "$PATH" | tr ':' ' '); do
        for f in "$d"/*; do
            [ -x "$f" ] && [ ! -d "$f" ] || continue
            case ${f##*/} in sgdisk | gdisk | cgdisk | fixparts) continue ;; esac
            [ -e "$1/${f##*/}" ] || ln -s "$f" "$1/${f##*/}"
        done
    done
}

# traced_tool PATH HISTORY HOOK: the tool, with its start under labhelper trace
# (HOOK runs at the events named in LAB_TRACE_STOPS)
traced_tool() {
    cat > "$1" <<EOF
#!/bin/sh
[ "\$1" = start ] && exec labhelper trace $2 $3 $TOOL "\$@"
exec $TOOL "\$@"
EOF
    chmod 0755 "$1"
}

# unchanged_tool PATH N ERRNO: the tool, but its first N starts end as a worker does
# whose resize the kernel refused with ERRNO (status unchanged, with that start's pid
# as the worker's), having done nothing else; PATH.count counts the starts
unchanged_tool() {
    cat > "$1" <<EOF
#!/bin/sh
if [ "\$1" = start ]; then
    n=\$(cat "$1.count" 2>/dev/null || echo 0)
    echo \$((n + 1)) > "$1.count"
    if [ "\$n" -lt $2 ]; then
        printf 'phase=unchanged\\nerrno=$3\\npid=%s\\n' \$\$ > "\${10}/status"
        echo "worker_started=\$\$"
        exit 0
    fi
fi
exec $TOOL "\$@"
EOF
    chmod 0755 "$1"
    rm -f "$1.count"
}

# watch_worker ID WORK_DIR: what a caller sees of a running worker: the status file,
# polled every 200 ms, each new content on one line of ID.polled ("(none)" while there
# is none), until lock-status prints busy=0. (Each round starts programs, which on
# the guest's one emulated CPU the worker has to share it with.) After WATCH_LIMIT seconds (default 120)
# it gives up and kills the worker, so that the boot can go on.
watch_worker() {
    local id=$1 dir=$2 prev=- cur i=0 w
    : > "$R/$id.polled"
    while :; do
        if [ -f "$dir/status" ]; then cur=$(tr '\n' ' ' < "$dir/status"); else cur="(none)"; fi
        if [ "$cur" != "$prev" ]; then echo "$cur" >> "$R/$id.polled"; prev=$cur; fi
        [ "$($TOOL lock-status)" = busy=0 ] && break
        i=$((i + 1))
        if [ $i -ge $((${WATCH_LIMIT:-120} * 5)) ]; then
            gerr "$id: the worker still held the lock after ${WATCH_LIMIT:-120} s; killed"
            w=$(sed -n 's/^worker_started=//p' "$R/$id.out")
            [ -n "$w" ] && kill -KILL "$w"
            break
        fi
        sleep 0.2
    done
    if [ -f "$dir/status" ]; then cur=$(tr '\n' ' ' < "$dir/status"); else cur="(none)"; fi
    [ "$cur" != "$prev" ] && echo "$cur" >> "$R/$id.polled"
}

# worker_run ID HOOK start ARG...: start a worker as a caller does and follow it to
# its end. The start runs under "labhelper trace", which keeps every status the worker
# writes (ID.history, exact even when phases follow each other quickly) and runs HOOK
# while the worker is held after a status write. Leaves the start's results (ID.out,
# ID.err, ID.rc), its operands (ID.args), the polled view (ID.polled), the final
# status bytes (ID.status), the worker directory's entries (ID.files), lock-status
# afterwards (ID.lock), superblock snapshots (ID.pre, ID.post) and the disk's regions.
worker_run() {
    local id=$1 hook=$2 wd; shift 2
    eval "wd=\${$#}"
    echo "$*" > "$R/$id.args"
    rm -f "$R/$id.history"
    sbsnap "$id.pre" "$P2"
    run "$id" labhelper trace "$R/$id.history" "$hook" $TOOL "$@"
    watch_worker "$id" "$wd"
    wait_for_line "$R/$id.history" "== end" 30 || gerr "$id: the worker's tracer did not finish"
    [ -f "$wd/status" ] && cp "$wd/status" "$R/$id.status"
    (cd "$wd" && for f in $(ls -A); do stat -c '%n %a %h %s %F' "$f"; done) > "$R/$id.files"
    tool "$id.lock" lock-status
    sbsnap "$id.post" "$P2"
    regions "$id"
}

# road_figures DEV: what a caller reads before a start on the filesystem of DEV at
# /mnt/f2fs: lock-status, inspect and probe (measured), and from them B, S, U, the
# target T0 (the new partition's size in whole sections), the disk's disk_bytes and
# tail_offset (set in the caller's locals)
road_figures() {
    tool lock-before lock-status
    measured inspect /mnt/f2fs "$1" $TOOL inspect /mnt/f2fs "$1"
    measured probe /mnt/f2fs "$1" $TOOL probe /mnt/f2fs "$1"
    B=$(kv blocks "$R/inspect.out"); S=$(kv section_blocks "$R/inspect.out")
    U=$(kv uuid "$R/inspect.out")
    T0=$(( NEW_P2_SECTORS * 512 / 4096 / S * S ))
    disk_bytes=$(blockdev --getsize64 "$MAIN")
    tail_offset=$((disk_bytes - TAIL_BYTES))
}

# road_run ID HOOK: worker_run of a start with the lab's own nine operands for the
# disk in MAIN, P2 and the worker directory WD
road_run() {
    worker_run "$1" "$2" start /mnt/f2fs "$P2" "$P2_BLOCKS" "$TARGET_BLOCKS" "$MAIN" \
        "$TAIL_OFFSET" "$DISK_BYTES" "$P2_UUID" "$WD"
}

parse_cmdline() {
    local w
    for w in $(cat /proc/cmdline); do
        case $w in
            lab.scenarios=*) KARG_SCENARIOS=$(echo "${w#*=}" | tr , ' ') ;;
            lab.group=*) KARG_GROUP=${w#*=} ;;
            lab.disks=*) KARG_DISKS=${w#*=} ;;
        esac
    done
}

# Set DISK_<serial>=/dev/vdX for every virtio disk, waiting until all are there.
find_disks() {
    local i=0 n d s
    while :; do
        n=0
        for d in /sys/block/vd*; do [ -e "$d/serial" ] && n=$((n + 1)); done
        [ "$n" -ge "$KARG_DISKS" ] && break
        i=$((i + 1)); [ $i -gt 100 ] && { echo "@@LAB disks-missing have=$n"; break; }
        sleep 0.1
    done
    for d in /sys/block/vd*; do
        s=$(cat "$d/serial" 2>/dev/null) || continue
        eval "DISK_$s=/dev/${d##*/}"
        echo "@@LAB disk $s=/dev/${d##*/}"
    done
    # partition nodes appear asynchronously; wait for those of "main"
    if [ -n "${DISK_main:-}" ]; then
        i=0
        while [ ! -b "${DISK_main}2" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    fi
}

lab_main() {
    parse_cmdline
    find_disks
    . /lab/facts.sh
    mkdir -p /results
    R=/results/_setup; mkdir -p "$R"
    "setup_$KARG_GROUP" > "$R/guest.log" 2>&1
    local s
    for s in $KARG_SCENARIOS; do
        R=/results/$s; mkdir -p "$R"
        echo "@@LAB begin $s uptime=$(cut -d' ' -f1 /proc/uptime)"
        ( "g_$(echo "$s" | tr - _)" ) > "$R/guest.log" 2>&1
        echo "@@LAB end $s status=$? uptime=$(cut -d' ' -f1 /proc/uptime)"
    done
    R=/results/_teardown; mkdir -p "$R"
    "teardown_$KARG_GROUP" > "$R/guest.log" 2>&1
    dmesg > /results/dmesg.txt
    echo finished > /results/complete
    if [ -n "${DISK_results:-}" ]; then
        tar -cf "$DISK_results" -C /results . && sync
        echo "@@LAB results-written"
    fi
}
