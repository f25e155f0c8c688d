#pragma once

#include "kernel/kernel.h"
#include "worker/worker_plan.h"

// Detaches the worker. In the starting process it prints the worker's process
// id and returns the exit status of "start"; the worker never returns.
int launch_worker(Kernel& kernel, const WorkerPlan& plan);

// The worker's whole life after the fork: detaches from the terminal, redirects
// its output, shrinks when planned, commits the new table. Returns its exit status.
int run_worker(Kernel& kernel, const WorkerPlan& plan);
