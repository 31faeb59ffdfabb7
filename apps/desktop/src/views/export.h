// Exports of query results to files, and the two export datasets built on
// them: a crawl's datasets and a project's findings.
//
// - write_export(con, query, format, path): writes the query's result to
//   `path` and answers its row count, running the query once: CSV and
//   Parquet by DuckDB's COPY, whose own count is the answer (CSV named with
//   its format and no compression, so the path's extension changes nothing),
//   xlsx row by row through libxlsxwriter in constant-memory mode, counting
//   the rows it writes (at most kXlsxMaxRows data rows: a result with more
//   stops the writing, is counted to its end and fails with the row-limit
//   message holding that count, and nothing is written). The file is written
//   to a temporary beside the target and renamed over it only when complete:
//   a failure leaves any earlier file at `path` as it was and no temporary
//   behind.
// - write_xlsx(con, query, path): the spreadsheet: a bold header row, frozen,
//   values by type (NULL and non-finite numbers blank, text cut at 32,767
//   characters), widths from the header and the first 200 data rows (later
//   rows are not measured), an autofilter over the whole range; more than
//   kXlsxMaxRows rows fail with the row-limit message.
// - export_dataset(db_path, dataset, format, path): one of the six datasets of
//   a crawl (urls, resources, links, sitemap_urls, extractions, issues) over
//   the crawl attached read-only, in a 256 MB memory budget that spills to a
//   fresh folder, on two threads. The urls dataset is built in steps, its
//   inlink counts first, on up to six and four threads (run again on two when
//   the budget does not hold), giving the bytes of its single statement
//   (dataset_query). A missing table or column gives kOlderExportMessage.
// - write_findings_export(findings, format, path): the findings in an
//   in-memory table with the rules' titles, priority to one decimal and
//   importance as a whole percentage.
// - ExportFile: the file an export writes at the path the user chose. Before
//   any work the path is checked (check_export_path) and a temporary is
//   created beside it, so that a folder that is missing or cannot be written
//   fails at once; the writing goes to the temporary, which commit() renames
//   over the path; one not committed is removed when the object goes away.
//   Its failures read `Cannot write "{path}": {why}`, why being the system's
//   text ("Permission denied", "No space left on device", "Is a directory")
//   or "No such folder"; explain() puts the chosen path in place of the
//   temporary's in an error met while writing, so no message names a file
//   the user never chose.
// Every failure is an error value whose message is DuckDB's, the writer's,
// the operating system's or one of the texts below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/duckdb.h"
#include "util/error.h"

namespace mlk::desktop_lib {

enum class ExportFormat : std::uint8_t { csv, xlsx, parquet };

inline constexpr std::uint64_t kXlsxMaxRows = 1'048'575;
inline constexpr std::size_t kXlsxMaxChars = 32'767;
inline constexpr std::string_view kOlderExportMessage =
    "This export isn't available for crawls made with an older version. Run a new crawl.";

// "csv", "xlsx" or "parquet" exactly; otherwise "unknown export format: {text}".
Result<ExportFormat> parse_export_format(std::string_view text);

Result<std::uint64_t> write_export(Connection& con, std::string_view query, ExportFormat format,
                                   const std::filesystem::path& path);
Status write_xlsx(Connection& con, std::string_view query, const std::filesystem::path& path);

// The single statement of a dataset, or "unknown dataset: {text}".
Result<std::string> dataset_query(std::string_view dataset);
Result<std::uint64_t> export_dataset(const std::filesystem::path& db_path, std::string_view dataset,
                                     ExportFormat format, const std::filesystem::path& path);

// One finding as read from the application database.
struct FindingRow {
  std::string rule;
  std::string severity;
  std::string status;
  std::string url;
  std::string element;
  double priority = 0;
  double importance = 0;
  std::string path_pattern;
  std::int64_t first_seen_crawl = 0;
  std::int64_t last_seen_crawl = 0;
  std::optional<std::string> note;
};

Result<std::uint64_t> write_findings_export(const std::vector<FindingRow>& findings, ExportFormat format,
                                            const std::filesystem::path& path);

// An empty path: kNoExportPathMessage; a relative one (it would name a file
// in the program's working folder, which the user never chose) or a folder:
// `Cannot write "{path}": ...`.
inline constexpr std::string_view kNoExportPathMessage = "No file was chosen to write to.";
Status check_export_path(const std::filesystem::path& path);

class ExportFile {
 public:
  static Result<ExportFile> create(const std::filesystem::path& target);

  ExportFile(ExportFile&& other) noexcept;
  ExportFile& operator=(ExportFile&&) = delete;
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  ~ExportFile();

  const std::filesystem::path& temp() const { return temp_; }
  Error explain(const Error& error) const;
  // The whole of `text` as the temporary's content.
  Status write_text(std::string_view text) const;
  Status commit();

 private:
  ExportFile(std::filesystem::path target, std::filesystem::path temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}
  // `Cannot write "{target}": {why}`.
  Error failure(std::string_view why) const;

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once renamed or moved from
};

// A fresh name in `target`'s folder (".~" and random hex, ".tmp"): where
// ExportFile writes before its rename over the target.
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

}  // namespace mlk::desktop_lib
