/*
 * Gives dispatch a LinuxKernel that lives until the command has returned.
 */
#include "cli/dispatch.h"

int main(int argc, char** argv) {
  LinuxKernel kernel;
  return dispatch(kernel, argc, argv);
}
