/*
 * Keeps a Hapset table in an SQLite file. The connection held in the manager state stores, fetches
 * and deletes single rows, and a separate read-only pass loads every row. Execute prepares a
 * statement, binds values in order from ?1, collects each row as optional text, and records on the
 * database whether the call ended cleanly; Store, FetchStored and DeleteStored are built on it.
 * ReadStoredHapsets and ContainsName step through all rows themselves, parse the fourth column as
 * JSON into one reused scratch Hapset, and stop once the row or byte bounds are passed. Rows that
 * a load keeps are gathered in StagedRows and turned into Hapsets a batch at a time.
 */
#include "HapsetDatabase.h"

#include <cstring>

#include "HapsetJson.h"
#include "LogLine.h"

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Store binds the values in this order: identifier, name, segment count, document.
const char kInsert[] = "INSERT INTO Hapset VALUES(?1,?2,?3,?4);";
const char kSelectOne[] = "SELECT hapsetdata FROM Hapset WHERE uuid=?1";
const char kDeleteOne[] = "DELETE FROM Hapset WHERE uuid=?1";
// Rows are read by position: column 0 is the identifier and column 3 is the document.
const char kSelectAll[] = "SELECT * FROM Hapset";

const char* text(const char* value) {
    return value ? value : "";
}

int bindOne(sqlite3_stmt* statement, int index, const DatabaseValue& value) {
    if (const int32_t* number = std::get_if<int32_t>(&value)) {
        return sqlite3_bind_int(statement, index, *number);
    }
    const std::string& text = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the temporary strings callers build may
    // be destroyed before the statement runs.
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
}

bool bindAll(sqlite3_stmt* statement, const std::vector<DatabaseValue>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        // SQLite parameters count from 1, so values[0] fills ?1.
        if (bindOne(statement, static_cast<int>(i + 1), values[i]) != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

DatabaseRow readRow(sqlite3_stmt* statement) {
    DatabaseRow row;
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
        const unsigned char* value = sqlite3_column_text(statement, c);
        if (value) {
            // The length comes from sqlite3_column_bytes, called after the text conversion, so it
            // is the length of the text form, including any embedded zero bytes. Integer columns
            // arrive here as text too.
            row.emplace_back(std::string(reinterpret_cast<const char*>(value),
                                         sqlite3_column_bytes(statement, c)));
        } else {
            // Keeps a SQL NULL distinct from an empty string.
            row.emplace_back(std::nullopt);
        }
    }
    return row;
}

// Reads the document column (the fourth) of the statement's current row into scratch; answers
// NULL, or the reason it cannot be read.
const char* readRowInto(sqlite3_stmt* statement, Hapset& scratch) {
    if (sqlite3_column_count(statement) < 4) {
        return "the row has fewer than four columns";
    }
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    if (!text) {
        return "the document is NULL";
    }
    // JsonPtr frees the parse tree on every return path.
    JsonPtr document(cJSON_Parse(text));
    if (!document) {
        return "the document is not JSON";
    }
    // Answers NULL when ReadHapsetJsonInto filled scratch, otherwise its reason. The same scratch
    // Hapset is reused for every row.
    return ReadHapsetJsonInto(scratch, document.get());
}

// Rows read but not yet kept. The Hapsets a load keeps are made a batch at a time rather than
// one after each document: made between one row's tree and the next, their long-lived blocks
// land among the trees' short-lived ones, and every tree after them is then pieced together
// from scattered free blocks. A batch's copies go out together, each an exact copy with no
// spare room, while the staging arrays keep their size from batch to batch.
class StagedRows {
  public:
    static constexpr size_t kBatch = 256;

    bool full() const { return m_rows.size() >= kBatch; }

    void add(const Hapset& scratch) {
        // The offsets are the staged arrays' current sizes. With 10 actions already staged, a row
        // of 3 actions gets actionsAt 10 and actionCount 3.
        m_rows.push_back(Row{scratch.timeFactor, {}, {}, m_staged.actions.size(),
                             scratch.actions.size(), m_staged.dataValues.size(),
                             scratch.dataValues.size(), m_staged.locationValues.size(),
                             scratch.locationValues.size(), m_staged.segments.size(),
                             scratch.segments.size()});
        // The fixed-size arrays are copied whole, including any bytes after the terminator.
        memcpy(m_rows.back().id, scratch.id, sizeof scratch.id);
        memcpy(m_rows.back().name, scratch.name, sizeof scratch.name);
        append(m_staged.actions, scratch.actions);
        append(m_staged.dataValues, scratch.dataValues);
        append(m_staged.locationValues, scratch.locationValues);
        append(m_staged.segments, scratch.segments);
    }

    void keepInto(std::vector<std::unique_ptr<Hapset>>& kept) {
        for (const Row& row : m_rows) {
            auto hapset = std::make_unique<Hapset>("");
            hapset->timeFactor = row.timeFactor;
            memcpy(hapset->id, row.id, sizeof row.id);
            memcpy(hapset->name, row.name, sizeof row.name);
            // An action's offsets count from its own Hapset's first value, so they carry over.
            copyRange(hapset->actions, m_staged.actions, row.actionsAt, row.actionCount);
            copyRange(hapset->dataValues, m_staged.dataValues, row.dataAt, row.dataCount);
            copyRange(hapset->locationValues, m_staged.locationValues, row.locationsAt,
                      row.locationCount);
            copyRange(hapset->segments, m_staged.segments, row.segmentsAt, row.segmentCount);
            kept.push_back(std::move(hapset));
        }
        // clear keeps each vector's capacity, so later batches reuse the same staging memory.
        clear();
    }

    void clear() {
        m_rows.clear();
        m_staged.actions.clear();
        m_staged.dataValues.clear();
        m_staged.locationValues.clear();
        m_staged.segments.clear();
    }

  private:
    struct Row {
        int32_t timeFactor;
        char id[Hapset::kIdSize];
        char name[Hapset::kNameSize];
        size_t actionsAt, actionCount, dataAt, dataCount, locationsAt, locationCount, segmentsAt,
            segmentCount;
    };

    template <typename T>
    static void append(std::vector<T>& to, const std::vector<T>& from) {
        to.insert(to.end(), from.begin(), from.end());
    }
    template <typename T>
    static void copyRange(std::vector<T>& to, const std::vector<T>& from, size_t at,
                          size_t count) {
        to.assign(from.begin() + static_cast<ptrdiff_t>(at),
                  from.begin() + static_cast<ptrdiff_t>(at + count));
    }

    std::vector<Row> m_rows;
    Hapset m_staged{""};
};

// Whether a load that has read rows rows holding bytes bytes of documents went past its bounds.
bool pastLoadBounds(int64_t rows, int64_t bytes) {
    // The test is strictly greater, so a load of exactly the maximum rows or bytes is within
    // bounds.
    return rows > HAPSET_MAX_LOAD_ROWS || bytes > HAPSET_MAX_LOAD_BYTES;
}

StoredRowsOutcome outcomeOfPrepare(sqlite3* connection) {
    // Called only after opening or preparing has failed. A missing table gets its own outcome by
    // matching SQLite's message text.
    if (sqlite3_errcode(connection) == SQLITE_NOTADB) {
        return StoredRowsOutcome::NotADatabase;
    }
    if (strstr(sqlite3_errmsg(connection), "no such table")) {
        return StoredRowsOutcome::NoTable;
    }
    return StoredRowsOutcome::Failed;
}

const char* identifierOfRow(sqlite3_stmt* statement) {
    const unsigned char* id = sqlite3_column_text(statement, 0);
    // A missing identifier is logged as the word NULL.
    return id ? reinterpret_cast<const char*>(id) : "NULL";
}

}  // namespace

int32_t Open(HapsetDatabase& database, const char* fileName) {
    // A NULL or empty name fails without touching the open connection or the error field.
    if (!fileName || fileName[0] == '\0') {
        return -1;
    }
    // The open connection is closed before the length check, so an overlong name leaves the
    // database closed.
    if (database.connection) {
        Close(database);
    }
    if (strlen(fileName) >= HapsetDatabase::kPathSize) {
        database.error = HAPSET_DB_FAILED;
        return -1;
    }
    // The length check above guarantees the path and its terminator fit.
    strcpy(database.path, fileName);
    sqlite3* connection = nullptr;
    // Without SQLITE_OPEN_CREATE the file must already exist. SQLite can return a handle even when
    // opening fails, so it is closed here.
    if (sqlite3_open_v2(fileName, &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(connection);
        database.error = HAPSET_DB_FAILED;
        return -1;
    }
    database.connection = connection;
    return 0;
}

bool Close(HapsetDatabase& database) {
    if (!database.connection) {
        return true;
    }
    // sqlite3_close fails with busy while statements on the connection are still unfinalized.
    const bool closed = sqlite3_close(database.connection) == SQLITE_OK;
    if (!closed) {
        // Still release it once whatever keeps it busy is done.
        sqlite3_close_v2(database.connection);
        database.error = HAPSET_DB_FAILED;
    }
    // The connection is dropped whether or not the close succeeded, so a later Open starts fresh.
    database.connection = nullptr;
    database.path[0] = '\0';
    return closed;
}

std::vector<DatabaseRow> Execute(HapsetDatabase& database, const char* statementText,
                                 const std::vector<DatabaseValue>& values) {
    std::vector<DatabaseRow> rows;
    sqlite3_stmt* statement = nullptr;
    if (!database.connection || sqlite3_prepare_v2(database.connection, statementText, -1,
                                                   &statement, nullptr) != SQLITE_OK) {
        database.error = HAPSET_DB_FAILED;
        return rows;
    }
    const bool bound = bindAll(statement, values);
    // A failed bind skips stepping entirely, so no rows are returned.
    while (bound && sqlite3_step(statement) == SQLITE_ROW) {
        rows.push_back(readRow(statement));
    }
    sqlite3_finalize(statement);
    // SQLite reports "not an error" when its last call succeeded. Any other message marks the call
    // failed, even if some rows were read.
    const bool clean = bound && strcmp(sqlite3_errmsg(database.connection), "not an error") == 0;
    database.error = clean ? HAPSET_DB_DONE : HAPSET_DB_FAILED;
    return rows;
}

int32_t Store(HapsetDatabase& database, const char* name, int32_t segmentCount,
              const std::string& document, const char* id) {
    // The identifier is cut to 36 characters, and a NULL name is stored as empty text.
    Execute(database, kInsert,
            {IdentifierText(id), std::string(text(name)), segmentCount, document});
    return database.error == HAPSET_DB_FAILED ? -1 : 0;
}

std::unique_ptr<Hapset> FetchStored(HapsetDatabase& database, const char* id) {
    // Tries each matching row in order and answers the first that parses. Answers NULL when none
    // parse or the query fails.
    for (const DatabaseRow& row : Execute(database, kSelectOne, {IdentifierText(id)})) {
        auto hapset = std::make_unique<Hapset>("default");
        if (!row.empty() && row[0] && HapsetFromJsonText(*hapset, row[0]->c_str())) {
            return hapset;
        }
    }
    return nullptr;
}

int32_t DeleteStored(HapsetDatabase& database, const char* id) {
    Execute(database, kDeleteOne, {IdentifierText(id)});
    // A delete that matches no row is not an SQLite error, so it answers 0.
    return database.error == HAPSET_DB_FAILED ? -1 : 0;
}

StoredHapsets ReadStoredHapsets(const char* fileName) {
    StoredHapsets read;
    sqlite3* connection = nullptr;
    sqlite3_stmt* statement = nullptr;
    // Opens its own read-only connection, separate from any attached database.
    if (sqlite3_open_v2(fileName, &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(connection, kSelectAll, -1, &statement, nullptr) != SQLITE_OK) {
        read.outcome = outcomeOfPrepare(connection);
        read.message = sqlite3_errmsg(connection);
        sqlite3_close(connection);
        return read;
    }
    Hapset scratch("default");
    StagedRows staged;
    int64_t& rows = read.rows;
    int64_t bytes = 0;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        ++rows;
        // Bytes are counted before parsing, so an oversized document is rejected without being
        // parsed. Skipped rows count toward both bounds.
        bytes += sqlite3_column_count(statement) >= 4 ? sqlite3_column_bytes(statement, 3) : 0;
        if (pastLoadBounds(rows, bytes)) {
            read.outcome = StoredRowsOutcome::TooLarge;
            // Everything read so far is dropped, so a load past its bounds keeps no Hapsets.
            // result stays SQLITE_ROW, so the check below does not turn TooLarge into Failed.
            read.hapsets.clear();
            staged.clear();
            break;
        }
        if (const char* reason = readRowInto(statement, scratch)) {
            ++read.skipped;
            LogLine("[HapsetManager] Skipped row %lld (uuid %s) of %s: %s", static_cast<long long>(rows),
                    identifierOfRow(statement), fileName, reason);
            continue;
        }
        staged.add(scratch);
        if (staged.full()) {
            staged.keepInto(read.hapsets);
        }
    }
    // Flushes the last partial batch. After a TooLarge break the staging is empty, so this adds
    // nothing.
    staged.keepInto(read.hapsets);
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
        read.outcome = StoredRowsOutcome::Failed;
        read.message = sqlite3_errmsg(connection);
    }
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return read;
}

bool ContainsName(HapsetDatabase& database, const char* name) {
    sqlite3_stmt* statement = nullptr;
    if (!name || !database.connection ||
        sqlite3_prepare_v2(database.connection, kSelectAll, -1, &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    bool found = false;
    Hapset scratch("default");
    int64_t rows = 0;
    int64_t bytes = 0;
    while (!found && sqlite3_step(statement) == SQLITE_ROW) {
        bytes += sqlite3_column_count(statement) >= 4 ? sqlite3_column_bytes(statement, 3) : 0;
        // Passing the bounds ends the scan with the answer false.
        if (pastLoadBounds(++rows, bytes)) {
            break;
        }
        // Rows that cannot be read are passed over, and the scan stops at the first match.
        found = !readRowInto(statement, scratch) && strcmp(scratch.name, name) == 0;
    }
    sqlite3_finalize(statement);
    return found;
}

void AttachDatabase(HapsetManagerState* state, const char* fileName) {
    TMHapsetDatabase* current = state->database;
    // A path matching the open connection keeps it. An existing database whose open failed is
    // replaced.
    if (current && current->connection && fileName && strcmp(current->path, fileName) == 0) {
        return;
    }
    // state must not be NULL; it is read without a check.
    DetachDatabase(state);
    auto* database = new TMHapsetDatabase;
    // Even when the open fails, the object is installed with no connection, so DatabaseConnected
    // answers false.
    Open(*database, fileName);
    state->database = database;
}

void DetachDatabase(HapsetManagerState* state) {
    if (state->database) {
        Close(*state->database);
        // The pointer is cleared after deleting, so a second detach does nothing.
        delete state->database;
        state->database = nullptr;
    }
}

bool DatabaseConnected(const HapsetManagerState* state) {
    return state->database && state->database->connection;
}
