// The registry calls: key handles, path walking, access checks, values and enumeration, each
// call one transaction of the store (registry_store.h).
//
// Locks: handleLock guards the key-handle table. It is taken inside a store transaction or on
// its own (RegCloseKey), never the other way round.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/system.h"
#include "registry_store.h"
#include "security_internal.h"

using platform::reg::Db;
using platform::reg::KeyId;
using platform::reg::Stmt;
using platform::reg::transact;
namespace sec = platform::security;

namespace {

// --- Key handles ---

struct KeyHandle {
    KeyId key;
    ACCESS_MASK granted;       // rights given when the handle was opened
    std::uint64_t generation;  // the database generation it belongs to
};

std::mutex handleLock;
std::unordered_map<std::uintptr_t, KeyHandle> handles;  // guarded by handleLock
// Handle values count up in steps of 4 and are never reused, so a stale handle cannot name
// another key; they stay far below the predefined keys at 0x80000000.
std::uintptr_t nextHandle = 0x1000;  // guarded by handleLock

HKEY addHandle(const KeyHandle& h) {
    std::lock_guard lock(handleLock);
    const std::uintptr_t value = nextHandle;
    nextHandle += 4;
    handles.emplace(value, h);
    return reinterpret_cast<HKEY>(value);
}

std::optional<KeyId> rootId(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return platform::reg::kLocalMachineId;
    if (key == HKEY_DYN_DATA) return platform::reg::kDynDataId;
    return std::nullopt;
}

// --- Rows ---

struct KeyRow {
    KeyId id = 0;
    std::string owner;
    std::optional<std::string> dacl;
};

std::optional<KeyRow> loadKey(Db& db, KeyId id) {
    Stmt s(db, "SELECT owner, dacl FROM keys WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    KeyRow row;
    row.id = id;
    row.owner = s.blob(0);
    if (!s.isNull(1)) row.dacl = s.blob(1);
    // The root keys belong to the system and always carry an access list: the default one until
    // someone sets another.
    if (id == platform::reg::kLocalMachineId || id == platform::reg::kDynDataId) {
        if (row.owner.empty()) row.owner = sec::systemSid();
        if (!row.dacl) row.dacl = sec::defaultRootDacl();
    }
    return row;
}

// Whether the process counts as one of the registry's administrators: root (the system account)
// always; another user when the database is its own (a registry of its own, or a test's), so
// that only other users' processes are held to what the access lists give Everyone.
bool administrator(Db& db) {
    static std::mutex lock;
    static std::uint64_t generation = ~std::uint64_t{0};  // guarded by lock; none yet
    static bool cached = false;                           // guarded by lock
    if (geteuid() == 0) return true;
    std::lock_guard guard(lock);
    if (generation != db.generation()) {
        struct stat st {};
        cached = ::stat(platform::reg::registryPath().c_str(), &st) == 0 && st.st_uid == geteuid();
        generation = db.generation();
    }
    return cached;
}

std::optional<KeyId> findChild(Db& db, KeyId parent, std::string_view name) {
    Stmt s(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
    s.bind(1, parent).bindText(2, platform::reg::fold(name));
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

// The components of a key path. Empty components (doubled or trailing backslashes) are skipped.
std::vector<std::string_view> splitPath(LPCSTR path) {
    std::vector<std::string_view> parts;
    if (!path) return parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('\\');
        const auto part = rest.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return parts;
}

std::string_view valueFold(LPCSTR name) {
    return name ? std::string_view(name) : std::string_view();
}

// The key an open handle stands for, with the rights the handle carries. Root keys are open with
// whatever their access list allows.
struct Opened {
    KeyId key;
    ACCESS_MASK granted;
};

LONG resolve(Db& db, HKEY key, Opened* out) {
    if (const auto root = rootId(key)) {
        const auto row = loadKey(db, *root);
        if (!row) return db.failed() ? ERROR_SUCCESS : ERROR_BADDB;
        ACCESS_MASK granted = 0;
        sec::accessCheck(row->owner, row->dacl, MAXIMUM_ALLOWED, &granted, administrator(db));
        *out = {*root, granted};
        return ERROR_SUCCESS;
    }
    KeyHandle h{};
    {
        std::lock_guard lock(handleLock);
        const auto it = handles.find(reinterpret_cast<std::uintptr_t>(key));
        if (it == handles.end() || it->second.generation != db.generation())
            return ERROR_INVALID_HANDLE;
        h = it->second;
    }
    Stmt s(db, "SELECT 1 FROM keys WHERE id = ?");
    s.bind(1, h.key);
    if (!s.step()) return db.failed() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    *out = {h.key, h.granted};
    return ERROR_SUCCESS;
}

// Resolves a handle that must carry `needed` rights.
LONG resolveFor(Db& db, HKEY key, ACCESS_MASK needed, Opened* out) {
    const LONG error = resolve(db, key, out);
    if (error != ERROR_SUCCESS) return error;
    if ((out->granted & needed) != needed) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Walks `path` below `from`; ERROR_FILE_NOT_FOUND when a component is missing.
LONG walk(Db& db, KeyId from, LPCSTR path, KeyId* out) {
    KeyId at = from;
    for (const auto part : splitPath(path)) {
        const auto next = findChild(db, at, part);
        if (!next) return db.failed() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        at = *next;
    }
    *out = at;
    return ERROR_SUCCESS;
}

LONG checkAccess(Db& db, KeyId id, ACCESS_MASK desired, ACCESS_MASK* granted) {
    const auto row = loadKey(db, id);
    if (!row) return db.failed() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    return sec::accessCheck(row->owner, row->dacl, desired, granted, administrator(db))
               ? ERROR_SUCCESS
               : ERROR_ACCESS_DENIED;
}

// Copies a name into a caller's buffer of *size characters (terminator included); on success
// *size becomes the name's length. A buffer that is too small gives ERROR_MORE_DATA.
LONG copyName(const std::string& name, LPSTR buffer, LPDWORD size) {
    if (!buffer || !size) return ERROR_INVALID_PARAMETER;
    if (name.size() + 1 > *size) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Fills a caller's type/data/size triple as RegQueryValueExA does.
LONG copyData(DWORD type, const std::string& data, LPDWORD typeOut, LPBYTE buffer, LPDWORD size) {
    if (typeOut) *typeOut = type;
    if (buffer && !size) return ERROR_INVALID_PARAMETER;
    if (!size) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(data.size());
    if (buffer && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (buffer && needed) std::memcpy(buffer, data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LONG finish(LONG result) {
    SetLastError(static_cast<DWORD>(result));
    return result;
}

LONG openKey(HKEY key, LPCSTR subKey, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyHandle opened{};
    const LONG error = transact(false, [&](Db& db) -> LONG {
        Opened from{};
        LONG error = resolve(db, key, &from);
        KeyId target = 0;
        if (error == ERROR_SUCCESS) error = walk(db, from.key, subKey, &target);
        ACCESS_MASK granted = 0;
        if (error == ERROR_SUCCESS) error = checkAccess(db, target, desired, &granted);
        opened = {target, granted, db.generation()};
        return error;
    });
    // The handle exists only once the transaction has ended well.
    if (error == ERROR_SUCCESS) *result = addHandle(opened);
    return error;
}

LONG createKey(HKEY key, LPCSTR subKey, REGSAM desired, SECURITY_ATTRIBUTES* attributes, PHKEY out,
               LPDWORD disposition) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    std::optional<sec::Descriptor> initial;
    if (attributes && attributes->lpSecurityDescriptor) {
        initial = sec::parseDescriptor(attributes->lpSecurityDescriptor);
        if (!initial) return ERROR_INVALID_SECURITY_DESCR;
    }
    const std::string creator = sec::tokenUserSid();
    KeyHandle opened{};
    bool created = false;
    const LONG result = transact(true, [&](Db& db) -> LONG {
        Opened from{};
        LONG error = resolve(db, key, &from);
        if (error != ERROR_SUCCESS) return error;
        KeyId at = from.key;
        created = false;
        std::optional<std::string> parentDacl;  // of `at`, once a key is to be made below it
        bool parentKnown = false;
        for (const auto part : splitPath(subKey)) {
            if (const auto next = findChild(db, at, part)) {
                at = *next;
                continue;
            }
            if (db.failed()) return ERROR_SUCCESS;
            if (!parentKnown) {
                const auto row = loadKey(db, at);
                if (!row) return db.failed() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
                parentDacl = row->dacl;
                parentKnown = true;
            }
            // Creating below a key needs KEY_CREATE_SUB_KEY: from the handle for its own key,
            // from the access list for keys further down.
            ACCESS_MASK granted = from.granted;
            if (at != from.key) {
                error = checkAccess(db, at, KEY_CREATE_SUB_KEY, &granted);
                if (error != ERROR_SUCCESS) return error;
            }
            if (!(granted & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            // Each new key takes what its parent passes on, as Windows' inheritance does.
            const auto dacl = sec::inheritedDacl(parentDacl, creator);
            Stmt ins(db, "INSERT INTO keys(parent, name, fold, owner, dacl) VALUES(?, ?, ?, ?, ?)");
            ins.bind(1, at).bindText(2, part).bindText(3, platform::reg::fold(part));
            ins.bindBlob(4, creator);
            if (dacl)
                ins.bindBlob(5, *dacl);
            else
                ins.bindNull(5);
            if (!ins.run()) return ERROR_SUCCESS;
            at = db.lastInsertId();
            parentDacl = dacl;
            created = true;
        }
        ACCESS_MASK granted = 0;
        if (created) {
            if (initial) {
                // A descriptor without a DACL keeps the inherited one; a NULL DACL opens the key
                // to everyone.
                Stmt upd(db, "UPDATE keys SET owner = ?, dacl = ? WHERE id = ?");
                upd.bindBlob(1, initial->owner.value_or(creator));
                if (!initial->daclPresent && parentDacl)
                    upd.bindBlob(2, *parentDacl);
                else if (initial->daclPresent && !initial->dacl.empty())
                    upd.bindBlob(2, initial->dacl);
                else
                    upd.bindNull(2);
                upd.bind(3, at);
                if (!upd.run()) return ERROR_SUCCESS;
            }
            // The creator gets what it asked for, whatever the new key's access list says.
            granted = (desired & MAXIMUM_ALLOWED) ? (KEY_ALL_ACCESS | SYNCHRONIZE)
                                                  : sec::mapGenericKeyRights(desired);
        } else {
            error = checkAccess(db, at, desired, &granted);
            if (error != ERROR_SUCCESS) return error;
        }
        opened = {at, granted, db.generation()};
        return ERROR_SUCCESS;
    });
    if (result != ERROR_SUCCESS) return result;
    *out = addHandle(opened);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// The key a delete call names: the subkey, or the handle's own key for an empty name.
LONG deleteTarget(Db& db, HKEY key, LPCSTR subKey, KeyId* target) {
    Opened from{};
    LONG error = resolve(db, key, &from);
    if (error != ERROR_SUCCESS) return error;
    error = walk(db, from.key, subKey, target);
    if (error != ERROR_SUCCESS) return error;
    if (*target == platform::reg::kLocalMachineId || *target == platform::reg::kDynDataId)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Deletes the key a delete call names with its whole tree, in one transaction, or nothing when
// one key of the tree refuses DELETE.
LONG deleteTree(Db& db, HKEY key, LPCSTR subKey) {
    KeyId target = 0;
    LONG error = deleteTarget(db, key, subKey, &target);
    if (error != ERROR_SUCCESS) return error;
    std::vector<KeyId> tree;
    {
        Stmt s(db,
               "WITH RECURSIVE t(id) AS (SELECT ? UNION ALL "
               "SELECT k.id FROM keys k JOIN t ON k.parent = t.id) SELECT id FROM t");
        s.bind(1, target);
        while (s.step()) tree.push_back(s.integer(0));
    }
    for (const KeyId id : tree) {
        ACCESS_MASK granted = 0;
        error = checkAccess(db, id, DELETE, &granted);
        if (error != ERROR_SUCCESS) return error;
    }
    for (const KeyId id : tree) {
        Stmt vals(db, "DELETE FROM vals WHERE key = ?");
        vals.bind(1, id).run();
        Stmt keys(db, "DELETE FROM keys WHERE id = ?");
        keys.bind(1, id).run();
    }
    return ERROR_SUCCESS;
}

// The 95 family's RegDeleteKeyA takes the subkeys with it; the NT family's refuses a key that
// has any.
bool family95() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
    return finish(openKey(key, subKey, desired, result));
}

LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    // As on Windows, an empty name gives back the caller's own handle.
    if (result && (!subKey || !*subKey)) {
        const LONG error = transact(false, [&](Db& db) {
            Opened o{};
            return resolve(db, key, &o);
        });
        *result = error == ERROR_SUCCESS ? key : nullptr;
        return finish(error);
    }
    return finish(openKey(key, subKey, MAXIMUM_ALLOWED, result));
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*keyClass*/,
                        DWORD /*options*/, REGSAM desired, SECURITY_ATTRIBUTES* attributes,
                        PHKEY result, LPDWORD disposition) {
    return finish(createKey(key, subKey, desired, attributes, result, disposition));
}

LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    if (result && (!subKey || !*subKey)) return RegOpenKeyA(key, subKey, result);
    return finish(createKey(key, subKey, MAXIMUM_ALLOWED, nullptr, result, nullptr));
}

LSTATUS RegCloseKey(HKEY key) {
    if (rootId(key)) return finish(ERROR_SUCCESS);
    std::lock_guard lock(handleLock);
    return finish(handles.erase(reinterpret_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS
                                                                       : ERROR_INVALID_HANDLE);
}

LSTATUS RegFlushKey(HKEY key) {
    // Every writing call has committed already; only the handle is checked.
    return finish(transact(false, [&](Db& db) {
        Opened o{};
        return resolve(db, key, &o);
    }));
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD /*reserved*/, LPDWORD type,
                         LPBYTE data, LPDWORD dataSize) {
    if (data && !dataSize) return finish(ERROR_INVALID_PARAMETER);
    return finish(transact(false, [&](Db& db) -> LONG {
        Opened o{};
        const LONG error = resolveFor(db, key, KEY_QUERY_VALUE, &o);
        if (error != ERROR_SUCCESS) return error;
        Stmt s(db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
        s.bind(1, o.key).bindText(2, platform::reg::fold(valueFold(valueName)));
        if (!s.step()) return db.failed() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        return copyData(static_cast<DWORD>(s.integer(0)), s.blob(1), type, data, dataSize);
    }));
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    if (!data && dataSize) return finish(ERROR_INVALID_PARAMETER);
    const std::string_view name = valueFold(valueName);
    const std::string_view bytes(reinterpret_cast<const char*>(data), data ? dataSize : 0);
    return finish(transact(true, [&](Db& db) -> LONG {
        Opened o{};
        const LONG error = resolveFor(db, key, KEY_SET_VALUE, &o);
        if (error != ERROR_SUCCESS) return error;
        // Rewriting keeps the value's place in the enumeration and the case of its first name.
        Stmt upd(db, "UPDATE vals SET type = ?, data = ? WHERE key = ? AND fold = ?");
        upd.bind(1, type).bindBlob(2, bytes).bind(3, o.key).bindText(4, platform::reg::fold(name));
        if (!upd.run()) return ERROR_SUCCESS;
        if (db.changes() > 0) return ERROR_SUCCESS;
        Stmt ins(db, "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)");
        ins.bind(1, o.key).bindText(2, name).bindText(3, platform::reg::fold(name));
        ins.bind(4, type).bindBlob(5, bytes);
        ins.run();
        return ERROR_SUCCESS;
    }));
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    return finish(transact(true, [&](Db& db) -> LONG {
        Opened o{};
        const LONG error = resolveFor(db, key, KEY_SET_VALUE, &o);
        if (error != ERROR_SUCCESS) return error;
        Stmt del(db, "DELETE FROM vals WHERE key = ? AND fold = ?");
        del.bind(1, o.key).bindText(2, platform::reg::fold(valueFold(valueName)));
        if (!del.run()) return ERROR_SUCCESS;
        return db.changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }));
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (family95()) return SHDeleteKeyA(key, subKey);
    return finish(transact(true, [&](Db& db) -> LONG {
        KeyId target = 0;
        LONG error = deleteTarget(db, key, subKey, &target);
        if (error != ERROR_SUCCESS) return error;
        ACCESS_MASK granted = 0;
        error = checkAccess(db, target, DELETE, &granted);
        if (error != ERROR_SUCCESS) return error;
        Stmt children(db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        children.bind(1, target);
        if (children.step()) return ERROR_ACCESS_DENIED;  // NT refuses to delete a key with subkeys
        Stmt vals(db, "DELETE FROM vals WHERE key = ?");
        vals.bind(1, target).run();
        Stmt keys(db, "DELETE FROM keys WHERE id = ?");
        keys.bind(1, target).run();
        return ERROR_SUCCESS;
    }));
}

LSTATUS SHDeleteKeyA(HKEY key, LPCSTR subKey) {
    return finish(transact(true, [&](Db& db) { return deleteTree(db, key, subKey); }));
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD /*reserved*/,
                      LPSTR keyClass, LPDWORD classSize, FILETIME* lastWriteTime) {
    if (!name || !nameSize) return finish(ERROR_INVALID_PARAMETER);
    return finish(transact(false, [&](Db& db) -> LONG {
        Opened o{};
        const LONG error = resolveFor(db, key, KEY_ENUMERATE_SUB_KEYS, &o);
        if (error != ERROR_SUCCESS) return error;
        Stmt s(db, "SELECT name FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?");
        s.bind(1, o.key).bind(2, index);
        if (!s.step()) return db.failed() ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
        const LONG copied = copyName(s.text(0), name, nameSize);
        if (copied != ERROR_SUCCESS) return copied;
        // Keys have no class here, and no write time is kept.
        if (keyClass && classSize && *classSize > 0) keyClass[0] = '\0';
        if (classSize) *classSize = 0;
        if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    }));
}

LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
    DWORD size = nameSize;
    return RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize,
                      LPDWORD /*reserved*/, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (!valueName || !valueNameSize || (data && !dataSize)) return finish(ERROR_INVALID_PARAMETER);
    return finish(transact(false, [&](Db& db) -> LONG {
        Opened o{};
        const LONG error = resolveFor(db, key, KEY_QUERY_VALUE, &o);
        if (error != ERROR_SUCCESS) return error;
        Stmt s(db, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY seq LIMIT 1 OFFSET ?");
        s.bind(1, o.key).bind(2, index);
        if (!s.step()) return db.failed() ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
        const LONG copied = copyName(s.text(0), valueName, valueNameSize);
        if (copied != ERROR_SUCCESS) return copied;
        return copyData(static_cast<DWORD>(s.integer(1)), s.blob(2), type, data, dataSize);
    }));
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classSize, LPDWORD /*reserved*/,
                         LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                         LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityDescriptorSize, FILETIME* lastWriteTime) {
    return finish(transact(false, [&](Db& db) -> LONG {
        Opened o{};
        const LONG error = resolveFor(db, key, KEY_QUERY_VALUE, &o);
        if (error != ERROR_SUCCESS) return error;
        Stmt k(db,
               "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys "
               "WHERE parent = ?");
        k.bind(1, o.key);
        if (!k.step()) return ERROR_SUCCESS;
        Stmt v(db,
               "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
               "coalesce(max(length(data)), 0) FROM vals WHERE key = ?");
        v.bind(1, o.key);
        if (!v.step()) return ERROR_SUCCESS;
        const auto row = loadKey(db, o.key);
        if (!row) return db.failed() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
        if (keyClass && classSize && *classSize > 0) keyClass[0] = '\0';
        if (classSize) *classSize = 0;
        if (subKeys) *subKeys = static_cast<DWORD>(k.integer(0));
        if (maxSubKeyLen) *maxSubKeyLen = static_cast<DWORD>(k.integer(1));
        if (maxClassLen) *maxClassLen = 0;
        if (values) *values = static_cast<DWORD>(v.integer(0));
        if (maxValueNameLen) *maxValueNameLen = static_cast<DWORD>(v.integer(1));
        if (maxValueLen) *maxValueLen = static_cast<DWORD>(v.integer(2));
        if (securityDescriptorSize) {
            const std::string* dacl = row->dacl ? &*row->dacl : nullptr;
            *securityDescriptorSize =
                static_cast<DWORD>(sec::buildSelfRelative(&row->owner, dacl).size());
        }
        if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    }));
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor, LPDWORD size) {
    if (!size) return finish(ERROR_INVALID_PARAMETER);
    return finish(transact(false, [&](Db& db) -> LONG {
        Opened o{};
        const LONG error = resolveFor(db, key, READ_CONTROL, &o);
        if (error != ERROR_SUCCESS) return error;
        const auto row = loadKey(db, o.key);
        if (!row) return db.failed() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
        const std::string* owner = (information & OWNER_SECURITY_INFORMATION) && !row->owner.empty()
                                       ? &row->owner
                                       : nullptr;
        const std::string* dacl =
            (information & DACL_SECURITY_INFORMATION) && row->dacl ? &*row->dacl : nullptr;
        const std::string built = sec::buildSelfRelative(owner, dacl);
        if (!descriptor || *size < built.size()) {
            *size = static_cast<DWORD>(built.size());
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(descriptor, built.data(), built.size());
        *size = static_cast<DWORD>(built.size());
        return ERROR_SUCCESS;
    }));
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor) {
    const auto parsed = sec::parseDescriptor(descriptor);
    if (!parsed) return finish(ERROR_INVALID_SECURITY_DESCR);
    const bool setOwner = (information & OWNER_SECURITY_INFORMATION) != 0;
    const bool setDacl = (information & DACL_SECURITY_INFORMATION) != 0;
    if (setOwner && !parsed->owner) return finish(ERROR_INVALID_OWNER);
    ACCESS_MASK needed = 0;
    if (setOwner) needed |= WRITE_OWNER;
    if (setDacl) needed |= WRITE_DAC;
    return finish(transact(true, [&](Db& db) -> LONG {
        Opened o{};
        const LONG error = resolveFor(db, key, needed, &o);
        if (error != ERROR_SUCCESS) return error;
        if (setOwner) {
            Stmt s(db, "UPDATE keys SET owner = ? WHERE id = ?");
            s.bindBlob(1, *parsed->owner).bind(2, o.key).run();
        }
        if (setDacl) {
            // A DACL that is not present, or a NULL DACL, leaves the key open to everyone.
            Stmt s(db, "UPDATE keys SET dacl = ? WHERE id = ?");
            if (parsed->daclPresent && !parsed->dacl.empty())
                s.bindBlob(1, parsed->dacl);
            else
                s.bindNull(1);
            s.bind(2, o.key).run();
        }
        return ERROR_SUCCESS;
    }));
}
