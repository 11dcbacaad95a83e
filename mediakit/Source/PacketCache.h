#pragma once
// Writer-side merging of packets into lists, so that readers send several packets with one gathered
// write. A list is flushed (handed to the ring, immutable from then on) when:
//   - a key packet arrives (it always starts a list, so the GOP cache and skipping readers can start
//     at a list boundary);
//   - the packets of the list span the merge window, in packet timestamps (0: every packet is
//     flushed on its own, the lowest latency);
//   - the timestamps jump back by more than kStampJumpBackMS (a new publisher, a seek); audio a
//     little behind video, as streams interleave them, stays in the list;
//   - the list holds max_packets packets;
//   - flush() is called (end of stream, or the owner's wall-clock bound on the window).
//
// A list that reached the window or its size is not flushed in the middle of the writer's work:
// inputPacket() returns true and the owner calls flushDue() once the writer's current task is done,
// so everything the writer produced at one moment leaves in the same list. Splitting such a burst
// would make readers send more often than without any window.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace mediakit {

template <typename Packet> class PacketCache {
public:
    using PacketPtr = std::shared_ptr<Packet>;
    using PacketList = std::vector<PacketPtr>;
    using ListPtr = std::shared_ptr<const PacketList>;
    // key_pos: the list starts with a key packet.
    using OnFlush = std::function<void(ListPtr list, bool key_pos)>;

    PacketCache(uint32_t merge_ms, OnFlush on_flush, size_t max_packets = 256)
        : _merge_ms(merge_ms), _max_packets(max_packets ? max_packets : 1), _on_flush(std::move(on_flush)) {}

    static constexpr uint64_t kStampJumpBackMS = 1000;

    // stamp: the packet's timestamp in ms. True when the list is due: call flushDue() after the
    // writer's current task (window 0 flushes every packet here and never returns true).
    bool inputPacket(uint64_t stamp, PacketPtr packet, bool key_pos) {
        if (_list && (key_pos || stamp + kStampJumpBackMS < _min_stamp)) {
            flush();
        }
        if (!_list) {
            _list = std::make_shared<PacketList>();
            _list->reserve(_merge_ms ? 16 : 1);
            _min_stamp = _max_stamp = stamp;
            _key_pos = key_pos;
        }
        _min_stamp = std::min(_min_stamp, stamp);
        _max_stamp = std::max(_max_stamp, stamp);
        _list->emplace_back(std::move(packet));
        if (_merge_ms == 0) {
            flush();
            return false;
        }
        if (_max_stamp - _min_stamp >= _merge_ms || _list->size() >= _max_packets) {
            _due = true;
        }
        return _due;
    }

    // Flushes the list if inputPacket() said it is due.
    void flushDue() {
        if (_due) {
            flush();
        }
    }

    void flush() {
        _due = false;
        if (!_list) {
            return;
        }
        ListPtr list = std::move(_list);
        _list = nullptr;
        if (_on_flush) {
            _on_flush(std::move(list), _key_pos);
        }
    }

    void setMergeMS(uint32_t merge_ms) { _merge_ms = merge_ms; }
    size_t pendingPackets() const { return _list ? _list->size() : 0; }

private:
    uint32_t _merge_ms;
    size_t _max_packets;
    OnFlush _on_flush;
    std::shared_ptr<PacketList> _list;
    uint64_t _min_stamp = 0;
    uint64_t _max_stamp = 0;
    bool _key_pos = false;
    bool _due = false;
};

} // namespace mediakit
