#pragma once
// The user and password a URL may carry ("https://user:token@host/..."): a private marketplace's or
// server's address often holds its token there. Wherever a page shows such an address to a browser it
// shows "****" in their place; the host, the path and the rest stay as they were.
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The text with the user information of every URL in it ("scheme://user:password@host" and
// "scheme://token@host") replaced by "****"; the text unchanged when it holds none.
std::string mask_url_credentials(std::string_view text);

// Whether the text holds a URL whose user information is the mask, as `mask_url_credentials` shows it:
// a browser sending such a value back means the stored one it was shown from.
bool has_masked_url_credentials(std::string_view text);

// A browser's value holding a masked URL (`has_masked_url_credentials`) against the value stored at the
// same place (`place` names it; none when nothing is stored there): the stored value when `sent` is
// exactly what it was shown as. A stored user and password go only to the address they were stored
// with: a URL changed around its mask fails with "{place} would send a stored user and password to a
// new address; enter them again for the new address", and a mask where nothing with a user and password
// is stored with "The masked value of {place} matches no stored value; send the value itself".
Result<std::string> stored_url_for_mask(std::string_view sent, const std::string* stored, std::string_view place);

// Every string of the document (member names left as they are) masked the same way.
void mask_url_credentials_in(Json& doc);
void mask_url_credentials_in(OJson& doc);

}  // namespace qd
