#pragma once

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Writes the one failure line for the current errno and returns EXIT_FAILED.
int report_failure(const char* stage);

// Sets errno to error_number first: for checks that are not calls.
int report_failure_with(const char* stage, int error_number);
