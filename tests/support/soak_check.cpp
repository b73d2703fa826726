/*
 * Checks where a port's soak data went. record rebuilds any record from its use id and seq, so the
 * checker can compare against exactly what was written. ConnParser splits each connection's bytes
 * into pieces: whole records checked byte for byte, or a head or tail fragment matched against
 * every record the uses wrote. checkPort then checks the order of the uses on each connection and
 * gathers each use's pieces. It checks duplicates, losses and echoed records per use, and compares
 * the times of the uses with the server's unsteady spells.
 */
#include "support/soak_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace vsptest::soak {

namespace {

// Hashes the bytes of "id:seq" by xor, then multiply, so the writer and this check get the same
// letters for a use and seq.
std::uint32_t mix(const std::string& id, int seq) {
    std::uint32_t h = 2166136261u;
    for (char c : id + ":" + std::to_string(seq))
        h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h;
}

// Time since the start to the millisecond: 1.5 s gives "1.500 s".
std::string seconds(Clock::time_point t, Clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(t - start).count());
    return text;
}

// Bytes as they can be shown in a message: at most 80, the rest counted.
std::string shown(const std::string& bytes) {
    // A 100-byte string shows its first 80 bytes in quotes, then " (+20 bytes)".
    std::string out = "'" + bytes.substr(0, 80) + "'";
    if (bytes.size() > 80) out += " (+" + std::to_string(bytes.size() - 80) + " bytes)";
    return out;
}

struct Key {
    std::string id;
    int seq = 0;
    bool operator<(const Key& o) const { return id != o.id ? id < o.id : seq < o.seq; }
    bool operator==(const Key&) const = default;
};

// One piece of a connection's bytes: a whole record, or a part of one at either end of the
// connection (the rest was lost when the connection ended, or went on another connection).
struct Piece {
    enum Kind { Whole, Head, Tail } kind = Whole;
    std::vector<Key> candidates;  // whose record it can be; one for a whole record
    std::size_t length = 0;
};

// "id:seq" of a whole record's first two fields; nullopt when they do not parse.
std::optional<Key> parseKey(const std::string& text) {
    const auto colon = text.find(':');
    // The id must not be empty, and the seq must be 1 to 9 decimal digits so std::stoi cannot
    // overflow: "P3U0012:5" gives {"P3U0012", 5}.
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return Key{text.substr(0, colon), std::stoi(digits)};
}

class ConnParser {
  public:
    ConnParser(const PortLogs& logs, std::size_t index, Clock::time_point start,
               std::vector<std::string>& problems)
        : logs_(logs), index_(index), start_(start), problems_(problems) {}

    // Returns the pieces in connection order. Bytes before the first '[' are a tail, and each
    // bracketed run is a whole record. A '[' with no ']' before the next '[' or the end is a head.
    // Only records that check out and fragments that match become pieces; anything else is added
    // to the shared problem list.
    std::vector<Piece> parse() {
        const std::string& b = logs_.conns[index_].bytes;
        std::size_t pos = b.find('[');
        // With no '[' at all, the whole connection counts as one tail.
        if (pos != 0) fragment(b.substr(0, pos == std::string::npos ? b.size() : pos), false);
        while (pos != std::string::npos && pos < b.size()) {
            const std::size_t close = b.find(']', pos);
            const std::size_t next = b.find('[', pos + 1);
            // A head in the middle is reported but still kept, so the order checks see it.
            if (close == std::string::npos || next < close) {
                const std::string head =
                    b.substr(pos, next == std::string::npos ? b.size() - pos : next - pos);
                if (next != std::string::npos)
                    problem("a record cut short in the middle of the connection: " + shown(head));
                fragment(head, true);
                pos = next;
                continue;
            }
            whole(b.substr(pos, close + 1 - pos));
            pos = close + 1;
            // Stray bytes after a record are reported and skipped to the next '['; when none is
            // left, pos becomes npos and the loop ends.
            if (pos < b.size() && b[pos] != '[') {
                const std::size_t resume = b.find('[', pos);
                const std::size_t end = resume == std::string::npos ? b.size() : resume;
                problem("bytes between records: " + shown(b.substr(pos, end - pos)));
                pos = resume;
            }
        }
        // A part may fit several records (a head "[P3U0001:" fits them all): its neighbour
        // in the connection tells which one it is.
        const auto narrow = [](Piece& p, const Key& want) {
            if (std::find(p.candidates.begin(), p.candidates.end(), want) != p.candidates.end())
                p.candidates = {want};
        };
        // A tail at the start followed by whole P3U0001 seq 7 narrows to seq 6, and a head at the
        // end after seq 7 narrows to seq 8. If that key is not a candidate, all candidates stay.
        // Two pieces are needed so that first and last differ.
        if (pieces_.size() >= 2) {
            Piece& first = pieces_.front();
            const Piece& second = pieces_[1];
            if (first.kind == Piece::Tail && second.kind == Piece::Whole)
                narrow(first, {second.candidates[0].id, second.candidates[0].seq - 1});
            Piece& last = pieces_.back();
            const Piece& before = pieces_[pieces_.size() - 2];
            if (last.kind == Piece::Head && before.kind == Piece::Whole)
                narrow(last, {before.candidates[0].id, before.candidates[0].seq + 1});
        }
        return pieces_;
    }

  private:
    // Prefixes the port, the connection's 1-based number and the time it was accepted.
    void problem(const std::string& text) {
        problems_.push_back("port " + std::to_string(logs_.port) + " connection #" +
                            std::to_string(index_ + 1) + " (accepted at " +
                            seconds(logs_.conns[index_].accepted, start_) + "): " + text);
    }

    void whole(const std::string& bytes) {
        // "[id:seq:letters:id:seq]"
        const std::string inner = bytes.substr(1, bytes.size() - 2);
        // The second colon ends "id:seq". With no colon at all, npos + 1 wraps to 0 and the search
        // finds nothing.
        const auto second = inner.find(':', inner.find(':') + 1);
        const std::optional<Key> key =
            second == std::string::npos ? std::nullopt : parseKey(inner.substr(0, second));
        if (!key) {
            problem("bytes that are no record: " + shown(bytes));
            return;
        }
        // A record that differs from its rebuilt bytes is reported and dropped from the pieces, so
        // its seq counts as never arriving whole.
        const std::string expected = record(key->id, key->seq);
        if (bytes != expected) {
            problem("record " + key->id + " seq " + std::to_string(key->seq) +
                    " corrupted: expected " + shown(expected) + ", seen " + shown(bytes));
            return;
        }
        pieces_.push_back({Piece::Whole, {*key}, bytes.size()});
    }

    // A part of a record at the start (`head` false: the record's end) or at the end of the
    // connection (`head` true: its beginning).
    void fragment(const std::string& bytes, bool head) {
        // Tries every seq from 1 to written of every use: a head must be a strict prefix of a
        // record and a tail a strict suffix, and every record that fits is a candidate.
        std::vector<Key> found;
        for (const UseLog& use : logs_.uses)
            for (int seq = 1; seq <= use.written; ++seq) {
                const std::string r = record(use.id, seq);
                // Only a fragment shorter than r can be part of it.
                if (bytes.size() >= r.size()) continue;
                const bool fits =
                    head ? r.compare(0, bytes.size(), bytes) == 0
                         : r.compare(r.size() - bytes.size(), bytes.size(), bytes) == 0;
                if (fits) found.push_back({use.id, seq});
            }
        if (found.empty()) {
            problem(
                std::string("bytes that no application of the port wrote, at the connection's ") +
                (head ? "end: " : "start: ") + shown(bytes));
            return;
        }
        pieces_.push_back({head ? Piece::Head : Piece::Tail, found, bytes.size()});
    }

    const PortLogs& logs_;
    std::size_t index_;
    Clock::time_point start_;
    std::vector<std::string>& problems_;
    std::vector<Piece> pieces_;
};

// Added to a use's close to get the moment it gave up trying.
constexpr auto kCancelSlack = std::chrono::seconds(1);
// The longest an open's attempt takes with a server that answers at once (accepting or
// refusing): the wait for the previous connection's shutdown (5 s) and the connect, and a margin.
constexpr auto kAttemptTime = std::chrono::seconds(9);

// A piece pinned to one record of a use: its connection's index, its kind, its seq and its byte
// count.
struct Placed {
    std::size_t conn;
    Piece::Kind kind;
    int seq;
    std::size_t length;
};

}  // namespace

// Port 3, use 12 gives "P3U0012".
std::string useId(int port, int use) {
    char text[24];
    std::snprintf(text, sizeof text, "P%dU%04d", port, use);
    return text;
}

std::string record(const std::string& id, int seq) {
    const std::uint32_t h = mix(id, seq);
    // The letters number from 8 to 97, and each one steps 11 places (mod 26) from a start set by
    // the hash.
    std::string letters(8 + h % 90, 'a');
    for (std::size_t i = 0; i < letters.size(); ++i)
        letters[i] = static_cast<char>('a' + (h / 7 + i * 11) % 26);
    const std::string key = id + ":" + std::to_string(seq);
    return "[" + key + ":" + letters + ":" + key + "]";
}

std::vector<std::string> checkPort(const PortLogs& logs, Clock::time_point start,
                                   std::chrono::milliseconds before,
                                   std::chrono::milliseconds after) {
    std::vector<std::string> problems;
    const std::string port = "port " + std::to_string(logs.port);
    // useIndex gives each use its position among the uses, for the backward check. byUse gathers
    // each use's pinned pieces in connection order, then in order within each connection.
    std::map<std::string, std::size_t> useIndex;
    for (std::size_t u = 0; u < logs.uses.size(); ++u) useIndex[logs.uses[u].id] = u;
    std::map<std::string, std::vector<Placed>> byUse;

    for (std::size_t c = 0; c < logs.conns.size(); ++c) {
        const std::string conn = port + " connection #" + std::to_string(c + 1) + " (accepted at " +
                                 seconds(logs.conns[c].accepted, start) + ")";
        std::string seen;
        std::string backwards;
        std::size_t latest = 0;
        // Builds a trail such as " P3U0001:4 P3U0002:?(head)" for the message, and keeps only the
        // first case of an earlier use after a later one.
        for (const Piece& p : ConnParser(logs, c, start, problems).parse()) {
            // A part that fits the records of several uses cannot be placed.
            const std::string id = p.candidates[0].id;
            if (std::any_of(p.candidates.begin(), p.candidates.end(),
                            [&](const Key& k) { return k.id != id; }))
                continue;
            const char* part = p.kind == Piece::Whole  ? ""
                               : p.kind == Piece::Head ? "(head)"
                                                       : "(tail)";
            seen += " " + id + ":" +
                    (p.candidates.size() > 1 ? "?" : std::to_string(p.candidates[0].seq)) + part;
            const auto known = useIndex.find(id);
            if (known == useIndex.end()) {
                problems.push_back(conn + ": data of " + id + ", which is no use of this port");
                continue;
            }
            if (known->second < latest && backwards.empty())
                backwards = id + " after " + logs.uses[latest].id;
            latest = std::max(latest, known->second);
            // A part that fits several seqs still counts for the order but is not placed.
            if (p.candidates.size() == 1)
                byUse[id].push_back({c, p.kind, p.candidates[0].seq, p.length});
        }
        if (!backwards.empty())
            problems.push_back(conn + " carries an earlier use's data after a later one's (" +
                               backwards + "); records in order:" + seen);
    }

    for (std::size_t u = 0; u < logs.uses.size(); ++u) {
        const UseLog& use = logs.uses[u];
        const std::string who = port + " use " + use.id + " (open " + seconds(use.opened, start) +
                                " to " + seconds(use.closed, start) + "): ";
        // The pairwise checks below rely on placed keeping arrival order.
        const std::vector<Placed>& placed = byUse[use.id];
        std::set<int> whole;
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const Placed& b = placed[i];
            if (b.kind == Piece::Whole) whole.insert(b.seq);
            if (b.seq > use.written)
                problems.push_back(who + "seq " + std::to_string(b.seq) + " arrived but only " +
                                   std::to_string(use.written) + " were written");
            if (i == 0) continue;
            const Placed& a = placed[i - 1];
            const std::string where = " (connection #" + std::to_string(a.conn + 1) + " then #" +
                                      std::to_string(b.conn + 1) + ")";
            // A record split by a change of connection: its head is on one connection and its tail
            // on the next. A 40-byte record with a 25-byte head and a 20-byte tail has 45 > 40
            // bytes, so some arrived twice.
            const bool splitAcross = b.seq == a.seq && a.conn != b.conn && a.kind == Piece::Head &&
                                     b.kind == Piece::Tail;
            if (splitAcross) {
                if (a.length + b.length > record(use.id, a.seq).size())
                    problems.push_back(who + "parts of seq " + std::to_string(a.seq) +
                                       " arrived twice" + where);
            } else if (b.seq <= a.seq) {
                // An equal or lower seq means a duplicate or a reordering.
                problems.push_back(who + "seq " + std::to_string(b.seq) + " arrived after seq " +
                                   std::to_string(a.seq) + where +
                                   ": expected each record once and in order");
            } else if (a.conn == b.conn && b.seq != a.seq + 1) {
                // Within one connection, seq 3 then seq 6 reports "lost seq 4..5"; a gap across
                // connections is left to the steady check.
                problems.push_back(who + "connection #" + std::to_string(a.conn + 1) +
                                   " lost seq " + std::to_string(a.seq + 1) + ".." +
                                   std::to_string(b.seq - 1) + " between seq " +
                                   std::to_string(a.seq) + " and " + std::to_string(b.seq));
            }
        }
        // Each record echoed back must have arrived whole somewhere.
        for (int seq = 1; seq <= use.acked; ++seq)
            if (!whole.count(seq))
                problems.push_back(who + "seq " + std::to_string(seq) +
                                   " came back to the application but the server never got it "
                                   "whole");

        // The engine may take a moment to see the close and stop trying.
        const Clock::time_point gaveUp = use.closed + kCancelSlack;
        // True when one refusing spell covers the span from the open to gaveUp and no connection's
        // life overlaps that span; a live connection's ended is max.
        const bool refusedThroughout =
            std::any_of(logs.unsteady.begin(), logs.unsteady.end(),
                        [&](const Unsteady& u) {
                            return u.refusing && u.from <= use.opened && u.to >= gaveUp;
                        }) &&
            std::none_of(logs.conns.begin(), logs.conns.end(), [&](const ConnLog& c) {
                return c.accepted <= gaveUp && c.ended >= use.opened;
            });
        if (refusedThroughout && !placed.empty())
            problems.push_back(who +
                               "held the port while its server refused every connection and "
                               "none was up, so its data had to be dropped; yet seq " +
                               std::to_string(placed.front().seq) + " arrived on connection #" +
                               std::to_string(placed.front().conn + 1));

        // A use that held the port for longer than an attempt takes has none running at its
        // close: what it leaves behind is dropped, and a connection made after it gave up, or
        // after the next use opened, was made for a later open.
        if (use.closed - use.opened >= kAttemptTime) {
            // The cut-off is gaveUp, or the next use's open if that comes earlier; only the first
            // stale piece is reported.
            Clock::time_point madeLater = gaveUp;
            if (u + 1 < logs.uses.size()) madeLater = std::min(madeLater, logs.uses[u + 1].opened);
            for (const Placed& p : placed)
                if (logs.conns[p.conn].accepted > madeLater) {
                    problems.push_back(who + "seq " + std::to_string(p.seq) +
                                       " went out on connection #" + std::to_string(p.conn + 1) +
                                       ", accepted at " +
                                       seconds(logs.conns[p.conn].accepted, start) +
                                       ", made for a later open: stale data");
                    break;
                }
        }

        // Steady means that no spell of any kind overlaps the span from the open minus before to
        // the close plus after.
        const bool steady =
            std::none_of(logs.unsteady.begin(), logs.unsteady.end(), [&](const Unsteady& u) {
                return u.from <= use.closed + after && u.to >= use.opened - before;
            });
        std::string missing;
        for (int seq = 1; seq <= use.written; ++seq)
            if (!whole.count(seq)) missing += " " + std::to_string(seq);
        // missing lists each seq from 1 to written that never arrived whole.
        if (steady && !missing.empty())
            problems.push_back(who + "wrote " + std::to_string(use.written) +
                               " records while its server served steadily, but" +
                               (whole.empty() ? " none arrived (no connection?)" : "") + " seq" +
                               missing + " never arrived whole");
    }
    return problems;
}

}  // namespace vsptest::soak
