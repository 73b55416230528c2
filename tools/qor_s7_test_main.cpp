// qorS7Test: checks one S7 point as the input section of config.ini beside the program orders.
#include "tools/s7_test_routine.h"

int main() { return tools::S7TestMain(); }
