// The process entry: every program links this file and defines appMain.
#include "i4min/main/main.h"

int main(int argc, char** argv) { return i4_run_process(argc, argv, appMain); }
