# Host halves of the costs group (tests/vm/guest/costs.sh): the system calls of every
# command on a real mount, split into the C library's start-up and the command's
# own, against the declared list tests/vm/costs/calls-allowed; and the peak memory
# of inspect, start and the worker against their goals. Every command's figures go
# into $LAB_DIR/costs-table, a line each.
# shellcheck shell=bash

SCENARIOS+=(costs-calls:costs costs-memory:costs)
GROUP_DISKS_costs="main=main.img mem=main.img tools=% results="
GROUP_TIMEOUT_costs=300
COSTS_ALLOWED=$VM_DIR/costs/calls-allowed
# Goals, in KiB: inspect within 1 MiB; start and the worker within the images'
# bytes and 1 MiB for the program itself (an empty static program alone is 0.5-0.7
# MiB resident), which holds the one 64 KiB piece that a comparison with the disk
# reads at a time (COMPARE_PIECE_BYTES, src/worker/image_store.h).
COSTS_INSPECT_KIB=1024
COSTS_PROGRAM_KIB=1024

# The empty static program that shows the C library's start-up, built by the
# compiler of the tool's architecture.
GROUP_PREPARE_AFTER_costs=""
prepare_costs() {
    local d=$BOOT_DIR/tools
    mkdir -p "$d"
    printf 'int main(void) { return 0; }\n' > "$d/empty.c"
    "$CC" -Os -static -s -o "$d/empty" "$d/empty.c" || return 1
    tar -cf "$BOOT_DIR/tools.img" -C "$d" empty
    truncate -s 1M "$BOOT_DIR/tools.img"
    : > "$LAB_DIR/costs-table"
}

# costs_split LOG EMPTY_LOG: one line per process of LOG: "PID PARENT STARTUP OWN
# MAXRSS HWM", STARTUP the number of calls that repeat the empty program's start-up
# (its calls before exit_group, as a prefix of the first process's), OWN the rest as
# NAME*COUNT,... in the order first made, MAXRSS wait4's peak and HWM the VmHWM at
# exit (KiB, "-" when not seen). Forked processes have no start-up of their own.
costs_split() {
    awk 'FNR == 1 { file++ }
         file == 1 && $1 == "call" { if ($3 != "exit_group") boot[nboot++] = $3; next }
         file == 1 { next }
         $1 == "proc" { order[++np] = $2; parent[$2] = $3; k[$2] = 0; own[$2] = ""
                        hwm[$2] = "-"; rss[$2] = "-"; next }
         $1 == "call" { p = $2
             if (parent[p] == 0 && k[p] == n[p] && k[p] < nboot && boot[k[p]] == $3) k[p]++
             else { if (!(p SUBSEP $3 in c)) names[p] = names[p] " " $3; c[p, $3]++ }
             n[p]++; next }
         $1 == "hwm" { hwm[$2] = $3; next }
         $1 == "end" { rss[$2] = $4; next }
         END { for (i = 1; i <= np; i++) { p = order[i]; s = ""
                   m = split(names[p], w, " ")
                   for (j = 1; j <= m; j++) s = s (j > 1 ? "," : "") w[j] "*" c[p, w[j]]
                   print p, parent[p], k[p], (s == "" ? "-" : s), rss[p], hwm[p] } }' "$2" "$1"
}

# costs_allowed: the declared calls of this architecture, one a line
costs_allowed() {
    awk -v a="$ARCH" '!/^#/ && NF >= 2 { for (i = 2; i <= NF && $i ~ /^(arm64|amd64)$/; i++)
                                             if ($i == a) print $1 }' "$COSTS_ALLOWED"
}

# costs_command ID NAME: the calls of run ID (NAME, and "worker" for a process it
# forked) against the declared list; a line each in the costs table. Sets
# COSTS_KIB_NAME / COSTS_HWM_NAME for the memory checks.
costs_command() {
    local id=$1 name=$2 pid parent boot own rss hwm who call allowed
    [[ -s $SR/$id.calls ]] || { bad "$id: no call log"; return; }
    [[ -s $SR/empty.calls ]] || { bad "no call log of the empty program"; return; }
    allowed=" $(costs_allowed | tr '\n' ' ') "
    while read -r pid parent boot own rss hwm; do
        who=$name; ((parent != 0)) && who=worker
        printf '%-7s %-12s %-7s startup=%-3s maxrss_kib=%-6s hwm_kib=%-6s own=%s\n' \
            "$ARCH" "$SCENARIO_NAME" "$who" "$boot" "$rss" "$hwm" "$own" >> "$LAB_DIR/costs-table"
        printf -v "COSTS_KIB_${who//-/_}" '%s' "$rss"
        printf -v "COSTS_HWM_${who//-/_}" '%s' "$hwm"
        [[ $own == - ]] && continue
        for call in ${own//,/ }; do
            [[ $allowed == *" ${call%\**} "* ]] \
                || bad "$who: ${call%\**} (${call##*\*} times) is not a declared call ($COSTS_ALLOWED)"
        done
    done < <(costs_split "$SR/$id.calls" "$SR/empty.calls")
}

# costs_ran ID PATTERN: run ID exited 0 and its stdout has a line matching PATTERN
costs_ran() {
    [[ $(cat "$SR/$1.rc" 2>/dev/null) == 0 ]] \
        || bad "$1: exit status $(cat "$SR/$1.rc" 2>/dev/null), expected 0: $(head -c 200 "$SR/$1.err" 2>/dev/null)"
    grep -qx "$2" "$SR/$1.out" 2>/dev/null || bad "$1: no line '$2' on stdout"
}
costs_worker_done() {
    grep -qx 'phase=complete' "$SR/$1.status" 2>/dev/null \
        || bad "$1: the worker ended with $(tr '\n' ' ' < "$SR/$1.status" 2>/dev/null)"
}

check_costs_calls() {
    SCENARIO_NAME=costs-calls
    costs_ran lock-status 'busy=0'
    costs_ran inspect "blocks=$P2_BLOCKS"
    costs_ran probe 'same_size_probe=OK'
    costs_ran shrink 'blocks=524288'
    costs_ran start 'worker_started=[0-9]*'
    costs_worker_done start
    costs_command empty empty
    local c
    for c in lock-status inspect probe shrink start; do costs_command "$c" "$c"; done
}

# costs_within WHO WHAT KIB LIMIT: a peak of WHO within its goal
costs_within() {
    [[ $3 =~ ^[0-9]+$ ]] || { bad "$1: no $2 figure"; return; }
    (($3 <= $4)) || bad "$1: $2 $3 KiB, above the goal of $4 KiB"
}

check_costs_memory() {
    SCENARIO_NAME=costs-memory
    local images limit who
    images=$(fact image-bytes)
    [[ $images == $((4 * 2097152)) ]] || bad "the four images are $images bytes, not 4 x 2 MiB"
    costs_ran inspect "blocks=$P2_BLOCKS"
    costs_ran start 'worker_started=[0-9]*'
    costs_worker_done start
    COSTS_KIB_worker= COSTS_HWM_worker=
    costs_command empty empty
    costs_command inspect inspect
    costs_within inspect maxrss "$COSTS_KIB_inspect" "$COSTS_INSPECT_KIB"
    costs_within inspect VmHWM "$COSTS_HWM_inspect" "$COSTS_INSPECT_KIB"
    costs_command start start
    limit=$((${images:-0} / 1024 + COSTS_PROGRAM_KIB))
    for who in start worker; do
        local k=COSTS_KIB_$who h=COSTS_HWM_$who
        costs_within "$who" maxrss "${!k}" "$limit"
        costs_within "$who" VmHWM "${!h}" "$limit"
    done
}

# Both disks end with the lab's new table (in the first and last sectors of the
# 2 MiB images of "mem" too).
check_boot_costs() {
    check_kernel_log
    expect_table "$BOOT_DIR/main.img" new-first new-last main
    expect_table "$BOOT_DIR/mem.img" new-first new-last mem
}
