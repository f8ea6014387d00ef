// The PROXY v2 header reader: what a balancer sends is taken, everything else
// is refused at the first byte that shows it, and nothing past the header is
// ever asked for.
#include "server/proxy_header.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using server::ProxyHeaderReader;
using Bytes = std::vector<std::uint8_t>;

// The table of cases is built from this and the address blocks before main runs, and globals of
// one source file are set up from top to bottom, so these must stay above it.
const Bytes signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The two length bytes go high byte first and count only `rest`, not the 16 bytes before it: 12 +
// 600 = 612 bytes give 0x02, 0x64. The length always matches `rest`, so a row that wants a wrong
// size has to pass a `rest` of that size.
Bytes header(std::uint8_t command, std::uint8_t family, const Bytes& rest) {
    Bytes bytes = signature;
    bytes.push_back(command);
    bytes.push_back(family);
    bytes.push_back(static_cast<std::uint8_t>(rest.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(rest.size() & 0xFF));
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// 127.0.0.2:40000 -> 127.0.0.1:2222
const Bytes ipv4_block = {127, 0, 0, 2, 127, 0, 0, 1, 0x9C, 0x40, 0x08, 0xAE};
// [::1]:443 -> [::1]:2222
const Bytes ipv6_block = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0,    0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB, 0x08, 0xAE};

// Takes its first argument by value, so the shared address blocks stay as they are.
Bytes with(Bytes bytes, const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

// Feeds the header the way a reader of the socket does: never more than the
// reader asks for, `chunk` bytes at most a read.
ProxyHeaderReader read_all(const Bytes& bytes, std::size_t chunk) {
    ProxyHeaderReader reader;
    std::size_t at = 0;
    // Bytes left over once the reader is done or has refused are never fed. Input that ends too
    // soon leaves the state at reading, which no row expects, so it fails the test instead of
    // hanging it.
    while (reader.state() == ProxyHeaderReader::State::reading && at < bytes.size()) {
        // The loop relies on wanted() being above 0 while the state is reading: with 0, nothing
        // would be fed and it would never end.
        const std::size_t n = std::min({chunk, reader.wanted(), bytes.size() - at});
        reader.feed({bytes.data() + at, n});
        at += n;
    }
    return reader;
}

// The source is compared only for rows that end as done; in a refused row it is just a filler.
struct Case {
    const char* name;
    Bytes bytes;
    ProxyHeaderReader::State state;
    std::string source; // "" for none
};

class ProxyHeaderCases : public testing::TestWithParam<Case> {};

TEST_P(ProxyHeaderCases, ReadsAsABalancerMeansIt) {
    const Case& c = GetParam();
    // Reads of 1 byte put a break at every place in the header, reads of 7 split the 16-byte fixed
    // part unevenly, and with 4096 only wanted() and the end of the bytes limit a read.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        const ProxyHeaderReader reader = read_all(c.bytes, chunk);
        EXPECT_EQ(reader.state(), c.state) << c.name << " in reads of " << chunk;
        if (c.state == ProxyHeaderReader::State::done) {
            // A header that names no source leaves source() empty, which is compared as "", so the
            // LOCAL rows check that their addresses are not taken.
            EXPECT_EQ(reader.source() ? reader.source()->text() : "", c.source) << c.name;
            EXPECT_EQ(reader.wanted(), 0u);
        }
    }
}

// A record is a type byte, a two-byte length and that many bytes: 0x04, 0x00, 0x02, 'a', 'b' is
// whole, while 0x00, 0x09 followed by one byte promises too much. Each refused row aims at one
// fault and keeps the rest in order: the 600 zeros would read as 200 empty records, so it is their
// number that counts against them.
const Case cases[] = {
    {"PROXY TCP over IPv4", header(0x21, 0x11, ipv4_block), ProxyHeaderReader::State::done,
     "127.0.0.2:40000"},
    {"PROXY TCP over IPv6", header(0x21, 0x21, ipv6_block), ProxyHeaderReader::State::done,
     "[::1]:443"},
    {"records after the addresses",
     header(0x21, 0x11, with(ipv4_block, {0x04, 0x00, 0x02, 'a', 'b', 0x03, 0x00, 0x00})),
     ProxyHeaderReader::State::done, "127.0.0.2:40000"},
    {"LOCAL: the balancer's own check", header(0x20, 0x00, {}), ProxyHeaderReader::State::done, ""},
    {"LOCAL with addresses", header(0x20, 0x11, ipv4_block), ProxyHeaderReader::State::done, ""},
    {"an SSH banner instead",
     {'S', 'S', 'H', '-', '2', '.', '0', '-', 'x', '\r', '\n'},
     ProxyHeaderReader::State::refused,
     ""},
    {"version 1's text header",
     {'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4', ' '},
     ProxyHeaderReader::State::refused,
     ""},
    {"wrong last signature byte",
     {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B},
     ProxyHeaderReader::State::refused,
     ""},
    {"version 3", header(0x31, 0x11, ipv4_block), ProxyHeaderReader::State::refused, ""},
    {"command 2", header(0x22, 0x11, ipv4_block), ProxyHeaderReader::State::refused, ""},
    {"UDP over IPv4", header(0x21, 0x12, ipv4_block), ProxyHeaderReader::State::refused, ""},
    {"a Unix socket", header(0x21, 0x31, Bytes(216, 0)), ProxyHeaderReader::State::refused, ""},
    {"PROXY with no family", header(0x21, 0x00, {}), ProxyHeaderReader::State::refused, ""},
    {"addresses cut short", header(0x21, 0x11, Bytes(ipv4_block.begin(), ipv4_block.end() - 1)),
     ProxyHeaderReader::State::refused, ""},
    {"IPv6 length with IPv4 family", header(0x21, 0x21, ipv4_block),
     ProxyHeaderReader::State::refused, ""},
    {"record longer than the header", header(0x21, 0x11, with(ipv4_block, {0x04, 0x00, 0x09, 'a'})),
     ProxyHeaderReader::State::refused, ""},
    {"record header cut short", header(0x21, 0x11, with(ipv4_block, {0x04, 0x00})),
     ProxyHeaderReader::State::refused, ""},
    {"longer than the reader takes", header(0x21, 0x11, with(ipv4_block, Bytes(600, 0))),
     ProxyHeaderReader::State::refused, ""},
};

INSTANTIATE_TEST_SUITE_P(Headers, ProxyHeaderCases, testing::ValuesIn(cases));

// The 12 signature bytes, command, family and length make 16, and only the length says how much
// follows, here 12. Asking for more would take bytes that belong to the SSH stream behind the
// header.
TEST(ProxyHeader, AsksForTheFixedPartThenExactlyTheRest) {
    ProxyHeaderReader reader;
    EXPECT_EQ(reader.wanted(), 16u);
    const Bytes bytes = header(0x21, 0x11, ipv4_block);
    reader.feed({bytes.data(), 16});
    EXPECT_EQ(reader.wanted(), 12u);
    reader.feed({bytes.data() + 16, 12});
    EXPECT_EQ(reader.state(), ProxyHeaderReader::State::done);
}

// Two right bytes leave the matter open; the third, 'x' where 0x0D belongs, settles it without
// waiting for all 16.
TEST(ProxyHeader, RefusesAtTheFirstWrongByte) {
    ProxyHeaderReader reader;
    const Bytes start = {0x0D, 0x0A, 'x'};
    reader.feed({start.data(), 2});
    EXPECT_EQ(reader.state(), ProxyHeaderReader::State::reading);
    reader.feed({start.data() + 2, 1});
    EXPECT_EQ(reader.state(), ProxyHeaderReader::State::refused);
}

// The header itself is good, but 31 bytes arrive in one feed when 16 were asked for. The caller
// must keep to wanted().
TEST(ProxyHeader, MoreThanAskedForIsRefused) {
    ProxyHeaderReader reader;
    const Bytes bytes = with(header(0x21, 0x11, ipv4_block), {'S', 'S', 'H'});
    reader.feed(bytes);
    EXPECT_EQ(reader.state(), ProxyHeaderReader::State::refused);
}

} // namespace
