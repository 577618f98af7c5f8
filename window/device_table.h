#pragma once
// A table from display name to audio device, in the order the devices were
// listed. Built whole and then published; never changed once published.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorrelin {

template <typename Device>
class DeviceTable {
public:
    using Entry = std::pair<std::string, std::shared_ptr<Device>>;

    // A name already present keeps its place and takes the later device.
    void put(std::string name, std::shared_ptr<Device> device) {
        for (Entry& entry : entries_) {
            if (entry.first == name) {
                entry.second = std::move(device);
                return;
            }
        }
        entries_.emplace_back(std::move(name), std::move(device));
    }

    // The device listed under `name` (compared exactly), or none.
    std::shared_ptr<Device> find(std::string_view name) const {
        for (const Entry& entry : entries_)
            if (entry.first == name) return entry.second;
        return nullptr;
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace vorrelin
