# Shared helpers of the VM lab; sourced by the lab's scripts.
# shellcheck shell=bash

VM_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$VM_DIR/../.." && pwd)

log() { printf '[vm] %s\n' "$*" >&2; }
die() { printf '[vm] error: %s\n' "$*" >&2; exit 1; }

# Map a lab architecture name to the Debian one and to qemu's.
arch_check() {
    case "$1" in
        arm64|amd64) ;;
        *) die "unknown architecture '$1' (use arm64 or amd64)" ;;
    esac
}

# The kernels the lab boots: Debian's. LAB_KERNEL (the lab's --kernel) picks one;
# 6.1 when unset. Per kernel, one row: its name, the private apt configuration it
# comes from (tests/vm/fetch), the image package (empty: the one behind the
# meta-package linux-image-ARCH; =VERSION: the meta-package of that version), and
# whether it carries "f2fs: flush SIT journal during filesystem resize" (upstream
# 6.1.193, 6.12.117), the fix that decides whether an online shrink may leave SIT
# journal entries past the new end. The lab's checks compare this column with what
# the guest measures of the kernel, never take it for the measurement.
LAB_KERNEL_TABLE=(
    "5.10     bullseye            -                       unfixed"
    "6.1      bookworm            -                       fixed"
    "6.1.176  bookworm-main       =6.1.176-1              unfixed"
    "6.12     trixie              -                       fixed"
    "6.12.95  bookworm-backports  linux-image-6.12.95+deb12-ARCH=6.12.95-1~bpo12+1  unfixed"
)
LAB_KERNELS=()
for lab_row in "${LAB_KERNEL_TABLE[@]}"; do LAB_KERNELS+=("${lab_row%% *}"); done
unset lab_row
# kernel_field KERNEL N: field N (2: apt, 3: package, 4: fix) of the kernel's row
kernel_field() {
    local row
    for row in "${LAB_KERNEL_TABLE[@]}"; do
        read -r -a f <<< "$row"
        [[ ${f[0]} == "$1" ]] && { echo "${f[$(($2 - 1))]}"; return 0; }
    done
    return 1
}
kernel_check() {
    kernel_field "$1" 1 > /dev/null || die "unknown kernel '$1' (use ${LAB_KERNELS[*]})"
}
# kernel_apt KERNEL: the private apt configuration (tests/vm/fetch) it comes from
kernel_apt() { kernel_field "$1" 2; }
# kernel_suite KERNEL: the Debian suite of its package
kernel_suite() { local a; a=$(kernel_apt "$1") && echo "${a%-main}"; }
# kernel_fix KERNEL: fixed or unfixed (the resize's SIT journal fix)
kernel_fix() { kernel_field "${1:-${LAB_KERNEL:-6.1}}" 4; }
# kernel_dir CACHE ARCH [KERNEL]: where fetch keeps that kernel (vmlinuz, release,
# kernel/, busybox/, userland/)
kernel_dir() { echo "$1/$2-${3:-${LAB_KERNEL:-6.1}}"; }
# kernel_at_least MAJOR.MINOR [KERNEL]: the lab's kernel is that version or later
# (by its series: 6.1.176 is a 6.1)
kernel_at_least() {
    local k=${2:-${LAB_KERNEL:-6.1}} minor
    minor=${k#*.}; minor=${minor%%.*}
    (( ${k%%.*} * 1000 + minor >= ${1%%.*} * 1000 + ${1#*.} ))
}

# The locks every lab run on the machine shares, whatever tree it runs from: the
# emulator slots, and the preparation (apt, the kernel caches).
LAB_LOCKS=${QORIN_LAB_LOCKS:-$( [[ -d /run/lock ]] && echo /run/lock || echo /tmp )/qorin-lab}
# lab_slots: how many emulated machines may run at once. A guest keeps one core
# busy and its host checks another: one slot per two cores. Two guests on two cores
# still keep well inside their timeouts (each boot took about 1.4 times as long,
# measured with a build beside them), and the four labs one after another would
# not fit CI's time there: at least two, on one core one (QORIN_LAB_SLOTS overrides).
lab_slots() {
    local cores n
    cores=$(nproc)
    n=${QORIN_LAB_SLOTS:-$((cores / 2))}
    [[ -n ${QORIN_LAB_SLOTS:-} ]] || ((n >= 2)) || n=$((cores >= 2 ? 2 : 1))
    ((n >= 1)) || n=1
    echo "$n"
}
# take_emulator_slot: hold one of the slots for the rest of this process, waiting
# up to QORIN_LAB_WAIT seconds (default 1200) for one to come free
take_emulator_slot() {
    local n waited=0 limit=${QORIN_LAB_WAIT:-1200} k
    n=$(lab_slots)
    mkdir -p "$LAB_LOCKS" || return 1
    while :; do
        for ((k = 0; k < n; k++)); do
            exec {LAB_SLOT_FD}> "$LAB_LOCKS/slot.$k" || return 1
            flock -n "$LAB_SLOT_FD" && return 0
            exec {LAB_SLOT_FD}>&-
        done
        ((waited == 0)) && log "all $n emulator slots ($LAB_LOCKS) are taken; waiting up to $limit s"
        ((waited >= limit)) && return 1
        sleep 5
        waited=$((waited + 5))
    done
}
# with_emulator_slot CMD...: CMD in a slot of its own (one boot of a script that
# also starts lab runs, which take theirs)
with_emulator_slot() { ( take_emulator_slot || exit 1; "$@" ); }
# hold_preparation_lock: one run at a time installs packages and fills the caches
# (until release_preparation_lock)
hold_preparation_lock() {
    mkdir -p "$LAB_LOCKS" || return 1
    exec {LAB_PREP_FD}> "$LAB_LOCKS/preparation" || return 1
    flock -w "${QORIN_LAB_WAIT:-1200}" "$LAB_PREP_FD"
}
release_preparation_lock() { exec {LAB_PREP_FD}>&-; }
# use_disk_templates DIR: make the template disks in DIR unless they are current,
# then hold them shared for the rest of this process. A run boots from them, so a
# rebuild (mkdisks changed) waits until no run holds them.
use_disk_templates() {
    local dir=$1
    mkdir -p "$(dirname "$dir")" || return 1
    exec {LAB_DISKS_FD}> "$dir.lock" || return 1
    flock -w "${QORIN_LAB_WAIT:-1200}" -s "$LAB_DISKS_FD" || return 1
    "$VM_DIR/mkdisks" --current "$dir" && return 0
    log "making the template disks in $dir (waiting for the runs that use them)"
    flock -w "${QORIN_LAB_WAIT:-1200}" -x "$LAB_DISKS_FD" || return 1
    "$VM_DIR/mkdisks" "$dir" || return 1
    flock -s "$LAB_DISKS_FD"
}

# Install the host packages the lab needs, once; quick when they are present.
ensure_host_packages() {
    local want=(qemu-system-arm qemu-system-x86 f2fs-tools gdisk busybox-static cpio xz-utils
                gcc libc6-dev binutils gcc-aarch64-linux-gnu libc6-dev-arm64-cross kmod fdisk)
    local missing=() p
    for p in "${want[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$p")
    done
    if ((${#missing[@]})); then
        log "installing host packages: ${missing[*]}"
        apt-get update -qq >&2 || die "apt-get update failed"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2 \
            || die "apt-get install failed"
    fi
}

# The table images of a disk of 512-byte sectors, as the worker takes them: the
# first image is LBA 0 to the end of the entry array, the last one the backup array
# and header at the disk's end; with 128 entries, LBA 0-33 and the last 33 LBAs.
GPT_HEAD_BYTES=17408 GPT_TAIL_BYTES=16896
# gpt_cut IMG PREFIX: IMG's table as PREFIX-first and PREFIX-last, by the entry count
# of its primary header
gpt_cut() {
    local entries sectors
    entries=$(le_u32 "$1" 592) sectors=$(($(stat -c %s "$1") / 512))
    dd if="$1" of="$2-first" bs=512 count=$((2 + entries / 4)) status=none &&
        dd if="$1" of="$2-last" bs=512 skip=$((sectors - entries / 4 - 1)) status=none
}
# gpt_resized IMG PART SECTORS PREFIX: IMG's table with partition PART ending SECTORS
# after its start, as sgdisk writes it (the same start, GUIDs and name), as
# PREFIX-first and PREFIX-last; IMG itself is not changed
gpt_resized() {
    local img=$1 part=$2 sectors=$3 prefix=$4 info start name type guid scratch end
    info=$(sgdisk -i "$part" "$img") || return 1
    start=$(awk '/^First sector/ { print $3 }' <<< "$info")
    name=$(sed -n "s/^Partition name: '\(.*\)'$/\1/p" <<< "$info")
    type=$(awk '/^Partition GUID code/ { print $4 }' <<< "$info")
    guid=$(awk '/^Partition unique GUID/ { print $4 }' <<< "$info")
    scratch=$(mktemp "$prefix.XXXXXX") || return 1
    truncate -s "$(stat -c %s "$img")" "$scratch"
    gpt_cut "$img" "$scratch" &&
        dd if="$scratch-first" of="$scratch" conv=notrunc status=none &&
        dd if="$scratch-last" of="$scratch" bs=512 \
            seek=$((($(stat -c %s "$img") - $(stat -c %s "$scratch-last")) / 512)) conv=notrunc status=none &&
        sgdisk -d "$part" -n "$part:$start:+$sectors" -c "$part:$name" -t "$part:$type" \
            -u "$part:$guid" "$scratch" > /dev/null &&
        gpt_cut "$scratch" "$prefix" &&
        end=$(sgdisk -i "$part" "$scratch" | awk '/^Last sector/ { print $3 }')
    local rc=$?
    rm -f "$scratch" "$scratch-first" "$scratch-last"
    ((rc == 0)) || return 1
    ((end == start + sectors - 1)) || { log "gpt_resized: partition $part ends at $end"; return 1; }
}

# Little-endian fields of an F2FS superblock copy whose device starts at byte BASE
# of FILE (copy 1 at BASE+1024; pass BASE+4096 for copy 2).
le_u32() { od -An -t u4 --endian=little -j "$2" -N 4 "$1" | tr -d ' '; }
le_u64() { od -An -t u8 --endian=little -j "$2" -N 8 "$1" | tr -d ' '; }
sb_magic()   { printf '%x' "$(le_u32 "$1" $(($2 + 1024)))"; }
sb_blocks()  { le_u64 "$1" $(($2 + 1024 + 36)); }
sb_section() { echo $(($(le_u32 "$1" $(($2 + 1024 + 24))) * 512)); }
sb_uuid()    { od -An -t x1 -j $(($2 + 1024 + 108)) -N 16 "$1" | tr -d ' \n'; }

# replay_select REPLAY LOG START END WANT EVERY GRAIN [FILL]: "STATE REASONS" of the states
# to rebuild from a dm-log-writes log, STATE being COUNT (the first COUNT entries) or
# COUNT+PART (and the first PART bytes of the next one: a large write cut short).
# The candidates lie between the marks START and END: every flush, FUA and
# superblock write, every EVERY-th write, and a cut every GRAIN bytes inside each
# large write. All but the fillers are taken; those fill the rest up to WANT,
# spread evenly. FILL, an awk pattern for a "STATE REASONS" line, says which are
# fillers: by default the cuts inside writes.
replay_select() {
    local replay=$1 lg=$2 want=$5 every=$6 grain=$7 fill=${8:-inside-write} points list start end
    points=$("$replay" points "$lg" "$every") || return 1
    list=$("$replay" list "$lg") || return 1
    start=$(awk -v m="mark:$3" '$0 ~ m { print $1; exit }' <<< "$points")
    end=$(awk -v m="mark:$4" '$0 ~ m { print $1; exit }' <<< "$points")
    [[ -n $start && -n $end ]] || return 1
    {
        awk -v s="$start" -v e="$end" '$1 > s && $1 < e { print $1, 0, $0 }' <<< "$points"
        awk -v s="$start" -v e="$end" -v g="$grain" '
            $1 >= s && $1 < e - 1 && $4 !~ /DISCARD/ {
                split($NF, b, "=")
                for (p = g; p < b[2] + 0; p += g) print $1, p, $1 "+" p, "inside-write"
            }' <<< "$list"
    } | sort -n -k1,1 -k2,2 | awk -v want="$want" -v fill="$fill" '
        { n++; $1 = ""; $2 = ""; sub(/^  /, ""); line[n] = $0; must[n] = ($0 !~ fill) }
        END {
            for (i = 1; i <= n; i++) if (must[i]) { take[i] = 1; m++ }
            rest = want - m; others = n - m
            step = (rest > 0 && others > rest) ? others / rest : 1
            k = 0; next_pick = 0
            for (i = 1; i <= n; i++) {
                if (must[i]) continue
                if (rest > 0 && k >= next_pick) { take[i] = 1; rest--; next_pick += step }
                k++
            }
            for (i = 1; i <= n; i++) if (take[i]) print line[i]
        }'
}
