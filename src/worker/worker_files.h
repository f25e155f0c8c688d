// The paths and names that callers and the manual page rely on: the lock, the
// worker directory's prefix and the files in that directory.
#pragma once

constexpr const char* LOCK_PATH = "/dev/qorin-f2fs-online.lock";
constexpr const char* WORK_DIR_PREFIX = "/dev/qorin-online-";

constexpr const char* OLD_FIRST_IMAGE = "old-first";
constexpr const char* OLD_LAST_IMAGE = "old-last";
constexpr const char* NEW_FIRST_IMAGE = "new-first";
constexpr const char* NEW_LAST_IMAGE = "new-last";
constexpr const char* STATUS_FILE = "status";
constexpr const char* STATUS_FILE_NEW = "status.new";
constexpr const char* WORKER_LOG = "worker.log";
