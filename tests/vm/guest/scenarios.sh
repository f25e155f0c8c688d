# bring-up only
setup_bringup() { :; }
teardown_bringup() { :; }
g_mountcheck() {
    mkdir -p /mnt/f2fs
    must mount -t f2fs "${DISK_main}2" /mnt/f2fs
    fact used "$(used_bytes /mnt/f2fs)"
    grep f2fs /proc/mounts > "$R/mounts"
    sbsnap p2 "${DISK_main}2"
    echo hello > /mnt/f2fs/hello
    must umount /mnt/f2fs
}
g_fillspeed() {
    mkdir -p /mnt/f2fs
    must mount -t f2fs -o nodiscard "${DISK_main}2" /mnt/f2fs
    t0=$(date +%s)
    dd if=/dev/zero of=/mnt/f2fs/fill bs=1M count=1600 2>/dev/null; sync
    t1=$(date +%s)
    for i in 0 1 2 3 4 5 6 7; do dd if="$DISK_data" of=/mnt/f2fs/keep$i bs=1M skip=$((i*8)) count=8 2>/dev/null; done; sync
    t2=$(date +%s)
    labhelper extents /mnt/f2fs/keep0 > "$R/ext0"
    labhelper extents /mnt/f2fs/fill > "$R/extfill"
    rm /mnt/f2fs/fill; sync
    t3=$(date +%s)
    fact used "$(used_bytes /mnt/f2fs)"
    md5sum /mnt/f2fs/keep* > "$R/md5"
    t4=$(date +%s)
    fact times "$t0 $t1 $t2 $t3 $t4"
    must umount /mnt/f2fs
}
