// Stands in for the Codex-protocol CLI `vq` in tests: follows the scenario in FAKE_AGENT_SCENARIO and
// records its arguments, chosen environment and every stdin line in FAKE_AGENT_LOG (see fake_agent.hpp).
#include "fake_agent.hpp"

int main(int argc, char** argv) { return fake::Agent("vq", "codex-cli 0.172.0").run(argc, argv); }
