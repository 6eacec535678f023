// The general extension table of file previews: our own data, since the system's /etc/mime.types
// differs between machines and the interface relies on these answers (office formats first, then the
// common kinds). Extensions are lower case; unknown ones answer "application/octet-stream".
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "storage/workspace/workspace_files.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Office formats, looked up before the general table.
constexpr Row kOfficeTypes[] = {
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"dotm", "application/vnd.ms-word.template.macroEnabled.12"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"potm", "application/vnd.ms-powerpoint.template.macroEnabled.12"},
};

// Sorted by extension for binary search.
constexpr auto kGeneralTypes = [] {
  auto rows = std::to_array<Row>({
      {"7z", "application/x-7z-compressed"}, {"aac", "audio/aac"}, {"ai", "application/postscript"},
      {"aif", "audio/aiff"}, {"aiff", "audio/aiff"}, {"apng", "image/apng"}, {"avi", "video/x-msvideo"},
      {"avif", "image/avif"}, {"bat", "application/x-msdownload"}, {"bin", "application/octet-stream"},
      {"bmp", "image/bmp"}, {"bz2", "application/x-bzip2"}, {"c", "text/plain"}, {"cc", "text/plain"},
      {"cer", "application/pkix-cert"}, {"conf", "text/plain"}, {"cpp", "text/plain"}, {"crt", "application/x-x509-ca-cert"},
      {"css", "text/css"}, {"cxx", "text/plain"}, {"deb", "application/x-debian-package"}, {"def", "text/plain"},
      {"dll", "application/octet-stream"}, {"dmg", "application/octet-stream"}, {"dtd", "application/xml-dtd"},
      {"eml", "message/rfc822"}, {"eot", "application/vnd.ms-fontobject"}, {"eps", "application/postscript"},
      {"epub", "application/epub+zip"}, {"exe", "application/octet-stream"}, {"flac", "audio/x-flac"},
      {"flv", "video/x-flv"}, {"gif", "image/gif"}, {"gz", "application/gzip"}, {"h", "text/plain"},
      {"heic", "image/heic"}, {"heif", "image/heif"}, {"hh", "text/plain"}, {"htm", "text/html"},
      {"html", "text/html"}, {"ico", "image/x-icon"}, {"ics", "text/calendar"}, {"ini", "text/plain"},
      {"jar", "application/java-archive"}, {"java", "text/x-java-source"}, {"jpe", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"js", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"jsx", "text/jsx"}, {"kml", "application/vnd.google-earth.kml+xml"},
      {"list", "text/plain"}, {"log", "text/plain"}, {"m3u", "audio/x-mpegurl"}, {"m4a", "audio/mp4"},
      {"m4v", "video/mp4"}, {"man", "text/troff"}, {"markdown", "text/markdown"}, {"md", "text/markdown"},
      {"mid", "audio/midi"}, {"midi", "audio/midi"}, {"mjs", "text/javascript"}, {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"}, {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"}, {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"}, {"odt", "application/vnd.oasis.opendocument.text"},
      {"oga", "audio/ogg"}, {"ogg", "audio/ogg"}, {"ogv", "video/ogg"}, {"otf", "font/otf"},
      {"pdf", "application/pdf"}, {"pem", "application/x-x509-ca-cert"}, {"php", "application/x-httpd-php"},
      {"pl", "text/x-perl"}, {"png", "image/png"}, {"ps", "application/postscript"}, {"psd", "image/vnd.adobe.photoshop"},
      {"py", "text/plain"}, {"rar", "application/vnd.rar"}, {"rpm", "application/x-redhat-package-manager"},
      {"rs", "text/rust"}, {"rss", "application/rss+xml"}, {"rtf", "application/rtf"}, {"sh", "application/x-sh"},
      {"sql", "application/sql"}, {"svg", "image/svg+xml"}, {"svgz", "image/svg+xml"}, {"swf", "application/x-shockwave-flash"},
      {"tar", "application/x-tar"}, {"text", "text/plain"}, {"tgz", "application/gzip"}, {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"toml", "text/x-toml"}, {"ts", "video/vnd.dlna.mpeg-tts"}, {"tsv", "text/tab-separated-values"},
      {"ttf", "font/ttf"}, {"txt", "text/plain"}, {"vcf", "text/vcard"}, {"wasm", "application/wasm"},
      {"wav", "audio/wav"}, {"weba", "audio/webm"}, {"webm", "video/webm"}, {"webp", "image/webp"},
      {"wmv", "video/x-ms-wmv"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"xhtml", "application/xhtml+xml"},
      {"xml", "text/xml"}, {"yaml", "text/x-yaml"}, {"yml", "text/x-yaml"}, {"zip", "application/zip"},
  });
  std::sort(rows.begin(), rows.end());
  return rows;
}();

}  // namespace

std::string_view media_type_for_name(std::string_view file_name) {
  constexpr std::string_view kUnknown = "application/octet-stream";
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !is_valid_utf8(file_name)) return kUnknown;
  const std::string ext = unicode_lowercase(file_name.substr(dot + 1));
  for (const auto& [e, type] : kOfficeTypes)
    if (e == ext) return type;
  auto it = std::lower_bound(kGeneralTypes.begin(), kGeneralTypes.end(), Row{ext, ""},
                             [](const Row& a, const Row& b) { return a.first < b.first; });
  if (it != kGeneralTypes.end() && it->first == ext) return it->second;
  return kUnknown;
}

}  // namespace qd
