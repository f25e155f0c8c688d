#pragma once

// Writes the usage line to standard error and returns EXIT_USAGE.
int print_usage(const char* program_name);
