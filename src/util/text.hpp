#pragma once
// Small byte-string helpers shared by the readers and writers: trimming, UTF-8 checks and log quoting.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// U+FFFD as UTF-8, written in place of each byte that starts no valid sequence.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Whether `c` is ASCII white space (space, \t, \n, \r, \f, \v), the set `trim` removes.
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// `s` without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v); a view into `s`.
std::string_view trim(std::string_view s);
// `s` without leading and trailing characters of the Unicode White_Space property. Only the byte
// pattern of a sequence is checked before decoding; a stray byte ends the trimming.
std::string_view trim_unicode_white_space(std::string_view s);
// True when `s` holds a character of the Unicode White_Space property anywhere.
bool has_unicode_white_space(std::string_view s);
// `s` with A-Z turned to a-z; every other byte unchanged.
std::string ascii_lowercase(std::string_view s);
// Equal once A-Z are turned to a-z (header names, schemes, host names).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when none starts there.
// Valid means well-formed: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence_length(std::string_view s, size_t i);
// True when all of `s` is well-formed UTF-8 (as `utf8_sequence_length` judges it).
bool is_valid_utf8(std::string_view text);
// `s` with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The lines of a program's output (views into `text`): split at "\n", a "\r" before it dropped, and
// no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// The looser check some callers keep: only the lead and continuation byte patterns are checked, so
// overlong forms and encoded surrogates pass.
bool is_utf8_shaped(std::string_view s);
// `s` with each byte that starts no sequence of the right byte pattern replaced by U+FFFD.
std::string lossy_utf8_shaped(std::string_view s);

// The longest prefix of at most `max_bytes` that does not split a character (a view into `text`).
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);
// The first and the last `count` characters of well-formed UTF-8 text (views into `text`).
std::string_view utf8_first_chars(std::string_view text, size_t count);
std::string_view utf8_last_chars(std::string_view text, size_t count);
// The longest prefix of at most `max_bytes` that does not split a character, plus `ellipsis` when cut.
std::string shorten_utf8(std::string_view text, size_t max_bytes, std::string_view ellipsis);

// `s` without terminal escape sequences: an ESC followed by "[" starts a control sequence dropped up to
// and including its final character (the first in the range '@'..'~'); an ESC followed by anything else
// is dropped alone; an ESC at the end, or a sequence the text ends inside, is dropped to the end.
std::string strip_terminal_escapes(std::string_view s);

// Rust-style debug text of a string, as the log lines quote their arguments: "a\"b\n\u{1}".
std::string debug_text(std::string_view s);
// A list of them the same way: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace qd
