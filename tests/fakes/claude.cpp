// Stands in for the Claude CLI in tests: follows the scenario in FAKE_AGENT_SCENARIO and records its
// arguments, chosen environment and every stdin line in FAKE_AGENT_LOG (see fake_agent.hpp).
#include "fake_agent.hpp"

int main(int argc, char** argv) { return fake::Agent("claude", "2.1.346 (Claude Code)").run(argc, argv); }
