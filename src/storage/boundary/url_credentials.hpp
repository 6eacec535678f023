#pragma once
// The user and password a URL may carry ("https://user:token@host/..."): a private marketplace's or
// server's address often holds its token there. Wherever a page shows such an address to a browser it
// shows "****" in their place; the host, the path and the rest stay as they were.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qd {

// The text with the user information of every URL in it ("scheme://user:password@host" and
// "scheme://token@host") replaced by "****"; the text unchanged when it holds none.
std::string mask_url_credentials(std::string_view text);

// Every string of the document (member names left as they are) masked the same way.
void mask_url_credentials_in(Json& doc);
void mask_url_credentials_in(OJson& doc);

}  // namespace qd
