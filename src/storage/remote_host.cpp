/*
 * Maps a RemoteHost to and from its stored JSON object; each direction spells out the keys itself,
 * so a field must be added to both to survive a round trip.
 */
#include "storage/remote_host.hpp"

namespace qd {

Result<RemoteHost> remote_host_from_json(const Json& v) {
  auto reader = RecordReader::open(v, "RemoteHost");
  if (!reader) return reader.err();
  RemoteHost h;
  // The braced list runs all the reads, in this order, before any status is checked, so the first
  // failing field listed is the one reported.
  for (auto st : {reader->require("name", h.name), reader->require("host", h.host), reader->require("user", h.user),
                  reader->defaulted("port", h.port), reader->optional("key_path", h.key_path),
                  reader->optional("remote_cwd", h.remote_cwd),
                  reader->optional("remote_claude_path", h.remote_claude_path),
                  reader->defaulted("forward_api_key", h.forward_api_key)})
    if (!st) return st.err();
  return h;
}

OJson remote_host_to_json(const RemoteHost& h) {
  OJson o;
  o["name"] = h.name;
  o["host"] = h.host;
  o["user"] = h.user;
  o["port"] = h.port;
  if (h.key_path) o["key_path"] = *h.key_path;
  if (h.remote_cwd) o["remote_cwd"] = *h.remote_cwd;
  if (h.remote_claude_path) o["remote_claude_path"] = *h.remote_claude_path;
  // Written even when false, as port is even at 22, so the record does not depend on the reader's
  // defaults.
  o["forward_api_key"] = h.forward_api_key;
  return o;
}

}  // namespace qd
