# Guest halves of the power cuts inside the boot road (host halves:
# tests/vm/checks-bootcut.sh). bootcut-plan leaves the boot road's starting state
# as the boot road group does (guest/bootroad.sh); bootcut-record runs the boot
# road's offline steps (tables/bootcut.table) on the partition under a
# dm-log-writes mapping whose log goes to the disk "log" (the kit's boot road
# itself, its programs marking the log); the host rebuilds the
# partition at points of that log, one state a boot, and bootcut-state-K takes it
# as the next boot would: what the kernel and the copies say of it, then the boot
# road with the kit's own plan, then the ordinary mount.
BOOTCUT_TABLE=/lab/tables/bootcut.table

setup_bootcutplan() { setup_bootroad; }
teardown_bootcutplan() { teardown_bootroad; }
g_bootcut_plan() { g_bootroad_plan; }

setup_bootcutrec() {
    bootroad_devices
    must mount -t f2fs -o nodiscard "$DISK_bp" /boot
}
teardown_bootcutrec() { teardown_bootroad; }

# bootcut_marking DIR: for each program of the table, DIR/PROGRAM, which runs it
# on a dm-log-writes mapping of the device it is given, its writes logged onto
# the next free disk logN (one log per run, between the marks start and end);
# resize.f2fs's also keeps what the kit left beside the plan just before it,
# which the states from its log on find there. Between the runs the kit reads the
# partition itself, past the page cache the mapping's writes bypass.
bootcut_marking() {
    local mark var prog logs i d
    mkdir -p "$1"
    i=1 logs=
    while eval "d=\${DISK_log$i:-}"; [ -n "$d" ]; do logs="$logs $d"; i=$((i + 1)); done
    grep -v '^#' "$BOOTCUT_TABLE" | while IFS='|' read -r mark var prog; do
        mark=$(echo $mark) prog=$(echo $prog)
        [ -n "$mark" ] || continue
        { echo "#!/bin/sh"
          echo "dir=$1 results=$R logs='$logs' mark=$mark prog=$(command -v "$prog") saved=$BOOTROAD_PLAN.saved"
          cat <<'EOS'
n=$(($(cat "$dir/runs" 2>/dev/null || echo 0) + 1))
echo "$n" > "$dir/runs"
log=$(echo $logs | cut -d' ' -f"$n")
[ -n "$log" ] || { echo "lab: no disk log$n" >> "$results/guest-errors"; exit 99; }
eval "dev=\${$#}"
echo "$n $mark $dev" >> "$results/runs"
[ "$mark" != resize ] || tar -cf "$results/saved.tar" -C "${saved%/*}" "${saved##*/}" "${saved##*/}.list"
labhelper dm create qbc "0 $(cat "/sys/class/block/${dev##*/}/size") log-writes $dev $log" > /dev/null || exit 99
while [ ! -b /dev/mapper/qbc ]; do sleep 0.1; done
labhelper dm message qbc "mark start"
args=
while [ $# -gt 1 ]; do args="$args $1"; shift; done
$prog $args /dev/mapper/qbc
rc=$?
labhelper dm message qbc "mark end"
labhelper dm remove qbc
blockdev --flushbufs "$dev"
echo 3 > /proc/sys/vm/drop_caches
exit $rc
EOS
        } > "$1/$prog"
        chmod 0755 "$1/$prog"
    done
}

# The kit's own boot road on the partition, its offline programs recorded.
g_bootcut_record() {
    local target vars
    target=$(sed -n 's/^target_blocks=//p' "$BOOTROAD_PLAN" 2>/dev/null)
    fact plan "$([ -n "$target" ] && echo 1 || echo 0)"
    [ -n "$target" ] || return 0
    fact target "$target"
    sbsnap before "$P"
    bootcut_marking /tmp/bootcut-bin
    vars=$(grep -v '^#' "$BOOTCUT_TABLE" | awk -F'|' 'NF == 3 { gsub(/ /, ""); printf "%s=/tmp/bootcut-bin/%s ", $2, $3 }')
    run kit env PATH="$BOOTROAD_PATH" $vars /bin/shrink-partition --boot
    fact runs "$(cat /tmp/bootcut-bin/runs 2>/dev/null)"
    sbsnap after "$P"
    part_ends after "$DISK_bm" 1
}

setup_bootcutstate() {
    [ -n "${DISK_bm:-}" ] || return 0
    bootroad_devices
    must mount -t f2fs -o nodiscard "$DISK_bp" /boot
}
teardown_bootcutstate() { teardown_bootroad; }

# One rebuilt state, as the next boot finds it: first what it is (the copies, a
# mount with the device read-only so that nothing is written, the files), then the
# boot road on the kit's plan, then the ordinary mount.
g_bootcut_state() {
    [ -n "${DISK_bm:-}" ] || return 0
    bootroad_state cut
    must blockdev --setro "$P"
    if mount -t f2fs -o ro "$P" /mnt/f2fs 2> "$R/ro.err"; then
        fact mounted yes
        md5s cut
        must umount /mnt/f2fs
    else
        fact mounted no
    fi
    dmesg | grep -a "F2FS-fs (${P##*/})" | tail -n 3 > "$R/ro.dmesg"
    must blockdev --setrw "$P"
    # what the kit kept beside the plan at the cut
    [ -z "${DISK_saved:-}" ] || must tar -xf "$DISK_saved" -C /boot
    run boot env PATH="$BOOTROAD_PATH" /bin/shrink-partition --boot
    fact plan-left "$([ -e "$BOOTROAD_PLAN" ] && echo 1 || echo 0)"
    fact saved-left "$(ls "$BOOTROAD_PLAN".saved* 2>/dev/null | wc -l)"
    bootroad_state boot
    if mount -t f2fs -o nodiscard "$P" /mnt/f2fs 2> "$R/mount.err"; then
        echo 0 > "$R/mount.rc"
        md5s after
        tool inspect inspect /mnt/f2fs "$P"
        must umount /mnt/f2fs
    else
        echo 1 > "$R/mount.rc"
    fi
}
bc_k=0
while [ $bc_k -lt 48 ]; do
    bc_k=$((bc_k + 1))
    eval "setup_bootcut$bc_k() { setup_bootcutstate; }; teardown_bootcut$bc_k() { teardown_bootcutstate; }
g_bootcut_state_$bc_k() { g_bootcut_state; }"
done
