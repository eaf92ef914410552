/*
 * Process entry point: passes the arguments to quarn_daemon::main and returns its result.
 */
#include "daemon/daemon.hpp"

int main(int argc, char** argv) { return quarn_daemon::main(argc, argv); }
