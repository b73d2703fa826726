// Fuzz target for the receive path of a control connection: the frame parser and the dispatch of
// each completed frame to the stream's channels. The input first describes up to four channels
// (id, rsock, lsock), then the bytes the server sends. They are fed twice to fresh streams, once
// whole and once in chunks of up to 50 bytes (one read each), and both runs must leave the same
// channels and tell the driver the same things. Each driver report must lie inside the channel it
// names, every event set must be a channel's own, and id texts must stay terminated.
//
// The dispatch calls out only to SetEvent, VxDSendBitVector and (through the records' owners)
// CloseHandle and closesocket: this file replaces them, so the target links without the platform.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/driver.h"
#include "engine/protocol.h"
#include "engine/streams.h"

namespace {

struct Report {
    BYTE port;
    BYTE subf;
    std::vector<BYTE> bytes;
    bool operator==(const Report&) const = default;
};

struct Run {
    std::vector<CSPort*> channels;
    std::vector<Report> reports;
    std::vector<std::size_t> events;  // index of the channel whose event was set
};

Run* current = nullptr;

HANDLE fakeEvent(std::size_t index) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1000 + index));
}

void check(bool condition) {
    if (!condition) std::abort();
}

struct ChannelSetup {
    BYTE id;
    WORD rsock;
    WORD lsock;
};

struct Outcome {
    std::vector<std::vector<BYTE>> channelBytes;
    std::vector<Report> reports;
    std::vector<std::size_t> events;
    BYTE version;
    bool operator==(const Outcome&) const = default;
};

Outcome feed(const std::vector<ChannelSetup>& setups, const BYTE* data, std::size_t size,
             unsigned seed, bool chunked) {
    auto stream = std::make_unique<CS>();
    Run run;
    current = &run;
    for (std::size_t i = 0; i < setups.size(); ++i) {
        auto channel = std::make_unique<CSPort>();
        channel->id = setups[i].id;
        channel->rsock = setups[i].rsock;
        channel->lsock = setups[i].lsock;
        channel->port = static_cast<DWORD>(i);
        channel->owner = stream.get();
        channel->event.reset(fakeEvent(i));
        channel->next = std::move(stream->ports);
        stream->ports = std::move(channel);
        run.channels.push_back(stream->ports.get());
    }

    std::size_t offset = 0;
    unsigned step = 0;
    while (offset < size) {
        std::size_t chunk = size - offset;
        if (chunked) chunk = std::min<std::size_t>(chunk, 1 + (seed * 7 + step * 13) % CS_READ_MAX);
        CSFeed(stream.get(), data + offset, static_cast<int>(chunk));
        check(stream->parser.complete == 0);
        check(stream->parser.state <= PARSE_PAYLOAD);
        offset += chunk;
        ++step;
    }

    Outcome out;
    for (const CSPort* channel : run.channels) {
        check(channel->idText[ID_TEXT_SIZE - 1] == '\0');
        std::vector<BYTE> bytes = {channel->id};
        bytes.insert(bytes.end(), channel->caps, channel->caps + CAPS_MAX);
        bytes.insert(bytes.end(), channel->status, channel->status + STATUS_MAX);
        bytes.insert(bytes.end(), channel->idText, channel->idText + ID_TEXT_SIZE);
        out.channelBytes.push_back(std::move(bytes));
    }
    out.reports = std::move(run.reports);
    out.events = std::move(run.events);
    out.version = stream->version;
    current = nullptr;
    return out;
}

}  // namespace

// Stand-ins for the calls the receive path makes.
BOOL SetEvent(HANDLE event) {
    check(current != nullptr);
    for (std::size_t i = 0; i < current->channels.size(); ++i) {
        if (event == fakeEvent(i)) {
            current->events.push_back(i);
            return TRUE;
        }
    }
    std::abort();  // not the event of a channel of this stream
}

BOOL CloseHandle(HANDLE) {
    return TRUE;
}

int closesocket(SOCKET) {
    return 0;
}

int VxDSendBitVector(BYTE port, BYTE subf, BYTE count, const BYTE* bytes) {
    check(current != nullptr);
    check(subf == DRV_SUBF_STATUS_REPORT || subf == DRV_SUBF_CAPS_REPORT);
    check(port < current->channels.size());
    const CSPort* channel = current->channels[port];
    // The report is the channel's own copy, whole.
    const BYTE* kept = subf == DRV_SUBF_CAPS_REPORT ? channel->caps : channel->status;
    check(count <= CAPS_MAX && count <= STATUS_MAX);
    check(bytes == kept);
    current->reports.push_back({port, subf, std::vector<BYTE>(bytes, bytes + count)});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned seed = data[0];
    const std::size_t count = 1 + (data[1] & 3);
    data += 2;
    size -= 2;
    std::vector<ChannelSetup> setups;
    for (std::size_t i = 0; i < count; ++i) {
        if (size < 5) return 0;
        setups.push_back({data[0], static_cast<WORD>((data[1] << 8) | data[2]),
                          static_cast<WORD>((data[3] << 8) | data[4])});
        data += 5;
        size -= 5;
    }
    const Outcome whole = feed(setups, data, size, seed, false);
    const Outcome chunked = feed(setups, data, size, seed, true);
    check(whole == chunked);
    return 0;
}
