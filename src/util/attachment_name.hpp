#pragma once
// The file-name part under which an attached file is saved, shared by every path that saves
// attachments: whatever the user's name holds, the result is one safe path component.
#include <string>
#include <string_view>

namespace qd {

// Letters and digits of any script and "-", "." and "_" are kept, every other character becomes "_";
// cut to at most 120 bytes at a character boundary; "attachment.bin" when nothing is left.
std::string sanitize_attachment_name(std::string_view filename);

// The name part an attached file is saved under: its sanitized name with `extension` (".png", or empty)
// added, unless the name ends with it already (in any case): "shot.png" stays "shot.png".
std::string attachment_file_name(std::string_view filename, std::string_view extension);

}  // namespace qd
