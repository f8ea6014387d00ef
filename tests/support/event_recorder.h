// Keeps what the program did to a machine, for a test to read back. Port
// accesses are kept only for the ports asked for; everything else always.
#pragma once

#include "virtual_pc/bus_observer.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace testing_pc {

struct RecordedEvent {
    vpc::Nanos at;
    vpc::Event::Kind kind;
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    std::string bytes;
};

class EventRecorder final : public vpc::BusObserver {
  public:
    void trace_ports(std::set<std::uint16_t> ports) { traced_ports_ = std::move(ports); }

    void seen(const vpc::Event& e) override {
        const bool port =
            e.kind == vpc::Event::Kind::port_read || e.kind == vpc::Event::Kind::port_write;
        if (port && !traced_ports_.contains(e.address)) {
            return;
        }
        events_.push_back({e.at, e.kind, e.address, e.value, {e.bytes.begin(), e.bytes.end()}});
    }

    const std::vector<RecordedEvent>& events() const { return events_; }
    void clear() { events_.clear(); }

  private:
    std::set<std::uint16_t> traced_ports_;
    std::vector<RecordedEvent> events_;
};

} // namespace testing_pc
