// The exports that attach the database, load, save, compare and delete stored Hapsets.
#include <cstring>

#include "ClientCall.h"
#include "HapsetDatabase.h"
#include "HapsetJson.h"
#include "LogLine.h"
#include "ManagerState.h"

namespace {

using ClientGuard = std::lock_guard<std::mutex>;

// Checks run in a fixed order: a Hapset with non-finite data answers HAPSET_NOT_FINITE even when
// no database is attached, and only a connected database gets as far as Store. Store's nonzero
// answer is turned into lastError from the database's own error field.
int32_t store(HapsetManagerState* state, const char* name, const Hapset& hapset) {
    if (!HasOnlyFiniteData(hapset)) {
        SetLastError(state, HAPSET_NOT_FINITE);
        return -1;
    }
    const std::string document = HapsetToJson(hapset);
    if (!DatabaseConnected(state)) {
        SetLastError(state, HAPSET_NO_DATABASE);
        return -1;
    }
    // The segment count is stored in its own column beside the JSON document, and the Hapset's id
    // goes along as the row key.
    const int32_t segments = static_cast<int32_t>(hapset.segments.size());
    if (Store(*state->database, name, segments, document, hapset.id) != 0) {
        SetLastError(state, state->database->error);
        return -1;
    }
    return 0;
}

// Compares given with the copy stored under its identifier in the attached database: 1 equal,
// 0 different; when nothing readable is stored under it, 0 if the name is stored, else -1.
int32_t compareWithStored(HapsetManagerState* state, const Hapset& given, const char* name) {
    // The lookup goes by the Hapset's id, not by name; the name is consulted only when nothing
    // readable is stored under that id.
    std::unique_ptr<Hapset> stored = FetchStored(*state->database, given.id);
    if (!stored) {
        return ContainsName(*state->database, name) ? 0 : -1;
    }
    return HapsetsEqual(*stored, given) ? 1 : 0;
}

// Keeps a null file name out of the "%s" format of the detail line.
const char* printable(const char* text) {
    return text ? text : "(null)";
}

// Tells on the kit's output why a load read less than every row. The lines on a file that
// cannot be read are detail lines: a client learns the reason from TM_GetHapsetLoadOutcome.
void reportRead(const std::string& path, const StoredHapsets& read) {
    // TooLarge returns early, so its line is never followed by a skipped-rows line; every other
    // outcome falls through to the skipped count, e.g. skipped 2 of rows 10 prints "skipped 2 of
    // 10 rows".
    switch (read.outcome) {
        case StoredRowsOutcome::Read:
            break;
        case StoredRowsOutcome::NotADatabase:
            DetailLine("[HapsetManager] %s is not an SQLite database", path.c_str());
            break;
        case StoredRowsOutcome::NoTable:
            DetailLine("[HapsetManager] %s has no Hapset table", path.c_str());
            break;
        case StoredRowsOutcome::Failed:
            DetailLine("[HapsetManager] Reading %s stopped: %s", path.c_str(),
                       read.message.c_str());
            break;
        case StoredRowsOutcome::TooLarge:
            // Unlike the three cases above, this one is written with LogLine rather than
            // DetailLine.
            LogLine("[HapsetManager] %s holds more than %d rows or %d bytes of documents; nothing "
                    "was loaded",
                    path.c_str(), HAPSET_MAX_LOAD_ROWS, HAPSET_MAX_LOAD_BYTES);
            return;
    }
    if (read.skipped > 0) {
        LogLine("[HapsetManager] Loading %s skipped %d of %lld rows", path.c_str(), read.skipped,
                static_cast<long long>(read.rows));
    }
}

// The code TM_GetHapsetLoadOutcome answers for a read.
int32_t outcomeCode(StoredRowsOutcome outcome) {
    switch (outcome) {
        case StoredRowsOutcome::Read:
            return HAPSET_OK;
        case StoredRowsOutcome::NotADatabase:
            return HAPSET_NOT_A_DATABASE;
        case StoredRowsOutcome::NoTable:
            return HAPSET_NO_HAPSET_TABLE;
        case StoredRowsOutcome::Failed:
            return HAPSET_DB_FAILED;
        case StoredRowsOutcome::TooLarge:
            return HAPSET_LOAD_TOO_LARGE;
    }
    // Reached only for a value outside the listed enumerators.
    return HAPSET_DB_FAILED;
}

// Appends each Hapset read that equals none loaded before it, those appended earlier in the
// same pass included; answers how many.
int32_t appendUnloaded(HapsetManagerState* state, StoredHapsets& read) {
    // The index starts with what is already loaded. Read Hapsets are moved out of read.hapsets, so
    // the added entries are left empty there. Example: loaded {A} and read {A, B, B} appends one B
    // and answers 1.
    auto& loaded = Loaded(state);
    HapsetIndex index;
    for (const auto& hapset : loaded) {
        index.add(*hapset);
    }
    int32_t added = 0;
    for (auto& hapset : read.hapsets) {
        if (!index.containsEqual(*hapset)) {
            index.add(*hapset);
            loaded.push_back(std::move(hapset));
            ++added;
        }
    }
    return added;
}

}  // namespace

int32_t TM_CreateHapsetDatabase(const char* fileName) {
    // The >= leaves room for the terminator within kPathSize.
    if (!fileName || fileName[0] == '\0' || strlen(fileName) >= TMHapsetDatabase::kPathSize) {
        return -1;
    }
    sqlite3* connection = nullptr;
    int result =
        sqlite3_open_v2(fileName, &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_exec(connection,
                              "CREATE TABLE IF NOT EXISTS Hapset(uuid TEXT, name TEXT, "
                              "segmentCount INTEGER, hapsetdata TEXT);",
                              nullptr, nullptr, nullptr);
    }
    // Closed on every path, because sqlite3_open_v2 can hand back a connection even when opening
    // fails; closing a null handle does nothing. Because of IF NOT EXISTS, an existing table still
    // gives 0.
    sqlite3_close(connection);
    return result == SQLITE_OK ? 0 : -1;
}

int32_t TM_AddHapsetDocumentToDatabase(const char* fileName, const char* document) {
    // A document that does not parse answers -1 before any file is opened. What is stored is
    // HapsetToJson of the parsed Hapset, not the caller's text.
    Hapset hapset("default");
    if (!HapsetFromJsonText(hapset, document)) {
        return -1;
    }
    HapsetDatabase database;
    int32_t result = Open(database, fileName);
    if (result == 0) {
        result = Store(database, hapset.name, static_cast<int32_t>(hapset.segments.size()),
                       HapsetToJson(hapset), hapset.id);
    }
    // Close runs even when Open failed.
    Close(database);
    return result;
}

int32_t TM_LoadHapsetDatabase(HapsetManagerState* state, const char* fileName) {
    std::string path;
    {
        // The first phase, under the client call, only attaches the database and copies its path.
        InitialisedClientCall call(state);
        if (!call.ready()) {
            return -1;
        }
        AttachDatabase(state, fileName);
        if (!DatabaseConnected(state)) {
            DetailLine("[HapsetManager] Cannot open the database file %s", printable(fileName));
            // Called only so that state->loaded exists before its fields are written.
            Loaded(state);
            state->loaded->lastLoadSkipped = 0;
            state->loaded->lastLoadOutcome = HAPSET_OPEN_FAILED;
            SetLastError(state, HAPSET_OPEN_FAILED);
            return -1;
        }
        // The copied path lets the unlocked read below avoid touching state->database.
        path = state->database->path;
    }
    // The rows are read without the client lock, so other clients are served meanwhile; the
    // comparison with what is loaded happens under it, as one step.
    StoredHapsets read = ReadStoredHapsets(path.c_str());
    reportRead(path, read);
    // The second phase records the outcome and appends under the lock. Failed, NotADatabase and
    // NoTable reads still pass whatever rows they produced to appendUnloaded.
    ClientGuard client(ClientLock());
    Loaded(state);
    state->loaded->lastLoadSkipped = read.skipped;
    state->loaded->lastLoadOutcome = outcomeCode(read.outcome);
    if (read.outcome == StoredRowsOutcome::TooLarge) {
        SetLastError(state, HAPSET_LOAD_TOO_LARGE);
        return -1;
    }
    const int32_t added = appendUnloaded(state, read);
    // Zero added counts as failure, including a file whose rows were all loaded already.
    if (added == 0) {
        SetLastError(state, HAPSET_NOTHING_LOADED);
        return -1;
    }
    return added;
}

int32_t TM_GetHapsetLoadSkipped(HapsetManagerState* state) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    // Before any load has created state->loaded, this answers 0 skipped, and the outcome getter
    // below answers HAPSET_OK.
    return state->loaded ? state->loaded->lastLoadSkipped : 0;
}

int32_t TM_GetHapsetLoadOutcome(HapsetManagerState* state) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    return state->loaded ? state->loaded->lastLoadOutcome : HAPSET_OK;
}

int32_t TM_SetDatabaseDetailLines(int32_t on) {
    // Only 0 and 1 are accepted. No state or lock is involved, so the setting is shared by every
    // manager.
    if (on != 0 && on != 1) {
        return -1;
    }
    SetDetailLines(on == 1);
    return 0;
}

int32_t TM_IsDatabaseLoaded(HapsetManagerState* state) {
    InitialisedClientCall call(state);
    if (!call.ready()) {
        return -1;
    }
    // -1 covers both an uninitialised manager and an unattached database; there is no 0 answer.
    return DatabaseConnected(state) ? 1 : -1;
}

int32_t TM_UnloadHapsets(HapsetManagerState* state) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    // The loaded Hapsets are cleared before the close is tried, so a failed close still leaves
    // nothing loaded.
    Loaded(state).clear();
    if (DatabaseConnected(state) && !Close(*state->database)) {
        SetLastError(state, HAPSET_CLOSE_FAILED);
        return -1;
    }
    return 0;
}

int32_t TM_SaveHapset(HapsetManagerState* state, int32_t, const char* name, const char* id) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    // The unnamed int argument is ignored. The name passed on to store is the caller's name, not
    // the Hapset's own.
    const Hapset* hapset = FindLoadedById(state, id, true);
    if (!hapset) {
        SetLastError(state, HAPSET_NOT_LOADED);
        return -1;
    }
    return store(state, name, *hapset);
}

int32_t TM_SaveNonLoadedHapset(HapsetManagerState* state, int32_t, const char* name,
                               const int32_t* header, const int32_t* segments,
                               const int32_t* actionHeaders, const double* data,
                               const int32_t* locations) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    auto hapset = std::make_unique<Hapset>(
        HapsetFromArrays(name, HapsetArrays{header, segments, actionHeaders, data, locations}));
    if (!HasOnlyFiniteData(*hapset)) {
        SetLastError(state, HAPSET_NOT_FINITE);
        return -1;
    }
    // Saving under a name that is already loaded replaces that Hapset while keeping its id: its
    // stored row is deleted, its loaded copy is unloaded, and the new Hapset takes the id. The id
    // is copied first because previous points into the loaded list that UnloadFirstWithId changes.
    if (const Hapset* previous = FindLoadedByName(state, hapset->name)) {
        const std::string keptId = previous->id;
        if (state->database) {
            DeleteStored(*state->database, keptId.c_str());
        }
        UnloadFirstWithId(state, keptId.c_str());
        hapset->setId(keptId.c_str());
    }
    const int32_t result = store(state, name, *hapset);
    // The Hapset joins the loaded list whatever store answered; result carries store's outcome.
    Loaded(state).push_back(std::move(hapset));
    return result;
}

int32_t TM_IsInDatabase(HapsetManagerState* state, const char* fileName, const char* name,
                        const char* id, const int32_t* header, const int32_t* segments,
                        const int32_t* actionHeaders, const double* data,
                        const int32_t* locations) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    Hapset given =
        HapsetFromArrays(name, HapsetArrays{header, segments, actionHeaders, data, locations});
    given.setId(id);
    std::string remembered;
    // A database on another path, or any database when fileName is null, is detached and
    // remembered so that it can be re-attached after the comparison. When no database was
    // connected beforehand, the fileName database stays attached afterwards.
    if (DatabaseConnected(state) && (!fileName || strcmp(state->database->path, fileName) != 0)) {
        remembered = state->database->path;
        DetachDatabase(state);
    }
    AttachDatabase(state, fileName);
    const int32_t answer = compareWithStored(state, given, name);
    if (!remembered.empty()) {
        DetachDatabase(state);
        AttachDatabase(state, remembered.c_str());
    }
    return answer;
}

int32_t TM_DeleteHapsetFromDatabase(HapsetManagerState* state, int32_t, const char* id) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    // Without a connection nothing can be deleted and nothing is claimed; a statement that
    // ran and failed (a read-only or locked file) must not pass for a deletion.
    if (DatabaseConnected(state) && DeleteStored(*state->database, id) != 0) {
        SetLastError(state, state->database->error);
        return -1;
    }
    return 0;
}
