/*
 * Tests the Hapset database exports against real SQLite files. They cover loading with duplicate
 * and unreadable rows, saving, replacing, deleting, comparing with stored copies, detail lines,
 * size bounds and calls made while a load runs. DatabaseTest creates two empty Hapset databases in
 * a temporary folder before each test. Its helpers write rows straight through SQLite, count rows,
 * and pass a Hapset as the flat arrays the exports take. Most tests build their Hapsets with
 * sample, whose arrays have known contents.
 */
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "HapsetDatabase.h"
#include "HapsetJson.h"
#include "ManagerState.h"
#include "TestSupport.h"

namespace {

// A name holding quotes and SQL text, used to check that values are stored and matched as they
// stand.
const char kTrickyName[] = "O'Brien'); DROP TABLE Hapset;--";

class DatabaseTest : public ManagerFixture {
  protected:
    TempFolder folder;
    // Members are initialised in declaration order, so folder exists before file() builds these
    // paths.
    std::string path = folder.file("hapsets.db");
    std::string otherPath = folder.file("other.db");

    void SetUp() override {
        ManagerFixture::SetUp();
        // Both files start as empty Hapset databases; each test adds rows of its own.
        ASSERT_EQ(0, TM_CreateHapsetDatabase(path.c_str()));
        ASSERT_EQ(0, TM_CreateHapsetDatabase(otherPath.c_str()));
    }

    // Writes a row straight into a database file; a NULL document stores SQL NULL.
    static void insertRow(const std::string& file, const std::string& id, const std::string& name,
                          const char* document) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
        sqlite3_stmt* statement = nullptr;
        // Fills all four columns by position, with 0 always in the third.
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO Hapset VALUES(?,?,0,?)", -1,
                                                &statement, nullptr));
        // SQLITE_TRANSIENT makes SQLite copy the text, so the strings need not outlive the
        // statement.
        sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        // Leaving parameter 3 unbound makes SQLite store NULL in the document column.
        if (document) {
            sqlite3_bind_text(statement, 3, document, -1, SQLITE_TRANSIENT);
        }
        // EXPECT rather than ASSERT, so finalize and close still run when the step fails.
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(statement));
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    static void insertHapset(const std::string& file, const Hapset& hapset,
                             const std::string& name = "stored") {
        // The name column is separate from the document; the Hapset's own name travels inside the
        // JSON.
        insertRow(file, hapset.id, name, HapsetToJson(hapset).c_str());
    }
    static int64_t rowCount(const std::string& file) {
        // Opens a connection of its own for every count and checks no return code.
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Hapset", -1, &statement, nullptr);
        sqlite3_step(statement);
        const int64_t count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return count;
    }

    int32_t saveNonLoaded(const char* name, const Hapset& hapset) {
        // Only pointers into flat reach the export, so flat must live until the call returns.
        const FlatHapset flat = FlatHapset::of(hapset);
        return TM_SaveNonLoadedHapset(&state, 0, name, flat.header.data(), flat.segments.data(),
                                      flat.actionHeaders.data(), flat.data.data(),
                                      flat.locations.data());
    }
    int32_t isInDatabase(const std::string& file, const char* name, const char* id,
                         const Hapset& hapset) {
        const FlatHapset flat = FlatHapset::of(hapset);
        return TM_IsInDatabase(&state, file.c_str(), name, id, flat.header.data(),
                               flat.segments.data(), flat.actionHeaders.data(), flat.data.data(),
                               flat.locations.data());
    }
    // at() throws on an index past the list instead of reading beyond it.
    const Hapset& loadedAt(size_t i) { return *Loaded(&state).at(i); }
};

// Two segments, 1..8 and 9..16, at time factor 10. The first action has value `value` on tactors 1
// and 9, and the second has 80 on tactor 2. The value parameter lets callers make Hapsets whose
// contents differ.
Hapset sample(const char* name, double value = 100) {
    return makeHapset(name, 10, {{1, 8}, {9, 16}},
                      {makeAction(0, 0, {value}, {1, 9}), makeAction(1, 4, {80}, {2})});
}

TEST_F(DatabaseTest, LoadSkipsEqualAndUnreadableRowsAndCountsWhatItAdds) {
    const Hapset a = sample("a"), b = sample("b");
    // Eight rows: a twice with equal documents, three unreadable rows, b twice and a2. Three
    // Hapsets are added. Rows 3 to 5 are reported by number, and the repeated documents are
    // dropped without being counted among the 3 skipped.
    insertHapset(path, a, "first");
    insertHapset(path, a, "same document, other name column");
    insertRow(path, "null-document", "n", nullptr);
    insertRow(path, "garbage", "g", "{not json");
    insertRow(path, "incomplete", "i", R"({"name": "no other keys"})");
    insertHapset(path, b);
    insertHapset(path, b);
    // Same name and identifier as a, other content: a Hapset of its own.
    Hapset a2 = a;
    a2.dataValues[0] = 101;
    insertHapset(path, a2);

    StdoutCapture capture;
    EXPECT_EQ(3, TM_LoadHapsetDatabase(&state, path.c_str()));
    const std::string where = " of " + path + ": ";
    EXPECT_EQ((std::vector<std::string>{
                  "[HapsetManager] Skipped row 3 (uuid null-document)" + where +
                      "the document is NULL\n",
                  "[HapsetManager] Skipped row 4 (uuid garbage)" + where +
                      "the document is not JSON\n",
                  "[HapsetManager] Skipped row 5 (uuid incomplete)" + where +
                      "\"id\" is missing or not a string\n",
                  "[HapsetManager] Loading " + path + " skipped 3 of 8 rows\n"}),
              capture.FinishLines());
    EXPECT_EQ(3, TM_GetHapsetLoadSkipped(&state));
    ASSERT_EQ(3, TM_GetLoadedHapsetSize(&state));
    EXPECT_TRUE(HapsetsEqual(a, loadedAt(0)));
    EXPECT_TRUE(HapsetsEqual(b, loadedAt(1)));
    EXPECT_TRUE(HapsetsEqual(a2, loadedAt(2)));
    EXPECT_EQ(1, TM_IsDatabaseLoaded(&state));

    // Kept to show that loading the same file again reuses the open connection. Every row then
    // matches a loaded Hapset, so nothing is added and the load answers -1.
    sqlite3* connection = state.database->connection;
    {
        StdoutCapture quiet;
        EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    }
    EXPECT_EQ(HAPSET_NOTHING_LOADED, TM_GetLastTMError(&state));
    EXPECT_EQ(connection, state.database->connection) << "the open file is not reopened";
    EXPECT_EQ(3, TM_GetLoadedHapsetSize(&state));
}

// The kept Hapsets are made a batch of rows at a time; rows of every size, unreadable rows and
// duplicates on either side of a batch's end must come out exact and in the file's order.
TEST_F(DatabaseTest, ManyRowsOfEverySizeLoadExactAndInOrder) {
    // One transaction inserts 700 rows. Rows 255, 256 and 511 are unreadable, and rows 257 and 600
    // repeat the previous readable document, so 695 Hapsets are expected.
    std::vector<Hapset> expected;
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO Hapset VALUES(?,'n',0,?)", -1,
                                            &insert, nullptr));
    int32_t unreadable = 0;
    for (int row = 0; row < 700; ++row) {
        std::string document;
        if (row == 255 || row == 256 || row == 511) {
            document = "{not json";
            ++unreadable;
        } else if (row == 257 || row == 600) {
            // For row 257, expected.back() is row 254's Hapset, because the two rows before it are
            // unreadable.
            document = HapsetToJson(expected.back());  // equal to the one before: skipped
        } else {
            Hapset hapset("");
            GenerateHapsetId(hapset.id);
            hapset.setName(("pattern " + std::to_string(row)).c_str());
            // The time factor, the segment count (1 to 3) and the action count (0 to 39) vary with
            // the row. Each action's data and location counts cycle through 0..5 and 0..3, so
            // empty arrays occur.
            hapset.timeFactor = row % 9;
            for (int s = 0; s <= row % 3; ++s)
                hapset.segments.push_back({s * 8 + 1, s * 8 + 8});
            for (int a = 0; a < row % 40; ++a) {
                std::vector<double> data(static_cast<size_t>(a % 6), row + a / 8.0);
                std::vector<int32_t> where(static_cast<size_t>(a % 4), a % 64);
                hapset.addAction(a % 4, a * 3, data, where);
            }
            document = HapsetToJson(hapset);
            expected.push_back(hapset);
        }
        // The row's first column is the row number as text, not the Hapset's identifier.
        sqlite3_bind_text(insert, 1, std::to_string(row).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, document.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(SQLITE_DONE, sqlite3_step(insert));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    StdoutCapture quiet;
    EXPECT_EQ(static_cast<int32_t>(expected.size()), TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(unreadable, TM_GetHapsetLoadSkipped(&state));
    ASSERT_EQ(expected.size(), Loaded(&state).size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(HapsetsEqual(expected[i], loadedAt(i))) << "Hapset " << i;
        EXPECT_STREQ(expected[i].name, loadedAt(i).name);
        // The loaded action list must be sized exactly, with no capacity to spare.
        EXPECT_EQ(loadedAt(i).actions.size(), loadedAt(i).actions.capacity()) << "no spare room";
    }
}

// Rows saved again and again under one name and identifier differ only in their content; each
// content is kept once, in the order of its first row, and values that compare equal (0.0 and
// -0.0) count as the same content.
TEST_F(DatabaseTest, RowsSharingNameAndIdentifierKeepEachContentOnce) {
    const Hapset base = sample("again");
    std::vector<Hapset> expected;
    for (int i = 0; i < 300; ++i) {
        Hapset hapset = base;
        // The values run -0.0, 1, 2 and so on up to 299, all under one name and identifier.
        hapset.dataValues[0] = i == 0 ? -0.0 : i;
        expected.push_back(hapset);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO Hapset VALUES(?,'n',2,?)", -1,
                                            &insert, nullptr));
    for (int pass = 0; pass < 2; ++pass) {
        for (Hapset hapset : expected) {
            // -0.0 == 0.0 holds, so only the first Hapset is rewritten, as +0.0, in the second
            // pass. It must still count as the same content.
            if (pass == 1 && hapset.dataValues[0] == 0.0) {
                hapset.dataValues[0] = 0.0;
            }
            sqlite3_bind_text(insert, 1, hapset.id, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, HapsetToJson(hapset).c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(SQLITE_DONE, sqlite3_step(insert));
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // The 600 rows hold 300 distinct contents.
    EXPECT_EQ(300, TM_LoadHapsetDatabase(&state, path.c_str()));
    ASSERT_EQ(expected.size(), Loaded(&state).size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(HapsetsEqual(expected[i], loadedAt(i))) << "Hapset " << i;
    }
}

TEST_F(DatabaseTest, FilesThatDoNotOpenAreReported) {
    // A missing file in the folder, a 300-character relative name, a 259-character absolute name
    // and an empty name.
    const std::vector<std::string> names = {folder.file("missing.db"), std::string(300, 'x'),
                                            "/" + std::string(258, 'y'), ""};
    for (const std::string& name : names) {
        // Cleared so each case's code comes from this call alone.
        state.lastError = 0;
        EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, name.c_str())) << name.size();
        EXPECT_EQ(HAPSET_OPEN_FAILED, TM_GetLastTMError(&state)) << name.size();
        EXPECT_EQ(-1, TM_IsDatabaseLoaded(&state));
        // An empty name is refused before the record is touched.
        EXPECT_EQ(name.empty() ? 0 : HAPSET_DB_FAILED, state.database->error) << name.size();
    }
    EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, nullptr));
    // Create refuses an over-long name, an empty name and a folder that does not exist.
    EXPECT_EQ(-1, TM_CreateHapsetDatabase(std::string(260, 'z').c_str()));
    EXPECT_EQ(-1, TM_CreateHapsetDatabase(""));
    EXPECT_EQ(-1, TM_CreateHapsetDatabase(folder.file("no/such/folder.db").c_str()));
}

TEST(DatabaseState, ExportsThatNeedInitialisationSay402000) {
    HapsetManagerState state{};
    // Lambdas without captures convert to function pointers, so every call fits one pair type.
    const std::vector<std::pair<const char*, int32_t (*)(HapsetManagerState*)>> calls = {
        {"shutdown", TM_ShutdownHapsetManager},
        {"load", [](HapsetManagerState* s) { return TM_LoadHapsetDatabase(s, "x.db"); }},
        {"loaded", TM_IsDatabaseLoaded},
        {"size", TM_GetLoadedHapsetSize},
        {"duration", [](HapsetManagerState* s) { return TM_GetHapsetDuration(s, 0); }},
    };
    for (const auto& [label, call] : calls) {
        // The state was never initialised, so each export answers -1 with HAPSET_NOT_INITIALISED.
        // After initialisation the last error reads 0.
        state.lastError = 0;
        EXPECT_EQ(-1, call(&state)) << label;
        EXPECT_EQ(HAPSET_NOT_INITIALISED, TM_GetLastTMError(&state)) << label;
    }
    EXPECT_EQ(0, TM_InitializeHapsetManager(&state));
    EXPECT_EQ(0, TM_GetLastTMError(&state));
    TM_ReleaseHapsetManagerState(&state);
}

TEST_F(DatabaseTest, InitialisingTwiceAndShutdownKeepTheStateUsable) {
    insertHapset(path, sample("a"));
    ASSERT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str()));
    ASSERT_EQ(0, TM_AddController(&state, 1));
    // A second initialisation keeps the last error, the loaded Hapset and the controller, as the
    // checks below show.
    state.lastError = 1234;
    EXPECT_EQ(0, TM_InitializeHapsetManager(&state));
    EXPECT_EQ(1234, TM_GetLastTMError(&state));
    EXPECT_EQ(1, TM_GetLoadedHapsetSize(&state));
    EXPECT_EQ(0, TM_RemoveController(&state, 1));

    ASSERT_EQ(0, TM_AddController(&state, 1));
    // Shutdown drops the loaded Hapsets, the controllers and the database record, yet a later load
    // works without initialising again.
    EXPECT_EQ(0, TM_ShutdownHapsetManager(&state));
    EXPECT_EQ(0, TM_GetLoadedHapsetSize(&state));
    EXPECT_EQ(-1, TM_RemoveController(&state, 1));
    EXPECT_EQ(nullptr, state.database);
    EXPECT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str())) << "no new initialisation needed";
}

TEST_F(DatabaseTest, SavedHapsetsReloadEqual) {
    // Loading the empty file answers -1 but leaves it attached, so the save below has a database
    // to write to.
    ASSERT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    // The loaded Hapset takes the name passed to the save, not the one inside sample.
    ASSERT_EQ(0, saveNonLoaded("fresh", sample("ignored")));
    ASSERT_EQ(1, TM_GetLoadedHapsetSize(&state));
    const Hapset saved = loadedAt(0);
    EXPECT_STREQ("fresh", saved.name);
    EXPECT_STRNE("00000000-0000-0000-0000-000000000000", saved.id);

    // A loaded Hapset stored again under another row name keeps its own name in the document.
    ASSERT_EQ(0, TM_SaveHapset(&state, 0, "row name", saved.id));
    EXPECT_EQ(2, rowCount(path));
    // An identifier matching no loaded Hapset is refused with HAPSET_NOT_LOADED.
    EXPECT_EQ(-1, TM_SaveHapset(&state, 0, "x", "no-such-identifier"));
    EXPECT_EQ(HAPSET_NOT_LOADED, TM_GetLastTMError(&state));

    HapsetManagerState other{};
    TM_InitializeHapsetManager(&other);
    // Both rows hold the same document, so a separate state loading the file adds one Hapset,
    // equal to the saved one.
    EXPECT_EQ(1, TM_LoadHapsetDatabase(&other, path.c_str()));
    EXPECT_TRUE(HapsetsEqual(saved, *Loaded(&other)[0]));
    TM_ReleaseHapsetManagerState(&other);
}

TEST_F(DatabaseTest, SavingALoadedNameReplacesItUnderTheSameIdentifier) {
    ASSERT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    ASSERT_EQ(0, saveNonLoaded("kept", sample("kept", 100)));
    ASSERT_EQ(0, saveNonLoaded("other", sample("other")));
    const std::string id = loadedAt(0).id;

    // Saving under a name already loaded replaces that Hapset. The replacement moves to the end of
    // the list, keeps its identifier and takes the new data, and its old row is deleted.
    ASSERT_EQ(0, saveNonLoaded("kept", sample("kept", 200)));
    ASSERT_EQ(2, TM_GetLoadedHapsetSize(&state));
    EXPECT_STREQ("other", loadedAt(0).name);
    EXPECT_EQ(id, loadedAt(1).id);
    EXPECT_EQ(200, loadedAt(1).dataValues[0]);
    EXPECT_EQ(2, rowCount(path)) << "the old row of the identifier is gone";
    // Reads the stored row of the identifier back through the state's database record.
    std::unique_ptr<Hapset> stored = FetchStored(*state.database, id.c_str());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(HapsetsEqual(loadedAt(1), *stored));
}

TEST_F(DatabaseTest, SavingWithoutADatabaseStillAppends) {
    // Without an attached database the save fails with HAPSET_NO_DATABASE, yet the Hapset is still
    // appended to the loaded list.
    EXPECT_EQ(-1, saveNonLoaded("n", sample("n")));
    EXPECT_EQ(HAPSET_NO_DATABASE, TM_GetLastTMError(&state));
    EXPECT_EQ(1, TM_GetLoadedHapsetSize(&state));
    state.lastError = 0;
    EXPECT_EQ(-1, TM_SaveHapset(&state, 0, "n", loadedAt(0).id));
    EXPECT_EQ(HAPSET_NO_DATABASE, TM_GetLastTMError(&state));

    // A failed load of a missing file leaves no database attached. The next save of the same name
    // replaces the loaded Hapset instead of adding one.
    TM_LoadHapsetDatabase(&state, folder.file("missing.db").c_str());
    state.lastError = 0;
    EXPECT_EQ(-1, saveNonLoaded("n", sample("n")));
    EXPECT_EQ(HAPSET_NO_DATABASE, TM_GetLastTMError(&state));
    EXPECT_EQ(1, TM_GetLoadedHapsetSize(&state)) << "replaced, not added";
}

TEST_F(DatabaseTest, AFailedStoreReportsTheDatabaseError) {
    insertHapset(path, sample("a"));
    ASSERT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str()));
    // Dropping the table through the state's own connection makes every later store fail. The
    // failed new save still adds its Hapset, giving two.
    sqlite3_exec(state.database->connection, "DROP TABLE Hapset", nullptr, nullptr, nullptr);
    EXPECT_EQ(-1, TM_SaveHapset(&state, 0, "a", loadedAt(0).id));
    EXPECT_EQ(HAPSET_DB_FAILED, TM_GetLastTMError(&state));
    EXPECT_EQ(-1, saveNonLoaded("b", sample("b")));
    EXPECT_EQ(HAPSET_DB_FAILED, TM_GetLastTMError(&state));
    EXPECT_EQ(2, TM_GetLoadedHapsetSize(&state));
}

TEST_F(DatabaseTest, IsInDatabaseComparesWithTheStoredCopy) {
    const Hapset stored = sample("stored");
    insertHapset(otherPath, stored);
    insertHapset(path, sample("mine"));
    ASSERT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str()));

    Hapset changed = stored;
    changed.data(changed.actions[1])[0] = 81;
    char newId[37];
    GenerateHapsetId(newId);
    struct Case {
        const char* label;
        const char* name;
        const char* id;
        const Hapset& hapset;
        int32_t answer;
    };
    // The answer is 1 when the stored copy is equal and 0 when a row is found by identifier or
    // name but does not match. It is -1 when neither name nor identifier is stored.
    const std::vector<Case> cases = {
        {"equal", "stored", stored.id, stored, 1},
        {"one data value changed", "stored", stored.id, changed, 0},
        {"new identifier, stored name", "stored", newId, stored, 0},
        {"new identifier and name", "unknown", newId, stored, -1},
    };
    // Set to show that IsInDatabase leaves the last error alone. After each check of another file,
    // the state's own file is attached again.
    state.lastError = 4321;
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer, isInDatabase(otherPath, c.name, c.id, c.hapset)) << c.label;
        EXPECT_STREQ(path.c_str(), state.database->path) << "re-attached after " << c.label;
        EXPECT_EQ(1, TM_IsDatabaseLoaded(&state)) << c.label;
    }
    EXPECT_EQ(4321, TM_GetLastTMError(&state));
    const std::string third = folder.file("third.db");
    ASSERT_EQ(0, TM_CreateHapsetDatabase(third.c_str()));
    changed.setId(newId);
    // The three rows share one identifier. The unreadable and NULL documents are passed over until
    // the readable third matches.
    insertRow(third, newId, "unreadable first", "{broken");
    insertRow(third, newId, "null second", nullptr);
    insertRow(third, newId, "readable third", HapsetToJson(changed).c_str());
    EXPECT_EQ(1, isInDatabase(third, "stored", newId, changed))
        << "rows without a readable document are skipped";
    EXPECT_EQ(-1, isInDatabase(folder.file("missing.db"), "stored", stored.id, stored));

    // The arrays TM_GetHapset writes for a Hapset loaded from the file compare equal.
    insertRow(otherPath, "short", "s", nullptr);
    HapsetManagerState fresh{};
    TM_InitializeHapsetManager(&fresh);
    ASSERT_EQ(1, TM_LoadHapsetDatabase(&fresh, otherPath.c_str()));
    FlatHapset flat = FlatHapset::of(stored);
    // Exactly HAPSET_ID_LENGTH characters, which TM_GetHapset fills without a terminator;
    // std::string supplies its own, so c_str() below is terminated.
    std::string id(HAPSET_ID_LENGTH, '\0');
    {
        // TM_GetHapset prints a search trace, which this capture swallows.
        StdoutCapture quiet;
        ASSERT_EQ(0,
                  TM_GetHapset(&fresh, "stored", &id[0], flat.header.data(), flat.segments.data(),
                               flat.actionHeaders.data(), flat.data.data(), flat.locations.data()));
    }
    EXPECT_EQ(1,
              TM_IsInDatabase(&fresh, otherPath.c_str(), "stored", id.c_str(), flat.header.data(),
                              flat.segments.data(), flat.actionHeaders.data(), flat.data.data(),
                              flat.locations.data()));
    TM_ReleaseHapsetManagerState(&fresh);
}

TEST_F(DatabaseTest, GetHapsetWritesArraysIdentifierAndItsSearch) {
    insertHapset(path, sample("a"));
    insertHapset(path, sample("b"));
    ASSERT_EQ(2, TM_LoadHapsetDatabase(&state, path.c_str()));
    // For b, three of the sizes are 2 and the location count is 3, for tactors 1, 9 and 2.
    int32_t counts[4];
    ASSERT_EQ(0, TM_GetHapsetArraySizes(&state, "b", counts));
    EXPECT_EQ((std::vector<int32_t>{2, 2, 2, 3}), std::vector<int32_t>(counts, counts + 4));

    // Sized exactly for sample: two segment pairs, four values per action for two actions, two
    // data values and three locations.
    int32_t header[3], segments[4], actionHeaders[8], locations[3];
    double data[2];
    char id[HAPSET_ID_LENGTH + 1];
    // The '#' fill shows afterwards whether a terminator was written past the identifier.
    memset(id, '#', sizeof id);
    StdoutCapture capture;
    ASSERT_EQ(0, TM_GetHapset(&state, "b", id, header, segments, actionHeaders, data, locations));
    EXPECT_EQ(-1, TM_GetHapset(&state, "zz", id, header, segments, actionHeaders, data, locations));
    // Each call prints its trace without line breaks. The failed search for "zz" ends without the
    // "not returning null" part.
    EXPECT_EQ(
        "loadedHapset size 2looking for bloadedHapset[0] name aloadedHapset[1] name bnot returning "
        "nullloadedHapset size 2looking for zzloadedHapset[0] name aloadedHapset[1] name b",
        capture.Finish());
    EXPECT_EQ(HAPSET_NOT_FOUND, TM_GetLastTMError(&state));
    EXPECT_EQ(0, memcmp(loadedAt(1).id, id, HAPSET_ID_LENGTH));
    EXPECT_EQ('#', id[HAPSET_ID_LENGTH]) << "no terminator written";
    EXPECT_EQ((std::vector<int32_t>{10, 2, 2}), std::vector<int32_t>(header, header + 3));
    EXPECT_EQ((std::vector<int32_t>{1, 8, 9, 16}), std::vector<int32_t>(segments, segments + 4));
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 0, 4, 1, 1, 1}),
              std::vector<int32_t>(actionHeaders, actionHeaders + 8));
    EXPECT_EQ((std::vector<int32_t>{1, 9, 2}), std::vector<int32_t>(locations, locations + 3));
    EXPECT_EQ((std::vector<double>{100, 80}), std::vector<double>(data, data + 2));

    // The unterminated identifier goes straight back into the exports that take one.
    EXPECT_EQ(0, TM_SaveHapset(&state, 0, "b again", id));
    EXPECT_EQ(3, rowCount(path));
    // Removes both rows stored under b's identifier, leaving a's row.
    EXPECT_EQ(0, TM_DeleteHapsetFromDatabase(&state, 0, id));
    EXPECT_EQ(1, rowCount(path));

    EXPECT_STREQ("b", TM_GetHapsetName(&state, 1));
    // Index 2 is past the two loaded Hapsets and -1 is below them. Both give nullptr with
    // HAPSET_NO_CONTROLLER.
    for (int32_t index : {2, -1}) {
        state.lastError = 0;
        EXPECT_EQ(nullptr, TM_GetHapsetName(&state, index));
        EXPECT_EQ(HAPSET_NO_CONTROLLER, TM_GetLastTMError(&state));
    }
    EXPECT_EQ(0, TM_UnloadHapset(&state, id));
    EXPECT_EQ(1, TM_GetLoadedHapsetSize(&state));
}

TEST_F(DatabaseTest, DeleteAndUnload) {
    // With no database ever attached, a delete and an unload of everything both answer 0.
    EXPECT_EQ(0, TM_DeleteHapsetFromDatabase(&state, 0, "never attached"));
    EXPECT_EQ(0, TM_UnloadHapsets(&state)) << "no database ever attached";

    const Hapset a = sample("a"), b = sample("b");
    insertHapset(path, a);
    insertHapset(path, b);
    ASSERT_EQ(2, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(0, TM_DeleteHapsetFromDatabase(&state, 0, a.id));
    EXPECT_EQ(HAPSET_DB_DONE, state.database->error);
    // Deleting an identifier that is not stored still answers 0, and the database error reads
    // HAPSET_DB_DONE.
    EXPECT_EQ(0, TM_DeleteHapsetFromDatabase(&state, 0, "not stored"));
    EXPECT_EQ(HAPSET_DB_DONE, state.database->error);
    EXPECT_EQ(1, rowCount(path));

    // Appends a second copy of b, so the unload by b's identifier must choose between two matches.
    Loaded(&state).push_back(std::make_unique<Hapset>(b));
    EXPECT_EQ(0, TM_UnloadHapset(&state, b.id));
    ASSERT_EQ(2, TM_GetLoadedHapsetSize(&state));
    EXPECT_STREQ("a", loadedAt(0).name) << "only the first match goes";
    EXPECT_EQ(-1, TM_UnloadHapset(&state, "not loaded"));

    // Empties the list and leaves the path empty. The record stays attached, and the file can be
    // loaded again; it now holds only b's row.
    EXPECT_EQ(0, TM_UnloadHapsets(&state));
    EXPECT_EQ(0, TM_GetLoadedHapsetSize(&state));
    EXPECT_EQ(-1, TM_IsDatabaseLoaded(&state));
    ASSERT_NE(nullptr, state.database) << "the record stays attached";
    EXPECT_STREQ("", state.database->path);
    EXPECT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str()));
}

TEST_F(DatabaseTest, QuotesAndSqlInValuesAreStoredAndMatchedExactly) {
    insertHapset(path, sample("victim"));
    ASSERT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str()));
    ASSERT_EQ(0, saveNonLoaded(kTrickyName, sample("ignored")));
    Hapset& tricky = *Loaded(&state)[1];
    // Quote text used as an identifier matches no row, so both rows stay.
    EXPECT_EQ(0, TM_DeleteHapsetFromDatabase(&state, 0, "' OR '1'='1"));
    EXPECT_EQ(2, rowCount(path));

    // An identifier holding quotes is stored and found as it is.
    tricky.setId("x' OR 'a'='a'; DELETE FROM Hapset;--");
    ASSERT_EQ(0, TM_SaveHapset(&state, 0, "q'q", tricky.id));
    EXPECT_EQ(3, rowCount(path));
    EXPECT_EQ(1, isInDatabase(path, kTrickyName, tricky.id, tricky));
    EXPECT_EQ(0, TM_DeleteHapsetFromDatabase(&state, 0, tricky.id));
    EXPECT_EQ(2, rowCount(path));

    HapsetManagerState other{};
    TM_InitializeHapsetManager(&other);
    // The reloaded tricky name reads back character for character as the second Hapset.
    ASSERT_EQ(2, TM_LoadHapsetDatabase(&other, path.c_str()));
    EXPECT_STREQ(kTrickyName, Loaded(&other)[1]->name);
    TM_ReleaseHapsetManagerState(&other);
}

// Runs one statement on a database file of its own connection.
void execute(const std::string& file, const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    // The statement is streamed into the failure message, so a failing case shows its SQL.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statement, nullptr, nullptr, nullptr)) << statement;
    sqlite3_close(db);
}

// A file that is not a Hapset database and a Hapset database with nothing new both answer
// 402015; the load's outcome tells them apart. The lines on such files are written only when
// a client turns them on.
TEST_F(DatabaseTest, FilesThatAreNoHapsetDatabaseAreToldApart) {
    const std::string text = folder.file("notes.txt");
    FILE* file = fopen(text.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fputs("These are notes, not a database. They are long enough to fill a header page.\n"
          "0123456789012345678901234567890123456789012345678901234567890123456789\n",
          file);
    fclose(file);
    const std::string noTable = folder.file("empty.db");
    execute(noTable, "CREATE TABLE Other(x INTEGER)");
    const std::string zeroBytes = folder.file("zero.db");
    // Opening for writing and closing at once leaves a zero-byte file.
    fclose(fopen(zeroBytes.c_str(), "w"));
    struct Case {
        std::string file;
        int32_t code;
        int32_t outcome;
        std::string line;  // with detail lines on; empty: none
    };
    // A text file, a database without the table and a zero-byte file all answer
    // HAPSET_NOTHING_LOADED and differ only in outcome. A missing file gives HAPSET_OPEN_FAILED
    // for both. The test's own empty database has outcome HAPSET_OK and prints nothing.
    const std::vector<Case> cases = {
        {text, HAPSET_NOTHING_LOADED, HAPSET_NOT_A_DATABASE, text + " is not an SQLite database"},
        {noTable, HAPSET_NOTHING_LOADED, HAPSET_NO_HAPSET_TABLE, noTable + " has no Hapset table"},
        {zeroBytes, HAPSET_NOTHING_LOADED, HAPSET_NO_HAPSET_TABLE,
         zeroBytes + " has no Hapset table"},
        {folder.file("missing.db"), HAPSET_OPEN_FAILED, HAPSET_OPEN_FAILED,
         "Cannot open the database file " + folder.file("missing.db")},
        {path, HAPSET_NOTHING_LOADED, HAPSET_OK, ""},
    };
    // Runs every case once with detail lines off and once with them on.
    for (const int32_t detail : {0, 1}) {
        ASSERT_EQ(0, TM_SetDatabaseDetailLines(detail));
        for (const Case& c : cases) {
            StdoutCapture capture;
            EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, c.file.c_str())) << c.file;
            EXPECT_EQ(c.code, TM_GetLastTMError(&state)) << c.file;
            EXPECT_EQ(c.outcome, TM_GetHapsetLoadOutcome(&state)) << c.file;
            const std::vector<std::string> lines = capture.FinishLines();
            if (detail == 1 && !c.line.empty()) {
                EXPECT_EQ(std::vector<std::string>{"[HapsetManager] " + c.line + "\n"}, lines);
            } else {
                // gtest builds the message only when the check fails, so lines.front() is reached
                // only when lines is not empty.
                EXPECT_TRUE(lines.empty()) << c.file << ": " << lines.front();
            }
            EXPECT_EQ(0, TM_GetHapsetLoadSkipped(&state)) << c.file;
        }
    }
    EXPECT_EQ(0, TM_SetDatabaseDetailLines(0));
    // Only 0 and 1 are accepted as settings, and a null state has no outcome.
    EXPECT_EQ(-1, TM_SetDatabaseDetailLines(2));
    EXPECT_EQ(-1, TM_GetHapsetLoadOutcome(nullptr));
}

// A "Hapset" view whose rows never end, each holding the document given.
void makeEndlessView(const std::string& file, const std::string& document) {
    std::string quoted;
    for (char c : document) {
        // Doubles each single quote so the document can sit inside an SQL string literal.
        quoted += c == '\'' ? "''" : std::string(1, c);
    }
    // The recursive CTE never stops, so the view yields the same row without end.
    execute(file, ("CREATE VIEW Hapset AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                   "i + 1 FROM n) SELECT 'endless', 'endless', 0, '" +
                   quoted + "' FROM n")
                      .c_str());
}

TEST_F(DatabaseTest, LoadsPastTheirBoundsAreRefusedWhole) {
    const std::string rows = folder.file("rows.db");
    makeEndlessView(rows, HapsetToJson(sample("forever")));
    const std::string bytes = folder.file("bytes.db");
    // Each row holds a 3,000,000-character document, hex of 1,500,000 zero bytes, so the
    // 268435456-byte bound is passed after about 90 rows.
    execute(bytes,
            "CREATE VIEW Hapset AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
            "n) SELECT 'big', 'big', 0, hex(zeroblob(1500000)) FROM n");
    insertHapset(path, sample("kept"));
    ASSERT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str()));
    for (const std::string& file : {rows, bytes}) {
        StdoutCapture capture;
        EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, file.c_str())) << file;
        EXPECT_EQ(HAPSET_LOAD_TOO_LARGE, TM_GetLastTMError(&state)) << file;
        const std::vector<std::string> lines = capture.FinishLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("[HapsetManager] " + file +
                      " holds more than 100000 rows or 268435456 bytes of documents; nothing was "
                      "loaded\n",
                  lines.back());
        // The refused load adds nothing, so the one Hapset from path stays the whole list.
        EXPECT_EQ(1, TM_GetLoadedHapsetSize(&state)) << "nothing of " << file;
    }
}

TEST_F(DatabaseTest, OtherClientsAreServedWhileALoadRuns) {
    const std::string rows = folder.file("rows.db");
    makeEndlessView(rows, HapsetToJson(sample("forever")));
    std::atomic<bool> done{false};
    // Written by the load thread and read only after join.
    int32_t result = 0;
    std::thread load([&] {
        result = TM_LoadHapsetDatabase(&state, rows.c_str());
        done = true;
    });
    int served = 0;
    // Every call made while the load runs must answer 0. At least two answers must arrive before
    // done is seen, showing the state serves calls during the load.
    while (!done.load()) {
        EXPECT_EQ(0, TM_GetLoadedHapsetSize(&state));
        served += done.load() ? 0 : 1;
    }
    load.join();
    EXPECT_EQ(-1, result);
    EXPECT_GE(served, 2) << "calls made during the load were answered during it";
}

TEST_F(DatabaseTest, ADeletionTheFileRefusesAnswers502000) {
    const Hapset a = sample("a");
    insertHapset(path, a);
    ASSERT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str()));
    sqlite3* writer = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &writer));
    // An exclusive transaction on another connection locks the file, so the delete fails with
    // HAPSET_DB_FAILED. Once it commits, the same delete succeeds and clears the error.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, TM_DeleteHapsetFromDatabase(&state, 0, a.id));
    EXPECT_EQ(HAPSET_DB_FAILED, TM_GetLastTMError(&state));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr));
    sqlite3_close(writer);
    EXPECT_EQ(1, rowCount(path));
    state.lastError = 0;
    EXPECT_EQ(0, TM_DeleteHapsetFromDatabase(&state, 0, a.id));
    EXPECT_EQ(0, TM_GetLastTMError(&state));
    EXPECT_EQ(0, rowCount(path));
}

TEST_F(DatabaseTest, NonFiniteValuesAreRefusedWhenBuiltLoadedOrSaved) {
    ASSERT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    // Infinities and NaN are refused with HAPSET_NOT_FINITE by a save, by playing the non-loaded
    // Hapset and by saving one pushed straight into the list. No row is written.
    for (double bad : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        Hapset hapset = sample("bad", bad);
        const FlatHapset flat = FlatHapset::of(hapset);
        state.lastError = 0;
        EXPECT_EQ(-1, saveNonLoaded("bad", hapset)) << bad;
        EXPECT_EQ(HAPSET_NOT_FINITE, TM_GetLastTMError(&state)) << bad;
        HapsetOutput output{};
        state.lastError = 0;
        EXPECT_EQ(-1, TM_PlayNonLoadedHapset(&state, 0, &output, flat.header.data(),
                                             flat.segments.data(), flat.actionHeaders.data(),
                                             flat.data.data(), flat.locations.data()));
        EXPECT_EQ(HAPSET_NOT_FINITE, TM_GetLastTMError(&state)) << bad;
        EXPECT_EQ(0, output.actionCount);
        // A Hapset that got into the list another way is not saved either.
        Loaded(&state).push_back(std::make_unique<Hapset>(hapset));
        state.lastError = 0;
        EXPECT_EQ(-1, TM_SaveHapset(&state, 0, "bad", hapset.id)) << bad;
        EXPECT_EQ(HAPSET_NOT_FINITE, TM_GetLastTMError(&state)) << bad;
        Loaded(&state).clear();
    }
    EXPECT_EQ(0, rowCount(path));

    std::string document = HapsetToJson(sample("huge"));
    // Replaces the first action's value with 1e999, a literal too large for a double. Adding this
    // document fails, and a row holding it is skipped at load with the reason printed.
    document.replace(document.find("[100]"), 5, "[1e999]");
    EXPECT_EQ(-1, TM_AddHapsetDocumentToDatabase(path.c_str(), document.c_str()));
    insertRow(path, "huge", "huge", document.c_str());
    StdoutCapture capture;
    EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(HAPSET_NOTHING_LOADED, TM_GetLastTMError(&state));
    EXPECT_NE(std::string::npos, capture.Finish().find(
                                     "an action's \"data\" holds a value that is not a finite "
                                     "number"));
    EXPECT_EQ(1, TM_GetHapsetLoadSkipped(&state));
}

TEST_F(DatabaseTest, SavedValuesReadBackExactly) {
    ASSERT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    // The values test exact round trips: 0.1 + 0.2, one third, the smallest subnormal, the largest
    // finite double and a small negative.
    const Hapset exact = makeHapset(
        "exact", 10, {{1, 8}},
        {makeAction(0, 0, {0.1 + 0.2}, {1}),
         makeAction(1, 4, {1.0 / 3, 5e-324, 1.7976931348623157e308, -2.5e-8}, {2})});
    ASSERT_EQ(0, saveNonLoaded("exact", exact));
    const Hapset saved = loadedAt(0);
    EXPECT_EQ(1, isInDatabase(path, "exact", saved.id, saved)) << "equal right after the save";

    HapsetManagerState other{};
    TM_InitializeHapsetManager(&other);
    ASSERT_EQ(1, TM_LoadHapsetDatabase(&other, path.c_str()));
    EXPECT_TRUE(HapsetsEqual(saved, *Loaded(&other)[0]));
    // A copy saved again is the same Hapset, so loading both rows adds one.
    ASSERT_EQ(0, TM_SaveHapset(&other, 0, "again", saved.id));
    EXPECT_EQ(2, rowCount(path));
    ASSERT_EQ(0, TM_UnloadHapsets(&other));
    EXPECT_EQ(1, TM_LoadHapsetDatabase(&other, path.c_str()));
    TM_ReleaseHapsetManagerState(&other);
}

TEST_F(DatabaseTest, GetHapsetRefusesMissingBuffers) {
    insertHapset(path, sample("a"));
    insertHapset(path, makeHapset("empty", 10, {}, {}));
    ASSERT_EQ(2, TM_LoadHapsetDatabase(&state, path.c_str()));
    // A controller exists, so each TM_RemapHapset refusal below comes with a controller present.
    ASSERT_EQ(0, TM_AddController(&state, 0));
    int32_t header[3] = {-7, -7, -7}, segments[4], actionHeaders[8], locations[3];
    double data[2];
    // No room for a terminator, which TM_GetHapset does not write.
    char id[HAPSET_ID_LENGTH];
    struct Case {
        const char* label;
        char* id;
        int32_t* header;
        int32_t* segments;
        int32_t* actionHeaders;
        double* data;
        int32_t* locations;
    };
    const std::vector<Case> cases = {
        {"identifier", nullptr, header, segments, actionHeaders, data, locations},
        {"header", id, nullptr, segments, actionHeaders, data, locations},
        {"segments", id, header, nullptr, actionHeaders, data, locations},
        {"action headers", id, header, segments, nullptr, data, locations},
        {"data", id, header, segments, actionHeaders, nullptr, locations},
        {"locations", id, header, segments, actionHeaders, data, nullptr},
    };
    StdoutCapture quiet;
    for (const Case& c : cases) {
        state.lastError = 0;
        // Each case leaves out one buffer. TM_GetHapset refuses with HAPSET_BAD_PARAMETER,
        // TM_RemapHapset answers -1, and the header keeps its -7.
        EXPECT_EQ(-1, TM_GetHapset(&state, "a", c.id, c.header, c.segments, c.actionHeaders,
                                   c.data, c.locations))
            << c.label;
        EXPECT_EQ(HAPSET_BAD_PARAMETER, TM_GetLastTMError(&state)) << c.label;
        EXPECT_EQ(-1, TM_RemapHapset(&state, 0, "a", c.id, c.header, c.segments,
                                     c.actionHeaders, c.data, c.locations, 1))
            << c.label;
    }
    EXPECT_EQ(-7, header[0]) << "nothing written";
    // Arrays the Hapset puts nothing in may be left out.
    EXPECT_EQ(0, TM_GetHapset(&state, "empty", id, header, nullptr, nullptr, nullptr, nullptr));
    // A null counts array is refused with HAPSET_BAD_PARAMETER.
    EXPECT_EQ(-1, TM_GetHapsetArraySizes(&state, "a", nullptr));
    EXPECT_EQ(HAPSET_BAD_PARAMETER, TM_GetLastTMError(&state));
}

}  // namespace
