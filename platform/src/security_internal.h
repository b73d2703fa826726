// What the registry needs of the security layer: descriptors as bytes, and the access check
// against the process token.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/security.h"

namespace platform::security {

// The length of a valid SID within `available` bytes, or 0.
std::size_t sidLength(const void* sid, std::size_t available);
// Whether `acl` is a valid ACL within `available` bytes (its AclSize counts).
bool aclValid(const void* acl, std::size_t available);

// A security descriptor taken apart: the owner SID and the DACL as bytes.
struct Descriptor {
    std::optional<std::string> owner;  // absent when the descriptor has none
    bool daclPresent = false;
    std::string dacl;  // ACL bytes; empty with daclPresent means a NULL DACL (everyone, all)
};

// Reads an absolute or self-relative descriptor; nullopt when it is not valid.
std::optional<Descriptor> parseDescriptor(PSECURITY_DESCRIPTOR descriptor);
// Builds a self-relative descriptor from an owner (may be null) and a DACL (null: not present).
std::string buildSelfRelative(const std::string* owner, const std::string* dacl);

// The token's user SID, the default owner of keys the process creates.
std::string tokenUserSid();

// The rights the process token gets on an object with this owner and DACL (nullopt: no DACL)
// when it asks for `desired` (generic rights are mapped to key rights; MAXIMUM_ALLOWED asks for
// all that can be had). `administrator` says whether the token counts as a member of
// Administrators for this object (see security.h). Entries marked INHERIT_ONLY_ACE are passed
// over. Returns false when a right asked for is denied.
bool accessCheck(const std::string& owner, const std::optional<std::string>& dacl,
                 ACCESS_MASK desired, ACCESS_MASK* granted, bool administrator);

// The DACL of a root key that was never given one: SYSTEM and Administrators all rights,
// Everyone KEY_READ, each passed on to new subkeys (CONTAINER_INHERIT_ACE).
std::string defaultRootDacl();
// The DACL a new key gets from its parent's: the parent's inheritable entries, marked
// INHERITED_ACE; none when the parent has no DACL (open to everyone stays open); SYSTEM,
// Administrators and the creator all rights when the parent has nothing to pass on.
std::optional<std::string> inheritedDacl(const std::optional<std::string>& parent,
                                         const std::string& creator);

// Maps the generic rights of a mask to key rights and drops bits that mean nothing for keys.
ACCESS_MASK mapGenericKeyRights(ACCESS_MASK mask);

// Well-known SIDs as bytes.
std::string worldSid();
std::string systemSid();
std::string adminsSid();

}  // namespace platform::security
