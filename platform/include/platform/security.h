// Security identifiers, access-control lists, security descriptors, the process token and its
// privileges, and the security of registry keys.
//
// What this gives of Windows' behaviour:
// - SIDs, ACLs and security descriptors have Windows' binary layouts (revision 1 SIDs, revision 2
//   ACLs, absolute and self-relative descriptors), so code that walks them by hand works.
// - Each process has one token. Root runs as the system account (S-1-5-18); any other user as
//   S-1-22-1-<uid>. Every token is a member of Everyone (S-1-1-0). Administrators (S-1-5-32-544)
//   are root and, for a registry database it owns (its own registry, a test's), the user who
//   owns it: the registry is the machine here, and whoever owns it administers it, as whoever
//   runs the setup and configuration programs must on Windows. Another user working on root's
//   registry gets only what the access lists give Everyone.
// - The token holds SeTakeOwnershipPrivilege, SeBackupPrivilege, SeRestorePrivilege,
//   SeSecurityPrivilege, SeShutdownPrivilege and SeDebugPrivilege, all disabled at start, and
//   SeChangeNotifyPrivilege, enabled. VSP_PRIVILEGES (a comma-separated list of privilege names,
//   possibly empty) replaces that set, so the failure paths of privilege switching can be run.
// - AdjustTokenPrivileges returns TRUE with last error ERROR_NOT_ALL_ASSIGNED when the token does
//   not hold a privilege, and ERROR_SUCCESS otherwise. Its previous state lists only the
//   privileges the call changed, as on Windows: a privilege already in the asked state is not
//   listed, so callers that restore a state must fill in count and LUID themselves.
// - Registry keys carry an owner and a DACL, as on Windows. The root keys belong to the system
//   and, until one is set, carry the default DACL: SYSTEM and Administrators KEY_ALL_ACCESS,
//   Everyone KEY_READ, each entry CONTAINER_INHERIT_ACE. A new key gets its creator as owner and
//   the entries of its parent's DACL that carry CONTAINER_INHERIT_ACE, marked INHERITED_ACE
//   (NO_PROPAGATE_INHERIT_ACE stops them after one level, INHERIT_ONLY_ACE is cleared on the
//   copy); a parent with entries but none to pass on gives SYSTEM, Administrators and the
//   creator all rights, a parent without a DACL gives none. Entries added later (such as an
//   Everyone entry added with AddAccessAllowedAce, flags 0) reach only that key; existing
//   subkeys are never changed. A descriptor handed to RegCreateKeyExA replaces the inherited
//   DACL when its DACL is present (a NULL DACL: open to everyone).
// - Opening a key checks the rights asked for against the token: without a DACL everyone gets
//   every right; with one, the entries are read in order (INHERIT_ONLY_ACE entries passed
//   over), the first entry deciding a right wins, and a right no entry grants is denied. The
//   owner always gets READ_CONTROL and WRITE_DAC.
//
// Deviations and omissions:
// - An enabled SeTakeOwnershipPrivilege grants WRITE_OWNER, READ_CONTROL and WRITE_DAC on every
//   key: taking ownership and then opening the access list, in one step. The other privileges
//   have no effect on access.
// - OpenProcessToken gives a pseudo-handle for the process token (only GetCurrentProcess() is
//   accepted); closing it is harmless and needs no CloseHandle. Token access rights are not
//   checked.
// - Only access-allowed and access-denied entries count. Inheritance happens only when a key is
//   created (setting a DACL does not propagate to existing subkeys, as Windows' registry API does
//   not either). Groups and SACLs of a key are not stored (asking for them gives none). Keys
//   made by older versions of this layer may have no DACL; they stay open to everyone.
#pragma once

#include "platform/registry.h"
#include "platform/wintypes.h"

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;
using ACCESS_MASK = DWORD;
using LPBOOL = BOOL*;
using PHANDLE = HANDLE*;

constexpr LONG ERROR_NO_TOKEN = 1008;
constexpr LONG ERROR_INVALID_OWNER = 1307;
constexpr LONG ERROR_NONE_MAPPED = 1332;
constexpr LONG ERROR_INVALID_ACL = 1336;
constexpr LONG ERROR_INVALID_SID = 1337;
constexpr LONG ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr LONG ERROR_BAD_DESCRIPTOR_FORMAT = 1361;
constexpr LONG ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;

// Standard and generic rights.
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK ACCESS_SYSTEM_SECURITY = 0x01000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;

// --- SIDs ---

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

constexpr BYTE SID_REVISION = 1;
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
// Authorities: World (0,0,0,0,0,1), NT (0,0,0,0,0,5); Unix users are S-1-22-1-<uid>.
#define SECURITY_WORLD_SID_AUTHORITY \
    {                                \
        { 0, 0, 0, 0, 0, 1 }         \
    }
#define SECURITY_NT_AUTHORITY \
    {                         \
        { 0, 0, 0, 0, 0, 5 }  \
    }

// A SID allocated here is freed with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
PVOID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);

// --- ACLs ---

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;  // bytes of the whole list, header included
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;  // bytes of the entry, SID included
};

struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;  // first 4 bytes of the SID, which follows in place
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

constexpr DWORD ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
// Entry flags.
constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr BYTE INHERITED_ACE = 0x10;
constexpr DWORD MAXDWORD = 0xFFFFFFFF;

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation = 2 };
struct ACL_REVISION_INFORMATION {
    DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL IsValidAcl(PACL acl);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS kind);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
// Inserts the entries of aceList (listLength bytes) before entry startIndex (MAXDWORD: at the end).
BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, LPVOID aceList, DWORD listLength);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);

// --- Security descriptors ---

using SECURITY_DESCRIPTOR_CONTROL = WORD;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

// The absolute form: pointers to its parts.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
// The self-relative form (as RegGetKeySecurity returns it): byte offsets from its start.
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);
// Both forms are read; only the absolute form is changed.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl,
                               LPBOOL defaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);

// Reads the parts of the key's descriptor named by `information` as a self-relative descriptor.
// Needs READ_CONTROL on the handle. A buffer that is too small gives ERROR_INSUFFICIENT_BUFFER
// with the needed size in *size.
LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor, LPDWORD size);
// Replaces the key's DACL (needs WRITE_DAC) and/or owner (needs WRITE_OWNER). A descriptor whose
// DACL is not present removes the key's DACL, giving everyone every right.
LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor);

// --- The process token and privileges ---

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries follow in place
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

#define SE_TAKE_OWNERSHIP_NAME "SeTakeOwnershipPrivilege"
#define SE_BACKUP_NAME "SeBackupPrivilege"
#define SE_RESTORE_NAME "SeRestorePrivilege"
#define SE_SECURITY_NAME "SeSecurityPrivilege"
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"
#define SE_DEBUG_NAME "SeDebugPrivilege"
#define SE_CHANGE_NOTIFY_NAME "SeChangeNotifyPrivilege"

// A pseudo-handle for the calling process.
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// Only the local system (null or empty name) is known; an unknown privilege name fails with
// ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           LPDWORD returnLength);
// Platform addition: whether the named privilege is held and enabled in the process token.
BOOL PlatformPrivilegeEnabled(LPCSTR name);
// Platform addition: rebuilds the process token from the process's identity and VSP_PRIVILEGES
// (all privileges back to their initial state). For tests that change VSP_PRIVILEGES.
void PlatformResetProcessToken();
