/*
 * Runs DuckDB's parser and lexer over a text and copies what they report into plain structs, so
 * callers handle strings, flags and offsets rather than DuckDB's own types. Each of the three
 * entry points catches std::exception and turns it into a result: ok false with the message, empty
 * token lists, or -1. The text is parsed but not executed, and no state is kept here between
 * calls.
 */
#include "duckjudge.h"

#include <exception>

#include "duckdb/common/enums/statement_type.hpp"
#include "duckdb/parser/parsed_data/copy_info.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/statement/copy_statement.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/simplified_token.hpp"

namespace duckjudge {

namespace {

// A statement that parsed may still throw while being printed. Catching it here costs only that
// one string, whereas the outer catch in Parse would discard the whole result.
template <class F>
std::string printed(F f) {
  try {
    return f();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

Parsed Parse(const std::string& text) {
  Parsed out;
  try {
    duckdb::Parser parser;
    parser.ParseQuery(text);
    for (auto& st : parser.statements) {
      Statement s;
      s.type = duckdb::StatementTypeToString(st->type);
      s.text = printed([&] { return st->ToString(); });
      if (st->type == duckdb::StatementType::COPY_STATEMENT) {
        auto& copy = st->Cast<duckdb::CopyStatement>();
        if (copy.info) {
          s.copyPath = copy.info->file_path;
          s.copyFrom = copy.info->is_from;
          if (copy.info->select_statement)
            s.copyQuery = printed([&] { return copy.info->select_statement->ToString(); });
        }
      } else if (st->type == duckdb::StatementType::SELECT_STATEMENT) {
        auto& sel = st->Cast<duckdb::SelectStatement>();
        if (sel.node && sel.node->type == duckdb::QueryNodeType::SELECT_NODE) {
          auto& node = sel.node->Cast<duckdb::SelectNode>();
          s.selectNode = true;
          // An item without an alias still gets an entry, so aliases[i] stays in step with the
          // i-th select item.
          for (auto& e : node.select_list) s.aliases.push_back(e ? e->GetAlias() : "");
        }
      } else if (st->type == duckdb::StatementType::EXPLAIN_STATEMENT) {
        auto& ex = st->Cast<duckdb::ExplainStatement>();
        if (ex.stmt) s.explained = duckdb::StatementTypeToString(ex.stmt->type);
      }
      out.statements.push_back(std::move(s));
    }
    out.ok = true;
  } catch (const std::exception& e) {
    out.ok = false;
    out.error = e.what();
    // Statements copied before the throw are dropped, so a failed result holds no partial list.
    out.statements.clear();
  }
  return out;
}

Tokens Tokenize(const std::string& text) {
  Tokens out;
  try {
    for (const auto& t : duckdb::Parser::Tokenize(text)) {
      if (t.type == duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_COMMENT) out.comments.push_back(t.start);
      else out.starts.push_back(t.start);
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

int ExpressionCount(const std::string& text) {
  try {
    return static_cast<int>(duckdb::Parser::ParseExpressionList(text).size());
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace duckjudge
