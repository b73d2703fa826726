// SIDs, ACLs and security descriptors in Windows' binary layouts. Pure memory work: nothing here
// touches the token or the registry.
//
// Every structure may sit at any address (callers hand in byte buffers), so fields are read and
// written with memcpy rather than through misaligned pointers.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/kernel.h"
#include "security_internal.h"

namespace {

constexpr std::size_t kSidHeader = 8;  // revision, count, authority(6)
constexpr std::size_t kMaxSubAuthorities = 15;
constexpr std::size_t kAclHeader = sizeof(ACL);
constexpr std::size_t kAceFixed = 8;  // header(4) + mask(4)

// Copies sizeof(T) bytes starting at base plus offset into a T, so the address may have any
// alignment. Nothing checks bounds: the caller must know that offset plus sizeof(T) lies inside
// the buffer.
template <typename T>
T load(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const BYTE*>(base) + offset, sizeof(T));
    return value;
}

// Writes a T into a byte buffer through memcpy, mirroring load, with the same bounds rule.
template <typename T>
void store(void* base, std::size_t offset, T value) {
    std::memcpy(static_cast<BYTE*>(base) + offset, &value, sizeof(T));
}

// Sets the thread's last error and returns FALSE, so each failure path is a single `return
// fail(code)`.
BOOL fail(LONG code) {
    SetLastError(static_cast<DWORD>(code));
    return FALSE;
}

// Success paths reset the last error to ERROR_SUCCESS rather than leaving an earlier code in
// place.
BOOL succeed() {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Lays out a SID as revision, sub-authority count, the six authority bytes, then each
// sub-authority as a DWORD. With one sub-authority the result is 8 + 4 = 12 bytes.
std::string sidBytes(std::initializer_list<BYTE> authority, std::initializer_list<DWORD> subs) {
    std::string sid(kSidHeader + 4 * subs.size(), '\0');
    sid[0] = static_cast<char>(SID_REVISION);
    sid[1] = static_cast<char>(subs.size());
    std::size_t i = 2;
    for (BYTE b : authority) sid[i++] = static_cast<char>(b);
    // Sub-authorities always start at offset 8, just after the header.
    i = kSidHeader;
    for (DWORD s : subs) {
        store<DWORD>(sid.data(), i, s);
        i += 4;
    }
    return sid;
}

// The bytes of an ACL in use: header plus its entries.
std::size_t aclBytesInUse(const void* acl) {
    // Walks AceCount entries, adding the WORD size stored at offset 2 of each entry. With two
    // entries of 20 and 28 bytes the result is kAclHeader + 48. The sizes are taken as they stand,
    // so each caller in this file runs aclValid on the ACL first.
    std::size_t offset = kAclHeader;
    const WORD count = load<WORD>(acl, 4);
    for (WORD i = 0; i < count; ++i) offset += load<WORD>(acl, offset + 2);
    return offset;
}

// Appends one allowed or denied entry after the bytes already in use, never at an index. The entry
// is the 8 fixed bytes followed by a copy of the SID.
BOOL addAccessAce(PACL acl, DWORD revision, BYTE type, ACCESS_MASK mask, PSID sid) {
    if (!acl || !platform::security::aclValid(acl, acl->AclSize)) return fail(ERROR_INVALID_ACL);
    if (revision < ACL_REVISION || revision > 4) return fail(ERROR_INVALID_PARAMETER);
    // A SID is accepted up to its largest possible size of 68 bytes. A 12-byte SID gives a 20-byte
    // entry.
    const std::size_t sidLen = platform::security::sidLength(sid, kSidHeader + 4 * 15);
    if (sidLen == 0) return fail(ERROR_INVALID_SID);
    const std::size_t aceSize = kAceFixed + sidLen;
    const std::size_t used = aclBytesInUse(acl);
    // Checks room against AclSize before anything is written, so a failure leaves the ACL as it
    // was.
    if (used + aceSize > acl->AclSize) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
    at[0] = type;
    at[1] = 0;
    store<WORD>(at, 2, static_cast<WORD>(aceSize));
    store<DWORD>(at, 4, mask);
    std::memcpy(at + kAceFixed, sid, sidLen);
    // The count is raised only after the entry's bytes are in place. A later walk of the ACL
    // therefore never reaches a half-written entry.
    acl->AceCount = static_cast<WORD>(acl->AceCount + 1);
    return succeed();
}

}  // namespace

namespace platform::security {

// Returns 8 + 4 × count, or 0 when the pointer is null, the revision is wrong, count exceeds 15,
// or the SID runs past `available`. A count of 2 needs 16 bytes, so with 12 available the result
// is 0.
std::size_t sidLength(const void* sid, std::size_t available) {
    if (!sid || available < kSidHeader) return 0;
    const BYTE* b = static_cast<const BYTE*>(sid);
    if (b[0] != SID_REVISION || b[1] > kMaxSubAuthorities) return 0;
    const std::size_t length = kSidHeader + 4 * static_cast<std::size_t>(b[1]);
    return length <= available ? length : 0;
}

// Checks the header's revision (ACL_REVISION to 4) and that its size lies between the header size
// and `available`. It then walks every entry within that size. Only allowed and denied entries
// have their SID checked; other types are checked for size alone.
bool aclValid(const void* acl, std::size_t available) {
    if (!acl || available < kAclHeader) return false;
    const BYTE revision = load<BYTE>(acl, 0);
    const WORD size = load<WORD>(acl, 2);
    if (revision < ACL_REVISION || revision > 4 || size < kAclHeader || size > available)
        return false;
    std::size_t offset = kAclHeader;
    const WORD count = load<WORD>(acl, 4);
    for (WORD i = 0; i < count; ++i) {
        // The 4-byte entry header (type, flags, size) must fit before its size can be read.
        if (offset + 4 > size) return false;
        const WORD aceSize = load<WORD>(acl, offset + 2);
        // A size below 4 would leave the walk stuck on the same entry or inside it, so such an
        // entry rejects the ACL.
        if (aceSize < 4 || offset + aceSize > size) return false;
        const BYTE type = load<BYTE>(acl, offset);
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) {
            // The SID may use only the bytes after the fixed part: in a 20-byte entry that is 12.
            if (aceSize < kAceFixed || sidLength(static_cast<const BYTE*>(acl) + offset + kAceFixed,
                                                 aceSize - kAceFixed) == 0)
                return false;
        }
        offset += aceSize;
    }
    return true;
}

std::optional<Descriptor> parseDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    if (!descriptor) return std::nullopt;
    // Revision at byte 0 and control at offset 2 sit in the same place in both layouts, so the
    // layout can be chosen before it is known.
    const BYTE revision = load<BYTE>(descriptor, 0);
    const WORD control = load<WORD>(descriptor, 2);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return std::nullopt;
    Descriptor out;
    const void* owner = nullptr;
    const void* dacl = nullptr;
    // Parts of a self-relative descriptor lie within it, but its length is not stored: allow
    // each part the largest size it can have.
    constexpr std::size_t kSidMax = kSidHeader + 4 * kMaxSubAuthorities;
    // AclSize is a WORD, so no ACL can be larger than this.
    constexpr std::size_t kAclMax = 0xFFFF;
    if (control & SE_SELF_RELATIVE) {
        const auto rel = load<SECURITY_DESCRIPTOR_RELATIVE>(descriptor, 0);
        // In self-relative form Owner and Dacl are byte offsets from the descriptor's start, and 0
        // means absent.
        if (rel.Owner) owner = static_cast<const BYTE*>(descriptor) + rel.Owner;
        if (rel.Dacl) dacl = static_cast<const BYTE*>(descriptor) + rel.Dacl;
    } else {
        const auto abs = load<SECURITY_DESCRIPTOR>(descriptor, 0);
        owner = abs.Owner;
        dacl = abs.Dacl;
    }
    if (owner) {
        const std::size_t length = sidLength(owner, kSidMax);
        if (length == 0) return std::nullopt;
        out.owner = std::string(static_cast<const char*>(owner), length);
    }
    // A DACL that is present but null leaves daclPresent true with an empty dacl string. A missing
    // DACL leaves daclPresent false.
    out.daclPresent = (control & SE_DACL_PRESENT) != 0;
    if (out.daclPresent && dacl) {
        if (!aclValid(dacl, kAclMax)) return std::nullopt;
        // Copies the whole AclSize, free space included, not only the entries in use.
        out.dacl.assign(static_cast<const char*>(dacl), load<WORD>(dacl, 2));
    }
    return out;
}

// Places the header first, then the owner, then the DACL, and records each offset as the current
// length of the output. The header is copied in last, once those offsets are known. With a 12-byte
// owner and a DACL, Dacl is sizeof(head) + 12.
std::string buildSelfRelative(const std::string* owner, const std::string* dacl) {
    SECURITY_DESCRIPTOR_RELATIVE head{};
    head.Revision = SECURITY_DESCRIPTOR_REVISION;
    head.Control = SE_SELF_RELATIVE;
    std::string out(sizeof(head), '\0');
    if (owner) {
        head.Owner = static_cast<DWORD>(out.size());
        out += *owner;
    }
    // A null pointer means no DACL. An empty string means a DACL that is present but null: the
    // flag is set and the offset stays 0.
    if (dacl) {
        head.Control |= SE_DACL_PRESENT;
        if (!dacl->empty()) {
            head.Dacl = static_cast<DWORD>(out.size());
            out += *dacl;
        }
    }
    std::memcpy(out.data(), &head, sizeof(head));
    return out;
}

std::string worldSid() {
    // Authority 1 with one sub-authority gives a 12-byte SID.
    return sidBytes({0, 0, 0, 0, 0, 1}, {SECURITY_WORLD_RID});
}
std::string systemSid() {
    return sidBytes({0, 0, 0, 0, 0, 5}, {SECURITY_LOCAL_SYSTEM_RID});
}
std::string adminsSid() {
    // Two sub-authorities give a 16-byte SID.
    return sidBytes({0, 0, 0, 0, 0, 5}, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}

}  // namespace platform::security

using platform::security::aclValid;
using platform::security::sidLength;

// --- SIDs ---

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
    // The count may only be 1 to 8, since eight sub-authority parameters are all there are to
    // copy.
    if (!authority || !sid || subAuthorityCount == 0 || subAuthorityCount > 8)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    const std::size_t length = kSidHeader + 4 * static_cast<std::size_t>(subAuthorityCount);
    // The memory comes from malloc and FreeSid releases it with free, so the two calls must be
    // used as a pair.
    BYTE* b = static_cast<BYTE*>(std::malloc(length));
    if (!b) return fail(ERROR_NOT_ENOUGH_MEMORY);
    b[0] = SID_REVISION;
    b[1] = subAuthorityCount;
    std::memcpy(b + 2, authority->Value, 6);
    for (BYTE i = 0; i < subAuthorityCount; ++i) store<DWORD>(b, kSidHeader + 4 * i, subs[i]);
    *sid = b;
    return succeed();
}

PVOID FreeSid(PSID sid) {
    // Always returns null, whatever was freed.
    std::free(sid);
    return nullptr;
}

BOOL IsValidSid(PSID sid) {
    // Only the header and count are checked; the SID is taken to be readable up to its computed
    // length.
    return sidLength(sid, kSidHeader + 4 * kMaxSubAuthorities) != 0;
}

DWORD GetLengthSid(PSID sid) {
    return static_cast<DWORD>(sidLength(sid, kSidHeader + 4 * kMaxSubAuthorities));
}

BOOL EqualSid(PSID a, PSID b) {
    const std::size_t la = GetLengthSid(a);
    const std::size_t lb = GetLengthSid(b);
    // An invalid SID is an error. Two valid SIDs that differ return FALSE with the last error set
    // to ERROR_SUCCESS, which tells the two cases apart.
    if (la == 0 || lb == 0) return fail(ERROR_INVALID_SID);
    SetLastError(ERROR_SUCCESS);
    return la == lb && std::memcmp(a, b, la) == 0;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
    const DWORD length = GetLengthSid(source);
    if (length == 0) return fail(ERROR_INVALID_SID);
    if (!destination || destinationLength < length) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(destination, source, length);
    return succeed();
}

// --- ACLs ---

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    // The size must fit the WORD AclSize field.
    if (!acl || length < kAclHeader || length > 0xFFFF) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (revision < ACL_REVISION || revision > 4) return fail(ERROR_INVALID_PARAMETER);
    // The size is rounded down to a multiple of 4, so 30 becomes 28. The new ACL holds no entries.
    const ACL header{static_cast<BYTE>(revision), 0, static_cast<WORD>(length & ~3u), 0, 0};
    std::memcpy(acl, &header, sizeof(header));
    return succeed();
}

BOOL IsValidAcl(PACL acl) {
    // The ACL's own AclSize serves as the available length, so only its internal consistency is
    // checked.
    return acl && aclValid(acl, acl->AclSize);
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS kind) {
    if (!IsValidAcl(acl)) return fail(ERROR_INVALID_ACL);
    if (kind == AclRevisionInformation) {
        if (!information || length < sizeof(ACL_REVISION_INFORMATION))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        const ACL_REVISION_INFORMATION info{acl->AclRevision};
        std::memcpy(information, &info, sizeof(info));
        return succeed();
    }
    if (kind == AclSizeInformation) {
        if (!information || length < sizeof(ACL_SIZE_INFORMATION))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // Free bytes are AclSize minus the bytes in use. With AclSize 64 and one 20-byte entry, in
        // use is kAclHeader + 20.
        const DWORD used = static_cast<DWORD>(aclBytesInUse(acl));
        const ACL_SIZE_INFORMATION info{acl->AceCount, used, acl->AclSize - used};
        std::memcpy(information, &info, sizeof(info));
        return succeed();
    }
    return fail(ERROR_INVALID_PARAMETER);
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (!IsValidAcl(acl) || !ace) return fail(ERROR_INVALID_PARAMETER);
    if (index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER);
    std::size_t offset = kAclHeader;
    // Skips `index` entries by their sizes. The pointer handed back points into the ACL itself.
    for (DWORD i = 0; i < index; ++i) offset += load<WORD>(acl, offset + 2);
    *ace = reinterpret_cast<BYTE*>(acl) + offset;
    return succeed();
}

BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, LPVOID aceList, DWORD listLength) {
    if (!IsValidAcl(acl)) return fail(ERROR_INVALID_ACL);
    if (revision < ACL_REVISION || revision > 4 || (!aceList && listLength))
        return fail(ERROR_INVALID_PARAMETER);
    // Count the entries of the list, checking that they tile it exactly.
    WORD added = 0;
    // Counts the list's entries and requires them to tile listLength exactly. A zero length adds
    // nothing.
    for (std::size_t offset = 0; offset < listLength; ++added) {
        if (offset + 4 > listLength) return fail(ERROR_INVALID_PARAMETER);
        const WORD size = load<WORD>(aceList, offset + 2);
        if (size < 4 || offset + size > listLength) return fail(ERROR_INVALID_PARAMETER);
        offset += size;
    }
    const std::size_t used = aclBytesInUse(acl);
    if (used + listLength > acl->AclSize) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    std::size_t at = kAclHeader;
    // A start index past the end is clamped to the count, so a large index appends.
    const DWORD stop = startIndex > acl->AceCount ? acl->AceCount : startIndex;
    for (DWORD i = 0; i < stop; ++i) at += load<WORD>(acl, at + 2);
    BYTE* base = reinterpret_cast<BYTE*>(acl);
    // Moves the entries from the insertion point to the end of the used bytes right by listLength
    // to open a gap. The ranges overlap, hence memmove.
    std::memmove(base + at + listLength, base + at, used - at);
    std::memcpy(base + at, aceList, listLength);
    acl->AceCount = static_cast<WORD>(acl->AceCount + added);
    return succeed();
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return addAccessAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return addAccessAce(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

// --- Security descriptors ---

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (!descriptor) return fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
    // The descriptor starts out absolute, with control 0, no owner and no DACL.
    SECURITY_DESCRIPTOR sd{};
    sd.Revision = SECURITY_DESCRIPTOR_REVISION;
    std::memcpy(descriptor, &sd, sizeof(sd));
    return succeed();
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    if (!platform::security::parseDescriptor(descriptor)) return fail(ERROR_INVALID_SECURITY_DESCR);
    return succeed();
}

// Returns the size the descriptor has in self-relative form, found by building that form; 0 when
// it does not parse. Only the owner and the DACL are counted.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
    const auto parsed = platform::security::parseDescriptor(descriptor);
    if (!parsed) return 0;
    const bool hasDacl = parsed->daclPresent;
    const std::string built = platform::security::buildSelfRelative(
        parsed->owner ? &*parsed->owner : nullptr, hasDacl ? &parsed->dacl : nullptr);
    return static_cast<DWORD>(built.size());
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl,
                               LPBOOL defaulted) {
    if (!descriptor || !present || !dacl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
    // Reads only the fields shared by both layouts until the SE_SELF_RELATIVE bit says which one
    // applies.
    const auto head = load<SECURITY_DESCRIPTOR_RELATIVE>(descriptor, 0);
    if (head.Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
    *present = (head.Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *defaulted = (head.Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    *dacl = nullptr;
    if (*present) {
        if (head.Control & SE_SELF_RELATIVE) {
            if (head.Dacl)
                *dacl = reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor) + head.Dacl);
        } else {
            *dacl = load<SECURITY_DESCRIPTOR>(descriptor, 0).Dacl;
        }
    }
    return succeed();
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted) {
    if (!descriptor) return fail(ERROR_INVALID_PARAMETER);
    auto sd = load<SECURITY_DESCRIPTOR>(descriptor, 0);
    if (sd.Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
    if (sd.Control & SE_SELF_RELATIVE) return fail(ERROR_INVALID_SECURITY_DESCR);
    // Both DACL flags are cleared first, so a call that marks the DACL absent also drops an old
    // defaulted flag.
    sd.Control = static_cast<WORD>(sd.Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (present) {
        sd.Control |= SE_DACL_PRESENT;
        if (defaulted) sd.Control |= SE_DACL_DEFAULTED;
        // Only the pointer is stored: the caller's ACL must outlive the descriptor.
        sd.Dacl = dacl;
    } else {
        sd.Dacl = nullptr;
    }
    std::memcpy(descriptor, &sd, sizeof(sd));
    return succeed();
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted) {
    if (!descriptor || !owner || !defaulted) return fail(ERROR_INVALID_PARAMETER);
    const auto head = load<SECURITY_DESCRIPTOR_RELATIVE>(descriptor, 0);
    if (head.Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
    *defaulted = (head.Control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    if (head.Control & SE_SELF_RELATIVE)
        *owner = head.Owner ? static_cast<BYTE*>(descriptor) + head.Owner : nullptr;
    else
        *owner = load<SECURITY_DESCRIPTOR>(descriptor, 0).Owner;
    return succeed();
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted) {
    if (!descriptor) return fail(ERROR_INVALID_PARAMETER);
    auto sd = load<SECURITY_DESCRIPTOR>(descriptor, 0);
    // Only absolute descriptors can be changed, since a self-relative one holds offsets rather
    // than pointers.
    if (sd.Revision != SECURITY_DESCRIPTOR_REVISION || (sd.Control & SE_SELF_RELATIVE))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    // As with the DACL, the SID pointer is stored, not a copy of the SID.
    sd.Owner = owner;
    sd.Control = static_cast<WORD>(sd.Control & ~SE_OWNER_DEFAULTED);
    if (defaulted) sd.Control |= SE_OWNER_DEFAULTED;
    std::memcpy(descriptor, &sd, sizeof(sd));
    return succeed();
}
