#pragma once
// What a user turn carries besides its text: files attached by the user and, for Codex sessions, the
// skills the turn asks for.
#include <cstdint>
#include <string>

namespace qd {

// One attached file as the interface sends it.
struct AttachmentData {
  std::string content_base64;  // standard Base64 with padding
  std::string media_type;
  std::string filename;
};

// One attached file of a message to a run of one process per message, as the window sends it.
struct ChatAttachment {
  std::string name;
  std::string type;           // media type
  uint64_t size = 0;          // as declared; shown and recorded, never checked
  std::string content_base64;
};

// A skill attached to a Codex turn.
struct CodexSkillRef {
  std::string name;
  std::string path;
};

}  // namespace qd
