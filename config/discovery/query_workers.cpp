#include "config/discovery/query_workers.h"

#include "config/discovery/socket_wait.h"
#include "platform/owned_socket.h"
#include "platform/winsock.h"

namespace discovery {
namespace {

// Claims the first record that no worker has taken and that is not a duplicate.
DeviceRecord* claimNext(QueryBatch& batch) {
    const std::lock_guard lock(batch.lock);
    if (batch.stopped()) return nullptr;
    for (auto& record : batch.records) {
        if (record.claimed || record.duplicate) continue;
        record.claimed = true;
        return &record;
    }
    return nullptr;
}

// Sends `command` to the device and waits up to T seconds for its reply in *reply. Returns the
// reply's length, or -1 when none came.
//
// Each worker keeps one local port for all its queries, so a reply that a device sends after
// its query gave up arrives at the same port during the worker's next query, which may be to
// another device. Only a datagram from the queried device's address and port, answering this
// query (`answer` in byte 3), is taken as the reply; anything else is dropped and the wait goes
// on until the same deadline.
int exchange(const DeviceRecord& record, int k, const QueryBatch& batch, std::uint8_t command,
             std::uint8_t answer, std::uint8_t (&reply)[kReplyBuffer]) {
    if (batch.stopped()) return -1;
    OwnedSocket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!s) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<u_short>(kFirstQueryPort + k));
    local.sin_addr.s_addr = record.interfaceAddr;
    if (bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return -1;
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(batch.devicePort);
    device.sin_addr.s_addr = record.ipAddr;
    const auto query = MakeQuery(command);
    if (sendto(s.get(), reinterpret_cast<const char*>(query.data()), static_cast<int>(query.size()),
               0, reinterpret_cast<const sockaddr*>(&device), sizeof device) == SOCKET_ERROR)
        return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(batch.timeoutSeconds);
    for (;;) {
        if (WaitReadable(s.get(), deadline, [&] { return batch.stopped(); }) !=
            WaitResult::Readable)
            return -1;
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int n = recvfrom(s.get(), reinterpret_cast<char*>(reply), sizeof reply, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        if (from.sin_addr.s_addr == device.sin_addr.s_addr && from.sin_port == device.sin_port &&
            n > static_cast<int>(kCommandOffset) && reply[kCommandOffset] == answer)
            return n;
    }
}

}  // namespace

void QueryDevice(DeviceRecord& record, int k, const QueryBatch& batch) {
    std::uint8_t reply[kReplyBuffer];
    if (const int n = exchange(record, k, batch, kGetPorts, kPortsReply, reply); n >= 0) {
        std::uint16_t ports[2];
        if (DecodePortsReply(std::span(reply, static_cast<std::size_t>(n)), ports))
            for (int p = 0; p < 2; ++p)
                if (ports[p] != 0) record.tcpPorts[p] = ports[p];
    }
    if (const int n = exchange(record, k, batch, kGetNames, kNamesReply, reply); n >= 0) {
        NamesReply names;
        if (DecodeNamesReply(std::span(reply, static_cast<std::size_t>(n)), &names)) {
            if (!names.deviceName.empty()) record.deviceName = names.deviceName;
            for (int p = 0; p < std::min(record.portCount, 2); ++p)
                if (!names.portNames[p].empty()) record.portNames[p] = names.portNames[p];
        }
    }
}

QueryWorkers::QueryWorkers() {
    for (int k = 0; k < kQueryWorkers; ++k) threads_.emplace_back([this, k] { WorkerLoop(k); });
}

QueryWorkers::~QueryWorkers() {
    {
        const std::lock_guard lock(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

void QueryWorkers::Run(const std::shared_ptr<QueryBatch>& batch) {
    std::size_t queried = 0;
    for (const auto& r : batch->records) queried += !r.duplicate && !r.claimed;
    // Each device costs a worker at most two waits of T; the workers share the devices.
    const std::size_t rounds = (queried + kQueryWorkers - 1) / kQueryWorkers;
    const auto deadline = Clock::now() + std::chrono::seconds(2 * batch->timeoutSeconds) * rounds +
                          std::chrono::seconds(2);
    std::unique_lock lock(lock_);
    batch_ = batch;
    finished_ = 0;
    ++generation_;
    work_.notify_all();
    if (!done_.wait_until(lock, deadline, [&] { return finished_ == kQueryWorkers; })) {
        batch->expired.store(true);
        done_.wait(lock, [&] { return finished_ == kQueryWorkers; });
    }
    batch_.reset();
}

void QueryWorkers::WorkerLoop(int k) {
    std::uint64_t seen = 0;
    for (;;) {
        std::shared_ptr<QueryBatch> batch;
        {
            std::unique_lock lock(lock_);
            work_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            batch = batch_;
        }
        while (DeviceRecord* record = claimNext(*batch)) QueryDevice(*record, k, *batch);
        {
            const std::lock_guard lock(lock_);
            ++finished_;
        }
        done_.notify_all();
    }
}

}  // namespace discovery
