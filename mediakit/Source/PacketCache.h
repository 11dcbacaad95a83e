#pragma once
// Writer-side merging of packets into lists, so that readers send several packets with one gathered
// write. A list is flushed (handed to the ring, immutable from then on) when:
//   - a key packet arrives (it always starts a list, so the GOP cache and skipping readers can start
//     at a list boundary);
//   - the packets of the list span the merge window, in packet timestamps (0: every packet is
//     flushed on its own, the lowest latency);
//   - the timestamps go backwards (a new publisher, a seek);
//   - the list holds max_packets packets;
//   - flush() is called (end of stream).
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

    // stamp: the packet's timestamp in ms.
    void inputPacket(uint64_t stamp, PacketPtr packet, bool key_pos) {
        if (_list && (key_pos || stamp < _first_stamp)) {
            flush();
        }
        if (!_list) {
            _list = std::make_shared<PacketList>();
            _list->reserve(_merge_ms ? 16 : 1);
            _first_stamp = stamp;
            _key_pos = key_pos;
        }
        _list->emplace_back(std::move(packet));
        if (_merge_ms == 0 || stamp - _first_stamp >= _merge_ms || _list->size() >= _max_packets) {
            flush();
        }
    }

    void flush() {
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
    uint64_t _first_stamp = 0;
    bool _key_pos = false;
};

} // namespace mediakit
