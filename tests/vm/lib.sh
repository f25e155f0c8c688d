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

# Install the host packages the lab needs, once; quick when they are present.
ensure_host_packages() {
    local want=(qemu-system-arm qemu-system-x86 f2fs-tools gdisk busybox-static cpio
                gcc libc6-dev binutils gcc-aarch64-linux-gnu libc6-dev-arm64-cross)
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

# Make the arm64 package lists available (for apt-cache and apt-get download).
ensure_arm64_lists() {
    local updated=0
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        log "adding dpkg architecture arm64"
        dpkg --add-architecture arm64
        apt-get update -qq >&2 || die "apt-get update failed"
        updated=1
    fi
    if ! apt-cache show linux-image-arm64:arm64 >/dev/null 2>&1 && ((updated == 0)); then
        apt-get update -qq >&2 || die "apt-get update failed"
    fi
    apt-cache show linux-image-arm64:arm64 >/dev/null 2>&1 \
        || die "no arm64 package lists after apt-get update"
}

# Little-endian fields of an F2FS superblock copy whose device starts at byte BASE
# of FILE (copy 1 at BASE+1024; pass BASE+4096 for copy 2).
le_u32() { od -An -t u4 --endian=little -j "$2" -N 4 "$1" | tr -d ' '; }
le_u64() { od -An -t u8 --endian=little -j "$2" -N 8 "$1" | tr -d ' '; }
sb_magic()   { printf '%x' "$(le_u32 "$1" $(($2 + 1024)))"; }
sb_blocks()  { le_u64 "$1" $(($2 + 1024 + 36)); }
sb_section() { echo $(($(le_u32 "$1" $(($2 + 1024 + 24))) * 512)); }
sb_uuid()    { od -An -t x1 -j $(($2 + 1024 + 108)) -N 16 "$1" | tr -d ' \n'; }
