/*
 * Entry point: agent_main runs the agent and supplies the exit code.
 */
#include "cli.h"

int main(int argc, char** argv) { return quellmar::agent::agent_main(argc, argv); }
