// The SQL console's reading of the user's text before DuckDB runs it.
//
// The console runs the user's statements on a private, read-only DuckDB
// connection with external access off, extensions neither installed nor
// loaded and its settings locked, in a process of its own (sql_worker.h):
// that connection refuses writes, files, the network and setting changes
// with DuckDB's own texts. A few things reach past it, and only those are
// refused here, before anything runs:
// - functions that write files or change the engine past the settings lock
//   (logging, profiling, checkpoints, the PEG parser switch, write_log),
//   read raw memory addresses (arrow_scan), or run SQL text of their own that
//   this reading never sees (query, query_table, json_execute_serialized_sql,
//   json_serialize_plan): kSqlFunctionRefusedMessage followed by the name;
// - CHECKPOINT and FORCE CHECKPOINT, also under EXPLAIN [ANALYZE]:
//   kSqlCheckpointRefusedMessage;
// - statements that write files, whatever their target: COPY ... TO and
//   EXPORT DATABASE, also under EXPLAIN [ANALYZE] and PREPARE ... AS:
//   kSqlFileWriteRefusedMessage, the statement, kSqlFileWriteRefusedEnd
//   (the read-only connection does not stop them, and the crawl's own file
//   is a target they could write; the worker's sandbox refuses such writes
//   again);
// - PRAGMA of anything but the pragmas that DuckDB turns into a reading
//   query (table_info, show_tables, database_size ...):
//   kSqlPragmaRefusedMessage.
// A function counts wherever its name (bare or "quoted", in any letter case,
// schema-qualified or not) is followed by "(": in any statement, in a CTE,
// subquery, macro body, PREPARE, EXPLAIN or a method call (x.write_log()).
// The text is read with DuckDB's lexical rules: '…', E'…' (backslash
// escapes) and $tag$…$tag$ strings, "…" identifiers, -- comments (ended by
// a line feed or a carriage return), nested /* */ comments, and the Unicode
// spaces DuckDB reads as white space (U+00A0, U+2000 to U+200B, U+202F,
// U+205F, U+2060, U+3000, U+FEFF).
//
// trim_sql(text): White_Space removed from both ends, then every trailing
// ";" one after the other (white space between two of them stops it).
// split_statements(text): the text cut at its top-level semicolons; pieces
// without a token (only white space and comments) are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mlk::desktop_lib {

inline constexpr std::string_view kSqlPragmaRefusedMessage =
    "PRAGMA statements that change a setting cannot run in the SQL console.";
inline constexpr std::string_view kSqlCheckpointRefusedMessage = "CHECKPOINT cannot run in the SQL console.";
// The statement ("COPY ... TO", "EXPORT DATABASE") goes between the two.
inline constexpr std::string_view kSqlFileWriteRefusedMessage = "The SQL console writes no files, so ";
inline constexpr std::string_view kSqlFileWriteRefusedEnd = " cannot run in it.";
// Followed by the function's name.
inline constexpr std::string_view kSqlFunctionRefusedMessage =
    "The SQL console does not run functions that write files, change the database engine or run SQL text of "
    "their own: ";

std::string_view trim_sql(std::string_view sql);

std::vector<std::string_view> split_statements(std::string_view sql);

// The refusals above for the whole text: the first refused statement's.
Status admit_sql_text(std::string_view sql);

// Whether a function of this name (any letter case) is refused.
bool is_refused_sql_function(std::string_view name);

}  // namespace mlk::desktop_lib
