// Host names and address texts: inet_addr, inet_ntoa and gethostbyname.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "socket_os.h"
#include "winsock_internal.h"

using namespace platform::winsock;
namespace os = platform::sockos;

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// Gives -1 for any character that is not a hex digit; inet_addr uses it for every base and limits
// bases 10 and 8 to decimal digits itself.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// What gethostbyname answers, kept per thread until the thread's next call.
struct HostAnswer {
    std::string name;
    std::vector<ULONG> addresses;
    // Pointers into addresses, ended by a null pointer. fill rebuilds them after addresses is
    // replaced, since the old pointers would point into the vector's previous storage.
    std::vector<char*> addressList;
    char* aliases[1] = {nullptr};
    hostent entry{};

    // The returned hostent points into this object, so it stays valid only until the same thread
    // calls gethostbyname again.
    hostent* fill(std::string hostName, std::vector<ULONG> found) {
        name = std::move(hostName);
        addresses = std::move(found);
        addressList.clear();
        for (ULONG& a : addresses) addressList.push_back(reinterpret_cast<char*>(&a));
        addressList.push_back(nullptr);
        entry.h_name = name.data();
        entry.h_aliases = aliases;
        entry.h_addrtype = AF_INET;
        entry.h_length = sizeof(ULONG);
        entry.h_addr_list = addressList.data();
        return &entry;
    }
};

// A name of digits and dots only is an address text, never a host name: it is not looked up.
bool looksNumeric(const char* name) {
    if (*name == '\0') return false;
    for (const char* p = name; *p; ++p)
        if (!isDigit(*p) && *p != '.') return false;
    return true;
}

}  // namespace

// Parses one to four dot-separated parts, each decimal, octal (leading 0) or hex (leading 0x). For
// example, "10.1" gives parts 10 and 1, which become 0x0A000001 in host order.
ULONG inet_addr(const char* text) {
    if (text == nullptr) return INADDR_NONE;
    std::uint64_t parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (!isDigit(*p)) return INADDR_NONE;
        int base = 10;
        // The leading zero is consumed here, so a lone "0" reads as octal with no further digits
        // and gives 0.
        if (*p == '0') {
            ++p;
            if (*p == 'x' || *p == 'X') {
                base = 16;
                ++p;
            } else {
                base = 8;
            }
        }
        std::uint64_t value = 0;
        for (;; ++p) {
            const int digit = hexValue(*p);
            // A non-digit ends the number. An 8 or 9 in octal passes this test so that the next
            // line can reject the whole text.
            if (digit < 0 || (base == 10 && !isDigit(*p)) || (base == 8 && !isDigit(*p))) break;
            if (base == 8 && digit >= 8) return INADDR_NONE;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            // Checked at every digit, so each part stays within 32 bits and the shifts below
            // cannot lose bits.
            if (value > 0xFFFFFFFFULL) return INADDR_NONE;
        }
        parts[count++] = value;
        if (*p != '.') break;
        if (count == 4) return INADDR_NONE;
        ++p;
    }
    // Whatever follows a blank is ignored; anything else after the number spoils it.
    if (*p != '\0' && !isBlank(*p)) return INADDR_NONE;
    // The last part fills the bytes the earlier parts leave: "a.b.c" gives c 16 bits.
    std::uint64_t address = parts[count - 1];
    // With three parts, 0xFFFFFFFF >> 16 = 0xFFFF, so the last part may fill two bytes.
    const std::uint64_t lastLimit = 0xFFFFFFFFULL >> (8 * (count - 1));
    if (address > lastLimit) return INADDR_NONE;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) return INADDR_NONE;
        address |= parts[i] << (24 - 8 * i);
    }
    return htonl(static_cast<ULONG>(address));
}

char* inet_ntoa(in_addr address) {
    thread_local char text[16];
    unsigned char b[4];
    std::memcpy(b, &address.s_addr, sizeof b);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

hostent* gethostbyname(const char* name) {
    thread_local HostAnswer answer;
    if (!started()) return nullptr;
    // A null or empty name asks for the local host.
    const std::string host = (name == nullptr || *name == '\0') ? os::localHostName() : name;
    if (looksNumeric(host.c_str())) {
        const ULONG address = inet_addr(host.c_str());
        // INADDR_NONE is also the value of this one valid address, so that text alone is accepted
        // despite the sentinel.
        if (address == INADDR_NONE && host != "255.255.255.255") {
            fail(WSAHOST_NOT_FOUND);
            return nullptr;
        }
        return answer.fill(host, {address});
    }
    std::string canonical;
    std::vector<std::uint32_t> found;
    // Results other than the three named failure codes and zero are reported as WSANO_RECOVERY.
    switch (os::resolveIpv4(host.c_str(), &canonical, &found)) {
        case 0:
            return answer.fill(canonical, std::vector<ULONG>(found.begin(), found.end()));
        case os::kResolveNotFound:
            fail(WSAHOST_NOT_FOUND);
            return nullptr;
        case os::kResolveTryAgain:
            fail(WSATRY_AGAIN);
            return nullptr;
        case os::kResolveNoData:
            fail(WSANO_DATA);
            return nullptr;
        default:
            fail(WSANO_RECOVERY);
            return nullptr;
    }
}
