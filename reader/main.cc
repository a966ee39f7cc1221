#include "app/startup.h"
#include "reader/entry.h"

int main(int argc, char** argv) { return korvanta::main(argc, argv, &korvanta::app::main); }
