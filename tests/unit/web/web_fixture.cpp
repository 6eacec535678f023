/*
 * Runs a web server inside the test process and gives tests the means to reach it. A folder on
 * disk becomes the asset tree, the constructor installs the known token, and each start hands the
 * server a context drawn from the fixture's members. The bound port then feeds the URLs, and
 * signing in trades the token for a cookie.
 */
#include "web_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "storage/events.hpp"
#include "test_support.hpp"

namespace qd::test {

namespace {

void read_folder(const std::filesystem::path& folder, const std::string& prefix, WebEntry& into) {
  std::vector<std::filesystem::directory_entry> children(std::filesystem::directory_iterator(folder), {});
  // directory_iterator promises no order; sorting keeps the tree the same on every machine.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& child : children) {
    // For a file a/b.txt the top call makes `a`, then recurses with the prefix `a/` and makes
    // `a/b.txt`.
    std::string path = prefix + child.path().filename().string();
    if (child.is_directory()) {
      WebEntry dir{path, true, {}, {}};
      read_folder(child.path(), path + "/", dir);
      into.entries.push_back(std::move(dir));
    } else {
      into.entries.push_back(WebEntry{path, false, read_text(child.path()), {}});
    }
  }
}

}  // namespace

WebAssets fixture_assets(const std::filesystem::path& folder, std::vector<HttpHeader> html_headers) {
  WebEntry root{{}, true, {}, {}};
  read_folder(folder, "", root);
  return tree_web_assets(std::move(root), std::move(html_headers));
}

WebServerFixture::WebServerFixture() : assets(fixture_assets(fixture("web"))) {
  replace_token(web, std::string(kTestToken));
  web.token_version.store(0);
}

WebServerFixture::~WebServerFixture() {
  // Stopping runs as a task on the runtime, so it has to come before the shutdown.
  stop();
  runtime.shutdown();
}

// Raw pointers lead back into the fixture, which must outlive the server. Members such as
// `emitter` and `shell` are copied at the call, so a test sets them before starting.
WebServerContext WebServerFixture::context() {
  WebServerContext c;
  c.runtime = &runtime;
  c.web = &web;
  c.app_cancel = app_cancel;
  c.assets = &assets;
  c.broadcast_senders = channels;
  c.ws_methods = methods;
  c.ws = ws;
  c.http_limits = http_limits;
  c.max_upload_bytes = max_upload_bytes;
  c.emitter = emitter;
  c.shell = shell;
  c.event_writer = event_writer;
  c.caches = caches;
  c.sessions = &sessions;
  c.processes = &processes;
  c.spawn_locks = spawn_locks;
  c.codex_info = &codex_info;
  return c;
}

Result<uint16_t> WebServerFixture::start(uint16_t wanted, std::optional<std::vector<std::string>> origins,
                                         std::optional<std::string> tunnel) {
  auto bound = run_task(runtime, web_server::start(context(), std::move(origins), "127.0.0.1", wanted,
                                                   std::move(tunnel)));
  if (bound) port = *bound;
  return bound;
}

void WebServerFixture::stop() { run_task(runtime, web_server::stop(web)); }

std::string WebServerFixture::url(std::string_view path) const {
  uint16_t live = web.effective_port.load();
  return "http://127.0.0.1:" + std::to_string(live ? live : port) + std::string(path);
}

std::string WebServerFixture::sign_in() {
  auto reply = http_post(url("/auth"), R"({"token":")" + std::string(kTestToken) + R"("})",
                         {"Content-Type: application/json"});
  std::string cookie = reply.header("set-cookie");
  // Keeps only the name and value: `session=x; Path=/` becomes `session=x`.
  return cookie.substr(0, cookie.find(';'));
}

}  // namespace qd::test
