// The registry's SQLite database: where it lives, opening it, statements and transactions.
//
// One connection per process, opened on first use and guarded by one lock, so every thread of a
// process goes through it in turn. Other processes meet this one through SQLite's own locking:
// WAL lets readers run beside one writer; writers wait for each other (busy time-out), and a
// transaction that still finds the database busy is rolled back and run again, so SQLITE_BUSY
// never reaches a caller.
//
// The path is read from the environment on every call: when it changes (tests give each case a
// registry of its own) the connection is reopened and every key handle of the old database
// becomes invalid. A child made by fork opens a connection of its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace platform::reg {

using KeyId = sqlite3_int64;

// Fixed row ids of the root keys.
constexpr KeyId kLocalMachineId = 1;
constexpr KeyId kDynDataId = 2;

class Db;

// A prepared statement. Failures are recorded in the Db (the first one wins) and make step()
// return false; the transaction then ends with that error.
class Stmt {
  public:
    Stmt(Db& db, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, sqlite3_int64 value);
    Stmt& bindText(int index, std::string_view text);
    Stmt& bindBlob(int index, std::string_view bytes);
    Stmt& bindNull(int index);
    // True while a row is there; false when done or on failure.
    bool step();
    // Runs a statement that returns no rows; false on failure.
    bool run();
    sqlite3_int64 integer(int column) const;
    std::string text(int column) const;
    std::string blob(int column) const;
    bool isNull(int column) const;

  private:
    Db& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Db {
  public:
    explicit Db(sqlite3* handle, std::uint64_t generation) : h_(handle), generation_(generation) {}
    sqlite3* handle() const { return h_; }
    // Counts database reopenings: key handles remember the generation they were made in.
    std::uint64_t generation() const { return generation_; }
    bool failed() const { return rc_ != SQLITE_OK; }
    int rc() const { return rc_; }
    void record(int rc) {
        if (rc_ == SQLITE_OK && rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    }
    void clear() { rc_ = SQLITE_OK; }
    sqlite3_int64 lastInsertId() const { return sqlite3_last_insert_rowid(h_); }
    int changes() const { return sqlite3_changes(h_); }

  private:
    sqlite3* h_;
    std::uint64_t generation_;
    int rc_ = SQLITE_OK;
};

// Runs `body` in one transaction (a writing one when `write`), retrying it while the database is
// busy. The result is body's registry result; a SQLite failure inside it wins and is mapped to a
// registry error. A writing transaction whose body returns an error is rolled back. When the
// database cannot be opened every call returns ERROR_CANTOPEN (or ERROR_BADDB for a file that is
// not a database) and one message naming the path goes to standard error.
LONG transact(bool write, const std::function<LONG(Db&)>& body);

// The database path for this process: VSP_REGISTRY, else the default for root or the user.
std::string registryPath();

// ASCII upper case: the form in which names are compared and sorted.
std::string fold(std::string_view name);

}  // namespace platform::reg
