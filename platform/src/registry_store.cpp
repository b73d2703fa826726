// The registry's SQLite database: path, opening, schema, statements and retried transactions.
//
// Locks: storeLock guards the connection and everything below; it is taken by transact() only.
// Code inside a transaction may take the key-handle lock and the token lock (never the reverse).
#include "registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "paths.h"
#include "unique_fd.h"

namespace platform::reg {
namespace {

// How long one SQLite call waits for another process's lock before giving up, and how long a
// transaction is retried in all before the registry reports a time-out.
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kRetryLimit = std::chrono::seconds(60);

// Keys: the root keys have parent 0. Names keep the case they were created with; `fold` is the
// upper-cased name, unique among siblings and the sort order of enumeration (as Windows sorts
// subkeys). AUTOINCREMENT so that a deleted key's id never comes back under an open handle.
// Values enumerate in creation order (`seq`), as Windows lists them; rewriting a value keeps
// its place.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  owner BLOB NOT NULL,
  dacl BLOB,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
)sql";

struct Connection {
    sqlite3* handle = nullptr;
    std::string path;
    pid_t pid = 0;
    std::uint64_t generation = 0;
};

std::mutex storeLock;
Connection conn;                 // guarded by storeLock
std::set<std::string> reported;  // paths already named in a message; guarded by storeLock

bool isBusy(int rc) {
    rc &= 0xFF;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The one place where SQLite results become registry results.
LONG mapResult(int rc, bool write, const char* file, int line) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return ERROR_BADDB;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_FULL:
        case SQLITE_IOERR:
            return write ? ERROR_CANTWRITE : ERROR_CANTREAD;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_TIMEOUT;
        default:
            std::fprintf(stderr, "registry: unexpected SQLite result %d (%s) at %s:%d\n", rc,
                         sqlite3_errstr(rc), file, line);
            return ERROR_GEN_FAILURE;
    }
}

// Runs SQL text without results, retrying while busy (the busy handler does not cover every
// case, such as changing the journal mode while another process opens the file).
int execRetrying(sqlite3* h, const char* sql) {
    const auto deadline = std::chrono::steady_clock::now() + kRetryLimit;
    for (;;) {
        const int rc = sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
        if (!isBusy(rc) || std::chrono::steady_clock::now() >= deadline) return rc;
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void reportOnce(const std::string& path, const std::string& what) {
    if (!reported.insert(path).second) return;
    std::fprintf(stderr, "registry: %s: %s\n", path.c_str(), what.c_str());
}

// The database holds keys that only their access lists may hand out, through our own code: its
// files are for their owner alone. The file is made 0600 before SQLite opens it (SQLite gives the
// -wal and -shm files the database's mode), and modes left looser by an older version or by hand
// are narrowed, so that nobody else reads the keys from the file or locks it to stall us.
void keepToOwner(const std::string& path) {
    UniqueFd made(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        const std::string file = path + suffix;
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
            ::chmod(file.c_str(), st.st_mode & 0700);
    }
}

// Opens the database at `path`, creating it and its directory when missing. Returns the
// registry error and leaves *out null on failure.
LONG openDatabase(const std::string& path, sqlite3** out) {
    *out = nullptr;
    // A directory that cannot be made shows up as an open failure. Made 0700; the default one is
    // ours alone and narrowed when looser, while one named by VSP_REGISTRY is the user's choice.
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = path.substr(0, slash);
        makeDirectories(parent);
        struct stat st {};
        if (!std::getenv("VSP_REGISTRY") && ::stat(parent.c_str(), &st) == 0 &&
            st.st_uid == geteuid() && (st.st_mode & 077))
            ::chmod(parent.c_str(), st.st_mode & 0700);
    }
    keepToOwner(path);

    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        reportOnce(path, std::string("cannot open the registry database: ") + sqlite3_errstr(rc));
        sqlite3_close(h);
        return ERROR_CANTOPEN;
    }
    sqlite3_busy_timeout(h, kBusyTimeoutMs);
    rc = execRetrying(h, "PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK) rc = execRetrying(h, "PRAGMA synchronous=NORMAL");
    if (rc == SQLITE_OK) {
        const std::string schema = std::string("BEGIN IMMEDIATE;") + kSchema +
                                   "INSERT OR IGNORE INTO keys(id, parent, name, fold, owner) "
                                   "VALUES(1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', x''),"
                                   "(2, 0, 'HKEY_DYN_DATA', 'HKEY_DYN_DATA', x'');COMMIT;";
        rc = execRetrying(h, schema.c_str());
    }
    if (rc != SQLITE_OK) {
        const LONG error = mapResult(rc, true, __FILE__, __LINE__);
        reportOnce(path,
                   error == ERROR_BADDB
                       ? "not a registry database (" + std::string(sqlite3_errstr(rc)) + ")"
                       : "cannot open the registry database: " + std::string(sqlite3_errmsg(h)));
        sqlite3_close(h);
        return error == ERROR_BADDB ? ERROR_BADDB : ERROR_CANTOPEN;
    }
    *out = h;
    return ERROR_SUCCESS;
}

// Makes conn usable for the current path and process. Called with storeLock held.
LONG ensureOpen() {
    const std::string path = registryPath();
    if (conn.handle && conn.pid != getpid()) {
        // A connection inherited through fork belongs to the parent: leave it untouched.
        conn.handle = nullptr;
    }
    if (conn.handle && conn.path == path) return ERROR_SUCCESS;
    if (conn.handle) sqlite3_close(conn.handle);
    conn.handle = nullptr;
    ++conn.generation;
    sqlite3* h = nullptr;
    const LONG error = openDatabase(path, &h);
    if (error != ERROR_SUCCESS) return error;
    conn.handle = h;
    conn.path = path;
    conn.pid = getpid();
    return ERROR_SUCCESS;
}

}  // namespace

std::string fold(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string registryPath() {
    if (const char* p = std::getenv("VSP_REGISTRY"); p && *p) return p;
    if (geteuid() == 0) return "/var/lib/vsp/registry.db";
    std::string base;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') {
        base = x;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = getpwuid(geteuid());
            home = pw && pw->pw_dir ? pw->pw_dir : "/";
        }
        base = std::string(home) + "/.local/state";
    }
    return base + "/vsp/registry.db";
}

Stmt::Stmt(Db& db, const char* sql) : db_(db) {
    if (db_.failed()) return;
    db_.record(sqlite3_prepare_v2(db_.handle(), sql, -1, &stmt_, nullptr));
}

Stmt::~Stmt() {
    sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int index, sqlite3_int64 value) {
    if (stmt_) db_.record(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Stmt& Stmt::bindText(int index, std::string_view text) {
    // A null pointer would bind NULL: an empty name (the default value) is an empty text.
    if (stmt_)
        db_.record(sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "",
                                     static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Stmt& Stmt::bindBlob(int index, std::string_view bytes) {
    // A null pointer would bind NULL: an empty value is a zero-length blob.
    if (stmt_)
        db_.record(bytes.empty()
                       ? sqlite3_bind_zeroblob(stmt_, index, 0)
                       : sqlite3_bind_blob(stmt_, index, bytes.data(),
                                           static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
}

Stmt& Stmt::bindNull(int index) {
    if (stmt_) db_.record(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Stmt::step() {
    if (!stmt_ || db_.failed()) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    db_.record(rc);
    return false;
}

bool Stmt::run() {
    step();
    return !db_.failed();
}

sqlite3_int64 Stmt::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Stmt::text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
}

std::string Stmt::blob(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
}

bool Stmt::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

LONG transact(bool write, const std::function<LONG(Db&)>& body) {
    std::lock_guard lock(storeLock);
    const auto deadline = std::chrono::steady_clock::now() + kRetryLimit;
    for (;;) {
        const LONG openError = ensureOpen();
        if (openError != ERROR_SUCCESS) return openError;
        Db db(conn.handle, conn.generation);
        db.record(sqlite3_exec(conn.handle, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr,
                               nullptr));
        LONG result = db.failed() ? ERROR_SUCCESS : body(db);
        if (!db.failed() && (result == ERROR_SUCCESS || !write))
            db.record(sqlite3_exec(conn.handle, "COMMIT", nullptr, nullptr, nullptr));
        if (!db.failed() && (result == ERROR_SUCCESS || !write)) return result;
        if (sqlite3_get_autocommit(conn.handle) == 0)
            sqlite3_exec(conn.handle, "ROLLBACK", nullptr, nullptr, nullptr);
        if (!db.failed()) return result;  // the body's own error, nothing written
        const int rc = db.rc();
        if (isBusy(rc) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const LONG error = mapResult(rc, write, __FILE__, __LINE__);
        if (error == ERROR_BADDB) reportOnce(conn.path, "the registry database is damaged");
        return error;
    }
}

}  // namespace platform::reg
