/*
 * Process entry point: the result of main_entry becomes the exit status.
 */
#include "collector/entry/entry.hpp"

int main(int argc, char** argv) { return qx::collector::main_entry(argc, argv); }
