# Host halves of the journal scenarios (tests/vm/guest/journal.sh): a shrink is
# verified only when the kernel will mount the result. 5.10 keeps SIT journal
# entries of the segments a shrink below half a fresh filesystem removes; the
# tool refuses that state (errno 117), and whatever it verifies must mount.
# shellcheck shell=bash

SCENARIOS+=(journal-shrink:journal journal-kit:journal journal-kit-again:journalnew)
SCENARIO_NEEDS[journal-kit-again]=journal-kit
in_selection core journal-shrink journal-kit journal-kit-again
GROUP_DISKS_journal="js2=+3G js1=+3G jk=% data=data.img results="
GROUP_DISKS_journalnew="jk=@journal results="
GROUP_TIMEOUT_journal=600
GROUP_TIMEOUT_journalnew=400
JOURNAL_P1_START=2048
JOURNAL_P1_SECTORS=6291456   # 3 GiB: 786432 blocks

# A GPT disk whose partition 1 is 3 GiB, made with nothing in it.
prepare_journal() {
    truncate -s 3300M "$BOOT_DIR/jk.img"
    sgdisk -q -n "1:$JOURNAL_P1_START:+$JOURNAL_P1_SECTORS" -c 1:userdata "$BOOT_DIR/jk.img" \
        > /dev/null 2>&1 || echo "sgdisk could not make jk.img" >> "$BOOT_DIR/prepare-errors"
}

jkv() { sed -n "s/^$1=//p" "$2" 2>/dev/null; }
GIB=1073741824

check_journal_shrink() {
    local id E S T used begin
    for id in js2 js1; do
        [[ $(cat "$SR/$id.inspect.rc" 2>/dev/null) == 0 ]] || { bad "$id: inspect failed: $(cat "$SR/$id.inspect.err")"; continue; }
        E=$(jkv blocks "$SR/$id.inspect.out"); S=$(jkv section_blocks "$SR/$id.inspect.out")
        T=$(fact "$id.target"); used=$(fact "$id.used")
        [[ $E == 786432 && $S == $((${id#js} * 512)) ]] || bad "$id: mkfs made $E blocks in sections of $S"
        ((T % S == 0 && T * 4096 > used + GIB && (T - S) * 4096 <= used + GIB)) \
            || bad "$id: $T is not the least target the headroom rule accepts with $used bytes in use"
        ((2 * T < E)) || bad "$id: the target $T is not below half the filesystem"
        begin="ioctl_begin expected=$E target=$T"
        [[ $(head -n 6 "$SR/$id.shrink.out") == "$(cat "$SR/$id.inspect.out")" ]] \
            || bad "$id: the shrink's report differs from inspect's"
        if [[ $LAB_KERNEL == 5.10 ]]; then
            # 5.10 drains no SIT journal entry past the new end
            expect_run "$id.shrink" 1 "$(cat "$SR/$id.inspect.out")"$'\n'"$begin" \
                "$(failline resize-readback 117)"
            [[ $(cat "$SR/$id.mount.rc") != 0 ]] || bad "$id: the kernel mounted what the tool refused"
            grep -q 'Wrong journal entry' "$SR/$id.kernel" \
                || bad "$id: the kernel's refusal is not the journal's: $(head -n1 "$SR/$id.kernel")"
            [[ $(cat "$SR/$id.fsck.rc" 2>/dev/null) == 1 ]] \
                || bad "$id: fsck.f2fs -f -y exited $(cat "$SR/$id.fsck.rc" 2>&1), expected 1 (repaired)"
            [[ $(cat "$SR/$id.repaired.mount.rc" 2>/dev/null) == 0 ]] \
                || bad "$id: not mountable after the repair: $(cat "$SR/$id.repaired.mount.err")"
        else
            expect_run "$id.shrink" 0 \
                "$(cat "$SR/$id.inspect.out")"$'\n'"$begin"$'\n'"resize_verified=OK"$'\n'"blocks=$T" ""
            [[ $(cat "$SR/$id.mount.rc") == 0 ]] \
                || bad "$id: verified, and the kernel refuses to mount it: $(head -n1 "$SR/$id.kernel")"
        fi
        expect_sb "$SR/$id.post.sb" "$T" "$S" "$(jkv uuid "$SR/$id.inspect.out")" 0 "$id after the shrink"
        [[ $(jkv blocks "$SR/$id.again.out") == "$T" ]] || bad "$id: inspect after the mount: $(head -n1 "$SR/$id.again.out")"
        [[ -s $SR/$id.before.md5 ]] && cmp -s "$SR/$id.before.md5" "$SR/$id.after.md5" \
            || bad "$id: the data's checksum changed"
    done
}

# What the kit's first run ended in: complete, or the checkpoint state (117).
journal_kit_outcome() { # RESULTS_DIR
    local rc; rc=$(cat "$1/kit.rc" 2>/dev/null)
    if [[ $rc == 0 ]] && [[ $(tail -n1 "$1/kit.out") == "shrink-partition: the new table takes effect at the next boot" ]]; then
        echo complete
    elif [[ $rc == 1 && $(tail -n1 "$1/kit.err") == "shrink-partition: recovery (errno 117): "* ]]; then
        echo checkpoint
    else
        echo "other (status $rc: $(tail -n1 "$1/kit.err" 2>/dev/null))"
    fi
}

check_journal_kit() {
    local T outcome end_max
    T=$(fact target)
    end_max=$(sed -n 's/.*end=\([0-9]*\).*/\1/p' "$SR/extents.before" | sort -n | tail -n1)
    ((end_max > T * 4096)) || bad "no data above the new end (files end at $end_max, the target at $((T * 4096)))"
    outcome=$(journal_kit_outcome "$SR")
    echo "$outcome" > "$SR/outcome"
    case $outcome in
        complete)
            [[ $(cat "$SR/kit.mount.rc") == 0 ]] \
                || bad "the kit completed, and the kernel refuses to mount it: $(head -n1 "$SR/kit.kernel")" ;;
        checkpoint)
            [[ $LAB_KERNEL == 5.10 ]] || bad "the checkpoint state on $LAB_KERNEL, which drains the journal"
            [[ $(cat "$SR/kit.mount.rc") != 0 ]] || bad "the kernel mounted what the tool refused"
            grep -q 'Wrong journal entry' "$SR/kit.kernel" || bad "the kernel's refusal is not the journal's" ;;
        *) bad "the kit ended $outcome" ;;
    esac
    cmp -s "$SR/before.md5" "$SR/kit.md5" || bad "the checksums changed"
}

check_journal_kit_again() {
    local first=$LAB_DIR/journal/results/journal-kit T
    T=$(sed -n 's/^target=//p' "$first/facts")
    [[ $(cat "$SR/again.rc") == 0 ]] || bad "the kit's second run: status $(cat "$SR/again.rc"): $(tail -n1 "$SR/again.err")"
    case $(cat "$first/outcome" 2>/dev/null) in
        complete)
            grep -q "nothing left to do" "$SR/again.out" || bad "not 'nothing left to do': $(tail -n1 "$SR/again.out")"
            [[ $(fact sectors) == $((T * 8)) ]] || bad "partition 1 has $(fact sectors) sectors at this boot, expected $((T * 8))" ;;
        checkpoint)
            grep -q "^shrink-partition: repairing: fsck.f2fs -f -y /dev/vd.1$" "$SR/again.out" \
                || bad "the kit did not repair the filesystem offline"
            [[ $(tail -n1 "$SR/again.out") == "shrink-partition: the new table takes effect at the next boot" ]] \
                || bad "the kit did not complete: $(tail -n1 "$SR/again.out")" ;;
        *) bad "the first run's outcome is unknown" ;;
    esac
    cmp -s "$first/before.md5" "$SR/again.md5" || bad "the checksums changed"
}

# The raw filesystems as the first boot left them (repaired there where needed).
check_boot_journal() {
    local id
    check_kernel_log
    for id in js2 js1; do fsck_part "$BOOT_DIR/$id.img" 0 6291456 "$id"; done
    if [[ $(cat "$BOOT_RESULTS/journal-kit/outcome" 2>/dev/null) == complete ]]; then
        journal_table_new
    fi
}
check_boot_journalnew() {
    check_kernel_log
    journal_table_new
}
# journal_table_new: partition 1 of jk ends right after the shrunk filesystem, the
# table verifies and the filesystem checks clean
journal_table_new() {
    local img=$BOOT_DIR/jk.img T last out
    T=$(sed -n 's/^target=//p' "$LAB_DIR/journal/results/journal-kit/facts")
    last=$(sgdisk -i 1 "$img" 2>/dev/null | awk '/Last sector/ { print $3 }')
    [[ $last == $((JOURNAL_P1_START + T * 8 - 1)) ]] || bad "partition 1 ends at sector $last, expected $((JOURNAL_P1_START + T * 8 - 1))"
    out=$(sgdisk -v "$img" 2>&1); grep -q 'No problems found' <<< "$out" || bad "sgdisk -v: $(tr '\n' ' ' <<< "$out")"
    fsck_part "$img" "$JOURNAL_P1_START" $((T * 8)) jk
}
