# Host halves of the field's filesystems (tests/vm/guest/field.sh): filesystems that
# end in a part section, checkpoint=disable, dm-crypt with 4096-byte sectors and a
# disk of 4096-byte sectors.
# shellcheck shell=bash

FIELD_SCENARIOS=(field-raw:field field-checkpoint-disabled:field field-kit:field
                 field-crypt4k:field field-sectors4k:field field-kit4k:field field-cut-partition:fieldcut1
                 field-cut-crypt:fieldcut2 field-resume:fieldresume field-new:fieldnew)
# each one needs the one before: the last boot takes the disks of every road
for field_i in "${!FIELD_SCENARIOS[@]}"; do
    SCENARIOS+=("${FIELD_SCENARIOS[field_i]}")
    ((field_i > 0)) && SCENARIO_NEEDS[${FIELD_SCENARIOS[field_i]%%:*}]=${FIELD_SCENARIOS[field_i - 1]%%:*}
    in_selection core "${FIELD_SCENARIOS[field_i]%%:*}"
done
unset field_i
GROUP_DISKS_field="fr=% fs=% fa=+2560M fk=% fc=% f4:4096=+3000M k4:4096=+3000M data=data.img results="
GROUP_DISKS_fieldcut1="fu=% data=data.img results="
GROUP_DISKS_fieldcut2="fv=% data=data.img results="
GROUP_DISKS_fieldresume="fu=@fieldcut1 fv=@fieldcut2 results="
GROUP_DISKS_fieldnew="fk=@field fc=@field f4:4096=@field k4:4096=@field fu=@fieldresume fv=@fieldresume results="
GROUP_TIMEOUT_field=900
GROUP_TIMEOUT_fieldcut1=300
GROUP_TIMEOUT_fieldcut2=300
GROUP_TIMEOUT_fieldresume=500
GROUP_TIMEOUT_fieldnew=400
FIELD_P1_START=2048
FIELD_BLOCKS=655616        # 2561 MiB: 1280 sections of 512 blocks and 256 blocks more
FIELD_TARGET=393472        # 768 sections and the same 256 blocks
FIELD_4K_P1_START=2048     # sector 256 of 4096 bytes, in 512-byte sectors

# GPT disks whose partition 1 is 2561 MiB, from sector 2048, with nothing in it.
field_gpt_disks() {
    local d
    for d in "$@"; do
        truncate -s 2700M "$BOOT_DIR/$d.img"
        sgdisk -n "1:$FIELD_P1_START:+$((FIELD_BLOCKS * 8))" -c 1:userdata "$BOOT_DIR/$d.img" \
            > /dev/null 2>&1 || rm -f "$BOOT_DIR/$d.img"
    done
}
GROUP_PREPARE_AFTER_field="" GROUP_PREPARE_AFTER_fieldcut1="" GROUP_PREPARE_AFTER_fieldcut2=""
prepare_field() { field_gpt_disks fr fs fk fc; }
prepare_fieldcut1() { field_gpt_disks fu; }
prepare_fieldcut2() { field_gpt_disks fv; }

fkv() { sed -n "s/^$1=//p" "$2" 2>/dev/null; }
field_kit_done() { # ID: the kit's run ended complete
    [[ $(cat "$SR/$1.rc" 2>/dev/null) == 0 &&
       $(tail -n1 "$SR/$1.out" 2>/dev/null) == "shrink-partition: the new table takes effect at the next boot" ]] \
        || bad "$1: the kit did not complete (status $(cat "$SR/$1.rc" 2>&1)): $(tail -n1 "$SR/$1.err" 2>&1)"
}
field_same_files() { # BEFORE AFTER
    [[ -s $SR/$1.md5 ]] && cmp -s "$SR/$1.md5" "$SR/$2.md5" || bad "the data's checksum changed ($1, $2)"
}
# field_report ID BLOCKS SECTION: inspect's report of a filesystem of BLOCKS blocks
field_report() {
    [[ $(cat "$SR/$1.rc" 2>/dev/null) == 0 ]] || { bad "$1: exit status $(cat "$SR/$1.rc" 2>&1): $(cat "$SR/$1.err" 2>&1)"; return; }
    [[ $(fkv blocks "$SR/$1.out") == "$2" && $(fkv section_blocks "$SR/$1.out") == "$3" ]] \
        || bad "$1: reports $(fkv blocks "$SR/$1.out") blocks in sections of $(fkv section_blocks "$SR/$1.out"), expected $2 in $3"
}

check_field_raw() {
    local id report uuid
    for id in fr fs; do
        field_report "$id.inspect" "$FIELD_BLOCKS" 512
        report=$(cat "$SR/$id.inspect.out"); uuid=$(fkv uuid "$SR/$id.inspect.out")
        expect_run "$id.probe" 0 "$report"$'\n'"same_size_probe=OK" ""
        expect_sb "$SR/$id.probe.post.sb" "$FIELD_BLOCKS" 512 "$uuid" 0 "$id after the probe"
        # the space in use may have moved since inspect ran
        report=$(sed "s/^used_bytes=.*/used_bytes=$(fkv used_bytes "$SR/$id.shrink.out")/" <<< "$report")
        expect_run "$id.shrink" 0 "$report"$'\n'"ioctl_begin expected=$FIELD_BLOCKS target=$FIELD_TARGET"$'\n'"resize_verified=OK"$'\n'"blocks=$FIELD_TARGET" ""
        expect_sb "$SR/$id.shrink.post.sb" "$FIELD_TARGET" 512 "$uuid" 0 "$id after the shrink"
        [[ $(cat "$SR/$id.remount.rc") == 0 ]] || bad "$id: the shrunk filesystem does not mount: $(cat "$SR/$id.remount.err")"
        field_same_files "$id.before" "$id.after"
        field_report "$id.again" "$FIELD_TARGET" 512
        expect_clean_fsck "$id.after"
    done
}

check_field_checkpoint_disabled() {
    local id blocks
    for id in fa fr; do
        blocks=$FIELD_TARGET; [[ $id == fa ]] && blocks=655360
        grep -q 'checkpoint=disable' "$SR/$id.mountinfo" \
            || bad "$id: the mount table does not show checkpoint=disable: $(cat "$SR/$id.mountinfo")"
        field_report "$id.inspect" "$blocks" 512
        expect_run "$id.probe" 1 "$(cat "$SR/$id.inspect.out")" "$(failline same-size-probe 22)"
        expect_sb "$SR/$id.post.sb" "$blocks" 512 "$(fkv uuid "$SR/$id.inspect.out")" 0 "$id after the requests"
    done
    # the kernel's own answers: a same-size request succeeds where it is whole
    # sections, and is refused for its alignment otherwise; the floor request of a
    # part section is refused as every real shrink is
    expect_run fa.same 0 "errno=0" ""
    expect_run fr.same 1 "errno=22" ""
    expect_run fr.floor 1 "errno=22" ""
    # a shrink that the judgement refuses with checkpoints enabled is the kernel's
    # to refuse while they are disabled, on every kernel, with or without the fix
    local least report harmless
    least=$(fact fa.least)
    [[ $(fact fa.unnamed) == "#1 SMP lab" ]] || bad "lab: under labhelper unnamed, uname -v said '$(fact fa.unnamed)'"
    report=$(sed -n '1,6p' "$SR/fa.cpoff.out")
    expect_run fa.cpoff 1 "$report"$'\n'"ioctl_begin expected=655360 target=$least" "$(failline resize-ioctl 22)"
    field_report fa.inspect 655360 512
    [[ $(fkv blocks "$SR/fa.cpoff.out") == 655360 ]] || bad "fa.cpoff: its report is not fa's: $(head -n1 "$SR/fa.cpoff.out")"
    # the judgement's own answer with checkpoints enabled: where it finds the shrink
    # harmless (a kernel whose checkpoint=disable mount moved the logs below the
    # target), it shrinks, and the kernel's refusal above showed nothing of the order
    report=$(sed -n '1,6p' "$SR/fa.judged.out")
    if [[ $(cat "$SR/fa.judged.rc" 2>/dev/null) == 0 ]]; then
        expect_run fa.judged 0 "$report"$'\n'"ioctl_begin expected=655360 target=$least"$'\n'"resize_verified=OK"$'\n'"blocks=$least" ""
        expect_sb "$SR/fa.judged.post.sb" "$least" 512 "$(fkv uuid "$SR/fa.inspect.out")" 0 "fa after the judged shrink"
        skip "on $LAB_KERNEL the judgement finds fa's shrink to $least harmless once mounted with checkpoints, so the kernel's refusal under checkpoint=disable had no refusal of the tool's to come before"
        return
    fi
    harmless=$(fkv harmless_target "$SR/fa.judged.out")
    [[ $harmless =~ ^[0-9]+$ ]] && ((harmless > least)) \
        || bad "fa.judged: harmless_target '$harmless', expected more than the target $least"
    expect_run fa.judged 1 "$report"$'\n'"harmless_target=$harmless" "$(failline target 95)"
    expect_sb "$SR/fa.judged.post.sb" 655360 512 "$(fkv uuid "$SR/fa.inspect.out")" 0 "fa after the judged shrink"
}

check_field_kit() {
    field_report inspect "$FIELD_BLOCKS" 512
    field_kit_done kit
    grep -qx "shrink-partition: shrinking the filesystem from $FIELD_BLOCKS to $FIELD_TARGET blocks, then partition 1 from sector $((FIELD_P1_START + FIELD_BLOCKS * 8 - 1)) to $((FIELD_P1_START + FIELD_TARGET * 8 - 1))" "$SR/kit.out" \
        || bad "kit: not the road from $FIELD_BLOCKS to $FIELD_TARGET blocks: $(grep -m1 shrinking "$SR/kit.out")"
    [[ $(cat "$SR/kit2.rc") == 0 ]] && grep -q "nothing left to do" "$SR/kit2.out" \
        || bad "kit2: not 'nothing left to do': $(tail -n1 "$SR/kit2.out" "$SR/kit2.err" 2>&1 | tr '\n' ' ')"
    expect_sb "$SR/post.sb" "$FIELD_TARGET" 512 "$(fkv uuid "$SR/inspect.out")" 0 "after the kit"
    field_same_files before after
    expect_clean_fsck after
}

# The kit on a disk of 4096-byte sectors: its plan and road in those sectors, the
# table changed, then nothing left to do
check_field_kit4k() {
    local old_last=$((FIELD_4K_P1_START / 8 + FIELD_BLOCKS - 1)) new_last=$((FIELD_4K_P1_START / 8 + FIELD_TARGET - 1))
    [[ $(fact sector) == 4096 ]] || bad "the disk's sectors are $(fact sector) bytes"
    field_report inspect "$FIELD_BLOCKS" 512
    field_kit_done kit
    [[ ! -s $SR/kit.err ]] || bad "kit: standard error: $(head -n1 "$SR/kit.err")"
    grep -qx "shrink-partition: plan: partition 1 of $(fact disk), filesystem at offset 0 bytes, last LBA $old_last -> $new_last" "$SR/kit.out" \
        || bad "kit: the plan is '$(grep -m1 'plan:' "$SR/kit.out")'"
    grep -qx "shrink-partition: shrinking the filesystem from $FIELD_BLOCKS to $FIELD_TARGET blocks, then partition 1 from sector $old_last to $new_last" "$SR/kit.out" \
        || bad "kit: not the road from $FIELD_BLOCKS to $FIELD_TARGET blocks: $(grep -m1 shrinking "$SR/kit.out")"
    [[ $(fact kit.before.head) != "$(fact kit.after.head)" && $(fact kit.before.tail) != "$(fact kit.after.tail)" ]] \
        || bad "kit: the table's regions did not both change"
    [[ $(cat "$SR/kit2.rc") == 0 && $(cat "$SR/kit2.out") == "shrink-partition: nothing left to do: the filesystem has $FIELD_TARGET blocks and the table ends partition 1 at sector $new_last
shrink-partition: the new table takes effect at the next boot (if this system has not booted since)" ]] \
        || bad "kit2: not 'nothing left to do': $(tail -n1 "$SR/kit2.out" "$SR/kit2.err" 2>&1 | tr '\n' ' ')"
    expect_sb "$SR/post.sb" "$FIELD_TARGET" 512 "$(fkv uuid "$SR/inspect.out")" 0 "after the kit"
    field_same_files before after
    expect_clean_fsck after
}

check_field_crypt4k() {
    [[ $(fact crypt-sector) == 4096 ]] || bad "the mapping's sectors are $(fact crypt-sector) bytes"
    grep -q 'sector_size:4096' "$SR/dm-table" || bad "the mapping's table: $(cat "$SR/dm-table")"
    field_report inspect "$FIELD_BLOCKS" 1024
    field_kit_done kit
    expect_sb "$SR/post.sb" "$FIELD_TARGET" 1024 "$(fkv uuid "$SR/inspect.out")" 0 "after the kit"
    field_same_files before after
    expect_clean_fsck after
}

check_field_sectors4k() {
    local report
    [[ $(fact sector) == 4096 ]] || bad "the disk's sectors are $(fact sector) bytes"
    [[ $(fact p2.size) == $((FIELD_BLOCKS * 4096)) && $(fact p2.size.images) == $((FIELD_BLOCKS * 4096)) ]] \
        || bad "partition 1 has $(fact p2.size) bytes (after the images $(fact p2.size.images))"
    field_report inspect "$FIELD_BLOCKS" 512
    report=$(cat "$SR/inspect.out")
    expect_run probe 0 "$report"$'\n'"same_size_probe=OK" ""
    local f; for f in old-first new-first; do
        [[ $(stat -c %s "$SR/$f") == 24576 ]] || bad "$f: $(stat -c %s "$SR/$f") bytes, not 6 sectors of 4096"
    done
    for f in old-last new-last; do
        [[ $(stat -c %s "$SR/$f") == 20480 ]] || bad "$f: $(stat -c %s "$SR/$f") bytes, not 5 sectors of 4096"
    done
    cmp -s "$SR/old-first" "$SR/new-first" && bad "the images of the new table are the old ones"
    expect_failure sectors512 worker-gpt-inputs 22
    [[ $(fact sectors512.head) == "$(md5sum < "$SR/old-first" | cut -d' ' -f1)" &&
       $(fact sectors512.tail) == "$(md5sum < "$SR/old-last" | cut -d' ' -f1)" ]] \
        || bad "sectors512: the disk's regions changed"
    expect_worker road 0 shrinking:0 committing:0 complete:0
    [[ $(fact road.head) == "$(md5sum < "$SR/new-first" | cut -d' ' -f1)" &&
       $(fact road.tail) == "$(md5sum < "$SR/new-last" | cut -d' ' -f1)" ]] \
        || bad "road: the disk's regions are not the new images"
    expect_sb "$SR/road.post.sb" "$FIELD_TARGET" 512 "$(fkv uuid "$SR/inspect.out")" 0 "after the road"
    field_same_files before after
    expect_clean_fsck after
}

# The cut: the statuses the worker had written, and where it was held.
field_check_cut() { # EVENT
    [[ $(sed -n 's/^phase=//p' "$SR/road.history" 2>/dev/null | paste -sd, -) == shrinking ]] \
        || bad "statuses before the cut: $(sed -n 's/^phase=//p' "$SR/road.history" 2>&1 | paste -sd, -)"
    [[ $(grep '^== stop ' "$SR/road.history" 2>/dev/null | tail -n1) == "== stop $1" ]] \
        || bad "the worker was not held at $1 when the power went"
    grep -q '^== end' "$SR/road.history" 2>/dev/null && bad "the worker ended before the cut"
    field_report inspect "$FIELD_BLOCKS" 512
}
check_field_cut_partition() { field_check_cut 'ioctl:0x4008f510-exit#1'; }
check_field_cut_crypt() { field_check_cut 'ioctl:0x4008f510-entry#1'; }
# The disks as the cuts left them: the table untouched, and the plain filesystem
# at the target already (the kernel had answered); the encrypted one is read in
# the next boot.
field_cut_table_old() { # IMG SCENARIO
    cmp -s <(dd if="$1" bs=512 count=34 status=none) "$BOOT_RESULTS/$2/old-first" \
        || bad "after the cut the head region is not the old one"
}
check_boot_fieldcut1() {
    check_kernel_log
    field_cut_table_old "$BOOT_DIR/fu.img" field-cut-partition
    expect_sb "$BOOT_DIR/fu.img" "$FIELD_TARGET" 512 "$(fkv uuid "$BOOT_RESULTS/field-cut-partition/inspect.out")" \
        $((FIELD_P1_START * 512)) "fu after the cut"
}
check_boot_fieldcut2() {
    check_kernel_log
    field_cut_table_old "$BOOT_DIR/fv.img" field-cut-crypt
}

# The next boot: each filesystem as the cut left it, the same start, to the end.
check_field_resume() {
    local n cut blocks img road
    for n in 1 2; do
        if ((n == 1)); then cut=$LAB_DIR/fieldcut1/results/field-cut-partition blocks=$FIELD_TARGET
        else cut=$LAB_DIR/fieldcut2/results/field-cut-crypt blocks=$FIELD_BLOCKS; fi
        for img in old-first old-last new-first new-last; do
            cmp -s "$cut/$img" "$SR/r$n.images/$img" || bad "r$n: $img differs from the one the cut road had"
        done
        expect_sb "$SR/r$n.boot.sb" "$blocks" 512 "$(fkv uuid "$cut/inspect.out")" 0 "r$n at boot"
        road=(committing:0 complete:0)
        ((n == 2)) && road=(shrinking:0 "${road[@]}")
        expect_worker "r$n" 0 "${road[@]}"
        [[ $(fact "r$n.head") == "$(md5sum < "$cut/new-first" | cut -d' ' -f1)" &&
           $(fact "r$n.tail") == "$(md5sum < "$cut/new-last" | cut -d' ' -f1)" ]] \
            || bad "r$n: the disk's regions are not the new images"
        expect_sb "$SR/r$n.post.sb" "$FIELD_TARGET" 512 "$(fkv uuid "$cut/inspect.out")" 0 "r$n after the road"
        cmp -s "$cut/before.md5" "$SR/r$n.boot.md5" && cmp -s "$cut/before.md5" "$SR/r$n.after.md5" \
            || bad "r$n: the data's checksum changed"
        expect_clean_fsck "r$n.after"
    done
}
check_boot_fieldresume() {
    check_kernel_log
    field_table fu
    field_table fv
    fsck_part "$BOOT_DIR/fu.img" "$FIELD_P1_START" $((FIELD_TARGET * 8)) fu
}

check_field_new() {
    local first=$LAB_DIR/field/results id want
    for id in fk fc f4 k4 fu fv; do
        want=$((FIELD_TARGET * 8))
        [[ $(fact "$id.sectors") == "$want" ]] \
            || bad "$id: partition 1 has $(fact "$id.sectors") sectors at this boot, expected $want"
        [[ $(cat "$SR/$id.mount.rc") == 0 ]] || bad "$id: does not mount: $(cat "$SR/$id.mount.err")"
        field_report "$id.inspect" "$FIELD_TARGET" "$([[ $id == fc ]] && echo 1024 || echo 512)"
    done
    cmp -s "$first/field-kit/before.md5" "$SR/fk.md5" || bad "fk: the data's checksum changed"
    cmp -s "$first/field-crypt4k/before.md5" "$SR/fc.md5" || bad "fc: the data's checksum changed"
    cmp -s "$first/field-sectors4k/before.md5" "$SR/f4.md5" || bad "f4: the data's checksum changed"
    cmp -s "$first/field-kit4k/before.md5" "$SR/k4.md5" || bad "k4: the data's checksum changed"
    cmp -s "$LAB_DIR/fieldcut1/results/field-cut-partition/before.md5" "$SR/fu.md5" \
        || bad "fu: the data's checksum changed"
    cmp -s "$LAB_DIR/fieldcut2/results/field-cut-crypt/before.md5" "$SR/fv.md5" \
        || bad "fv: the data's checksum changed"
    [[ $(cat "$SR/fk.kit.rc") == 0 ]] && grep -q "nothing left to do" "$SR/fk.kit.out" \
        || bad "fk: the kit after the boot: $(tail -n1 "$SR/fk.kit.out" "$SR/fk.kit.err" 2>&1 | tr '\n' ' ')"
    grep -q 'checkpoint=disable' "$SR/disabled.mountinfo" || bad "lab: fk not mounted with checkpoint=disable"
    [[ $(cat "$SR/disabled.rc") == 1 ]] || bad "disabled: exit status $(cat "$SR/disabled.rc"), expected 1"
    [[ $(tail -n1 "$SR/disabled.err") == "shrink-partition: probe: /mnt/f2fs is mounted with checkpoint=disable (an update not yet committed?), and the kernel refuses every shrink then; run again once it is mounted with checkpoints enabled; nothing was changed" ]] \
        || bad "disabled: the message is '$(tail -n1 "$SR/disabled.err")'"
    [[ $(fact disabled.before.head) == "$(fact disabled.after.head)" &&
       $(fact disabled.before.tail) == "$(fact disabled.after.tail)" ]] || bad "disabled: the partition table changed"
    [[ $(sb_blocks "$SR/disabled.post.sb" 0) == "$FIELD_TARGET" ]] || bad "disabled: the filesystem changed size"
    grep -q 'No problems found' "$SR/f4.verify" || bad "f4: sgdisk -v: $(tr '\n' ' ' < "$SR/f4.verify")"
    grep -q "^Last sector: $((256 + FIELD_TARGET - 1)) " "$SR/f4.part" \
        || bad "f4: $(grep 'Last sector' "$SR/f4.part")"
    # the kit on the 4096-byte disk, after the boot: the partition's end as the
    # kernel reads the new table (k4.sectors, above), and nothing left to do
    grep -q 'No problems found' "$SR/k4.verify" || bad "k4: sgdisk -v: $(tr '\n' ' ' < "$SR/k4.verify")"
    grep -q "^Last sector: $((256 + FIELD_TARGET - 1)) " "$SR/k4.part" \
        || bad "k4: $(grep 'Last sector' "$SR/k4.part")"
    [[ $(cat "$SR/k4.kit.rc") == 0 && $(tail -n2 "$SR/k4.kit.out" | head -n1) == "shrink-partition: nothing left to do: the filesystem has $FIELD_TARGET blocks and the table ends partition 1 at sector $((256 + FIELD_TARGET - 1))" ]] \
        || bad "k4: the kit after the boot: $(tail -n1 "$SR/k4.kit.out" "$SR/k4.kit.err" 2>&1 | tr '\n' ' ')"
}

# The disks after each boot: the raw filesystems and those on the plain
# partitions pass fsck.f2fs -f at the size they have (the encrypted one was
# checked in the guest), and the tables as the kit or the worker left them.
check_boot_field() {
    check_kernel_log
    fsck_part "$BOOT_DIR/fr.img" "$FIELD_P1_START" $((FIELD_TARGET * 8)) fr
    # fa keeps its size, unless the judgement let field-checkpoint-disabled shrink it
    local fa_blocks=655360 judged=$BOOT_RESULTS/field-checkpoint-disabled/fa.judged.post.sb
    [[ -s $judged ]] && fa_blocks=$(sb_blocks "$judged" 0)
    fsck_part "$BOOT_DIR/fa.img" 0 $((fa_blocks * 8)) fa
    field_table fk
    field_table fc
    fsck_part "$BOOT_DIR/fk.img" "$FIELD_P1_START" $((FIELD_TARGET * 8)) fk
    fsck_part "$BOOT_DIR/f4.img" "$FIELD_4K_P1_START" $((FIELD_TARGET * 8)) f4
    fsck_part "$BOOT_DIR/k4.img" "$FIELD_4K_P1_START" $((FIELD_TARGET * 8)) k4
}
check_boot_fieldnew() {
    check_kernel_log
    field_table fk
    field_table fc
    field_table fu
    field_table fv
    fsck_part "$BOOT_DIR/fu.img" "$FIELD_P1_START" $((FIELD_TARGET * 8)) fu
    fsck_part "$BOOT_DIR/fk.img" "$FIELD_P1_START" $((FIELD_TARGET * 8)) fk
    fsck_part "$BOOT_DIR/f4.img" "$FIELD_4K_P1_START" $((FIELD_TARGET * 8)) f4
    fsck_part "$BOOT_DIR/k4.img" "$FIELD_4K_P1_START" $((FIELD_TARGET * 8)) k4
}
# field_table ID: partition 1 ends right after the shrunk filesystem, and the
# table of the 512-byte disk verifies
field_table() {
    local img=$BOOT_DIR/$1.img last out
    last=$(sgdisk -i 1 "$img" 2>/dev/null | awk '/Last sector/ { print $3 }')
    [[ $last == $((FIELD_P1_START + FIELD_TARGET * 8 - 1)) ]] \
        || bad "$1: partition 1 ends at sector $last, expected $((FIELD_P1_START + FIELD_TARGET * 8 - 1))"
    out=$(sgdisk -v "$img" 2>&1)
    grep -q 'No problems found' <<< "$out" || bad "$1: sgdisk -v: $(tr '\n' ' ' <<< "$out")"
}
