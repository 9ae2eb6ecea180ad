// A Hapset database file as vibroctl reads and changes it, through the Hapset manager's exports
// with a manager state of vibroctl's own (the device library keeps its own for plays).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "HapsetFile.h"
#include "HapsetManager.h"

namespace vibroctl {

// Action types of the Hapset format.
enum HapsetActionType { kPulseAction = 0, kGainAction = 1, kFreqAction = 2, kRampAction = 3 };
constexpr int kGainRampKind = 32;

struct HapsetAction {
    int start = 0;  // in time-factor units
    int type = 0;
    std::vector<double> data;
    std::vector<int> locations;
};

// One stored Hapset, as its JSON document holds it.
struct HapsetModel {
    std::string name;
    std::string id;
    int timeFactor = 0;
    std::vector<HapsetAction> actions;
    std::vector<std::pair<int, int>> segments;  // first and last tactor
    int durationMs = -1;                        // as the kit computes it; -1 without actions
    std::string document;                       // the stored JSON text, formatted
};

// One action in plain words, with its start in milliseconds: "at 150 ms: pulse tactors 1, 2
// for 120 ms".
std::string DescribeHapsetAction(const HapsetAction& action, int timeFactor);
// How many Actions a play of the Hapset makes: one per action and location.
size_t PlayedActionCount(const HapsetModel& hapset);

class HapsetStore {
  public:
    // Opens path (which must exist) and reads every Hapset stored in it. Throws Failure with
    // the kit's reason when the file is not a Hapset database or cannot be read to its end.
    explicit HapsetStore(const std::string& path);
    ~HapsetStore();
    HapsetStore(const HapsetStore&) = delete;
    HapsetStore& operator=(const HapsetStore&) = delete;

    const std::vector<HapsetModel>& Hapsets() const { return m_hapsets; }
    // Stored rows whose document could not be read (the kit's lines say which and why).
    int Skipped() const { return m_skipped; }
    // The Hapset with this name (or, failing that, this identifier). Throws Failure naming the
    // Hapsets stored when there is none.
    const HapsetModel& Find(const std::string& nameOrId) const;
    // Removes every stored row of the identifier.
    void Delete(const std::string& id);
    // Stores a Hapset document as it is, under its own identifier. Throws Failure.
    void AddDocument(const std::string& text);
    // Stores a Hapset read from a document that has no identifier, under a fresh one.
    void AddWithNewId(const HapsetFile& hapset);

    // Makes an empty database file; an existing database keeps its rows. Throws Failure.
    static void Create(const std::string& path);

  private:
    void Read();
    // Shuts the store's Hapset manager down and frees its state.
    void Release();

    std::string m_path;
    HapsetManagerState m_state{};
    std::vector<HapsetModel> m_hapsets;
    int m_skipped = 0;
};

}  // namespace vibroctl
