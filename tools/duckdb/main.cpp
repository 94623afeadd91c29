// duckdb: a small command-line front over the DuckDB library, in one process.
//
// Usage: duckdb :memory: [-json] [-query START:LENGTH]
//
// Reads all of standard input, runs its statements in an in-memory database and prints their
// results: one JSON array per statement that returns rows (-json), or DuckDB's box table. With
// -query, the LENGTH bytes from byte START of the input are the query: DuckDB's parser reads them
// before anything runs, and when they hold more than one statement nothing runs at all (the input
// before and after them runs as usual, around the query's one statement). A line
// is a command only when no statement is pending and its first non-blank character is ".";
// commands are .output [PATH], .mode csv|json|box, .headers on|off. At the first failing
// statement or command the error goes to standard error unchanged and the program exits with
// status 1; nothing after it runs.
//
// The program never downloads: extensions are neither installed nor loaded automatically, the
// extension directory and repositories are a private empty folder, and INSTALL or LOAD of
// anything but the built-in extensions is refused. Temporary files go to a private folder under
// TMPDIR. Encrypted Parquet writes use an AES-GCM engine over OpenSSL whose nonces come from the
// system's random generator.
#include <fcntl.h>
#include <linux/landlock.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/box_renderer.hpp"
#include "duckdb/common/encryption_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/parallel/task_scheduler.hpp"
#include "duckdb/parser/parsed_data/load_info.hpp"
#include "duckdb/parser/statement/load_statement.hpp"
#include "duckdb/parser/statement/set_statement.hpp"

namespace {

using duckdb::idx_t;

const std::set<std::string> kBuiltIn = {"parquet", "json", "icu", "core_functions"};
// Settings that would let a later statement fetch or load code.
const std::set<std::string> kLockedSettings = {
    "autoinstall_known_extensions", "autoload_known_extensions", "extension_directory",
    "custom_extension_repository",  "autoinstall_extension_repository", "allow_community_extensions",
    "allow_unsigned_extensions",    "allow_extensions_metadata_mismatch"};

// ---- AES-GCM (and CTR) over OpenSSL ----------------------------------------------------------

class SslState : public duckdb::EncryptionState {
 public:
  SslState(duckdb::EncryptionTypes::CipherType cipher, idx_t key_len)
      : duckdb::EncryptionState(cipher, key_len), ctx_(EVP_CIPHER_CTX_new()) {}
  ~SslState() override { EVP_CIPHER_CTX_free(ctx_); }

  void InitializeEncryption(duckdb::const_data_ptr_t iv, idx_t iv_len, duckdb::const_data_ptr_t key,
                            idx_t key_len, duckdb::const_data_ptr_t aad, idx_t aad_len) override {
    Init(true, iv, iv_len, key, key_len, aad, aad_len);
  }
  void InitializeDecryption(duckdb::const_data_ptr_t iv, idx_t iv_len, duckdb::const_data_ptr_t key,
                            idx_t key_len, duckdb::const_data_ptr_t aad, idx_t aad_len) override {
    Init(false, iv, iv_len, key, key_len, aad, aad_len);
  }
  size_t Process(duckdb::const_data_ptr_t in, idx_t in_len, duckdb::data_ptr_t out, idx_t out_len) override {
    if (out_len < in_len) throw duckdb::InternalException("encryption: output buffer too small");
    int n = 0;
    int ok = encrypt_ ? EVP_EncryptUpdate(ctx_, out, &n, in, static_cast<int>(in_len))
                      : EVP_DecryptUpdate(ctx_, out, &n, in, static_cast<int>(in_len));
    if (ok != 1) throw duckdb::InternalException("encryption: cipher update failed");
    return static_cast<size_t>(n);
  }
  size_t Finalize(duckdb::data_ptr_t out, idx_t, duckdb::data_ptr_t tag, idx_t tag_len) override {
    int n = 0;
    bool gcm = cipher == duckdb::EncryptionTypes::GCM;
    if (encrypt_) {
      if (EVP_EncryptFinal_ex(ctx_, out, &n) != 1) throw duckdb::InternalException("encryption: final failed");
      if (gcm && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), tag) != 1)
        throw duckdb::InternalException("encryption: reading the tag failed");
    } else {
      if (gcm && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag) != 1)
        throw duckdb::InternalException("encryption: setting the tag failed");
      if (EVP_DecryptFinal_ex(ctx_, out, &n) != 1)
        throw duckdb::InvalidInputException(
            "Computed AES tag differs from read AES tag, are you using the right key?");
    }
    return static_cast<size_t>(n);
  }
  void GenerateRandomData(duckdb::data_ptr_t data, idx_t len) override {
    if (RAND_bytes(data, static_cast<int>(len)) != 1)
      throw duckdb::InternalException("encryption: the random generator failed");
  }

 private:
  void Init(bool enc, duckdb::const_data_ptr_t iv, idx_t iv_len, duckdb::const_data_ptr_t key, idx_t key_len,
            duckdb::const_data_ptr_t aad, idx_t aad_len) {
    encrypt_ = enc;
    const EVP_CIPHER* c = nullptr;
    bool gcm = cipher == duckdb::EncryptionTypes::GCM;
    if (gcm) {
      c = key_len == 16 ? EVP_aes_128_gcm() : key_len == 24 ? EVP_aes_192_gcm() : key_len == 32 ? EVP_aes_256_gcm() : nullptr;
    } else if (cipher == duckdb::EncryptionTypes::CTR) {
      c = key_len == 16 ? EVP_aes_128_ctr() : key_len == 24 ? EVP_aes_192_ctr() : key_len == 32 ? EVP_aes_256_ctr() : nullptr;
    }
    if (!c) throw duckdb::InvalidInputException("Invalid AES key length or cipher");
    EVP_CIPHER_CTX_reset(ctx_);
    int ok = enc ? EVP_EncryptInit_ex(ctx_, c, nullptr, nullptr, nullptr) : EVP_DecryptInit_ex(ctx_, c, nullptr, nullptr, nullptr);
    if (ok == 1 && gcm) ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_len), nullptr);
    if (ok == 1) ok = enc ? EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key, iv) : EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key, iv);
    if (ok == 1 && gcm && aad && aad_len > 0) {
      int n = 0;
      ok = enc ? EVP_EncryptUpdate(ctx_, nullptr, &n, aad, static_cast<int>(aad_len))
               : EVP_DecryptUpdate(ctx_, nullptr, &n, aad, static_cast<int>(aad_len));
    }
    if (ok != 1) throw duckdb::InternalException("encryption: cipher set-up failed");
  }

  EVP_CIPHER_CTX* ctx_;
  bool encrypt_ = true;
};

class SslUtil : public duckdb::EncryptionUtil {
 public:
  duckdb::shared_ptr<duckdb::EncryptionState> CreateEncryptionState(duckdb::EncryptionTypes::CipherType cipher,
                                                                    idx_t key_len) const override {
    return duckdb::make_shared_ptr<SslState>(cipher, key_len);
  }
  bool SupportsEncryption() override { return true; }
};

// The private folder of this run (extensions, temporary files, secrets).
std::filesystem::path g_private;

// ---- The sandbox, held by the kernel -----------------------------------------------------------
//
// DuckDB's sandbox (allowed_directories with external access off) compares path prefixes: a link
// inside an allowed directory leads wherever it points at the moment DuckDB opens through it, and
// no check made before the run holds while someone else may change the link. Once the statements
// have closed that sandbox (external access off, the configuration locked), the process holds
// itself to the same directories with Landlock, which judges every open by where the path resolves
// then. Without Landlock (an older kernel, or one without it enabled) DuckDB's own check stands
// alone.

// The file-system rights the kernel knows of, for its Landlock version; 0 without Landlock. Removing
// a directory stays unrestricted, so that the private folder can be removed at the end.
uint64_t LandlockRights() {
  const long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return 0;
  uint64_t rights = (uint64_t{1} << 13) - 1;  // execute .. make symlink
  rights &= ~uint64_t{LANDLOCK_ACCESS_FS_REMOVE_DIR};
  if (abi >= 2) rights |= uint64_t{1} << 13;  // refer
  if (abi >= 3) rights |= uint64_t{1} << 14;  // truncate
  return rights;
}

// Holds this thread (and the threads it starts later) to the paths: false when Landlock is not
// there or refuses. A path that does not exist is left out.
bool HoldToPaths(const std::set<std::string>& paths) {
  const uint64_t rights = LandlockRights();
  if (rights == 0) return false;
  // What a file (rather than a directory) may be granted: execute, write, read, truncate.
  const uint64_t fileRights = rights & ((uint64_t{1} << 0) | (uint64_t{1} << 1) | (uint64_t{1} << 2) |
                                        (uint64_t{1} << 14));
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = rights;
  const int ruleset = static_cast<int>(syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  bool ok = true;
  for (const auto& p : paths) {
    const int fd = open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    landlock_path_beneath_attr rule{};
    rule.parent_fd = fd;
    rule.allowed_access = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? rights : fileRights;
    if (syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) ok = false;
    close(fd);
  }
  ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(__NR_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return ok;
}

// ---- Output ----------------------------------------------------------------------------------

void JsonString(const std::string& s, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void JsonValue(const duckdb::Value& v, std::string& out) {
  using duckdb::LogicalTypeId;
  if (v.IsNull()) {
    out += "null";
    return;
  }
  const auto& type = v.type();
  switch (type.id()) {
    case LogicalTypeId::BOOLEAN:
      out += duckdb::BooleanValue::Get(v) ? "true" : "false";
      return;
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::BIGINT:
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
      out += v.ToString();
      return;
    case LogicalTypeId::FLOAT:
    case LogicalTypeId::DOUBLE: {
      double d = type.id() == LogicalTypeId::FLOAT ? duckdb::FloatValue::Get(v) : duckdb::DoubleValue::Get(v);
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        out += v.ToString();
      }
      return;
    }
    case LogicalTypeId::LIST:
    case LogicalTypeId::ARRAY: {
      const auto& kids = type.id() == LogicalTypeId::LIST ? duckdb::ListValue::GetChildren(v)
                                                          : duckdb::ArrayValue::GetChildren(v);
      out += '[';
      for (idx_t i = 0; i < kids.size(); i++) {
        if (i) out += ',';
        JsonValue(kids[i], out);
      }
      out += ']';
      return;
    }
    case LogicalTypeId::STRUCT: {
      const auto& kids = duckdb::StructValue::GetChildren(v);
      out += '{';
      for (idx_t i = 0; i < kids.size(); i++) {
        if (i) out += ',';
        JsonString(duckdb::StructType::GetChildName(type, i), out);
        out += ':';
        JsonValue(kids[i], out);
      }
      out += '}';
      return;
    }
    case LogicalTypeId::MAP: {
      const auto& kids = duckdb::MapValue::GetChildren(v);
      out += '{';
      for (idx_t i = 0; i < kids.size(); i++) {
        if (i) out += ',';
        const auto& kv = duckdb::StructValue::GetChildren(kids[i]);
        JsonString(kv[0].ToString(), out);
        out += ':';
        JsonValue(kv[1], out);
      }
      out += '}';
      return;
    }
    default:
      if (type.IsJSONType()) {
        out += duckdb::StringValue::Get(v);
      } else {
        JsonString(v.ToString(), out);
      }
      return;
  }
}

std::string CsvField(const std::string& s) {
  bool quote = false;
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == ',') quote = true;
  if (!quote) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

enum class Mode { Json, Box, Csv };

struct Shell {
  duckdb::DuckDB* db;
  duckdb::Connection* con;
  Mode mode;
  bool headers = true;
  FILE* out = stdout;

  ~Shell() { CloseOutput(); }
  void CloseOutput() {
    if (out != stdout) fclose(out);
    out = stdout;
  }
  void Write(const std::string& s) {
    if (!s.empty()) fwrite(s.data(), 1, s.size(), out);
  }

  // Runs a command line; false (with the message on stderr) when it fails.
  bool Command(const std::string& line) {
    std::string t = line;
    while (!t.empty() && isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    size_t b = t.find_first_not_of(" \t\r\f\v");
    t = t.substr(b);
    std::string cmd = t, arg;
    size_t sp = t.find_first_of(" \t");
    if (sp != std::string::npos) {
      cmd = t.substr(0, sp);
      size_t a = t.find_first_not_of(" \t", sp);
      arg = a == std::string::npos ? "" : t.substr(a);
    }
    if (cmd == ".output") {
      fflush(out);
      CloseOutput();
      if (!arg.empty()) {
        FILE* f = fopen(arg.c_str(), "w");
        if (!f) {
          fprintf(stderr, "Error: cannot open \"%s\"\n", arg.c_str());
          return false;
        }
        out = f;
      }
      return true;
    }
    if (cmd == ".mode") {
      if (arg == "csv") mode = Mode::Csv;
      else if (arg == "json") mode = Mode::Json;
      else if (arg == "box" || arg == "duckbox") mode = Mode::Box;
      else {
        fprintf(stderr, "Error: mode should be one of: box csv duckbox json\n");
        return false;
      }
      return true;
    }
    if (cmd == ".headers") {
      if (arg == "on") headers = true;
      else if (arg == "off") headers = false;
      else {
        fprintf(stderr, "Usage: .headers on|off\n");
        return false;
      }
      return true;
    }
    fprintf(stderr, "Error: unknown command or invalid arguments: \"%s\"\n", cmd.substr(1).c_str());
    return false;
  }

  // Refuses statements that would fetch or load code.
  bool Allowed(duckdb::SQLStatement& st) {
    if (st.type == duckdb::StatementType::LOAD_STATEMENT) {
      auto& info = *st.Cast<duckdb::LoadStatement>().info;
      std::string name = duckdb::StringUtil::Lower(info.filename);
      if (info.load_type == duckdb::LoadType::LOAD && kBuiltIn.count(name)) return true;
      fprintf(stderr,
              "Error: extension \"%s\" cannot be installed or loaded here: this DuckDB offers only its "
              "built-in extensions (core_functions, icu, json, parquet)\n",
              info.filename.c_str());
      return false;
    }
    if (st.type == duckdb::StatementType::SET_STATEMENT) {
      auto& set = st.Cast<duckdb::SetStatement>();
      if (kLockedSettings.count(duckdb::StringUtil::Lower(set.name))) {
        fprintf(stderr, "Error: the setting \"%s\" cannot be changed here\n", set.name.c_str());
        return false;
      }
    }
    return true;
  }

  bool Print(duckdb::QueryResult& r) {
    if (r.properties.return_type != duckdb::StatementReturnType::QUERY_RESULT) return true;
    if (mode == Mode::Box) {
      // Materialise and let DuckDB draw its table, without row or width limits.
      auto rows = duckdb::make_uniq<duckdb::ColumnDataCollection>(duckdb::Allocator::DefaultAllocator(), r.types);
      while (true) {
        auto chunk = r.Fetch();
        if (r.HasError()) return Fail(r.GetError());
        if (!chunk || chunk->size() == 0) break;
        rows->Append(*chunk);
      }
      duckdb::MaterializedQueryResult m(r.statement_type, r.properties, r.names,
                                        std::move(rows),
                                        r.client_properties);
      duckdb::BoxRendererConfig cfg;
      cfg.max_rows = static_cast<idx_t>(1) << 62;
      cfg.limit = 0;
      cfg.max_width = static_cast<idx_t>(1) << 30;
      cfg.max_col_width = static_cast<idx_t>(1) << 30;
      Write(m.ToBox(*con->context, cfg));
      return true;
    }
    bool first = true;
    while (true) {
      auto chunk = r.Fetch();
      if (r.HasError()) {
        if (!first && mode == Mode::Json) Write("]\n");
        return Fail(r.GetError());
      }
      if (!chunk || chunk->size() == 0) break;
      std::string buf;
      for (idx_t row = 0; row < chunk->size(); row++) {
        if (mode == Mode::Json) {
          buf += first ? "[{" : ",\n{";
          for (idx_t c = 0; c < chunk->ColumnCount(); c++) {
            if (c) buf += ',';
            JsonString(r.names[c], buf);
            buf += ':';
            JsonValue(chunk->GetValue(c, row), buf);
          }
          buf += '}';
        } else {
          if (first && headers) {
            for (idx_t c = 0; c < r.names.size(); c++) buf += (c ? "," : "") + CsvField(r.names[c]);
            buf += "\n";
          }
          for (idx_t c = 0; c < chunk->ColumnCount(); c++) {
            auto v = chunk->GetValue(c, row);
            buf += (c ? "," : "") + (v.IsNull() ? std::string() : CsvField(v.ToString()));
          }
          buf += "\n";
        }
        first = false;
      }
      Write(buf);
    }
    if (!first && mode == Mode::Json) Write("]\n");
    return true;
  }

  bool held = false;  // the process is held to the sandbox's directories

  // After each statement: once DuckDB's sandbox is closed, holds the process to its directories
  // (and DuckDB's temporary and private folders), then starts DuckDB's worker threads anew from
  // this thread, so that they are held as well. False when the sandbox cannot be held although
  // Landlock is there.
  bool HoldSandbox() {
    if (held) return true;
    auto& cfg = duckdb::DBConfig::GetConfig(*db->instance);
    if (cfg.options.enable_external_access || !cfg.options.lock_configuration) return true;
    held = true;
    std::set<std::string> paths(cfg.options.allowed_directories.begin(), cfg.options.allowed_directories.end());
    paths.insert(cfg.options.allowed_paths.begin(), cfg.options.allowed_paths.end());
    if (!cfg.options.temporary_directory.empty()) paths.insert(cfg.options.temporary_directory);
    paths.insert(g_private.string());
    if (!HoldToPaths(paths)) {
      if (LandlockRights() == 0) return true;
      return Fail("Error: the sandbox's directories could not be held");
    }
    auto& ts = duckdb::TaskScheduler::GetScheduler(*db->instance);
    const idx_t total = static_cast<idx_t>(ts.NumberOfThreads());
    const idx_t external = cfg.options.external_threads;
    ts.SetThreads(std::max<idx_t>(external, 1), external);
    ts.RelaunchThreads();
    ts.SetThreads(std::max(total, std::max<idx_t>(external, 1)), external);
    ts.RelaunchThreads();
    return true;
  }

  bool Fail(const std::string& msg) {
    fflush(out);
    fprintf(stderr, "%s\n", msg.c_str());
    return false;
  }

  using Statements = duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>>;

  // The statements DuckDB's parser reads in sql; false (with the message on stderr) when it fails.
  bool Parse(const std::string& sql, Statements& stmts) {
    try {
      stmts = con->ExtractStatements(sql);
    } catch (std::exception& e) {
      return Fail(duckdb::ErrorData(e).Message());
    }
    return true;
  }

  bool Run(const std::string& sql) {
    Statements stmts;
    if (!Parse(sql, stmts)) return false;
    return RunParsed(stmts);
  }

  bool RunParsed(Statements& stmts) {
    for (auto& st : stmts) {
      if (!Allowed(*st)) return false;
      duckdb::unique_ptr<duckdb::QueryResult> r;
      try {
        r = con->context->Query(std::move(st), true);
      } catch (std::exception& e) {
        return Fail(duckdb::ErrorData(e).Message());
      }
      if (r->HasError()) return Fail(r->GetError());
      try {
        if (!Print(*r)) return false;
      } catch (std::exception& e) {
        return Fail(duckdb::ErrorData(e).Message());
      }
      if (!HoldSandbox()) return false;
    }
    return true;
  }
};

// Tracks whether the text gathered so far ends a statement: outside quotes and comments, the last
// significant character is ";".
struct Scanner {
  enum State { Normal, Single, Double, Dollar, Block };
  State state = Normal;
  bool escapes = false;  // inside an E'…' string
  int depth = 0;         // block comment nesting
  std::string tag;       // dollar-quote tag
  bool content = false;  // anything but blanks and comments seen
  bool ended = false;    // the last significant character was ";"

  void Reset() { *this = Scanner(); }
  static bool IdentChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  void Feed(const std::string& s) {
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      switch (state) {
        case Normal:
          if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            size_t nl = s.find_first_of("\n\r", i);
            if (nl == std::string::npos) return;
            i = nl;
          } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            state = Block;
            depth = 1;
            i++;
          } else if (c == '\'') {
            escapes = i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E') && (i < 2 || !IdentChar(s[i - 2]));
            state = Single;
            content = true;
            ended = false;
          } else if (c == '"') {
            state = Double;
            content = true;
            ended = false;
          } else if (c == '$' && (i == 0 || !IdentChar(s[i - 1]))) {
            size_t j = i + 1;
            while (j < s.size() && IdentChar(s[j])) j++;
            if (j < s.size() && s[j] == '$' && (j == i + 1 || !isdigit(static_cast<unsigned char>(s[i + 1])))) {
              tag = s.substr(i, j - i + 1);
              state = Dollar;
              i = j;
            }
            content = true;
            ended = false;
          } else if (c == ';') {
            ended = true;
          } else if (!isspace(static_cast<unsigned char>(c))) {
            content = true;
            ended = false;
          }
          break;
        case Single:
          if (escapes && c == '\\') i++;
          else if (c == '\'') {
            if (i + 1 < s.size() && s[i + 1] == '\'') i++;
            else state = Normal;
          }
          break;
        case Double:
          if (c == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') i++;
            else state = Normal;
          }
          break;
        case Dollar:
          if (c == '$' && s.compare(i, tag.size(), tag) == 0) {
            i += tag.size() - 1;
            state = Normal;
          }
          break;
        case Block:
          if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            depth++;
            i++;
          } else if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            i++;
            if (--depth == 0) state = Normal;
          }
          break;
      }
    }
  }
};

// Runs the input; false at the first failure.
bool RunInput(Shell& sh, const std::string& input) {
  std::string pending;
  Scanner sc;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t nl = input.find('\n', pos);
    std::string line = input.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
    pos = nl == std::string::npos ? input.size() : nl + 1;
    if (!sc.content && sc.state == Scanner::Normal) {
      size_t b = line.find_first_not_of(" \t\r\f\v");
      if (b != std::string::npos && line[b] == '.') {
        pending.clear();
        if (!sh.Command(line)) return false;
        continue;
      }
    }
    // Scan with the line's own line feed so a line comment ends with it.
    std::string scanned = line;
    if (scanned.empty() || scanned.back() != '\n') scanned += '\n';
    pending += line;
    // The scanner state carries over lines; Feed sees each line once.
    sc.Feed(scanned);
    if (sc.content && sc.ended && sc.state == Scanner::Normal) {
      if (!sh.Run(pending)) return false;
      pending.clear();
      sc.Reset();
    }
  }
  if (sc.content) return sh.Run(pending);
  return true;
}

void RemovePrivate() {
  if (!g_private.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_private, ec);
    // Held to the sandbox, the process may not unlink in the folder's parent, and remove_all's last
    // step tries that before removing a directory: the empty folder goes by rmdir.
    (void)rmdir(g_private.c_str());
  }
}

}  // namespace

// "START:LENGTH" as two byte counts.
bool ParseRange(const std::string& s, size_t& start, size_t& len) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  auto num = [](const std::string& t, size_t& out) {
    if (t.size() > 18) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<size_t>(c - '0');
    }
    return true;
  };
  return num(s.substr(0, colon), start) && num(s.substr(colon + 1), len);
}

int main(int argc, char** argv) {
  bool json = false;
  bool hasQuery = false;
  size_t qStart = 0, qLen = 0;
  bool usage = argc < 2 || std::string(argv[1]) != ":memory:";
  for (int i = 2; i < argc && !usage; i++) {
    std::string a = argv[i];
    if (a == "-json" && !json) {
      json = true;
    } else if (a == "-query" && !hasQuery && i + 1 < argc && ParseRange(argv[i + 1], qStart, qLen)) {
      hasQuery = true;
      i++;
    } else {
      usage = true;
    }
  }
  if (usage) {
    fprintf(stderr, "usage: duckdb :memory: [-json] [-query START:LENGTH]\n");
    return 1;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (hasQuery && (qStart > input.size() || qLen > input.size() - qStart)) {
    fprintf(stderr, "Error: the query's bytes %zu:%zu lie outside the input\n", qStart, qLen);
    return 1;
  }

  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string templ = base + "/duckdb-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    fprintf(stderr, "Error: cannot make a private directory under %s\n", base.c_str());
    return 1;
  }
  g_private = buf.data();
  std::filesystem::create_directory(g_private / "ext");
  std::filesystem::create_directory(g_private / "tmp");
  std::filesystem::create_directory(g_private / "secrets");

  int rc = 0;
  try {
    duckdb::DBConfig config;
    config.options.autoinstall_known_extensions = false;
    config.options.autoload_known_extensions = false;
    config.options.allow_community_extensions = false;
    config.options.allow_unsigned_extensions = false;
    config.options.extension_directory = (g_private / "ext").string();
    config.options.custom_extension_repo = (g_private / "ext").string();
    config.options.autoinstall_extension_repo = (g_private / "ext").string();
    config.options.temporary_directory = (g_private / "tmp").string();
    config.SetOptionByName("secret_directory", duckdb::Value((g_private / "secrets").string()));
    duckdb::DuckDB db(nullptr, &config);
    // Set on the open instance: the configuration passed in is copied before opening.
    duckdb::DBConfig::GetConfig(*db.instance).encryption_util = duckdb::make_shared_ptr<SslUtil>();
    duckdb::Connection con(db);
    Shell sh{&db, &con, json ? Mode::Json : Mode::Box};
    if (!hasQuery) {
      if (!RunInput(sh, input)) rc = 1;
    } else {
      // The query is read before anything runs: more than one statement there and nothing runs.
      Shell::Statements query;
      if (!sh.Parse(input.substr(qStart, qLen), query)) {
        rc = 1;
      } else if (query.size() > 1) {
        fprintf(stderr, "Error: the query holds %zu statements: one runs here\n", query.size());
        rc = 1;
      } else if (!RunInput(sh, input.substr(0, qStart)) || !sh.RunParsed(query) ||
                 !RunInput(sh, input.substr(qStart + qLen))) {
        rc = 1;
      }
    }
    fflush(sh.out);
  } catch (std::exception& e) {
    fprintf(stderr, "%s\n", duckdb::ErrorData(e).Message().c_str());
    rc = 1;
  }
  fflush(stdout);
  RemovePrivate();
  return rc;
}
