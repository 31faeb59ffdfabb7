// The issue rule run over a crawl database.
//
// run_rules creates the shared prelude on the connection (the temporary views
// `html` and `inlinks`, the temporary macros `origin` and `response`), empties
// the table `issues` and then runs every rule of the catalogue in order as
//   INSERT INTO issues SELECT DISTINCT <id>, <severity>, q.* FROM (<query>)
//     AS q(url, element, detail)
// with no transaction around the run: each statement takes effect on its own.
// The first failing statement ends the run with DuckDB's error text unchanged;
// the rules before it keep their rows, the rules after it do not run.
#pragma once

#include <span>
#include <string_view>

#include "analysis/rule_catalogue.h"
#include "util/error.h"

namespace mlk {

class Connection;
class CrawlStore;

// The four prelude statements, joined with line breaks (one batch).
std::string_view rules_prelude();

// Runs the given rules (the catalogue by default) on the crawl database.
Status run_rules(Connection& connection, std::span<const Rule> rules = rule_catalogue());
// The catalogue on the store's connection.
Status run_rules(CrawlStore& store);

}  // namespace mlk
