// The access lists keys get without anyone setting one: the root keys' default, and what a new
// key inherits from its parent.
#include <cstring>

#include "security_internal.h"

namespace platform::security {
namespace {

struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::string sid;
};

std::string buildAcl(const std::vector<Entry>& entries) {
    std::string acl(sizeof(ACL), '\0');
    for (const auto& e : entries) {
        const WORD size = static_cast<WORD>(8 + e.sid.size());
        std::string ace(8, '\0');
        ace[0] = static_cast<char>(e.type);
        ace[1] = static_cast<char>(e.flags);
        std::memcpy(ace.data() + 2, &size, sizeof size);
        std::memcpy(ace.data() + 4, &e.mask, sizeof e.mask);
        acl += ace + e.sid;
    }
    ACL head{};
    head.AclRevision = static_cast<BYTE>(ACL_REVISION);
    head.AclSize = static_cast<WORD>(acl.size());
    head.AceCount = static_cast<WORD>(entries.size());
    std::memcpy(acl.data(), &head, sizeof head);
    return acl;
}

}  // namespace

std::string defaultRootDacl() {
    constexpr BYTE kInherit = CONTAINER_INHERIT_ACE;
    return buildAcl({{ACCESS_ALLOWED_ACE_TYPE, kInherit, KEY_ALL_ACCESS, systemSid()},
                     {ACCESS_ALLOWED_ACE_TYPE, kInherit, KEY_ALL_ACCESS, adminsSid()},
                     {ACCESS_ALLOWED_ACE_TYPE, kInherit, KEY_READ, worldSid()}});
}

std::optional<std::string> inheritedDacl(const std::optional<std::string>& parent,
                                         const std::string& creator) {
    if (!parent) return std::nullopt;  // a key open to everyone passes that on
    const std::string& acl = *parent;
    std::vector<Entry> entries;
    WORD count = 0;
    if (acl.size() >= sizeof(ACL)) std::memcpy(&count, acl.data() + 4, sizeof count);
    std::size_t offset = sizeof(ACL);
    for (WORD i = 0; i < count && offset + 8 <= acl.size(); ++i) {
        Entry e;
        e.type = static_cast<BYTE>(acl[offset]);
        e.flags = static_cast<BYTE>(acl[offset + 1]);
        WORD size = 0;
        std::memcpy(&size, acl.data() + offset + 2, sizeof size);
        std::memcpy(&e.mask, acl.data() + offset + 4, sizeof e.mask);
        if (size < 8 || offset + size > acl.size()) break;
        e.sid = acl.substr(offset + 8, size - 8);
        offset += size;
        if (!(e.flags & CONTAINER_INHERIT_ACE)) continue;
        // The copy applies to the new key itself; it passes on further unless told not to.
        if (e.flags & NO_PROPAGATE_INHERIT_ACE)
            e.flags = INHERITED_ACE;
        else
            e.flags = static_cast<BYTE>((e.flags & ~INHERIT_ONLY_ACE) | INHERITED_ACE);
        entries.push_back(std::move(e));
    }
    // Nothing to inherit: the creator's default list, as a token's default DACL gives.
    if (entries.empty())
        entries = {{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, systemSid()},
                   {ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, adminsSid()},
                   {ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, creator}};
    return buildAcl(entries);
}

}  // namespace platform::security
