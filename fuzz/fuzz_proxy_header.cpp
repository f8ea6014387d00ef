// The PROXY v2 header reader fed whatever a stranger who reaches the port
// sends, in reads of any size. However the bytes are cut, it comes to the
// same answer as when they come in the listener's own reads; it never takes
// a byte past the header nor more than `longest`; a header it takes has the
// signature and a command it knows, and the visitor it names is the one in
// the bytes.
//
// Input: byte 0 is N, the count of read sizes that follow (bytes 1..N, each
// a read of 1 to 32 bytes, 0 meaning all that is wanted; used in turn, again
// from the first when they run out); the rest is what the balancer sent.
#include "fuzz_support.h"
#include "server/proxy_header.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using server::ProxyHeaderReader;

constexpr std::uint8_t signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

struct Reading {
    ProxyHeaderReader reader;
    std::size_t taken = 0;
};

// As the listener reads: all that is wanted, or what is left.
Reading read_whole(std::span<const std::uint8_t> stream) {
    Reading reading;
    while (reading.reader.state() == ProxyHeaderReader::State::reading &&
           reading.taken < stream.size()) {
        const std::size_t n = std::min(reading.reader.wanted(), stream.size() - reading.taken);
        reading.reader.feed(stream.subspan(reading.taken, n));
        reading.taken += n;
    }
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in({data, size});
    const std::size_t count = in.byte();
    const auto sizes = in.take(count);
    const auto stream = in.rest();

    Reading cut;
    std::size_t next = 0;
    while (cut.reader.state() == ProxyHeaderReader::State::reading && cut.taken < stream.size()) {
        const std::size_t wanted = cut.reader.wanted();
        FUZZ_CHECK(wanted > 0, "a reader still reading wants nothing");
        FUZZ_CHECK(cut.taken + wanted <= ProxyHeaderReader::longest, "wants %zu past %zu taken",
                   wanted, cut.taken);
        // One byte more than it wants is refused, and changes nothing here.
        if (cut.taken + wanted < stream.size()) {
            ProxyHeaderReader greedy = cut.reader;
            FUZZ_CHECK(greedy.feed(stream.subspan(cut.taken, wanted + 1)) ==
                           ProxyHeaderReader::State::refused,
                       "a read past the header was taken");
        }
        const std::uint8_t asked = sizes.empty() ? 0 : sizes[next++ % sizes.size()] % 33;
        const std::size_t n =
            std::min({asked == 0 ? wanted : std::size_t{asked}, wanted, stream.size() - cut.taken});
        cut.reader.feed(stream.subspan(cut.taken, n));
        cut.taken += n;
    }

    const ProxyHeaderReader::State state = cut.reader.state();
    FUZZ_CHECK((state == ProxyHeaderReader::State::reading) == (cut.reader.wanted() > 0),
               "state %d with %zu wanted", static_cast<int>(state), cut.reader.wanted());
    const Reading whole = read_whole(stream);
    FUZZ_CHECK(whole.reader.state() == state, "cut %d, whole %d", static_cast<int>(state),
               static_cast<int>(whole.reader.state()));
    FUZZ_CHECK(whole.reader.reason() == cut.reader.reason(), "cut: %s; whole: %s",
               cut.reader.reason().c_str(), whole.reader.reason().c_str());
    FUZZ_CHECK(whole.reader.source() == cut.reader.source(), "the visitors differ");
    FUZZ_CHECK(state != ProxyHeaderReader::State::refused || !cut.reader.reason().empty(),
               "refused for no reason");
    if (state != ProxyHeaderReader::State::done) {
        return 0;
    }

    // Taken: exactly the header its length field gives, and no more.
    FUZZ_CHECK(cut.taken >= ProxyHeaderReader::fixed_part, "done after %zu bytes", cut.taken);
    FUZZ_CHECK(std::memcmp(stream.data(), signature, sizeof signature) == 0, "no signature");
    const std::size_t length = static_cast<std::size_t>(stream[14]) << 8 | stream[15];
    FUZZ_CHECK(cut.taken == ProxyHeaderReader::fixed_part + length, "took %zu of a %zu header",
               cut.taken, ProxyHeaderReader::fixed_part + length);
    FUZZ_CHECK(cut.taken <= ProxyHeaderReader::longest, "took %zu", cut.taken);
    const std::uint8_t command = stream[12];
    FUZZ_CHECK(command == 0x20 || command == 0x21, "command %02x taken", command);
    const auto& source = cut.reader.source();
    if (command == 0x20) {
        FUZZ_CHECK(!source.has_value(), "a LOCAL header named a visitor");
        return 0;
    }
    FUZZ_CHECK(source.has_value(), "a PROXY header named no visitor");
    const bool v6 = stream[13] == 0x21;
    FUZZ_CHECK(v6 || stream[13] == 0x11, "family %02x taken", stream[13]);
    FUZZ_CHECK(source->v6 == v6, "the visitor's family is not the header's");
    const std::size_t address_size = v6 ? 16 : 4;
    FUZZ_CHECK(std::memcmp(source->bytes.data(), stream.data() + 16, address_size) == 0,
               "the visitor's address is not the header's");
    const std::size_t port_at = 16 + 2 * address_size;
    FUZZ_CHECK(source->port == (stream[port_at] << 8 | stream[port_at + 1]),
               "the visitor's port is not the header's");
    return 0;
}
