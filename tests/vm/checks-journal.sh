# Host halves of the journal scenarios (tests/vm/guest/journal.sh): a shrink is
# verified only when the kernel will mount the result. 5.10 keeps SIT journal
# entries of the segments a shrink below half a fresh filesystem removes; the
# tool refuses that state (errno 117), and whatever it verifies must mount.
# shellcheck shell=bash

SCENARIOS+=(journal-shrink:journal journal-kit:journal journal-kit-again:journalnew)
SCENARIO_NEEDS[journal-kit-again]=journal-kit
# In "core" on the kernels without the resize's SIT journal fix (5.10, 6.1.176,
# 6.12.95), which keep the entries: the kernels that drain them are the
# whole lab's and the matrix's.
[[ $(kernel_fix) == unfixed ]] && in_selection core journal-shrink journal-kit journal-kit-again
GROUP_DISKS_journal="js2=+3G js1=+3G jk=% jd=% data=data.img results="
GROUP_DISKS_journalnew="jk=@journal jd=@journal results="
GROUP_TIMEOUT_journal=600
GROUP_TIMEOUT_journalnew=400
JOURNAL_P1_START=2048
JOURNAL_P1_SECTORS=6291456   # 3 GiB: 786432 blocks

# GPT disks whose partition 1 is 3 GiB, made with nothing in it.
GROUP_PREPARE_AFTER_journal=""
prepare_journal() {
    local d
    for d in jk jd; do
        truncate -s 3300M "$BOOT_DIR/$d.img"
        sgdisk -n "1:$JOURNAL_P1_START:+$JOURNAL_P1_SECTORS" -c 1:userdata "$BOOT_DIR/$d.img" \
            > /dev/null 2>&1 || rm -f "$BOOT_DIR/$d.img"
    done
}

jkv() { sed -n "s/^$1=//p" "$2" 2>/dev/null; }

# Whether the lab's kernel keeps SIT journal entries past the new end (its last
# checkpoint of the resize finds no dirty SIT entry and so leaves the journal
# alone), by release, as measured. Debian's 6.1 point release (6.1.176) still
# does, its security update (6.1.194) drains them.
JOURNAL_KEPT="5.10.0-32 6.1.0-50 6.12.95+deb12"
JOURNAL_DRAINED="6.1.0-58 6.12.117+deb13"
journal_kept() { # prints yes or no, or fails for a release not measured
    local r=${RELEASE%-arm64}; r=${r%-amd64}
    if [[ " $JOURNAL_KEPT " == *" $r "* ]]; then echo yes
    elif [[ " $JOURNAL_DRAINED " == *" $r "* ]]; then echo no
    else return 1; fi
}
GIB=1073741824

check_journal_shrink() {
    local id E S T used begin kept
    kept=$(journal_kept) || { bad "kernel $RELEASE: not measured whether it keeps SIT journal entries past the end (see JOURNAL_KEPT)"; return; }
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
        if [[ $kept == yes ]]; then
            expect_run "$id.shrink" 1 "$(cat "$SR/$id.inspect.out")"$'\n'"$begin" \
                "$(failline resize-readback 117)"
            [[ $(cat "$SR/$id.mount.rc") != 0 ]] || bad "$id: the kernel mounted what the tool refused"
            grep -q 'Wrong journal entry' "$SR/$id.kernel" \
                || bad "$id: the kernel's refusal is not the journal's: $(head -n1 "$SR/$id.kernel")"
            # Debian's fsck.f2fs reports the entries and writes nothing back for
            # them; the offline resize one section down and back rebuilds the
            # checkpoint at the same size
            grep -q "build_sit_entries: segno([0-9]*) is invalid" "$SR/$id.fsck.out" \
                || bad "$id: fsck.f2fs does not report the journal entries"
            # Where fsck.f2fs finds nothing else to fix it writes nothing back
            # (status 0) and the state stays; the offline resize one section down
            # and back then rebuilds the checkpoint at the same size.
            case $(cat "$SR/$id.fsck.rc" 2>/dev/null):$(cat "$SR/$id.fscked.mount.rc" 2>/dev/null) in
                1:0) echo "fsck.f2fs -f -y repaired it (status 1)" > "$SR/$id.repair" ;;
                0:[1-9]*)
                    [[ $(cat "$SR/$id.resize1.rc" 2>/dev/null) == 0 && $(cat "$SR/$id.resize2.rc" 2>/dev/null) == 0 ]] \
                        || bad "$id: resize.f2fs failed: $(tail -qn1 "$SR/$id.resize1.out" "$SR/$id.resize2.out" 2>&1 | tr '\n' ' ')"
                    [[ $(cat "$SR/$id.repaired.mount.rc" 2>/dev/null) == 0 ]] \
                        || bad "$id: not mountable after the rebuild: $(cat "$SR/$id.repaired.mount.err" 2>&1)"
                    echo "fsck.f2fs -f -y wrote nothing (status 0); the rebuild with resize.f2fs repaired it" > "$SR/$id.repair" ;;
                *) bad "$id: fsck.f2fs -f -y exited $(cat "$SR/$id.fsck.rc" 2>&1), and the mount after it $(cat "$SR/$id.fscked.mount.rc" 2>&1)" ;;
            esac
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

# journal_kit_outcome ID: what a run of the kit ended in: complete, or the
# checkpoint state (errno 117), or something else
journal_kit_outcome() {
    local rc; rc=$(cat "$SR/$1.rc" 2>/dev/null)
    if [[ $rc == 0 ]] && [[ $(tail -n1 "$SR/$1.out") == "shrink-partition: the new table takes effect at the next boot" ]]; then
        echo complete
    elif [[ $rc == 1 && $(tail -n1 "$SR/$1.err") == "shrink-partition: recovery (errno 117): "* ]]; then
        echo checkpoint
    else
        echo "other (status $rc: $(tail -n1 "$SR/$1.err" 2>/dev/null))"
    fi
}

# jk: the fresh filesystem ends in the checkpoint state on 5.10, and again on a
# second run, with the table untouched; elsewhere it completes. jd: its data moved
# by the shrink, it completes on every kernel. Whatever completes mounts again.
check_journal_kit() {
    local id T outcome want end_max kept
    kept=$(journal_kept) || { bad "kernel $RELEASE: not measured whether it keeps SIT journal entries past the end (see JOURNAL_KEPT)"; return; }
    for id in jk jd; do
        T=$(fact "$id.target")
        want=complete
        [[ $id == jk && $kept == yes ]] && want=checkpoint
        outcome=$(journal_kit_outcome "$id.kit")
        echo "$outcome" > "$SR/$id.outcome"
        [[ $outcome == "$want" ]] || bad "$id: the kit ended $outcome, expected $want on $RELEASE"
        case $outcome in
            complete)
                [[ $(cat "$SR/$id.kit.mount.rc") == 0 ]] \
                    || bad "$id: the kit completed, and the kernel refuses to mount it: $(head -n1 "$SR/$id.kit.kernel")" ;;
            checkpoint)
                [[ $(journal_kit_outcome "$id.kit2") == checkpoint ]] \
                    || bad "$id: the second run ended $(journal_kit_outcome "$id.kit2")"
                [[ $(cat "$SR/$id.kit.mount.rc") != 0 ]] || bad "$id: the kernel mounted what the tool refused"
                grep -q 'Wrong journal entry' "$SR/$id.kit.kernel" || bad "$id: the kernel's refusal is not the journal's" ;;
        esac
        cmp -s "$SR/$id.before.md5" "$SR/$id.kit.md5" || bad "$id: the checksums changed"
    done
    end_max=$(sed -n 's/.*end=\([0-9]*\).*/\1/p' "$SR/jd.extents.before" | sort -n | tail -n1)
    T=$(fact jd.target)
    ((end_max > T * 4096)) || bad "jd: no data above the new end (files end at $end_max, the target at $((T * 4096)))"
}

check_journal_kit_again() {
    local first=$LAB_DIR/journal/results/journal-kit id T
    for id in jk jd; do
        T=$(sed -n "s/^$id.target=//p" "$first/facts")
        [[ $(cat "$SR/$id.again.rc") == 0 ]] \
            || bad "$id: the kit's run after the boot: status $(cat "$SR/$id.again.rc"): $(tail -n1 "$SR/$id.again.err")"
        case $(cat "$first/$id.outcome" 2>/dev/null) in
            complete)
                grep -q "nothing left to do" "$SR/$id.again.out" || bad "$id: not 'nothing left to do': $(tail -n1 "$SR/$id.again.out")"
                [[ $(fact "$id.sectors") == $((T * 8)) ]] \
                    || bad "$id: partition 1 has $(fact "$id.sectors") sectors at this boot, expected $((T * 8))" ;;
            checkpoint)
                grep -q "^shrink-partition: repairing: fsck.f2fs -f -y /dev/vd.1$" "$SR/$id.again.out" \
                    || bad "$id: the kit did not repair the filesystem offline"
                grep -q "^shrink-partition: its checkpoint names segments past its end; rebuilding it: resize.f2fs -s -t " "$SR/$id.again.out" \
                    || bad "$id: the kit did not rebuild the checkpoint"
                grep -qx "shrink-partition: repaired and mounted at /mnt/f2fs" "$SR/$id.again.out" \
                    || bad "$id: not repaired and mounted"
                [[ $(tail -n1 "$SR/$id.again.out") == "shrink-partition: the new table takes effect at the next boot" ]] \
                    || bad "$id: the kit did not complete: $(tail -n1 "$SR/$id.again.out")" ;;
            *) bad "$id: the first run's outcome is unknown" ;;
        esac
        cmp -s "$first/$id.before.md5" "$SR/$id.again.md5" || bad "$id: the checksums changed"
    done
}

# The raw filesystems as the first boot left them (repaired there where needed),
# and the kit's disks: new tables where the kit completed.
check_boot_journal() {
    local id
    check_kernel_log
    # the raw filesystems exist when journal-shrink made them
    if [[ " ${members[*]} " == *" journal-shrink "* ]]; then
        for id in js2 js1; do fsck_part "$BOOT_DIR/$id.img" 0 "$JOURNAL_P1_SECTORS" "$id"; done
    fi
    for id in jk jd; do
        if [[ $(cat "$BOOT_RESULTS/journal-kit/$id.outcome" 2>/dev/null) == complete ]]; then
            journal_table_new "$id"
        else
            journal_table_old "$id"
        fi
    done
}
check_boot_journalnew() {
    check_kernel_log
    journal_table_new jk
    journal_table_new jd
}
journal_last_sector() { sgdisk -i 1 "$1" 2>/dev/null | awk '/Last sector/ { print $3 }'; }
journal_verifies() {
    local out; out=$(sgdisk -v "$1" 2>&1)
    grep -q 'No problems found' <<< "$out" || bad "${1##*/}: sgdisk -v: $(tr '\n' ' ' <<< "$out")"
}
# journal_table_new ID: partition 1 ends right after the shrunk filesystem, the table
# verifies and the filesystem checks clean
journal_table_new() {
    local img=$BOOT_DIR/$1.img T last
    T=$(sed -n "s/^$1.target=//p" "$LAB_DIR/journal/results/journal-kit/facts")
    last=$(journal_last_sector "$img")
    [[ $last == $((JOURNAL_P1_START + T * 8 - 1)) ]] \
        || bad "$1: partition 1 ends at sector $last, expected $((JOURNAL_P1_START + T * 8 - 1))"
    journal_verifies "$img"
    fsck_part "$img" "$JOURNAL_P1_START" $((T * 8)) "$1"
}
# journal_table_old ID: the table as it was made
journal_table_old() {
    local img=$BOOT_DIR/$1.img last
    last=$(journal_last_sector "$img")
    [[ $last == $((JOURNAL_P1_START + JOURNAL_P1_SECTORS - 1)) ]] || bad "$1: the table changed (partition 1 ends at $last)"
    journal_verifies "$img"
}
