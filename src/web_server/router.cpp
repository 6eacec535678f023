/*
 * Decides what each HTTP request gets, through three entry points: plan_body judges the header
 * alone, route_upgrade takes the WebSocket path, and route_request answers the rest. All three
 * read the same Router, with its app state, allowed origins and bound port. They take the path
 * from target_path, so the body plan and the route agree on what was asked for. Inside route_inner
 * the upload and public paths come first, and what then passes the session check is served from
 * the web assets.
 */
#include "web_server/router.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/auth.hpp"
#include "web_server/origins.hpp"
#include "web_server/web_app_state.hpp"
#include "web_server/ws.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::router";
constexpr std::string_view kFileCache = "public, max-age=3600";
constexpr std::string_view kIndexContentType = "text/html; charset=utf-8";
constexpr std::string_view kNoAssets = "Not Found (no embedded assets, Vite dev server unreachable)";
constexpr std::string_view kCorsMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr std::string_view kCorsHeaders = "content-type,authorization,cookie";
constexpr std::string_view kCorsVary = "origin,access-control-request-method,access-control-request-headers";

// Keys are in lower case because media_type_for looks them up that way. The count must match the
// rows: a spare slot would hold an empty key, which a name ending in "." would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kMediaTypes = {{
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
}};

// The components of a relative path the way a file-system path splits: empty components and "." vanish,
// except a "." in the first place, which stays.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  bool first = true;
  // An empty path goes round once and yields nothing. "a//b/./c/" gives a, b, c, and "./a" gives
  // ".", a. A ".." is kept as an ordinary component, not resolved.
  while (!path.empty() || first) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Searches depth-first. `wanted` is passed down whole, so an entry's path must be written from the
// root, not from its parent directory. The result points into the tree and must not outlive it.
const WebEntry* find_in(const WebEntry& dir, const std::vector<std::string_view>& wanted) {
  for (const auto& entry : dir.entries) {
    if (path_components(entry.path) == wanted) return &entry;
    if (entry.is_dir)
      if (const WebEntry* found = find_in(entry, wanted)) return found;
  }
  return nullptr;
}

HttpResponse method_not_allowed(std::string_view allow) {
  HttpResponse r;
  r.status = 405;
  r.add("allow", allow);
  return r;
}

bool is_get(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool host_allowed(const Router& router, const HttpRequest& request) {
  const std::string* host = request.header("host");
  return host && host_header_allowed(*host, router.allowed_origins, router.bound_port);
}

HttpResponse json_answer(unsigned status, std::string body) {
  return text_response(status, "application/json", std::move(body));
}

// Escapes the text, so that a message containing quotes keeps the JSON valid; json_answer expects
// a finished JSON body.
HttpResponse json_error(unsigned status, std::string_view error) {
  std::string body = R"({"error":)";
  append_json_string(body, error);
  return json_answer(status, body + "}");
}

// Serves the body plan only: these paths may take a body up to kPublicBodyLimit without a session.
// Whether a path is answered without one depends on its place in route_inner.
bool is_public_path(std::string_view path) {
  return path == "/health" || path == "/auth" || path == "/login" || path == "/ws";
}

// Whether the request comes from a page of this server, as the WebSocket upgrade decides: every other
// server on 127.0.0.1 or localhost is the same site to the cookie, so a page of one carries it.
bool from_own_page(const Router& router, const HttpRequest& request) {
  return origin_admitted(request, router.allowed_origins, router.bound_port);
}

// POST "/upload": a file for a later message, from a signed-in page of this server; its body is already
// in the file its plan opened.
HttpResponse upload(const Router& router, HttpRequest& request) {
  // The checks of plan_body are made again here, since a request that announces no body passes
  // through the plan without a refusal.
  auto& app = *router.app;
  if (request.method != "POST") return method_not_allowed("POST");
  if (!host_allowed(router, request)) return json_answer(403, R"({"error":"invalid host"})");
  if (!from_own_page(router, request)) return forbidden_response();
  // The redirect that cookie_middleware returns serves only as the sign of a missing session; the
  // uploader gets a 401 in its place.
  if (cookie_middleware(app, request)) return json_answer(401, R"({"error":"not signed in"})");
  if (!request.spooled || request.spooled->size == 0) return json_answer(400, R"({"error":"empty upload"})");
  // Read before `spooled` is moved from, as the log line still needs it.
  const uint64_t size = request.spooled->size;
  auto id = app.uploads.put(std::move(request.spooled), std::chrono::system_clock::now());
  if (!id) return json_error(507, id.error());
  LOG_DEBUG(kLog, "[web_server] upload of {} bytes kept", size);
  return json_answer(200, R"({"upload_id":")" + *id + R"("})");
}

HttpResponse route_inner(const Router& router, HttpRequest& request) {
  auto& app = *router.app;
  std::string_view path = target_path(request.target);
  // Comes before cookie_middleware so that an upload without a session gets a JSON error and not a
  // redirect.
  if (path == kUploadPath) return upload(router, request);
  if (path == "/health") return is_get(request.method) ? health() : method_not_allowed("GET,HEAD");
  if (path == "/auth") {
    if (request.method != "POST") return method_not_allowed("POST");
    if (!host_allowed(router, request)) {
      LOG_DEBUG(kLog, "[auth] POST /auth: host not allowed");
      return json_answer(403, R"({"error":"invalid host"})");
    }
    return auth_handler(app, request);
  }
  if (path == "/login") return is_get(request.method) ? login_page(app, request) : method_not_allowed("GET,HEAD");
  // From here on a session is needed. "/login" and "/auth" must stay above, or a client without a
  // cookie could never sign in.
  if (auto redirect = cookie_middleware(app, request)) return std::move(*redirect);
  return serve_asset(app.assets, request.target, request.header("accept-encoding"));
}

void add_cors_headers(const Router& router, const HttpRequest& request, HttpResponse& response) {
  const std::string* origin = request.header("origin");
  bool allowed = origin && cors_origin_allowed(*origin, router.allowed_origins, router.bound_port);
  // Added even when the origin is refused or absent, because the answer differs by origin and a
  // shared cache must not hand one site's copy to another.
  response.add("vary", kCorsVary);
  response.add("access-control-allow-credentials", "true");
  // The origin is echoed, not sent as "*", which browsers refuse for requests with credentials.
  if (allowed) response.add("access-control-allow-origin", *origin);
}

}  // namespace

BodyPlan plan_body(const Router& router, const HttpRequest& head) {
  BodyPlan plan;
  // Set before any return, so that a plan ending in a refusal also reports the session.
  plan.signed_in = has_valid_session(*router.app, head);
  const std::string_view path = target_path(head.target);
  if (head.method == "OPTIONS" || is_public_path(path)) {
    plan.limit = kPublicBodyLimit;
    return plan;
  }
  if (!plan.signed_in) {
    // The route itself answers a request without a body (the redirect to the login page, say).
    if (head.body_expected) plan.refusal = json_answer(401, R"({"error":"not signed in"})");
    return plan;
  }
  // Other signed-in requests keep the default limit. An upload that announces no body needs no
  // file and is left for upload() to refuse.
  if (path != kUploadPath || head.method != "POST" || !head.body_expected) return plan;
  if (!host_allowed(router, head)) {
    plan.refusal = json_answer(403, R"({"error":"invalid host"})");
    return plan;
  }
  if (!from_own_page(router, head)) {
    LOG_DEBUG(kLog, "[web_server] upload refused: origin not allowed");
    plan.refusal = forbidden_response();
    return plan;
  }
  plan.limit = kUploadBodyLimit;
  // Opened after all the checks, so a request refused above takes no room in the upload store. For
  // a chunked body the length passed is none.
  auto spool = router.app->uploads.open_spool(head.declared_length, std::chrono::system_clock::now());
  if (!spool) plan.refusal = json_error(507, spool.error());
  else plan.spool = std::move(*spool);
  return plan;
}

// `bound_port` must be the port the listener really has, since the host and origin checks compare
// with it.
Router build_router(std::shared_ptr<WebAppState> app, std::optional<std::vector<std::string>> allowed_origins,
                    uint16_t bound_port) {
  return Router{std::move(app), std::move(allowed_origins), bound_port};
}

HttpResponse route_request(const Router& router, HttpRequest& request) {
  LOG_TRACE(kLog, "[web_server] {} request", request.method);
  HttpResponse response;
  // Answered with an empty 200 on every path and ahead of the session check, because a browser's
  // preflight carries no cookie.
  if (request.method == "OPTIONS") {
    response.add("access-control-allow-methods", kCorsMethods);
    response.add("access-control-allow-headers", kCorsHeaders);
  } else {
    response = route_inner(router, request);
  }
  // Must follow the routing, as the assignment from route_inner replaces the whole response,
  // headers included.
  add_cors_headers(router, request, response);
  return response;
}

std::optional<WsUpgrade> route_upgrade(const Router& router, const HttpRequest& request) {
  // None sends the request on to the plain handler, so OPTIONS on "/ws" is answered there as a
  // preflight.
  if (request.method == "OPTIONS" || target_path(request.target) != "/ws") return std::nullopt;
  auto upgrade = ws_handler(router.app, request, router.allowed_origins, router.bound_port);
  // A refusal goes out without passing through route_request, so it gets its CORS headers here.
  if (upgrade && upgrade->refusal) add_cors_headers(router, request, *upgrade->refusal);
  return upgrade;
}

HttpResponse health() { return text_response(200, "application/json", R"({"status":"ok"})"); }

std::string_view target_path(std::string_view target) {
  // An absolute-form target ("http://host/path") carries its path after the authority.
  if (!target.starts_with('/')) {
    if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
      auto path_start = target.find_first_of("/?", scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
      if (target.starts_with('?')) return "/";
    }
  }
  return target.substr(0, target.find('?'));
}

std::string_view media_type_for(std::string_view file_name) {
  auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  // A dot in first place does not start an extension: ".json" gets the generic type, while
  // "app.min.JS" gets the one for "js".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension = ascii_lowercase(file_name.substr(dot + 1));
  for (const auto& [ext, type] : kMediaTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

const WebEntry* find_asset(const WebEntry& root, std::string_view path) {
  return find_in(root, path_components(path));
}

// A coding's own entry outranks the star: "gzip;q=0, *" refuses gzip but admits "br" at q 1.
// Without the header no coding is accepted, and a coding listed twice takes the later q.
bool accepts_coding(const std::string* accept_encoding, std::string_view coding) {
  if (!accept_encoding) return false;
  // The q of the coding as named, else the q of "*".
  std::optional<double> named, any;
  std::string_view rest = *accept_encoding;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semicolon = item.find(';');
    std::string name = ascii_lowercase(trim(item.substr(0, semicolon)));
    double q = 1.0;
    if (semicolon != std::string_view::npos) {
      std::string param = ascii_lowercase(trim(item.substr(semicolon + 1)));
      if (param.starts_with("q=")) {
        // A q that is not a number from 0 to 1 leaves this 0, so a malformed weight refuses the
        // coding and does not fall back to 1.
        q = 0.0;
        std::string value(trim(std::string_view(param).substr(2)));
        char* end = nullptr;
        double parsed = std::strtod(value.c_str(), &end);
        if (end && *end == '\0' && parsed >= 0.0 && parsed <= 1.0) q = parsed;
      }
    }
    if (name == coding || (coding == "gzip" && name == "x-gzip")) named = q;
    else if (name == "*") any = q;
  }
  return named.value_or(any.value_or(0.0)) > 0.0;
}

HttpResponse serve_asset(const WebAssets& assets, std::string_view target, const std::string* accept_encoding) {
  std::string_view path = target_path(target);
  while (path.starts_with('/')) path.remove_prefix(1);
  auto entry = assets.find(path);
  bool is_index = false;
  std::string page;
  // A path with no file of its own gets index.html with status 200, which lets addresses known
  // only to the page's script survive a reload. The 404 is left for when index.html is missing
  // too.
  if (!entry || entry->is_directory) {
    entry = assets.find("index.html");
    if (!entry || entry->is_directory)
      return text_response(404, "text/plain; charset=utf-8", std::string(kNoAssets));
    is_index = true;
    page = "index.html";
  } else {
    // Rebuilt from the components, so "a//b.html" is prepared under the name "a/b.html".
    for (auto part : path_components(path)) page += (page.empty() ? "" : "/") + std::string(part);
  }
  std::string_view type = is_index ? kIndexContentType : media_type_for(page);
  HttpResponse r;
  // HTML goes out with the body prepare_html returns, which can differ from the stored bytes, so
  // the stored compressed copies are not used for it.
  if (type.starts_with("text/html")) {
    PreparedHtml prepared = assets.prepare_html(page, entry->bytes);
    r = text_response(200, type, std::move(prepared.body));
    for (auto& h : prepared.headers) r.headers.push_back(std::move(h));
  } else {
    std::string_view body = entry->bytes;
    std::string_view coding;
    // Brotli wins whenever the client takes it at all: "br;q=0.1, gzip" still gets it if a brotli
    // copy exists.
    if (!entry->brotli.empty() && accepts_coding(accept_encoding, "br")) {
      body = entry->brotli;
      coding = "br";
    } else if (!entry->gzip.empty() && accepts_coding(accept_encoding, "gzip")) {
      body = entry->gzip;
      coding = "gzip";
    }
    r = text_response(200, type, std::string(body));
    if (!coding.empty()) r.add("content-encoding", coding);
    // Caches keep the compressed and plain answers apart.
    if (!entry->brotli.empty() || !entry->gzip.empty()) r.add("vary", "accept-encoding");
  }
  // The page standing in for other paths must be checked with the server on each load, while a
  // file found by its own path may be reused for an hour.
  r.add("cache-control", is_index ? "no-cache" : kFileCache);
  return r;
}

}  // namespace qd
