// The build step behind the built-in web files: walks a web folder,
// Brotli-compresses each file, stores identical files once, hashes every
// script, and writes a C++ source holding the table. It also embeds single
// files as text or, for PNG icons, as raw RGBA pixels.
//
//   quorl_asset_pack --output FILE
//       [--assets DIR FUNCTION]   quorl::shell::AssetData FUNCTION()
//       [--text SYMBOL FILE]      const std::string_view SYMBOL (the file's bytes)
//       [--rgba SYMBOL FILE]      const quorl::shell::RawImage SYMBOL (a PNG's pixels)
//
// SYMBOL and FUNCTION are qualified names ("quorl::app::builtin_assets").
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "quorl_asset_pack: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) die("cannot read " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Qualified {
  std::string ns;
  std::string name;
};

Qualified split(const std::string& qualified) {
  const auto pos = qualified.rfind("::");
  if (pos == std::string::npos) return {"", qualified};
  return {qualified.substr(0, pos), qualified.substr(pos + 2)};
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

std::string cxx_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string compress(const std::string& bytes, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

bool is_text(const std::string& key) {
  for (const char* ext : {".html", ".js", ".css", ".json", ".svg", ".txt", ".mjs", ".map"}) {
    const std::string e(ext);
    if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

void write_assets(std::ostream& out, const fs::path& dir, const std::string& function,
                  int& serial) {
  if (!fs::is_directory(dir)) die("not a directory: " + dir.string());
  std::map<std::string, fs::path> files;  // key -> file, sorted by key
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files["/" + fs::relative(it->path(), dir).generic_string()] = it->path();
  }
  if (files.empty()) die("no files under " + dir.string());

  std::map<std::string, std::string> body_names;  // uncompressed bytes -> array name
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> hashes;
  out << "namespace {\n";
  for (const auto& [key, file] : files) {
    const std::string bytes = read_file(file);
    auto found = body_names.find(bytes);
    if (found == body_names.end()) {
      const std::string name = "body_" + std::to_string(serial++);
      write_bytes(out, name, compress(bytes, is_text(key)));
      found = body_names.emplace(bytes, name).first;
    }
    entries.emplace_back(key, found->second);
    if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0) {
      hashes.push_back(script_hash(bytes));
    }
  }
  const std::string tag = std::to_string(serial++);
  out << "const quorl::shell::AssetEntry entries_" << tag << "[] = {\n";
  for (const auto& [key, body] : entries) {
    out << "    {" << cxx_string(key) << ", " << body << ", sizeof " << body << "},\n";
  }
  out << "};\n";
  out << "const std::string_view hashes_" << tag << "[] = {\n";
  for (const auto& h : hashes) out << "    " << cxx_string(h) << ",\n";
  if (hashes.empty()) out << "    \"\",\n";
  out << "};\n}  // namespace\n\n";

  const auto q = split(function);
  if (!q.ns.empty()) out << "namespace " << q.ns << " {\n";
  out << "quorl::shell::AssetData " << q.name << "();\n";
  out << "quorl::shell::AssetData " << q.name << "() {\n"
      << "  return {entries_" << tag << ", std::span<const std::string_view>(hashes_" << tag << ", "
      << hashes.size() << ")};\n}\n";
  if (!q.ns.empty()) out << "}  // namespace " << q.ns << "\n";
  out << "\n";
}

// Writes the bytes as an array and defines `type symbol` from it; the
// initializer is given the array's name and size.
template <class Init>
void write_symbol(std::ostream& out, const std::string& symbol, const std::string& type,
                  const std::string& bytes, int& serial, Init init) {
  const std::string name = "data_" + std::to_string(serial++);
  out << "namespace {\n";
  write_bytes(out, name, bytes);
  out << "}  // namespace\n";
  const auto q = split(symbol);
  if (!q.ns.empty()) out << "namespace " << q.ns << " {\n";
  out << "extern const " << type << " " << q.name << ";\n";
  out << "const " << type << " " << q.name << init(name, bytes.size()) << ";\n";
  if (!q.ns.empty()) out << "}  // namespace " << q.ns << "\n";
  out << "\n";
}

std::string view_of(const std::string& name, std::size_t size) {
  return "std::string_view(reinterpret_cast<const char*>(" + name + "), " + std::to_string(size) +
         ")";
}

void write_text(std::ostream& out, const std::string& symbol, const fs::path& file, int& serial) {
  write_symbol(
      out, symbol, "std::string_view", read_file(file), serial,
      [](const std::string& name, std::size_t size) { return "{" + view_of(name, size) + "}"; });
}

void write_rgba(std::ostream& out, const std::string& symbol, const fs::path& file, int& serial) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (loaded == nullptr) die("cannot load " + file.string() + ": " + error->message);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(loaded)
                          ? g_object_ref(loaded)
                          : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string rgba;
  for (int y = 0; y < height; ++y) {
    rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride),
                static_cast<std::size_t>(width) * 4);
  }
  g_object_unref(pixbuf);
  g_object_unref(loaded);
  write_symbol(out, symbol, "quorl::shell::RawImage", rgba, serial,
               [&](const std::string& name, std::size_t size) {
                 return "{" + std::to_string(width) + ", " + std::to_string(height) + ", " +
                        view_of(name, size) + "}";
               });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string output;
  std::ostringstream body;
  int serial = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto need = [&](std::size_t n) {
      if (i + n >= args.size()) die("missing value after " + args[i]);
    };
    if (args[i] == "--output") {
      need(1);
      output = args[++i];
    } else if (args[i] == "--assets") {
      need(2);
      write_assets(body, args[i + 1], args[i + 2], serial);
      i += 2;
    } else if (args[i] == "--text") {
      need(2);
      write_text(body, args[i + 1], args[i + 2], serial);
      i += 2;
    } else if (args[i] == "--rgba") {
      need(2);
      write_rgba(body, args[i + 1], args[i + 2], serial);
      i += 2;
    } else {
      die("unknown argument " + args[i]);
    }
  }
  if (output.empty()) die("no --output given");
  const std::string text =
      "// Generated by quorl_asset_pack; do not edit.\n"
      "#include <span>\n#include <string_view>\n\n#include \"shell/assets.hpp\"\n\n" +
      body.str();
  // Rewrite only on change, so that an unchanged folder rebuilds nothing.
  std::error_code ec;
  if (fs::exists(output, ec) && read_file(output) == text) return 0;
  const fs::path tmp = output + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, output);
  return 0;
}
