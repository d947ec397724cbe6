// The door's entry point.
#include "door.h"

int main(int argc, char *argv[]) { return doorMain(argc, argv); }
