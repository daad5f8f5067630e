// embed_assets <page dir> <output.cpp>
//
// Compresses every file of the built console page into a plain Brotli stream and writes the
// asset table the kiosk serves from memory. The page then needs no file on disk and no
// network. For /index.html it also records the CSP hash of the page's module script.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
  int order;  // scripts first, then the document, styles and pictures: the table's order
};

constexpr ContentType kContentTypes[] = {
    {".js", "text/javascript", 0},  {".mjs", "text/javascript", 0}, {".html", "text/html", 1},
    {".css", "text/css", 2},        {".png", "image/png", 3},       {".svg", "image/svg+xml", 3},
    {".json", "application/json", 4}, {".txt", "text/plain", 4},  {".ico", "image/x-icon", 4},
    {".webp", "image/webp", 3},
};

std::optional<ContentType> content_type_of(const fs::path& path) {
  const std::string extension = path.extension().string();
  for (const auto& entry : kContentTypes) {
    if (entry.extension == extension) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

std::optional<std::string> brotli_compress(const std::string& input) {
  std::string output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  size_t size = output.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size,
                            reinterpret_cast<uint8_t*>(output.data())) != BROTLI_TRUE) {
    return std::nullopt;
  }
  output.resize(size);
  return output;
}

// 'sha256-<base64 digest>', the content-security-policy hash source of `text`.
std::string csp_sha256(const std::string& text) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(
      g_checksum_new(G_CHECKSUM_SHA256), g_checksum_free);
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum.get(), digest, &length);
  std::unique_ptr<gchar, decltype(&g_free)> base64(g_base64_encode(digest, length), g_free);
  return "'sha256-" + std::string(base64.get()) + "'";
}

// The module script index.html loads, as a path from the page root.
std::optional<std::string> module_script_of(const std::string& html) {
  static const std::regex script(R"re(<script[^>]*type="module"[^>]*src="([^"]+)")re");
  std::smatch match;
  if (!std::regex_search(html, match, script)) return std::nullopt;
  std::string src = match[1].str();
  if (src.starts_with("./")) src.erase(0, 1);
  if (!src.starts_with("/")) src.insert(0, "/");
  return src;
}

struct Asset {
  std::string key;
  ContentType type;
  std::string bytes;
  std::string script_hash;
};

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <page dir> <output.cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<Asset> assets;
  std::error_code error;
  if (fs::is_directory(root, error)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const auto type = content_type_of(entry.path());
      if (!type) {
        std::cerr << "embed_assets: no content type for " << entry.path() << '\n';
        return 1;
      }
      auto bytes = read_file(entry.path());
      if (!bytes) {
        std::cerr << "embed_assets: cannot read " << entry.path() << '\n';
        return 1;
      }
      assets.push_back({"/" + fs::relative(entry.path(), root).generic_string(), *type,
                        std::move(*bytes), {}});
    }
  } else {
    std::cerr << "embed_assets: warning: no built page in " << root
              << ", the table is empty and the console shows nothing\n";
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) {
    return a.type.order != b.type.order ? a.type.order < b.type.order : a.key < b.key;
  });

  for (auto& asset : assets) {
    if (asset.key != "/index.html") continue;
    const auto script = module_script_of(asset.bytes);
    if (!script) {
      std::cerr << "embed_assets: /index.html loads no module script\n";
      return 1;
    }
    const auto found = std::find_if(assets.begin(), assets.end(),
                                    [&](const Asset& other) { return other.key == *script; });
    if (found == assets.end()) {
      std::cerr << "embed_assets: /index.html loads " << *script << ", which is not built\n";
      return 1;
    }
    asset.script_hash = csp_sha256(found->bytes);
  }

  std::ostringstream out;
  out << "// Generated by embed_assets from the built console page. Do not edit.\n"
         "#include \"lib/page_assets.h\"\n\n#include <cstdint>\n\nnamespace nimbra::lib {\n"
         "namespace {\n\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    const auto compressed = brotli_compress(assets[i].bytes);
    if (!compressed) {
      std::cerr << "embed_assets: cannot compress " << assets[i].key << '\n';
      return 1;
    }
    out << "// " << assets[i].key << ": " << assets[i].bytes.size() << " bytes, "
        << compressed->size() << " compressed\n"
        << "constexpr std::uint8_t kAsset" << i << "[] = {\n";
    write_bytes(out, *compressed);
    out << "};\n\n";
  }
  out << "constexpr shell::EmbeddedAsset kAssets[] = {\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    out << "    {\"" << assets[i].key << "\", \"" << assets[i].type.type << "\", kAsset" << i
        << ", \"" << assets[i].script_hash << "\"},\n";
  }
  if (assets.empty()) out << "    {\"\", \"\", {}, \"\"},\n";
  out << "};\n\n}  // namespace\n\nstd::span<const shell::EmbeddedAsset> embedded_page_assets() {\n"
      << "  return std::span<const shell::EmbeddedAsset>(kAssets)" << (assets.empty() ? ".first(0)" : "")
      << ";\n}\n\n}  // namespace nimbra::lib\n";

  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << std::move(out).str();
  return file ? 0 : 1;
}
