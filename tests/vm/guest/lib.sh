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
