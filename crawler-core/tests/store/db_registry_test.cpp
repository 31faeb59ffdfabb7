// The per-process registry of DuckDB file databases: one instance per file
// whatever path reaches it (other spellings, symbolic links, hard links),
// instances that stay registered while anything made from them lives, and
// opens that never wait on one another's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/duckdb.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

namespace fs = std::filesystem;

using testing::memory_connection;

DatabaseOptions read_only() {
  DatabaseOptions o;
  o.access = DbAccess::read_only;
  return o;
}

// Runs `fn` on a thread of its own. If it has not returned within 20 s the
// test fails and the process ends there: a hang shows as a failure instead
// of a run that never finishes.
template <class F>
auto returns_in_time(F fn) -> decltype(fn()) {
  using T = decltype(fn());
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto done = task->get_future();
  std::thread worker([task] { (*task)(); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "still running after 20 s: it hangs";
    std::fflush(stdout);
    std::_Exit(1);
  }
  worker.join();
  return done.get();
}

std::int64_t count_rows(const fs::path& path, const std::string& table) {
  auto db = open_database(path, read_only());
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return -1;
  auto con = (*db)->connect();
  EXPECT_TRUE(con);
  auto q = con->query("SELECT count(*) FROM " + table);
  EXPECT_TRUE(q) << q.error().to_string();
  if (!q || !q->next()) return -1;
  return *q->get_int64(0);
}

TEST(DbRegistry, HandsOutOneInstancePerFile) {
  testing::TempDir dir("mlk-registry-test");
  const auto path = dir.file("one.duckdb");
  auto a = open_database(path);
  ASSERT_TRUE(a) << a.error().to_string();
  // Another spelling of the same path gives the same instance.
  auto b = open_database(dir.file(".") / "one.duckdb");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(a->get(), b->get());

  // What one connection writes, another connection sees at once.
  auto c1 = (*a)->connect();
  auto c2 = (*b)->connect();
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(c1->execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7)"));
  auto q = c2->query("SELECT x FROM t");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->next());
  EXPECT_EQ(*q->get_int64(0), 7);

  // A read-only open or an ATTACH while the file is open read-write is refused
  // with the one message that says so.
  auto refused = open_database(path, read_only());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kHeldReadWriteMessage);
  Connection mem = memory_connection();
  auto attach_refused = mem.attach(path, "crawl");
  ASSERT_FALSE(attach_refused);
  EXPECT_EQ(attach_refused.error().message(), kHeldReadWriteMessage);

  // Once every holder is gone the file can be opened again, also read-only,
  // and attached read-only while that read-only instance lives.
  q = QueryResult();
  c1 = Connection();
  c2 = Connection();
  a->reset();
  b->reset();
  auto r = open_database(path, read_only());
  ASSERT_TRUE(r) << r.error().to_string();
  auto lease = mem.attach(path, "crawl");
  ASSERT_TRUE(lease) << lease.error().to_string();
  auto seen = mem.query("SELECT x FROM crawl.t");
  ASSERT_TRUE(seen) << seen.error().to_string();
  ASSERT_TRUE(seen->next());
  EXPECT_EQ(*seen->get_int64(0), 7);
  // A read-write open is refused while it is attached.
  r->reset();
  EXPECT_FALSE(open_database(path));
}

// Statements, appenders and results made from a connection can outlive it
// and the Database handle: the file then stays open (a reopen gets the same
// instance, the survivor still works) and closes when the last of them goes.
TEST(DbRegistry, WhatOutlivesItsConnectionKeepsTheFileOpen) {
  struct Case {
    const char* name;
    // Makes the survivor from a connection; the returned action uses it later.
    std::function<std::function<Status()>(Connection&)> make;
    std::int64_t rows_after;  // rows in t once the action ran
  };
  const std::vector<Case> cases = {
      {"statement",
       [](Connection& con) -> std::function<Status()> {
         auto s = con.prepare("INSERT INTO t VALUES ($1)");
         EXPECT_TRUE(s) << s.error().to_string();
         auto stmt = std::make_shared<PreparedStatement>(std::move(s).value());
         return [stmt] { return stmt->execute(2); };
       },
       2},
      {"appender",
       [](Connection& con) -> std::function<Status()> {
         auto a = con.appender("t");
         EXPECT_TRUE(a) << a.error().to_string();
         auto app = std::make_shared<Appender>(std::move(a).value());
         return [app]() -> Status {
           app->append_int64(2);
           MLK_TRY(app->end_row());
           return app->close();
         };
       },
       2},
      {"result",
       [](Connection& con) -> std::function<Status()> {
         auto q =
             con.query("SELECT x, repeat('v', 40) || i AS s FROM t, range(100000) r(i) ORDER BY i");
         EXPECT_TRUE(q) << q.error().to_string();
         auto rows = std::make_shared<QueryResult>(std::move(q).value());
         return [rows]() -> Status {
           std::int64_t n = 0;
           while (rows->next()) {
             if (rows->text(1) != std::string(40, 'v') + std::to_string(n)) {
               return Error("row " + std::to_string(n) + " is wrong");
             }
             ++n;
           }
           if (n != 100000) return Error("the surviving result has " + std::to_string(n) + " rows");
           return ok();
         };
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("mlk-registry-test");
    const auto path = dir.file("crawl.duckdb");
    std::function<Status()> later;
    std::weak_ptr<Database> first;
    {
      auto db = open_database(path);
      ASSERT_TRUE(db) << db.error().to_string();
      first = *db;
      auto con = (*db)->connect();
      ASSERT_TRUE(con);
      ASSERT_TRUE(con->execute("CREATE TABLE t (x BIGINT); INSERT INTO t VALUES (1)"));
      later = c.make(*con);
    }
    // The Database handle and its connection are gone; the survivor is not.
    auto again = returns_in_time([&] { return open_database(path); });
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->get(), first.lock().get());  // still the same instance
    auto con = (*again)->connect();
    ASSERT_TRUE(con);
    auto st = later();
    EXPECT_TRUE(st) << st.error().to_string();
    auto q = con->query("SELECT count(*) FROM t");
    ASSERT_TRUE(q && q->next());
    EXPECT_EQ(*q->get_int64(0), c.rows_after);
    // Once the survivor is gone too, the file really closes: a read-only
    // open (refused while a read-write instance lives) succeeds.
    later = nullptr;
    q = QueryResult();
    con = Connection();
    again = Error("dropped");
    EXPECT_EQ(returns_in_time([&] { return count_rows(path, "t"); }), c.rows_after);
  }
}

// A read-only instance opened with keep_open stays open for the next
// read-only open after its holders let go, and gives way to whatever needs
// the file: a read-write open or ATTACH, a write or replacement of the file
// (the next open reads the file as it is now), its removal, and the end of
// its time.
TEST(DbRegistry, KeptInstanceGivesWayToWritersAndChanges) {
  testing::TempDir dir("mlk-registry-test");
  const auto path = dir.file("kept.duckdb");
  auto write_rows = [&](int rows) {
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto con = (*db)->connect();
    ASSERT_TRUE(con);
    ASSERT_TRUE(con->execute("CREATE OR REPLACE TABLE t AS SELECT range AS x FROM range(" + std::to_string(rows) +
                             "); CHECKPOINT"));
  };
  DatabaseOptions kept = read_only();
  kept.keep_open = std::chrono::minutes(5);
  // Opens the file read-only with keep_open; the instance and its row count.
  auto open_kept = [&](std::weak_ptr<Database>& instance) -> std::int64_t {
    auto db = open_database(path, kept);
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return -1;
    instance = *db;
    auto con = (*db)->connect();
    auto q = con->query("SELECT count(*) FROM t");
    if (!q || !q->next()) return -1;
    return *q->get_int64(0);
  };
  write_rows(3);

  std::weak_ptr<Database> first;
  EXPECT_EQ(open_kept(first), 3);
  EXPECT_FALSE(first.expired());
  std::weak_ptr<Database> again;
  EXPECT_EQ(open_kept(again), 3);
  EXPECT_EQ(first.lock(), again.lock());
  // An ATTACH read-only shares the file with it.
  {
    Connection mem = memory_connection();
    auto lease = mem.attach(path, "c", DbAccess::read_only);
    ASSERT_TRUE(lease) << lease.error().to_string();
    EXPECT_TRUE(mem.execute("DETACH c"));
  }
  EXPECT_FALSE(first.expired());

  // A read-write open closes it first, and the next open sees the writes.
  write_rows(5);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(open_kept(first), 5);

  // So does a read-write ATTACH.
  {
    Connection mem = memory_connection();
    auto lease = mem.attach(path, "c", DbAccess::read_write);
    ASSERT_TRUE(lease) << lease.error().to_string();
    EXPECT_TRUE(first.expired());
    ASSERT_TRUE(mem.execute("CREATE OR REPLACE TABLE c.t AS SELECT range AS x FROM range(6); DETACH c"));
  }
  EXPECT_EQ(open_kept(first), 6);

  // A file replaced behind the registry's back (another process wrote a new
  // one and renamed it over) is read anew.
  {
    const auto other = dir.file("other.duckdb");
    auto db = open_database(other);
    ASSERT_TRUE(db);
    auto con = (*db)->connect();
    ASSERT_TRUE(con->execute("CREATE TABLE t AS SELECT range AS x FROM range(7); CHECKPOINT"));
  }
  fs::rename(dir.file("other.duckdb"), path);
  std::weak_ptr<Database> replaced;
  EXPECT_EQ(open_kept(replaced), 7);
  EXPECT_TRUE(first.expired());

  // A removed file is let go of and not opened.
  fs::remove(path);
  auto gone = open_database(path, kept);
  EXPECT_FALSE(gone);
  EXPECT_TRUE(replaced.expired());

  // close_kept_databases lets go of every kept instance; one still held
  // elsewhere stays open with its holder.
  write_rows(2);
  std::weak_ptr<Database> held_weak;
  EXPECT_EQ(open_kept(held_weak), 2);
  std::shared_ptr<Database> held = held_weak.lock();
  close_kept_databases();
  EXPECT_FALSE(held_weak.expired());
  held.reset();
  EXPECT_TRUE(held_weak.expired());

  // Without keep_open the instance closes with its last holder.
  {
    auto db = open_database(path, read_only());
    ASSERT_TRUE(db);
    held_weak = *db;
  }
  EXPECT_TRUE(held_weak.expired());

  // The time runs out: the instance closes by itself.
  kept.keep_open = std::chrono::milliseconds(50);
  EXPECT_EQ(open_kept(held_weak), 2);
  returns_in_time([&] {
    while (!held_weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
  });
  EXPECT_TRUE(held_weak.expired());
}

// A kept instance's warm-up runs once, on a connection of its own; an
// instance that is not kept gets none. Whatever
// lets go of the kept instance (a read-write open, close_kept_databases, the
// end of its time) interrupts a warm-up still running and waits for it, so
// the file is free as before.
TEST(DbRegistry, KeptInstanceWarmsUpAndStopsWarmingWhenLetGo) {
  testing::TempDir dir("mlk-registry-test");
  const auto path = dir.file("warm.duckdb");
  {
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE((*db)->connect()->execute("CREATE TABLE t AS SELECT range AS x FROM range(5); CHECKPOINT"));
  }
  std::atomic<int> runs{0};
  std::atomic<int> rows{-1};
  auto quick = [&](Connection& con) {
    ++runs;
    auto q = con.query("SELECT count(*) FROM t");
    if (q && q->next()) rows = static_cast<int>(*q->get_int64(0));
  };
  DatabaseOptions kept = read_only();
  kept.keep_open = std::chrono::minutes(5);
  auto open_and_warm = [&](const DatabaseOptions& options, const std::function<void(Connection&)>& warm_up) {
    std::weak_ptr<Database> instance;
    auto db = open_database(path, options);
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return instance;
    instance = *db;
    warm_up_kept_database(*db, warm_up);
    return instance;
  };
  open_and_warm(kept, quick);
  wait_for_warm_ups();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(rows, 5);
  // The kept instance has had its warm-up: no second one.
  open_and_warm(kept, quick);
  wait_for_warm_ups();
  EXPECT_EQ(runs, 1);
  close_kept_databases();
  open_and_warm(read_only(), quick);
  wait_for_warm_ups();
  EXPECT_EQ(runs, 1);

  // A warm-up that would run for hours, and each way of letting it go.
  std::atomic<int> started{0};
  std::atomic<int> interrupted{0};
  auto endless = [&](Connection& con) {
    ++started;
    if (!con.query("SELECT count(*) FROM range(1000000000000) a WHERE a.range % 7 = 3")) ++interrupted;
  };
  auto start_endless = [&](const DatabaseOptions& options) {
    const int before = started;
    std::weak_ptr<Database> instance = open_and_warm(options, endless);
    returns_in_time([&] {
      while (started == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return 0;
    });
    EXPECT_FALSE(instance.expired());
    return instance;
  };
  std::weak_ptr<Database> instance = start_endless(kept);
  returns_in_time([&] { return count_rows(path, "t"); });  // a read-only open shares the instance
  returns_in_time([&] {
    auto db = open_database(path);
    EXPECT_TRUE(db) << db.error().to_string();
    return 0;
  });
  EXPECT_EQ(interrupted, 1);
  EXPECT_TRUE(instance.expired());

  instance = start_endless(kept);
  returns_in_time([&] {
    close_kept_databases();
    return 0;
  });
  EXPECT_EQ(interrupted, 2);
  EXPECT_TRUE(instance.expired());

  kept.keep_open = std::chrono::milliseconds(100);
  instance = start_endless(kept);
  returns_in_time([&] {
    wait_for_warm_ups();
    while (!instance.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  });
  EXPECT_EQ(interrupted, 3);
}

// Many threads opening the same new file and other files at once: one
// instance per file.
TEST(DbRegistry, ConcurrentOpensShareOneInstancePerFile) {
  testing::TempDir dir("mlk-registry-test");
  constexpr int threads = 8;
  std::vector<std::shared_ptr<Database>> same(threads), own(threads);
  std::vector<std::string> errors(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      auto a = open_database(dir.file("shared.duckdb"));
      auto b = open_database(dir.file("own-" + std::to_string(i % 2) + ".duckdb"));
      if (!a || !b) {
        errors[i] = !a ? a.error().to_string() : b.error().to_string();
        return;
      }
      same[i] = *a;
      own[i] = *b;
    });
  }
  for (auto& t : pool) t.join();
  for (int i = 0; i < threads; ++i) {
    ASSERT_EQ(errors[i], "");
    EXPECT_EQ(same[i], same[0]);
    EXPECT_EQ(own[i], own[i % 2]);
  }
  EXPECT_NE(own[0], own[1]);
  EXPECT_NE(own[0], same[0]);
}

// DuckDB opens a file outside the registry lock: while one open is stuck
// (here on a FIFO, where DuckDB waits for a writer), other files open, and the
// file being opened counts as open.
TEST(DbRegistry, AStalledOpenHoldsUpNoOtherFile) {
  testing::TempDir dir("mlk-registry-test");
  const auto fifo = dir.file("stalled.duckdb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  Result<std::shared_ptr<Database>> stalled = Error("not run");
  std::thread opener([&] {
    stalled = open_database(fifo, read_only());
    done = true;
  });
  // Returns once DuckDB has the FIFO open; it then waits for bytes.
  const int writer = returns_in_time([&] { return ::open(fifo.c_str(), O_WRONLY); });
  if (writer < 0) {
    opener.detach();  // stuck for good
    FAIL() << "cannot open the FIFO for writing";
  }

  auto other = returns_in_time([&] { return open_database(dir.file("other.duckdb")); });
  EXPECT_TRUE(other) << other.error().to_string();
  EXPECT_FALSE(lease_attach(fifo, DbAccess::read_write));
  EXPECT_FALSE(done);

  // Let DuckDB read junk (it opens the file more than once) until it gives up.
  ::close(writer);
  returns_in_time([&] {
    while (!done) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        const char junk[64] = "not a database";
        [[maybe_unused]] auto n = ::write(fd, junk, sizeof junk);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  });
  opener.join();
  EXPECT_FALSE(stalled);
  // The failed open left nothing behind.
  EXPECT_TRUE(lease_attach(fifo, DbAccess::read_write));
}

// A hard link is the same file under a second name: it shares the instance
// (or the ATTACH reservation) of the file, and no writes are lost.
TEST(DbRegistry, HardLinkSharesTheInstance) {
  testing::TempDir dir("mlk-registry-test");
  const auto first = dir.file("crawl.duckdb");
  const auto second = dir.file("linked.duckdb");
  auto a = open_database(first);
  ASSERT_TRUE(a) << a.error().to_string();
  {
    auto con = (*a)->connect();
    ASSERT_TRUE(con);
    ASSERT_TRUE(con->execute(
        "CREATE TABLE t (x BIGINT); CHECKPOINT; INSERT INTO t SELECT range FROM range(1000)"));
  }
  fs::create_hard_link(first, second);

  auto b = open_database(second);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_FALSE(open_database(second, read_only()));
  Connection mem = memory_connection();
  EXPECT_FALSE(mem.attach(second, "crawl"));
  {
    auto con = (*b)->connect();
    ASSERT_TRUE(con);
    EXPECT_TRUE(con->execute("INSERT INTO t SELECT range FROM range(5)"));
  }
  a->reset();
  b->reset();
  EXPECT_EQ(count_rows(first, "t"), 1005);

  // Read-only through one name while attached read-only through the other
  // is fine; a read-write open through either name is refused.
  auto r = open_database(first, read_only());
  ASSERT_TRUE(r) << r.error().to_string();
  auto lease = mem.attach(second, "crawl");
  ASSERT_TRUE(lease) << lease.error().to_string();
  r->reset();
  EXPECT_FALSE(open_database(first));
}

// A symbolic link is followed to its file, also when that file does not exist
// yet: DuckDB is given the file's own path (so its WAL sits beside it), and
// opening the link and the file give one instance.
TEST(DbRegistry, SymbolicLinksLeadToTheirFile) {
  testing::TempDir dir("mlk-registry-test");
  const auto target = dir.file("crawl.duckdb");
  const auto link = dir.file("link.duckdb");
  fs::create_symlink("crawl.duckdb", link);  // dangling: the file is created through it

  EXPECT_FALSE(open_database(link, read_only()));  // nothing there yet
  auto a = open_database(link);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ((*a)->path(), fs::canonical(target));
  {
    auto con = (*a)->connect();
    ASSERT_TRUE(con);
    ASSERT_TRUE(con->execute(
        "CREATE TABLE t (x BIGINT); CHECKPOINT; INSERT INTO t SELECT range FROM range(1000)"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("link.duckdb.wal"))));
  auto b = open_database(target);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(a->get(), b->get());
  {
    auto con = (*b)->connect();
    ASSERT_TRUE(con);
    EXPECT_TRUE(con->execute("INSERT INTO t SELECT range FROM range(5)"));
  }
  a->reset();
  b->reset();
  EXPECT_EQ(count_rows(link, "t"), 1005);

  // A loop of links is an error, not a hang.
  fs::create_symlink("loop-b.duckdb", dir.file("loop-a.duckdb"));
  fs::create_symlink("loop-a.duckdb", dir.file("loop-b.duckdb"));
  auto loop = returns_in_time([&] { return open_database(dir.file("loop-a.duckdb")); });
  ASSERT_FALSE(loop);
  EXPECT_FALSE(loop.error().to_string().empty());
}

}  // namespace
}  // namespace mlk
