// What the daemon knows of one connected client apart from its connection: its number (the key
// of its claims) and the events it asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "Events.h"

namespace tactord {

// How many clients (WebSocket and MQTT alike) are subscribed to each kind of event, so that a
// device thread builds no event that nobody would receive: a reply event is built on the
// device's thread, between its packets.
class Subscribers {
  public:
    static bool Any(const std::string& kind) {
        int index = Index(kind);
        return index < 0 || Counts()[index].load(std::memory_order_relaxed) > 0;
    }
    static void Add(const std::string& kind, int delta) {
        int index = Index(kind);
        if (index >= 0)
            Counts()[index].fetch_add(delta, std::memory_order_relaxed);
    }

  private:
    static constexpr int kKinds = int(std::size(kEventKinds));
    static int Index(const std::string& kind) {
        for (int i = 0; i < kKinds; ++i)
            if (kind == kEventKinds[i])
                return i;
        return -1;
    }
    static std::atomic<int>* Counts() {
        static std::atomic<int> counts[kKinds] = {};
        return counts;
    }
};

class ClientState {
  public:
    explicit ClientState(uint64_t id) : m_id(id) {}
    ~ClientState() {
        for (const std::string& kind : m_kinds)
            Subscribers::Add(kind, -1);
    }
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;
    uint64_t Id() const { return m_id; }

    // Adds or removes event kinds, for the devices named (empty: every device). Subscribing
    // with devices replaces the device filter; unsubscribing leaves it.
    void Subscribe(const std::set<std::string>& kinds, const std::set<std::string>& devices) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const std::string& kind : kinds)
            if (m_kinds.insert(kind).second)
                Subscribers::Add(kind, 1);
        m_devices = devices;
    }
    void Unsubscribe(const std::set<std::string>& kinds) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const std::string& kind : kinds)
            if (m_kinds.erase(kind))
                Subscribers::Add(kind, -1);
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
