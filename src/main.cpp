/*
 * Passes the command line to qd::process_main; its result is the exit status.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { return qd::process_main(argc, argv); }
