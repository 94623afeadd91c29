// Attachments: files named by their SHA-256 digest in "channel-files", their media types, taking
// them in and putting their bytes back into outgoing batches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "channel/channel.h"

namespace vexil::channel {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The system's table of media types by extension (Debian's media-types), read once.
const std::unordered_map<std::string, std::string>& systemTypes() {
  // Built on the first call and never freed, so it stays usable during static destruction. If the
  // file cannot be opened the table is empty and lookups simply miss.
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string, std::string>();
    for (const char* path : {"/etc/mime.types"}) {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        // Cuts comments off first; a line left without words is skipped below. Each word after the
        // type is an extension, and emplace keeps the first type listed for one.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type)) continue;
        while (words >> ext) m->emplace("." + lower(ext), type);
      }
    }
    return m;
  }();
  return *table;
}

// Every extension returned here must also be in FindFile's list, or files stored under it would
// not be found by digest alone. Other types are stored under the bare digest.
const char* extensionFor(std::string_view type) {
  if (type == "image/gif") return ".gif";
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  if (type == "text/plain") return ".txt";
  if (type == "application/pdf") return ".pdf";
  if (type == "application/json") return ".json";
  return "";
}

// Expects lower case, so keep lowers the type first. Parameters are refused, since ';' and '=' are
// not allowed, and so is a second slash, which would fall in the second part.
bool validMediaType(std::string_view t) {
  auto part = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
      if (!ok) return false;
    }
    return true;
  };
  size_t slash = t.find('/');
  return slash != std::string_view::npos && part(t.substr(0, slash)) && part(t.substr(slash + 1));
}

// The last element of a slash-separated path, as a file name: "." and "/" give none.
std::string baseName(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Trailing slashes are gone by now, except in a lone "/". For example, "C:\docs\a.png" becomes
  // "C:/docs/a.png" and then "a.png".
  if (name.empty()) return "";
  if (name == "/") return "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name.empty()) return "";
  return name;
}

// Padded length: every started group of three bytes takes four characters, so 3 bytes give 4 and 4
// bytes give 8.
int64_t base64Len(int64_t n) { return (n + 2) / 3 * 4; }

}  // namespace

std::string TypeFor(std::string_view name) {
  std::string_view last = name;
  // Cuts the directories off first, so a dot in "dir.d/file" is not taken for the start of an
  // extension.
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = lower(last.substr(dot));
  // These four are answered before the system table, so they do not depend on what the host has
  // installed.
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  const auto& table = systemTypes();
  auto it = table.find(ext);
  if (it == table.end() || it->second.empty()) return "application/octet-stream";
  std::string t = it->second;
  if (auto semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  return t;
}

// The name depends on both digest and type, so the type must be settled before this is called. A
// digest that ValidDigest refuses never becomes part of a path; the result is then empty.
std::string Hub::FilePath(const Attachment& a) const {
  if (!ValidDigest(a.SHA256)) return "";
  return base::JoinPath(base::JoinPath(r_.Root(), "channel-files"), a.SHA256 + extensionFor(a.Type));
}

std::string Hub::FindFile(const std::string& sha) const {
  if (!ValidDigest(sha)) return "";
  // The digest alone or with one of the store's extensions, in name order; never a file being
  // written (those carry ".tmp…").
  static const char* const kExts[] = {"", ".gif", ".jpg", ".json", ".pdf", ".png", ".txt", ".webp"};
  const std::string dir = base::JoinPath(r_.Root(), "channel-files");
  for (const char* ext : kExts) {
    const std::string p = base::JoinPath(dir, sha + ext);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return "";
}

// Settles each attachment's name and type, then either stores the bytes it carries or finds them
// already stored. The returned list has digests and sizes filled in, and neither paths nor data.
base::Result<std::vector<Attachment>> Hub::keep(std::vector<Attachment> atts) {
  int64_t total = 0;
  for (Attachment& a : atts) {
    a.Path.clear();
    a.Name = baseName(a.Name);
    if (a.Type.empty()) a.Type = TypeFor(a.Name);
    a.Type = lower(a.Type);
    if (!validMediaType(a.Type)) {
      return base::Errorf("attachment {}: {} is not a media type", base::Quote(a.Name), base::Quote(a.Type));
    }
    if (!a.Data.empty()) {
      auto bytes = base::Base64Decode(a.Data);
      if (!bytes.ok()) {
        return base::Errorf("attachment {}: data is not base64: {}", base::Quote(a.Name), bytes.status().message());
      }
      // The digest is computed from the decoded bytes; one supplied by the caller is only compared
      // with it.
      const std::string sum = base::Sha256Hex(*bytes);
      if (!a.SHA256.empty() && a.SHA256 != sum) {
        return base::Errorf("attachment {}: the bytes hash to {}, not the {} it names", base::Quote(a.Name),
                            sum.substr(0, 12), a.SHA256.substr(0, 12));
      }
      a.SHA256 = sum;
      a.Size = int64_t(bytes->size());
      a.Data.clear();
      a.Data.shrink_to_fit();
      const std::string path = FilePath(a);
      struct stat st {};
      // The same content under the same extension is stored once; later copies skip the write.
      if (::stat(path.c_str(), &st) != 0) {
        RETURN_IF_ERROR(base::MakeDirs(base::JoinPath(r_.Root(), "channel-files"), 0700));
        // The temporary file sits in the same directory, so the rename replaces the name in one
        // step and readers do not see a half-written file. The random suffix keeps two writers of
        // the same content apart.
        const std::string tmp = path + ".tmp" + base::RandomHex(8);
        RETURN_IF_ERROR(base::WriteFile(tmp, *bytes, 0600));
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
          // Saved first, because std::remove may overwrite errno.
          int e = errno;
          std::remove(tmp.c_str());
          return base::Errorf("rename {}: {}", tmp, std::strerror(e));
        }
      }
    } else {
      // Without data, the digest must name a stored file under the extension of this type. The
      // size is taken from the disk, replacing the one given.
      const std::string path = FilePath(a);
      struct stat st {};
      if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return base::Errorf("attachment {} came without its bytes", base::Quote(a.Name));
      }
      a.Size = int64_t(st.st_size);
    }
    total += a.Size;
    if (total > MaxAttachBytes) {
      return base::Errorf(
          "a message's attachments may total {} MiB; put anything larger in the library and send its hash",
          MaxAttachBytes >> 20);
    }
  }
  return atts;
}

// Builds one batch from the front of msgs, reading attachment bytes back from disk. Messages whose
// bytes are missing or altered are left out and settled as failed, and the others keep their
// order.
Hub::Batch Hub::load(const std::string& channel, const std::vector<Message>& msgs) {
  Batch b;
  std::vector<std::string> gone;
  int64_t attach = 0;
  int64_t bytes = 2;  // the brackets
  for (const Message& m : msgs) {
    int64_t size = 0, wire = 0;
    for (const Attachment& a : m.Attachments) {
      size += a.Size;
      wire += base64Len(a.Size) + 12;  // the "data" member around it
    }
    const std::string plain = base::CanonicalJson(MessageJson(m));
    wire += int64_t(plain.size()) + 1;
    // The first message to enter the batch is taken whatever its size, since otherwise one over
    // the limits could never be sent. Later ones must fit both limits, and the loop stops at the
    // first that does not, so nothing overtakes it.
    if (!b.msgs.empty() && (attach + size > t_.BatchAttach || bytes + wire > t_.BatchBytes)) break;
    // The bytes go into a copy, so msgs itself stays free of attachment data.
    Message c = m;
    bool ok = true;
    for (Attachment& a : c.Attachments) {
      a.Path.clear();
      const std::string path = FilePath(a);
      base::Result<std::string> data = path.empty() ? base::Result<std::string>(base::Error("no file for a malformed digest"))
                                                    : base::ReadFile(path);
      // A file changed on disk since it was kept would be refused by every receiver: it counts as
      // gone.
      if (data.ok() && base::Sha256Hex(*data) != a.SHA256) {
        data = base::Error("its bytes no longer hash to its digest");
      }
      if (!data.ok()) {
        logf(fmt::format("channel {}: message {} cannot be delivered, its attachment {} is gone from this node: {}",
                         channel, m.ID.substr(0, 12), base::Quote(a.Name), data.status().message()));
        ok = false;
        break;
      }
      a.Data = base::Base64Encode(*data);
    }
    if (!ok) {
      gone.push_back(m.ID);
      continue;
    }
    // Counted only once every attachment has loaded, so a failed message takes no room from those
    // after it.
    attach += size;
    bytes += wire;
    b.msgs.push_back(std::move(c));
  }
  // Settled in one call after the loop, matching by ID.
  if (!gone.empty()) {
    std::set<std::string> ids(gone.begin(), gone.end());
    settle(channel, [&](const Message& m) { return ids.count(m.ID) != 0; },
           base::Json{{"status", "failed"}, {"error", "an attachment's bytes are gone from the sending node"}});
  }
  b.json = EncodeMessages(b.msgs);
  return b;
}

// Fills in paths derived from digest and type without looking at the disk, so a path may name a
// file that is gone; a malformed digest gives an empty one.
void Hub::located(std::vector<Message>& msgs) const {
  for (Message& m : msgs) {
    for (Attachment& a : m.Attachments) a.Path = FilePath(a);
  }
}

}  // namespace vexil::channel
