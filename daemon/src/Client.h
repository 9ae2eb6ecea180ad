// What the daemon knows of one connected client apart from its connection: its number (the key
// of its claims) and the events it asked for.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace tactord {

class ClientState {
  public:
    explicit ClientState(uint64_t id) : m_id(id) {}
    uint64_t Id() const { return m_id; }

    // Adds or removes event kinds, for the devices named (empty: every device). Subscribing
    // with devices replaces the device filter; unsubscribing leaves it.
    void Subscribe(const std::set<std::string>& kinds, const std::set<std::string>& devices) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_kinds.insert(kinds.begin(), kinds.end());
        m_devices = devices;
    }
    void Unsubscribe(const std::set<std::string>& kinds) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const std::string& kind : kinds)
            m_kinds.erase(kind);
    }
    // Whether an event of kind about device ("" for none) goes to this client.
    bool Wants(const std::string& kind, const std::string& device) const {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_kinds.count(kind))
            return false;
        return device.empty() || m_devices.empty() || m_devices.count(device);
    }
    // Whether kind goes to this client for some device; *devices receives the devices it goes
    // to (empty: every device).
    bool WantsKind(const std::string& kind, std::set<std::string>* devices) const {
        std::lock_guard<std::mutex> hold(m_lock);
        *devices = m_devices;
        return m_kinds.count(kind) != 0;
    }
    std::set<std::string> Kinds() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_kinds;
    }

  private:
    const uint64_t m_id;
    mutable std::mutex m_lock;
    std::set<std::string> m_kinds;    // m_lock
    std::set<std::string> m_devices;  // m_lock
};

}  // namespace tactord
