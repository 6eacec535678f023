#pragma once
// What a user turn carries besides its text: files attached by the user and, for Codex sessions, the
// skills the turn asks for.
#include <string>

namespace qd {

// One attached file as the interface sends it.
struct AttachmentData {
  std::string content_base64;  // standard Base64 with padding
  std::string media_type;
  std::string filename;
};

// A skill attached to a Codex turn.
struct CodexSkillRef {
  std::string name;
  std::string path;
};

}  // namespace qd
