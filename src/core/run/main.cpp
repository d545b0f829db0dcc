#include "run/entry.h"

int main(int argc, char** argv) { return ScanfwMain(argc, argv); }
