// Opening the virtual serial driver and the engine's sub-function requests.
#include "engine/driver.h"

#include <cstdio>
#include <cstring>

#include "platform/driver.h"

std::atomic<HANDLE> hDriver{nullptr};
OVERLAPPED driverOverlapped{};

namespace {

constexpr char kOpenCaption[] = "Vsprelay";

// The shared driver event, kept apart from the block so that it is closed exactly once.
std::atomic<HANDLE> sharedEvent{nullptr};

void putLe(BYTE* p, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Sends one sub-function request through the shared overlapped block. The request completes at
// once; its output (the driver's result word) is not acted on.
int sendSubfRequest(BYTE* request, DWORD size) {
    const HANDLE driver = hDriver.load();
    if (driver == nullptr || driver == INVALID_HANDLE_VALUE) return -1;
    BYTE result[16] = {};
    DWORD returned = 0;
    if (DeviceIoControl(driver, IOCTL_DRV_SUBF, request, size, result, sizeof result, &returned,
                        &driverOverlapped))
        return 0;
    return GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING) ? 0 : -1;
}

}  // namespace

int DriverEventCreate() {
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event) return -1;
    sharedEvent = event;
    driverOverlapped = OVERLAPPED{};
    driverOverlapped.hEvent = event;
    return 0;
}

void DriverClose() {
    // The driver first, so no new request reaches the event. The block keeps the closed event's
    // value: a thread that outlived teardown may still be inside a request reading it, and a
    // closed handle value is never handed out again.
    const HANDLE driver = hDriver.exchange(nullptr);
    if (driver != nullptr && driver != INVALID_HANDLE_VALUE) CloseHandle(driver);
    const HANDLE event = sharedEvent.exchange(nullptr);
    if (event) CloseHandle(event);
}

bool DriverIsOpen() {
    const HANDLE driver = hDriver.load();
    return driver != nullptr && driver != INVALID_HANDLE_VALUE;
}

int doNT(HWND owner) {
    const HANDLE driver =
        CreateFileA(DRV_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    hDriver = driver;
    if (driver != INVALID_HANDLE_VALUE) return 0;
    const DWORD error = GetLastError();
    char text[200];
    std::snprintf(text, sizeof text, "Open to %s failed with %d", DRV_DEVICE_NAME,
                  static_cast<int>(error));
    MessageBoxA(owner, text, kOpenCaption, MB_OK);
    return 1;
}

int VxDSubf(BYTE port, BYTE subf, ULONG_PTR argument) {
    // port, sub-function, two bytes without meaning, then the argument as 64 bits so that a
    // pointer fits; its low half is the 32-bit argument.
    BYTE request[DRV_SUBF_REQUEST_SIZE] = {port, subf};
    putLe(request + 4, argument, 8);
    return sendSubfRequest(request, sizeof request);
}

int VxDSendBitVector(BYTE port, BYTE subf, BYTE count, const BYTE* bytes) {
    // port, sub-function, count, the bytes, one byte without meaning: count + 4 bytes.
    BYTE request[3 + 255 + 1] = {port, subf, count};
    if (count) std::memcpy(request + 3, bytes, count);
    return sendSubfRequest(request, DWORD{count} + 4);
}

void MakeKeyBlock(DrvKeyBlock& block, LONG keyBits, signed char listenKind, const char* keyText) {
    block = DrvKeyBlock{};
    block.keyBits = keyBits;
    block.listenKind = listenKind;
    LONG bytes = keyBits / 8;
    if (bytes > static_cast<LONG>(sizeof block.key)) bytes = sizeof block.key;
    if (!keyText) return;
    for (LONG i = 0; i < bytes; ++i) {
        const char high = keyText[2 * i];
        if (high == '\0') break;
        const char low = keyText[2 * i + 1];
        block.key[i] = static_cast<BYTE>(hexDigit(high) << 4 | hexDigit(low));
        if (low == '\0') break;
    }
}

int VxDSendKey(BYTE port, LONG keyBits, signed char listenKind, const char* keyText) {
    // The driver reads the block during the request, so it may live on this stack.
    DrvKeyBlock block;
    MakeKeyBlock(block, keyBits, listenKind, keyText);
    return VxDSubf(port, DRV_SUBF_SET_KEY, reinterpret_cast<ULONG_PTR>(&block));
}
