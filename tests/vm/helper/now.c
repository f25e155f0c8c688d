/* labhelper now: CLOCK_MONOTONIC in seconds, the clock of clock and writer */
#include <stdio.h>

#include "labhelper.h"

int cmd_now(int argc, char **argv)
{
    (void)argv;
    if (argc != 2)
        return usage();
    printf("%.6f\n", now_seconds());
    return 0;
}
