// The process token: who the process is, which privileges it holds and has enabled, and the
// access check that the registry runs against it.
//
// One token per process, built on first use from the effective user and VSP_PRIVILEGES and
// guarded by tokenLock. Nothing is called while tokenLock is held, so it orders after every
// registry lock.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"
#include "security_internal.h"

namespace {

// Privileges known on this system, with the LUIDs Windows gives them.
struct PrivilegeName {
    const char* name;
    DWORD luid;
};
// privilegeByName and LookupPrivilegeValueA search this table. When VSP_PRIVILEGES is unset,
// buildToken gives the token every entry in it.
constexpr PrivilegeName kPrivileges[] = {
    {SE_SECURITY_NAME, 8},       {SE_TAKE_OWNERSHIP_NAME, 9}, {SE_BACKUP_NAME, 17},
    {SE_RESTORE_NAME, 18},       {SE_SHUTDOWN_NAME, 19},      {SE_DEBUG_NAME, 20},
    {SE_CHANGE_NOTIFY_NAME, 23},
};
// When enabled, take-ownership makes accessCheck grant WRITE_OWNER, READ_CONTROL and WRITE_DAC on
// any key, whatever its DACL says.
constexpr DWORD kTakeOwnershipLuid = 9;
// Change-notify is the one privilege a freshly built token holds enabled. Every other privilege
// starts disabled until AdjustTokenPrivileges enables it.
constexpr DWORD kChangeNotifyLuid = 23;

// The pseudo-handles Windows uses for the current process and its token.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
// OpenProcessToken hands out this value, and AdjustTokenPrivileges accepts no other. It is only
// ever compared, never dereferenced.
HANDLE const kProcessToken = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4));

// A privilege missing from Token::privileges is not held at all. Removing a privilege erases its
// entry rather than clearing a flag.
struct HeldPrivilege {
    DWORD luid;
    bool enabled;
};

// Built by buildToken and reached only through lockedToken with tokenLock held.
struct Token {
    std::string user;                 // SID bytes
    std::vector<std::string> groups;  // SID bytes, the user not included
    std::vector<HeldPrivilege> privileges;
};

std::mutex tokenLock;
bool tokenBuilt = false;  // guarded by tokenLock
Token token;              // guarded by tokenLock

// The match is exact but case-insensitive. The length test stops strncasecmp from accepting a
// prefix, so "SeDebug" does not match SE_DEBUG_NAME. `name` need not be zero-terminated.
const PrivilegeName* privilegeByName(std::string_view name) {
    for (const auto& p : kPrivileges)
        if (name.size() == std::strlen(p.name) &&
            strncasecmp(p.name, name.data(), name.size()) == 0)
            return &p;
    return nullptr;
}

std::string unixUserSid(uid_t uid) {
    // S-1-22-1-<uid>: the usual mapping of Unix users into SIDs.
    std::string sid(16, '\0');
    // SID byte layout: revision 1, a sub-authority count of 2, then the six-byte big-endian
    // identifier authority, whose last byte is 22.
    sid[0] = 1;
    sid[1] = 2;
    sid[7] = 22;
    // The two sub-authorities follow in host byte order. That gives 8 + 2 * 4 = 16 bytes, the size
    // reserved above.
    const DWORD subs[2] = {1, static_cast<DWORD>(uid)};
    std::memcpy(sid.data() + 8, subs, sizeof(subs));
    return sid;
}

// The caller holds tokenLock. Starting from an empty Token means a rebuild drops every privilege
// that was enabled, disabled or removed since the last build.
void buildToken() {
    token = Token{};
    const uid_t uid = geteuid();
    token.user = uid == 0 ? platform::security::systemSid() : unixUserSid(uid);
    // Root is the system account, which Windows counts among the administrators. Whether another
    // user is one depends on the registry it works on (see accessCheck's caller).
    token.groups = {platform::security::worldSid()};
    if (uid == 0) token.groups.push_back(platform::security::adminsSid());
    // VSP_PRIVILEGES is a comma-separated list of privilege names. When it is set but empty the
    // token holds no privileges, while unset gives it every known one.
    const char* list = std::getenv("VSP_PRIVILEGES");
    if (!list) {
        for (const auto& p : kPrivileges)
            token.privileges.push_back({p.luid, p.luid == kChangeNotifyLuid});
    } else {
        std::string_view rest(list);
        // Unknown names and empty items, as in "a,,b", are skipped.
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto name = rest.substr(0, comma);
            if (const auto* p = privilegeByName(name))
                token.privileges.push_back({p->luid, p->luid == kChangeNotifyLuid});
            // With no comma left, the remainder was the last name, so `rest` empties and the loop
            // ends.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    tokenBuilt = true;
}

// The caller must hold tokenLock. The returned reference is the shared token, so it must not be
// used after the lock is released.
Token& lockedToken() {
    if (!tokenBuilt) buildToken();
    return token;
}

// Compares SID bytes exactly against the user and then each group.
bool tokenHasSid(const Token& t, const std::string& sid) {
    if (t.user == sid) return true;
    for (const auto& g : t.groups)
        if (g == sid) return true;
    return false;
}

// A privilege that is not held counts as disabled.
bool enabled(const Token& t, DWORD luid) {
    for (const auto& p : t.privileges)
        if (p.luid == luid) return p.enabled;
    return false;
}

// Sets the thread's last error and returns FALSE, the shape of the failing paths in the APIs
// below.
BOOL fail(LONG code) {
    SetLastError(static_cast<DWORD>(code));
    return FALSE;
}

}  // namespace

namespace platform::security {

// Clears the high byte, where the generic rights, MAXIMUM_ALLOWED and ACCESS_SYSTEM_SECURITY sit,
// then adds the key rights each generic right stands for. Only key rights and SYNCHRONIZE are
// kept. For example, GENERIC_READ becomes KEY_READ, and MAXIMUM_ALLOWED alone becomes 0.
ACCESS_MASK mapGenericKeyRights(ACCESS_MASK mask) {
    ACCESS_MASK out = mask & 0x00FFFFFF;
    if (mask & GENERIC_READ) out |= KEY_READ;
    if (mask & GENERIC_WRITE) out |= KEY_WRITE;
    if (mask & GENERIC_EXECUTE) out |= KEY_EXECUTE;
    if (mask & GENERIC_ALL) out |= KEY_ALL_ACCESS;
    return out & (KEY_ALL_ACCESS | SYNCHRONIZE);
}

// Returns a copy, so the caller can use it after tokenLock is released.
std::string tokenUserSid() {
    std::lock_guard lock(tokenLock);
    return lockedToken().user;
}

bool accessCheck(const std::string& owner, const std::optional<std::string>& dacl,
                 ACCESS_MASK desired, ACCESS_MASK* granted, bool administrator) {
    constexpr ACCESS_MASK kAll = KEY_ALL_ACCESS | SYNCHRONIZE;
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    const ACCESS_MASK wanted = mapGenericKeyRights(desired);

    // Built before tokenLock is taken. `holds` compares against it, so the caller's
    // `administrator` adds that group for this one check only.
    const std::string admins = adminsSid();
    std::lock_guard lock(tokenLock);
    const Token& t = lockedToken();
    const auto holds = [&](const std::string& sid) {
        return tokenHasSid(t, sid) || (administrator && sid == admins);
    };
    ACCESS_MASK allowed = 0;
    // Rights granted here from the privilege or from ownership cannot be denied by the DACL,
    // because `denied` only collects rights not already in `allowed`.
    if (enabled(t, kTakeOwnershipLuid)) allowed |= WRITE_OWNER | READ_CONTROL | WRITE_DAC;
    if (holds(owner)) allowed |= READ_CONTROL | WRITE_DAC;
    // A missing DACL gives everyone every key right.
    if (!dacl) {
        allowed = kAll;
    } else {
        // Entries in order: the first one that speaks of a right decides it.
        ACCESS_MASK denied = 0;
        const std::string& acl = *dacl;
        WORD count = 0;
        std::memcpy(&count, acl.data() + 4, sizeof(count));
        std::size_t offset = sizeof(ACL);
        for (WORD i = 0; i < count && offset + 8 <= acl.size(); ++i) {
            const BYTE type = static_cast<BYTE>(acl[offset]);
            const BYTE flags = static_cast<BYTE>(acl[offset + 1]);
            WORD size = 0;
            ACCESS_MASK mask = 0;
            std::memcpy(&size, acl.data() + offset + 2, sizeof(size));
            std::memcpy(&mask, acl.data() + offset + 4, sizeof(mask));
            // The walk stops at the first entry shorter than its 8-byte header or running past the
            // buffer, and entries after it are ignored.
            if (size < 8 || offset + size > acl.size()) break;
            const std::string sid = acl.substr(offset + 8, size - 8);
            // The SID's own length decides what is compared, so bytes after it in the entry are
            // ignored. An entry with no valid SID applies to no one.
            const std::size_t sidLen = sidLength(sid.data(), sid.size());
            // An inherit-only entry speaks for subkeys made later, not for this key.
            if (sidLen && !(flags & INHERIT_ONLY_ACE) && holds(sid.substr(0, sidLen))) {
                const ACCESS_MASK rights = mapGenericKeyRights(mask);
                // Example: a deny of KEY_SET_VALUE followed by an allow of KEY_ALL_ACCESS leaves
                // KEY_SET_VALUE out of `allowed`, because the deny came first. Entry types other
                // than these two are passed over.
                if (type == ACCESS_ALLOWED_ACE_TYPE) allowed |= rights & ~denied;
                if (type == ACCESS_DENIED_ACE_TYPE) denied |= rights & ~allowed;
            }
            offset += size;
        }
    }
    // Fails when any right asked for was not allowed. It also fails when MAXIMUM_ALLOWED finds
    // nothing allowed. With MAXIMUM_ALLOWED plus specific rights, those rights are required and
    // everything allowed is granted. Asking for nothing at all succeeds with nothing granted.
    if ((wanted & ~allowed) != 0 || (maximum && allowed == 0)) {
        *granted = 0;
        return false;
    }
    *granted = maximum ? allowed : wanted;
    return true;
}

}  // namespace platform::security

// Always the same pseudo-handle, so there is nothing to allocate or close.
HANDLE GetCurrentProcess() {
    return kCurrentProcess;
}

// Only the current-process pseudo-handle is accepted. The access asked for is ignored, and every
// caller gets the same token pseudo-handle.
BOOL OpenProcessToken(HANDLE process, DWORD /*desiredAccess*/, PHANDLE tokenHandle) {
    if (!tokenHandle) return fail(ERROR_INVALID_PARAMETER);
    if (process != kCurrentProcess) return fail(ERROR_INVALID_HANDLE);
    *tokenHandle = kProcessToken;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Only the local system, given as a null or empty name, is known. The LUID's HighPart is always 0.
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid) {
    if (systemName && *systemName) return fail(ERROR_NONE_MAPPED);
    if (!name || !luid) return fail(ERROR_INVALID_PARAMETER);
    const auto* p = privilegeByName(name);
    if (!p) return fail(ERROR_NO_SUCH_PRIVILEGE);
    *luid = LUID{p->luid, 0};
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// With disableAll, newState is ignored and every enabled privilege is disabled. Otherwise each
// LUID asked for that matches a held privilege is enabled, disabled or removed. LUIDs that are not
// held still let the call return TRUE but set ERROR_NOT_ALL_ASSIGNED, which callers must read
// through GetLastError.
BOOL AdjustTokenPrivileges(HANDLE tokenHandle, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           LPDWORD returnLength) {
    if (tokenHandle != kProcessToken) return fail(ERROR_INVALID_HANDLE);
    if (!disableAll && !newState) return fail(ERROR_INVALID_PARAMETER);

    std::lock_guard lock(tokenLock);
    Token& t = lockedToken();
    // Work out the changes first: a previous-state buffer that is too small changes nothing.
    struct Change {
        std::size_t index;  // into t.privileges
        bool enable;
        bool remove;
    };
    std::vector<Change> changes;
    bool notAll = false;
    if (disableAll) {
        for (std::size_t i = 0; i < t.privileges.size(); ++i)
            if (t.privileges[i].enabled) changes.push_back({i, false, false});
    } else {
        for (DWORD k = 0; k < newState->PrivilegeCount; ++k) {
            const LUID_AND_ATTRIBUTES& asked = newState->Privileges[k];
            bool found = false;
            for (std::size_t i = 0; i < t.privileges.size(); ++i) {
                if (t.privileges[i].luid != asked.Luid.LowPart || asked.Luid.HighPart != 0)
                    continue;
                found = true;
                const bool remove = (asked.Attributes & SE_PRIVILEGE_REMOVED) != 0;
                const bool enable = (asked.Attributes & SE_PRIVILEGE_ENABLED) != 0;
                // Only real changes are recorded, so enabling an already enabled privilege adds
                // nothing and previousState lists just what this call alters. A removal is always
                // recorded.
                if (remove || enable != t.privileges[i].enabled)
                    changes.push_back({i, enable, remove});
            }
            if (!found) notAll = true;
        }
    }
    // The size of a TOKEN_PRIVILEGES holding one entry per change. With no changes it is the
    // header alone.
    const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                            sizeof(LUID_AND_ATTRIBUTES) * changes.size());
    if (previousState) {
        // The size is reported even when the buffer is too small, so the caller can retry with a
        // buffer that large.
        if (returnLength) *returnLength = needed;
        if (bufferLength < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
        previousState->PrivilegeCount = static_cast<DWORD>(changes.size());
        for (std::size_t c = 0; c < changes.size(); ++c) {
            const HeldPrivilege& held = t.privileges[changes[c].index];
            // Records each privilege's state before this call, as SE_PRIVILEGE_ENABLED or 0.
            previousState->Privileges[c] = {{held.luid, 0},
                                            held.enabled ? SE_PRIVILEGE_ENABLED : 0u};
        }
    }
    // Removals are only marked while the changes are applied, so the indices in `changes` stay
    // valid. They are then erased from the back, so each erase leaves the lower indices untouched.
    std::vector<bool> removed(t.privileges.size(), false);
    for (const Change& c : changes) {
        if (c.remove)
            removed[c.index] = true;
        else
            t.privileges[c.index].enabled = c.enable;
    }
    for (std::size_t i = t.privileges.size(); i-- > 0;)
        if (removed[i]) t.privileges.erase(t.privileges.begin() + static_cast<std::ptrdiff_t>(i));
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

// An unknown or null name reads as not enabled.
BOOL PlatformPrivilegeEnabled(LPCSTR name) {
    const auto* p = name ? privilegeByName(name) : nullptr;
    if (!p) return FALSE;
    std::lock_guard lock(tokenLock);
    return enabled(lockedToken(), p->luid) ? TRUE : FALSE;
}

// Rebuilds the token from the current effective uid and VSP_PRIVILEGES, dropping all earlier
// AdjustTokenPrivileges changes.
void PlatformResetProcessToken() {
    std::lock_guard lock(tokenLock);
    buildToken();
}
